/*
 * Answers RTSP requests for live and recorded camera streams on top of the library's rtsp::Server,
 * which calls back into this class. A request passes a login and a camera permission check, and
 * its path then selects a published live stream or a playback made by a hook. DESCRIBE leaves a
 * viewer registration or a playback under the connection's id, SETUP moves it into the session,
 * and the close callbacks give back whatever is still held. Runners feed the live side through
 * Publish and Unpublish, and a publication also wakes DESCRIBEs that wait for a stream. The maps
 * behind this are shared between threads under mu_, while streams and registrations are closed or
 * released after that lock is dropped.
 */
#include "internal/rtsps/server.hpp"

#include <algorithm>
#include <atomic>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/base/address.hpp"
#include "internal/base/log.hpp"
#include "internal/base/text.hpp"

namespace orvane::rtsps {
namespace {

// Shortest time between two log lines about dropped packets of one session; drops in between are
// only counted.
constexpr auto kDropReportEvery = std::chrono::seconds(5);

// Accepts 1 to 64 characters, the first a lowercase letter or digit, the rest also '_' or '-'. So
// "cam-1" passes, while "-cam" and "Cam1" do not.
bool ValidCameraId(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  auto lower_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!lower_digit(id[0])) return false;
  return std::ranges::all_of(id.substr(1), [&](char c) { return lower_digit(c) || c == '_' || c == '-'; });
}

// The host part of "ip:port" or "[ip]:port"; the whole text when it has no port.
std::string RemoteIP(const std::string& address) {
  auto split = SplitHostPort(address);
  return split ? std::move(split->host) : address;
}

// An id accepted by ValidCameraId holds no '/', so keys built from request paths cannot run two
// different camera and stream pairs together.
std::string LiveKey(const std::string& camera_id, const std::string& stream) { return camera_id + "/" + stream; }

// A media of a camera's description as our server describes it again: port 0,
// no connection line or control of its own (the server adds "trackID=N").
rtsp::StreamDescription DescriptionOf(const media::Session& session) {
  rtsp::StreamDescription d;
  d.title = session.name.empty() ? "Stream" : session.name;
  for (const media::Media& m : session.medias) {
    // Each media is rendered in a session of its own, so that its text can be cut out below
    // without the other medias in it.
    media::Session one;
    media::Media copy = m;
    copy.port = 0;
    copy.control.clear();
    std::erase_if(copy.lines, [](const std::string& l) { return l.starts_with("c="); });
    one.medias.push_back(std::move(copy));
    std::string text = one.Render();
    int rate = m.formats.empty() ? 0 : m.formats.front().clock_rate;
    if (rate <= 0) rate = m.type == "video" ? 90000 : 8000;  // a static type ResolveFormat did not know
    // Drops the session lines that Render puts ahead of the media and keeps the text from "m=" on.
    d.medias.push_back({.sdp = text.substr(text.find("m=")), .clock_rate = rate});
  }
  return d;
}

rtsp::Response AuthFailure(Error err) {
  rtsp::Response r = rtsp::WithStatus(401);
  r.err = std::move(err);
  return r;
}

}  // namespace

