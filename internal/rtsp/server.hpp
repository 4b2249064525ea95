// An RTSP server over TLS: players connect, DESCRIBE, SETUP interleaved TCP
// transport, PLAY and PAUSE; the program decides every answer in a Handler
// and feeds RTP packets into ServerStreams, which fan them out to the readers.
//
//   rtsp::Server server(handler, {.tls = server_tls_context});
//   server.UseListener(listener);                 // accepted sockets come from the caller
//   if (auto s = server.Start(); !s) return s;
//   auto stream = rtsp::ServerStream::New(description);   // one writer ...
//   (*stream)->Write(0, rtp_bytes, wall_time);            // ... never blocks
//
// Connections run as coroutines on the server's I/O threads; Handler callbacks
// run on a separate pool of handler threads, so a callback may block (a store
// query, a password hash, a 10 s wait for a stream) without stalling other
// connections. No Asio or OpenSSL here: only forward declarations.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/memory.hpp"
#include "internal/base/time.hpp"
#include "internal/rtsp/message.hpp"

struct ssl_ctx_st;
namespace orvane::net {
class Runtime;
}

namespace orvane::rtsp {

// One request as the handler sees it.
struct Request {
  std::string method;  // "DESCRIBE", ...
  std::string url;     // as sent
  // The path of the URL without the media control ("/live/cam/main"), and the
  // query without "?" and without a control players put after it.
  std::string path;
  std::string query;
  std::optional<int> track;  // the media a "trackID=N" control names
  Headers headers;
  std::string body;
};

struct Response {
  int status = 200;
  Headers headers;  // added to the answer; the server adds CSeq, Session, Transport, Content-*
  // Replaces every field of that name by one.
  void SetHeader(std::string_view name, std::string value);
  // With 401, or 403 after a refused sign-in: why (never sent to the player).
  std::optional<Error> err;
};
// A response with only a status.
inline Response WithStatus(int status) {
  Response r;
  r.status = status;
  return r;
}

// The standard reason phrase of an RTSP status ("Not Found").
std::string_view ReasonPhrase(int status);

// Splits "Basic base64(user:password)"; none for any other form.
struct BasicCredentials {
  std::string user;
  std::string password;
};
std::optional<BasicCredentials> ParseBasicAuthorization(std::string_view value);

// One media of a stream: its SDP section without a control attribute (the
// server adds "a=control:trackID=N"), and the RTP clock rate for sender reports.
struct StreamMedia {
  std::string sdp;  // from "m=" on, CRLF-terminated lines
  int clock_rate = 90000;
};
struct StreamDescription {
  std::string title = "Stream";  // s=
  std::vector<StreamMedia> medias;
};

class SessionCore;
class ServerStream;

// A one-shot signal: fired once by the program (a stream was published),
// waited on by the server without holding a thread. Thread-safe.
class Wakeup {
 public:
  // Runs every waiter once; later calls do nothing.
  void Fire();
  // `fn` runs at Fire, on the firing thread (at once when already fired); it
  // must be quick. The id takes it back with Forget.
  std::uint64_t OnFire(std::function<void()> fn);
  void Forget(std::uint64_t id);

 private:
  std::mutex mu_;
  bool fired_ = false;
  std::uint64_t next_id_ = 0;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> waiters_;
};

// A player's session: made by its first SETUP, bound to the connection that
// made it, ended by TEARDOWN, by its connection closing, by its stream
// closing, or by Close. Shared by the server and the program; thread-safe.
class Session {
 public:
  // Opaque data of the program, set once; kept until the session is destroyed.
  struct UserData {
    virtual ~UserData() = default;
  };
  explicit Session(std::shared_ptr<SessionCore> core) : core_(std::move(core)) {}
  const std::string& Id() const;
  // The remote address ("ip:port") of the connection that made the session.
  const std::string& RemoteAddress() const;
  std::shared_ptr<UserData> Data() const;
  void SetData(std::shared_ptr<UserData> data);
  // Ends the session and its connection. Never waits: OnSessionClose runs
  // later on a handler thread, so a task may end its own session.
  void Close();
  const std::shared_ptr<SessionCore>& Core() const { return core_; }

