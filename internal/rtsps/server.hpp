// The service's RTSP server over TLS: plays every live camera stream that
// ingest publishes to any number of players, signs every request in with HTTP
// Basic credentials, keeps each user to the cameras they may view, tells
// ingest when someone watches a stream (so an on-demand stream comes up), and
// keeps the list of connected players for the API.
//
//   rtsps::Server srv(addr, tls_context, authenticator,
//                     {.Watch = [&](auto cam, auto stream) { return ingest.Watch(cam, stream); }});
//   srv.UseListener(listener);
//   if (auto s = srv.Start(); !s) ...;
//   auto stream = srv.Publish("door", "main", session);   // a stream runner, per connection
//   (*stream)->Write(media, rtp, wall);
//   srv.Unpublish("door", "main", *stream);
//
// One Server per service, owned by the NVR core; every method is thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/time.hpp"
#include "internal/auth/authenticator.hpp"
#include "internal/media/sdp.hpp"
#include "internal/rtsp/server.hpp"
#include "internal/store/store.hpp"

namespace orvane::rtsps {

inline const Error ErrPasswordChangeRequired = NewError("password change required");
inline const Error ErrServerClosed = NewError("RTSPS server closed");

using auth::Identity;

// The parsed path of a request: "live" or "playback", camera id, "main" or "sub".
struct Target {
  std::string kind;
  std::string camera_id;
  std::string stream;
  std::string String() const { return kind + "/" + camera_id + "/" + stream; }
  bool operator==(const Target&) const = default;
};
// Exactly three parts after trimming "/": kind, camera id, stream; none otherwise.
std::optional<Target> ParsePath(std::string_view path);

// One connected player, as the API serves it.
struct Client {
  std::string Username;
  std::string Device;   // the API token's name for a token sign-in
  std::string Address;  // the player's IP
  std::string Kind;     // "live" or "playback"
  std::string Camera;
  std::string Stream;
  Time Since{};                   // the session's first accepted SETUP
  bool Playing = false;           // playback: its task runs
  std::optional<Time> Position;   // playback: recorded time of the last video frame sent
  double Speed = 0;               // playback: the scale while playing
};
void to_json(nlohmann::ordered_json& j, const Client& c);

// What a playback (one private stream per player, with seeking and speed)
// offers the server. The session carries it as its user data.
class Playback : public rtsp::Session::UserData {
 public:
  struct State {
    bool playing = false;
    std::optional<Time> position;
    double speed = 0;
  };
  virtual const Target& PlaybackTarget() const = 0;
  virtual std::shared_ptr<rtsp::ServerStream> Stream() const = 0;
  virtual rtsp::Response Play(rtsp::Session& session, const rtsp::Request& req) = 0;
  virtual void Stop() = 0;   // waits for the playback task to end
  virtual void Close() = 0;  // idempotent; closes the stream
  virtual State CurrentState() const = 0;
};
// Makes a playback for a target and the request's query, or the status to answer.
using NewPlaybackFunc =
    std::function<std::variant<std::shared_ptr<Playback>, int>(const Target& target, std::string_view query)>;

class Server final : private rtsp::Handler {
 public:
  using ReleaseFunc = std::function<void()>;
  struct Options {
    std::chrono::milliseconds live_wait{10'000};  // DESCRIBE waits this long for an on-demand stream
    rtsp::Server::Options library;                // time-outs, queue size, threads (tls is set by New)
  };

  // What the NVR core lends the server, fixed for its life; each may be empty.
  // Called from the connections' handler threads, never under the server's lock.
  struct Hooks {
    // Whether the camera stream is writing a segment now (playback); empty: never.
    std::function<bool(const std::string& camera_id, const std::string& stream)> Recording;
    // Registers one live viewer: the action that releases it, and whether the
    // stream is brought up on demand (and may not be published yet). Empty: no
    // one is told, and nothing comes up on demand.
    std::function<std::pair<ReleaseFunc, bool>(const std::string& camera_id, const std::string& stream)> Watch;
    // Playback of recordings; empty: playback paths answer 404.
    NewPlaybackFunc NewPlayback;
  };

  // `tls`: the server TLS settings (tlsutil's ServerConfig, a copy of the
  // HTTPS port's). `address` is listened on when no listener is given.
  // `auth` checks every sign-in (VerifyBasic) and must outlive the server.
  Server(std::string address, std::shared_ptr<ssl_ctx_st> tls, auth::Authenticator& auth, Hooks hooks,
         Options options);
  Server(std::string address, std::shared_ptr<ssl_ctx_st> tls, auth::Authenticator& auth, Hooks hooks = {})
      : Server(std::move(address), std::move(tls), auth, std::move(hooks), Options{}) {}
  ~Server() override;