// Splits a path into kind, camera and stream, and gives nothing unless all three are valid.
// Slashes at both ends are ignored, so "/live/cam1/main/" parses. An inner empty part is kept:
// "live//main" has three parts and fails on the empty camera id. "live/cam1/main/x" has four and
// is refused.
std::optional<Target> ParsePath(std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  while (path.ends_with('/')) path.remove_suffix(1);
  std::vector<std::string_view> parts;
  while (true) {
    const auto slash = path.find('/');
    // Without a further slash the count is npos, so this takes the whole rest as the last part
    // before the loop ends.
    parts.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  if (parts.size() != 3) return std::nullopt;
  if (parts[0] != "live" && parts[0] != "playback") return std::nullopt;
  if (!ValidCameraId(parts[1])) return std::nullopt;
  if (parts[2] != "main" && parts[2] != "sub") return std::nullopt;
  return Target{std::string(parts[0]), std::string(parts[1]), std::string(parts[2])};
}

// Leaves out device, playing, position and speed when they have no value, so a reader of the JSON
// must treat a missing key as "not set". A paused playback has no speed key, because Clients
// reports its speed as 0.
void to_json(nlohmann::ordered_json& j, const Client& c) {
  j = nlohmann::ordered_json::object();
  j["username"] = c.Username;
  if (!c.Device.empty()) j["device"] = c.Device;
  j["address"] = c.Address;
  j["kind"] = c.Kind;
  j["camera"] = c.Camera;
  j["stream"] = c.Stream;
  j["since"] = FormatRFC3339NanoLocal(c.Since);
  if (c.Playing) j["playing"] = true;
  if (c.Position) j["position"] = FormatRFC3339NanoLocal(*c.Position);
  if (c.Speed != 0) j["speed"] = c.Speed;
}

// One live viewer registration with ingest; released exactly once.
struct Server::LiveWatch : rtsp::Session::UserData {
  LiveWatch(Target t, ReleaseFunc r) : target(std::move(t)), release(std::move(r)) {}
  // Destruction releases nothing; whoever gives up a watch has to call Release first, or the
  // registration stays with ingest.
  ~LiveWatch() override = default;
  void Release() {
    // The atomic exchange lets only the first caller through, even when two threads get here
    // together. An empty function is skipped.
    if (!released.exchange(true) && release) release();
  }
  const Target target;
  const ReleaseFunc release;
  std::atomic<bool> released = false;
};

namespace {

// Fills in the hooks a caller left empty, so the code below can call them unchecked; calling an
// empty std::function throws. With the default Watch, a DESCRIBE of an unpublished live stream
// gets 404 at once, because its "on demand" flag is false.
Server::Hooks WithDefaults(Server::Hooks h) {
  if (!h.Recording) h.Recording = [](const std::string&, const std::string&) { return false; };
  if (!h.Watch) {
    h.Watch = [](const std::string&, const std::string&) { return std::pair<Server::ReleaseFunc, bool>([] {}, false); };
  }
  if (!h.NewPlayback) {
    h.NewPlayback = [](const Target&, std::string_view) -> std::variant<std::shared_ptr<Playback>, int> {
      return 404;
    };
  }
  return h;
}

}  // namespace

Server::Server(std::string address, std::shared_ptr<ssl_ctx_st> tls, auth::Authenticator& auth, Hooks hooks,
               Options options)
    : address_(std::move(address)), auth_(auth), hooks_(WithDefaults(std::move(hooks))), options_(std::move(options)) {
  // Works on a copy of the library options, in which the tls argument replaces whatever context
  // they held.
  rtsp::Server::Options lib = options_.library;
  lib.tls = std::move(tls);
  srv_ = std::make_unique<rtsp::Server>(static_cast<rtsp::Handler&>(*this), std::move(lib));
}

// The library server calls back into this object, so it is closed before the members go. After an
// explicit Close this is a second run, which finds live_ empty and the own listener gone.
Server::~Server() { Close(); }

// Has to come before Start, which opens its own TCP listener when none is set. Only the pointer is
// kept, so the listener must outlive its use here.
void Server::UseListener(rtsp::Listener& listener) { listener_ = &listener; }

Status Server::Start() {
  if (!listener_) {
    auto l = rtsp::ListenTcp(address_);
    if (!l) return std::unexpected(l.error());
    own_listener_ = std::move(*l);
    listener_ = own_listener_.get();
  }
  srv_->UseListener(*listener_);
  return srv_->Start();
}

std::optional<std::string> Server::Addr() const { return srv_->Addr(); }

// Takes the state out under the lock and shuts things down outside it, since ending sessions leads
// to OnSessionClose, which takes mu_ itself.
void Server::Close() {
  std::map<std::string, std::shared_ptr<rtsp::ServerStream>> old;
  std::shared_ptr<rtsp::Wakeup> published;
  {
    std::lock_guard lock(mu_);
    old.swap(live_);
    // Set under the same lock that empties live_: a later Publish is refused, and a waiting
    // DESCRIBE that looks again sees it and answers instead of waiting on. That is why published_
    // need not be renewed here as Publish does.
    closed_ = true;
    published = published_;
  }
  published->Fire();  // waiting DESCRIBEs answer at once
  for (auto& [key, stream] : old) stream->Close();
  srv_->Close();
  // The listener we opened ourselves goes with the server (its accept
  // thread has ended); a caller's listener stays the caller's.
  std::unique_ptr<rtsp::Listener> own;
  {
    std::lock_guard lock(mu_);
    own = std::move(own_listener_);
    // Start would otherwise find a pointer to the destroyed listener. The listener itself goes
    // when "own" leaves scope, after the lock is released.
    if (own) listener_ = nullptr;
  }
}

// Makes a new stream and puts it in place of one already published for the same camera and stream.
// The caller keeps the returned pointer and passes it to Unpublish. If the description is refused,
// the stream published before stays untouched.
Result<std::shared_ptr<rtsp::ServerStream>> Server::Publish(const std::string& camera_id, const std::string& stream,
                                                           const media::Session& description) {
  auto created = rtsp::ServerStream::New(DescriptionOf(description));
  if (!created) return std::unexpected(created.error());
  std::shared_ptr<rtsp::ServerStream> replaced;
  std::shared_ptr<rtsp::Wakeup> published;
  {
    std::unique_lock lock(mu_);
    if (closed_) {  // a runner that outlives the server must not leave a stream nobody closes
      lock.unlock();
      (*created)->Close();
      return std::unexpected(ErrServerClosed);
    }
    // The first publication creates an empty slot here, and "replaced" is then null.
    auto& slot = live_[LiveKey(camera_id, stream)];
    replaced = std::exchange(slot, *created);
    // The old wakeup is used up by firing it, so later waiters need a fresh one. Swapping it under
    // the lock that also changes live_ means that AwaitLive either sees the new stream or holds
    // the wakeup about to fire; no publication is missed.
    published = std::exchange(published_, std::make_shared<rtsp::Wakeup>());
  }
  published->Fire();  // every waiting DESCRIBE looks again
  if (replaced) replaced->Close();  // ends its readers' sessions
  return *created;
}

void Server::Unpublish(const std::string& camera_id, const std::string& stream,
                       const std::shared_ptr<rtsp::ServerStream>& server_stream) {
  {
    std::lock_guard lock(mu_);
    auto it = live_.find(LiveKey(camera_id, stream));
    // The pointer must match, because a newer runner may have taken the slot. If A publishes s1, B
    // then publishes s2 and A unpublishes s1, the entry holding s2 stays and only s1 is closed.
    if (it != live_.end() && it->second == server_stream) live_.erase(it);
  }
  if (server_stream) server_stream->Close();
}

// Copies the entries under mu_ and asks the playbacks for their state afterwards. The shared
// pointer in each copy keeps a playback alive even if its session closes meanwhile.
std::vector<Client> Server::Clients() const {
  std::vector<ClientEntry> entries;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, e] : clients_) entries.push_back(e);
  }
  std::vector<Client> out;
  for (auto& e : entries) {
    if (e.pb) {  // the playback's own lock, after ours is released
      const Playback::State st = e.pb->CurrentState();
      e.info.Playing = st.playing;
      e.info.Position = st.position;
      e.info.Speed = st.playing ? st.speed : 0;
    }
    out.push_back(std::move(e.info));
  }
  // Oldest first; clients with the same start time keep the order of the map.
  std::ranges::stable_sort(out, [](const Client& a, const Client& b) { return a.Since < b.Since; });
  return out;
}