 private:
  std::shared_ptr<SessionCore> core_;
};

// A connection as the handler sees it; ids are unique for the server's life.
struct ConnInfo {
  std::uint64_t id = 0;
  std::string remote_address;  // "ip:port"
};

// The program's side of the server. Every call may block; several run at once
// (one per connection at a time). The stream returned with 200 is what the
// server describes (DESCRIBE) or sets up (SETUP).
class Handler {
 public:
  virtual ~Handler() = default;
  struct Wait;
  struct StreamAnswer {
    Response response;
    std::shared_ptr<ServerStream> stream;
    // Set: the answer is not known yet and the server waits for it (below)
    // instead of a handler thread; response and stream are not used.
    std::shared_ptr<const Wait> wait = nullptr;
  };
  // A DESCRIBE answer that waits for something to happen (a stream coming
  // up): the server waits, holding no handler thread, until `wake` fires or
  // `until` passes, then calls `resume` on a handler thread; its answer is
  // the answer, and may ask to wait again. With `final` the connection is
  // closing: answer at once, to release what the request took.
  struct Wait {
    std::shared_ptr<Wakeup> wake;
    std::chrono::steady_clock::time_point until;
    std::function<StreamAnswer(bool final)> resume;
  };
  virtual StreamAnswer OnDescribe(const ConnInfo& conn, const Request& req) = 0;
  // `tcp`: the player asked for interleaved TCP transport.
  virtual StreamAnswer OnSetup(const ConnInfo& conn, Session& session, const Request& req, bool tcp) = 0;
  virtual Response OnPlay(const ConnInfo& conn, Session& session, const Request& req) = 0;
  virtual Response OnPause(const ConnInfo& conn, Session& session, const Request& req) = 0;
  virtual void OnSessionClose(Session& session) = 0;
  virtual void OnConnClose(const ConnInfo& conn) = 0;
  // A packet could not be queued for the session's reader (its queue is
  // full). Called on the writer's thread, once per dropped packet: be quick.
  virtual void OnStreamWriteError(Session& session, const Error& err) = 0;
};

// Sentinels of streams.
inline const Error ErrStreamClosed = NewError("stream closed");
inline const Error ErrQueueFull = NewError("write queue full");

// A stream with one writer and many readers (the sessions playing it).
// Write never blocks: each playing reader gets the shared packet in its own
// bounded queue, and a full queue drops the packet for that reader only
// (reported through the handler). Sender reports go out per media every 5 s.
class ServerStream : public std::enable_shared_from_this<ServerStream> {
 public:
  // Fails for a description without media or with a clock rate not above 0.
  [[nodiscard]] static Result<std::shared_ptr<ServerStream>> New(StreamDescription description);
  ~ServerStream();

  // The SDP the server answers DESCRIBE with.
  const std::string& Sdp() const { return sdp_; }
  std::size_t MediaCount() const { return description_.medias.size(); }