  // Accept on this listener (borrowed; outlives Close) instead of the address.
  void UseListener(rtsp::Listener& listener);
  [[nodiscard]] Status Start();
  std::optional<std::string> Addr() const;
  // Ends every live stream, connection and session. Idempotent.
  void Close();

  // Live publication (ingest's Publisher), from the stream runners' tasks.
  // Publish fails with the stream's own error, or ErrServerClosed after Close.
  [[nodiscard]] Result<std::shared_ptr<rtsp::ServerStream>> Publish(const std::string& camera_id,
                                                                     const std::string& stream,
                                                                     const media::Session& description);
  void Unpublish(const std::string& camera_id, const std::string& stream,
                 const std::shared_ptr<rtsp::ServerStream>& server_stream);

  // The connected players, oldest first.
  std::vector<Client> Clients() const;

 private:
  struct LiveWatch;
  struct SessionDrops {
    std::int64_t count = 0;
    Time logged{};
  };
  struct ClientEntry {
    Client info;
    std::shared_ptr<Playback> pb;
  };
  struct Authorized {
    Target target;
    Identity identity;
  };

  StreamAnswer OnDescribe(const rtsp::ConnInfo& conn, const rtsp::Request& req) override;
  StreamAnswer OnSetup(const rtsp::ConnInfo& conn, rtsp::Session& session, const rtsp::Request& req,
                       bool tcp) override;
  rtsp::Response OnPlay(const rtsp::ConnInfo& conn, rtsp::Session& session, const rtsp::Request& req) override;
  rtsp::Response OnPause(const rtsp::ConnInfo& conn, rtsp::Session& session, const rtsp::Request& req) override;
  void OnSessionClose(rtsp::Session& session) override;
  void OnConnClose(const rtsp::ConnInfo& conn) override;
  void OnStreamWriteError(rtsp::Session& session, const Error& err) override;

  std::variant<Identity, rtsp::Response> Authenticate(const rtsp::ConnInfo& conn, const rtsp::Request& req);
  std::variant<Authorized, rtsp::Response> Authorize(const rtsp::ConnInfo& conn, const rtsp::Request& req);
  std::optional<rtsp::Response> AuthorizeSession(const rtsp::ConnInfo& conn, rtsp::Session& session,
                                                 const rtsp::Request& req);
  StreamAnswer DescribeLive(const rtsp::ConnInfo& conn, const Target& target);
  StreamAnswer AwaitLive(const rtsp::ConnInfo& conn, std::shared_ptr<LiveWatch> watch,
                         std::chrono::steady_clock::time_point deadline, bool closing);
  StreamAnswer AnswerLive(const rtsp::ConnInfo& conn, std::shared_ptr<LiveWatch> watch,
                          std::shared_ptr<rtsp::ServerStream> stream, bool on_demand);
  std::shared_ptr<rtsp::ServerStream> LiveStream(const Target& target);
  std::shared_ptr<LiveWatch> NewWatch(const Target& target);
  std::variant<std::shared_ptr<Playback>, int> MakePlayback(const Target& target, std::string_view query);
  void AddClient(rtsp::Session& session, const Identity& identity, const rtsp::ConnInfo& conn, const Target& target,
                 std::shared_ptr<Playback> pb);

  const std::string address_;
  auth::Authenticator& auth_;
  const Hooks hooks_;  // every one set: the constructor fills in the empty ones
  const Options options_;
  std::unique_ptr<rtsp::Listener> own_listener_;
  rtsp::Listener* listener_ = nullptr;

  mutable std::mutex mu_;  // guards the fields below; never held across a hook, a release or a log line
  // Fired and replaced at every Publish; fired at Close.
  std::shared_ptr<rtsp::Wakeup> published_ = std::make_shared<rtsp::Wakeup>();
  bool closed_ = false;
  std::map<std::string, std::shared_ptr<rtsp::ServerStream>> live_;                // "camera/stream"
  std::map<std::uint64_t, std::shared_ptr<Playback>> pending_;                      // connection id
  std::map<std::uint64_t, std::vector<std::shared_ptr<LiveWatch>>> watching_;       // connection id
  std::map<std::string, SessionDrops> drops_;                                       // session id
  std::map<std::string, ClientEntry> clients_;                                      // session id

  std::unique_ptr<rtsp::Server> srv_;  // last: closed first, while the maps above still exist
};

}  // namespace orvane::rtsps