// Turns the request's Basic credentials into an identity, or into the response to send instead.
// Failures give 401, and only those that reach the verifier are logged.
std::variant<Identity, rtsp::Response> Server::Authenticate(const rtsp::ConnInfo& conn, const rtsp::Request& req) {
  const auto values = req.headers.GetAll("Authorization");
  if (values.size() != 1) return AuthFailure(NewError("missing or repeated Authorization header"));
  auto creds = rtsp::ParseBasicAuthorization(values[0]);
  if (!creds) return AuthFailure(NewError("not Basic credentials"));
  const std::string ip = RemoteIP(conn.remote_address);
  auto id = auth_.VerifyBasic(Background(), ip, creds->user, creds->password);
  if (!id) {
    // The user name is the client's own text, so it is quoted for the log; the password is left
    // out.
    Log("rtsps: login failed for {} from {}: {}", Quote(creds->user), ip, id.error().what());
    return AuthFailure(id.error());
  }
  // The credentials were right, so this is 403 and not 401: sending them again would not help
  // until the password is changed.
  if (id->User.MustChangePassword) {
    rtsp::Response r = rtsp::WithStatus(403);
    r.err = ErrPasswordChangeRequired;
    return r;
  }
  return std::move(*id);
}

// The order decides what a client learns: without a valid login it gets 401 for any path, a
// malformed path gives 404, and a camera the user may not view gives 403 before anyone looks
// whether it has a stream.
std::variant<Server::Authorized, rtsp::Response> Server::Authorize(const rtsp::ConnInfo& conn,
                                                                  const rtsp::Request& req) {
  auto auth = Authenticate(conn, req);
  if (auto* r = std::get_if<rtsp::Response>(&auth)) return std::move(*r);
  auto target = ParsePath(req.path);
  if (!target) return rtsp::WithStatus(404);
  Identity& identity = std::get<Identity>(auth);
  if (!identity.User.CanView(target->camera_id)) return rtsp::WithStatus(403);
  return Authorized{std::move(*target), std::move(identity)};
}