  // Queues one RTP packet (copied) of media `media` for every playing
  // reader; `wall` is its wall-clock time for the sender reports. One writer
  // at a time. Fails on a closed stream, a bad media index or a packet that
  // is not RTP version 2.
  [[nodiscard]] Status Write(std::size_t media, std::span<const std::uint8_t> packet, Time wall);
  // The same without waking the readers' connections for it: the packets of
  // a burst queue quietly and Flush wakes each connection once. The writer
  // Flushes before it waits; a packet not flushed goes out at the
  // connection's next wake (a second at the latest).
  [[nodiscard]] Status Buffer(std::size_t media, std::span<const std::uint8_t> packet, Time wall);
  void Flush();
  // Whether a reader plays the stream now; lock-free, so that a writer can
  // spare the copy of a packet nobody reads. A reader that starts meanwhile
  // waits for a key frame anyway, so a packet missed at that moment is
  // never one it could have shown.
  bool Watched() const;
  // Counts a packet that was not written (nobody watched) in the sender
  // reports' figures, so that a reader that comes later is told the same
  // packet count and clock as if every packet had been queued. `packets`
  // counts a run of them at once: `ssrc`, `rtp_timestamp` and `wall` are
  // the last one's, `payload_bytes` all of theirs.
  [[nodiscard]] Status Count(std::size_t media, std::uint32_t ssrc, std::uint32_t rtp_timestamp,
                             std::size_t payload_bytes, Time wall, std::uint32_t packets = 1);

  // Ends every session set up on the stream; later writes fail. Idempotent.
  void Close();
  bool Closed() const;

  // Readers playing now.
  std::size_t ReaderCount() const;

  // Server side: sessions set up on this stream, and the ones playing.
  bool Attach(const std::shared_ptr<SessionCore>& session);  // false when closed
  void Detach(const SessionCore* session);
  void StartReading(const std::shared_ptr<SessionCore>& session);
  void StopReading(const SessionCore* session);

 private:
  struct State;
  explicit ServerStream(StreamDescription description);
  Status Queue(std::size_t media, std::span<const std::uint8_t> packet, Time wall, bool wake);
  StreamDescription description_;
  std::string sdp_;
  std::unique_ptr<State> state_;
  std::atomic<bool> watched_{false};  // readers is not empty; written under State's lock
};

// Where the server's connections come from. The program owns it; the server
// calls Accept from its own accept thread until Close or an error.
class Listener {
 public:
  virtual ~Listener() = default;
  // Waits for a connection and returns its socket descriptor (the caller then
  // owns it); ErrCanceled once ctx is done.
  [[nodiscard]] virtual Result<int> Accept(const Context& ctx) = 0;
  // The address listened on ("127.0.0.1:8322"), empty when not listening.
  virtual std::string Addr() const = 0;
};

// A plain TCP listener on "host:port" (port 0 picks one).
[[nodiscard]] Result<std::unique_ptr<Listener>> ListenTcp(const std::string& address);

class Server {
 public:
  struct Options {
    // The TLS settings players are served with, as tlsutil's ServerConfig
    // makes them (its certificate callback picks the certificate at every
    // handshake). The server keeps a reference.
    std::shared_ptr<ssl_ctx_st> tls;
    std::chrono::seconds read_timeout{20};   // for a request, unless a session of the connection plays
    std::chrono::seconds write_timeout{10};  // for one write to the socket
    std::chrono::seconds idle_timeout{60};   // a session that does not play and gets no request
    std::size_t write_queue_packets = 16384;  // per connection (reader)
    int io_threads = 2;       // without a shared runtime
    // The service's shared I/O threads to run the connections on instead of
    // threads of its own (borrowed; outlives Close).
    net::Runtime* runtime = nullptr;
    int handler_threads = 32;  // callbacks that block at once without holding up others
    // Freed memory goes back to the system after connections end, from a
    // thread of the server's own at most once per interval.
    MemoryTrimmer::Options release_memory;
  };
  // `handler` is borrowed and must outlive the server.
  Server(Handler& handler, Options options);
  ~Server();  // Close
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Accept on this listener (borrowed; must outlive Close). Before Start.
  void UseListener(Listener& listener);
  // Fails without a listener or TLS settings.
  [[nodiscard]] Status Start();
  // The listener's address; none before Start or after Close.
  std::optional<std::string> Addr() const;
  // Stops accepting, ends every connection and session (their callbacks run)
  // and joins every thread. Idempotent; not from a handler callback.
  void Close();

 private:
  struct Impl;
  friend class Conn;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvane::rtsp