// Checks PLAY and PAUSE anew, so a right withdrawn after SETUP counts here. Besides the camera in
// the request path it checks the one the session was set up for: a session on cam1 cannot be
// played through a path naming cam2 by a user who may view only cam2.
std::optional<rtsp::Response> Server::AuthorizeSession(const rtsp::ConnInfo& conn, rtsp::Session& session,
                                                       const rtsp::Request& req) {
  auto a = Authorize(conn, req);
  if (auto* r = std::get_if<rtsp::Response>(&a)) return std::move(*r);
  const Identity& identity = std::get<Authorized>(a).identity;
  auto data = session.Data();
  std::string camera;
  // Session data is a LiveWatch, a Playback or null, so at most one of the two casts succeeds;
  // with null the camera stays empty and only the path check counts.
  if (auto* lw = dynamic_cast<LiveWatch*>(data.get())) camera = lw->target.camera_id;
  if (auto* pb = dynamic_cast<Playback*>(data.get())) camera = pb->PlaybackTarget().camera_id;
  if (!camera.empty() && !identity.User.CanView(camera)) return rtsp::WithStatus(403);
  return std::nullopt;
}

// Null when nothing is published. The returned pointer keeps the stream object alive after the
// lock is gone, though it may be closed by then.
std::shared_ptr<rtsp::ServerStream> Server::LiveStream(const Target& target) {
  std::lock_guard lock(mu_);
  auto it = live_.find(LiveKey(target.camera_id, target.stream));
  return it == live_.end() ? nullptr : it->second;
}

// One look of the live wait: the stream when it is there, else the answer
// that has the library wait (holding no handler thread) for the next
// publication or the deadline and then look again.
rtsp::Handler::StreamAnswer Server::AwaitLive(const rtsp::ConnInfo& conn, std::shared_ptr<LiveWatch> watch,
                                              std::chrono::steady_clock::time_point deadline, bool closing) {
  std::shared_ptr<rtsp::ServerStream> stream;
  std::shared_ptr<rtsp::Wakeup> published;
  bool closed;
  {
    std::lock_guard lock(mu_);
    auto it = live_.find(LiveKey(watch->target.camera_id, watch->target.stream));
    if (it != live_.end()) stream = it->second;
    // Must be read under the same lock as live_; a publication between two separate reads would
    // leave this wait holding a wakeup that has yet to fire for some later one.
    published = published_;
    closed = closed_;
  }
  // Without a stream this is the end of the wait, and AnswerLive releases the watch and answers
  // 503.
  if (stream || closed || closing || std::chrono::steady_clock::now() >= deadline)
    return AnswerLive(conn, std::move(watch), std::move(stream), true);
  StreamAnswer ans;
  // The wakeup fires for a publication of any camera, so a look may find nothing and wait again.
  // The deadline is a fixed point in time and is passed along unchanged: with a wait of 10 s, a
  // wake after 3 s for another camera leaves 7 s, not 10.
  ans.wait = std::make_shared<const Wait>(Wait{
      .wake = std::move(published),
      .until = deadline,
      .resume = [this, conn, watch = std::move(watch), deadline](bool conn_closing) {
        return AwaitLive(conn, watch, deadline, conn_closing);
      }});
  return ans;
}

// Used by SETUP, which has already found the stream, so it does not matter whether one could be
// started on demand.
std::shared_ptr<Server::LiveWatch> Server::NewWatch(const Target& target) {
  auto [release, on_demand] = hooks_.Watch(target.camera_id, target.stream);
  (void)on_demand;
  return std::make_shared<LiveWatch>(target, std::move(release));
}

std::variant<std::shared_ptr<Playback>, int> Server::MakePlayback(const Target& target, std::string_view query) {
  auto made = hooks_.NewPlayback(target, query);
  // A hook that returns a null playback is turned into a 500 here, so callers can use the pointer
  // unchecked.
  if (auto* pb = std::get_if<std::shared_ptr<Playback>>(&made); pb && !*pb) return 500;
  return made;
}

rtsp::Handler::StreamAnswer Server::DescribeLive(const rtsp::ConnInfo& conn, const Target& target) {
  auto [release, on_demand] = hooks_.Watch(target.camera_id, target.stream);  // registers the viewer at once
  auto watch = std::make_shared<LiveWatch>(target, std::move(release));
  auto stream = LiveStream(target);
  // Waiting makes sense only when the registration can bring the stream up. Otherwise AnswerLive
  // answers at once: with the stream, or with 404.
  if (!stream && on_demand)
    return AwaitLive(conn, std::move(watch), std::chrono::steady_clock::now() + options_.live_wait, false);
  return AnswerLive(conn, std::move(watch), std::move(stream), on_demand);
}

// Ends a live DESCRIBE. On failure the watch is released here; on success it is parked under the
// connection until a SETUP takes it or OnConnClose releases it. Two DESCRIBEs on one connection
// park two watches, hence a list.
rtsp::Handler::StreamAnswer Server::AnswerLive(const rtsp::ConnInfo& conn, std::shared_ptr<LiveWatch> watch,
                                               std::shared_ptr<rtsp::ServerStream> stream, bool on_demand) {
  if (!stream) {
    watch->Release();
    return {rtsp::WithStatus(on_demand ? 503 : 404), nullptr};
  }
  {
    std::lock_guard lock(mu_);
    watching_[conn.id].push_back(std::move(watch));
  }
  return {rtsp::Response{}, stream};
}

rtsp::Handler::StreamAnswer Server::OnDescribe(const rtsp::ConnInfo& conn, const rtsp::Request& req) {
  auto a = Authorize(conn, req);
  if (auto* r = std::get_if<rtsp::Response>(&a)) return {std::move(*r), nullptr};
  const Target& target = std::get<Authorized>(a).target;
  if (target.kind == "live") return DescribeLive(conn, target);

  auto made = MakePlayback(target, req.query);
  if (auto* status = std::get_if<int>(&made)) return {rtsp::WithStatus(*status), nullptr};
  auto pb = std::get<std::shared_ptr<Playback>>(made);
  {
    std::lock_guard lock(mu_);
    // A pending playback has no task and no reader: closing it under the lock is quick.
    auto& slot = pending_[conn.id];
    // A connection has one pending playback at most, unlike live watches: a second DESCRIBE closes
    // the first one's playback.
    if (slot) slot->Close();
    slot = pb;
  }
  return {rtsp::Response{}, pb->Stream()};
}

// Binds a stream to the session. The first SETUP takes over what DESCRIBE left on the connection,
// or makes it anew, and lists the client; a further SETUP only has to name the same target, else
// it gets 400.
rtsp::Handler::StreamAnswer Server::OnSetup(const rtsp::ConnInfo& conn, rtsp::Session& session,
                                            const rtsp::Request& req, bool tcp) {
  auto a = Authorize(conn, req);
  if (auto* r = std::get_if<rtsp::Response>(&a)) return {std::move(*r), nullptr};
  const auto& [target, identity] = std::get<Authorized>(a);
  // Media goes over the RTSP connection only; 461 is "Unsupported Transport".
  if (!tcp) return {rtsp::WithStatus(461), nullptr};
  auto data = session.Data();

  if (target.kind == "live") {
    // SETUP does not wait for a stream as DESCRIBE does; if it has gone in the meantime the answer
    // is 404.
    auto stream = LiveStream(target);
    if (!stream) return {rtsp::WithStatus(404), nullptr};
    if (auto* lw = dynamic_cast<LiveWatch*>(data.get()))  // a further media of the same session
      return lw->target == target ? StreamAnswer{rtsp::Response{}, stream} : StreamAnswer{rtsp::WithStatus(400), nullptr};
    // The session already belongs to a playback.
    if (data) return {rtsp::WithStatus(400), nullptr};
    std::shared_ptr<LiveWatch> watch;
    {
      std::lock_guard lock(mu_);
      auto it = watching_.find(conn.id);
      if (it != watching_.end()) {
        auto& list = it->second;
        auto found = std::ranges::find_if(list, [&](const auto& w) { return w->target == target; });
        if (found != list.end()) {
          watch = *found;
          // Taking it off the list hands the registration to the session; left there, OnConnClose
          // would release it while the session still plays.
          list.erase(found);
        }
      }
    }
    if (!watch) watch = NewWatch(target);  // no DESCRIBE on this connection left one
    // From here on OnSessionClose is what releases the watch.
    session.SetData(watch);
    AddClient(session, identity, conn, target, nullptr);
    return {rtsp::Response{}, stream};
  }

  if (auto* pb = dynamic_cast<Playback*>(data.get()))
    return pb->PlaybackTarget() == target ? StreamAnswer{rtsp::Response{}, pb->Stream()}
                                          : StreamAnswer{rtsp::WithStatus(400), nullptr};
  if (data) return {rtsp::WithStatus(400), nullptr};
  std::shared_ptr<Playback> pb;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(conn.id);
    // A pending playback for another target stays where it is, and a new one is made below. When
    // the pending one fits, it was built from the DESCRIBE's query and this request's query is not
    // used.
    if (it != pending_.end() && it->second->PlaybackTarget() == target) {
      pb = it->second;
      pending_.erase(it);
    }
  }
  if (!pb) {
    auto made = MakePlayback(target, req.query);
    if (auto* status = std::get_if<int>(&made)) return {rtsp::WithStatus(*status), nullptr};
    pb = std::get<std::shared_ptr<Playback>>(made);
  }
  session.SetData(pb);
  AddClient(session, identity, conn, target, pb);
  return {rtsp::Response{}, pb->Stream()};
}

// Only a playback has work to do here. A live session gets a plain response once the checks pass.
rtsp::Response Server::OnPlay(const rtsp::ConnInfo& conn, rtsp::Session& session, const rtsp::Request& req) {
  if (auto r = AuthorizeSession(conn, session, req)) return std::move(*r);
  auto data = session.Data();
  if (auto pb = std::dynamic_pointer_cast<Playback>(data)) return pb->Play(session, req);
  return rtsp::Response{};
}

// Stops a playback, while a live session is merely answered and its stream goes on.
rtsp::Response Server::OnPause(const rtsp::ConnInfo& conn, rtsp::Session& session, const rtsp::Request& req) {
  if (auto r = AuthorizeSession(conn, session, req)) return std::move(*r);
  if (auto pb = std::dynamic_pointer_cast<Playback>(session.Data())) pb->Stop();
  return rtsp::Response{};
}

void Server::AddClient(rtsp::Session& session, const Identity& identity, const rtsp::ConnInfo& conn,
                       const Target& target, std::shared_ptr<Playback> pb) {
  ClientEntry e;
  e.info.Username = identity.User.Username;
  if (identity.Token) e.info.Device = identity.Token->Name;
  e.info.Address = RemoteIP(conn.remote_address);
  e.info.Kind = target.kind;
  e.info.Camera = target.camera_id;
  e.info.Stream = target.stream;
  e.info.Since = Now();
  e.pb = std::move(pb);
  std::lock_guard lock(mu_);
  // Keeps an entry that already exists for this session id, and with it the original start time.
  clients_.try_emplace(session.Id(), std::move(e));
}

// Gives back what the session held, then forgets its client entry and drop counter. Release and
// Close run before mu_ is taken, so neither runs under it.
void Server::OnSessionClose(rtsp::Session& session) {
  auto data = session.Data();
  if (auto lw = std::dynamic_pointer_cast<LiveWatch>(data)) lw->Release();
  if (auto pb = std::dynamic_pointer_cast<Playback>(data)) pb->Close();
  std::int64_t dropped = 0;
  {
    std::lock_guard lock(mu_);
    if (auto it = drops_.find(session.Id()); it != drops_.end()) {
      // What was dropped since the last log line. If 40 packets were lost within the five seconds
      // after a report and none later, they are reported here as 40.
      dropped = it->second.count;
      drops_.erase(it);
    }
    clients_.erase(session.Id());
  }
  if (dropped > 0) {
    const std::string& addr = session.RemoteAddress();
    Log("rtsps: reader {} too slow, dropped {} packets", addr.empty() ? "(unknown)" : addr, dropped);
  }
}

// Cleans up DESCRIBEs that were not followed by a SETUP. What a SETUP took has left these maps and
// lives on with its session.
void Server::OnConnClose(const rtsp::ConnInfo& conn) {
  std::shared_ptr<Playback> pb;
  std::vector<std::shared_ptr<LiveWatch>> watches;
  {
    std::lock_guard lock(mu_);
    if (auto it = pending_.find(conn.id); it != pending_.end()) {
      pb = std::move(it->second);
      pending_.erase(it);
    }
    if (auto it = watching_.find(conn.id); it != watching_.end()) {
      watches = std::move(it->second);
      watching_.erase(it);
    }
  }
  if (pb) pb->Close();
  for (auto& w : watches) w->Release();  // DESCRIBEs that no SETUP took
}

// Counts one dropped packet per call and logs the sum at most once per interval and session. The
// first drop is logged at once as 1; drops at 1, 2 and 3 s stay silent, and one at 5 s logs 4.
void Server::OnStreamWriteError(rtsp::Session& session, const Error& err) {
  std::int64_t count = 0;
  {
    std::lock_guard lock(mu_);
    SessionDrops& d = drops_[session.Id()];
    d.count++;
    const Time now = Now();
    // A zero time means nothing was logged yet for this session. Returning here keeps the count
    // for the next report or for OnSessionClose.
    if (!IsZero(d.logged) && now - d.logged < kDropReportEvery) return;
    count = std::exchange(d.count, 0);
    d.logged = now;
  }
  const std::string& addr = session.RemoteAddress();
  Log("rtsps: reader {} too slow, dropped {} packets ({})", addr.empty() ? "(unknown)" : addr, count, err.what());
}

}  // namespace orvane::rtsps
