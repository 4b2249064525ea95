// The live event stream (server-sent events) and external triggers, both on
// the events manager.
#include <atomic>
#include <cmath>
#include <memory>

#include <nlohmann/json.hpp>

#include "internal/api/server_internal.hpp"
#include "internal/base/text.hpp"
#include "internal/control/control.hpp"
#include "internal/events/events.hpp"
#include "internal/store/store.hpp"

namespace orvane::api {

namespace {

using namespace std::chrono_literals;

// A client that takes nothing for this long has stopped reading: its stream ends.
constexpr auto kStreamWriteLimit = 30s;


// The token the request signed in with, as the authentication middleware reads it.
std::string TokenOf(const Request& r) {
  if (const std::string header = r.headers.Get("Authorization"); !header.empty()) {
    const auto space = header.find(' ');
    return space == std::string::npos ? std::string() : std::string(TrimSpace(std::string_view(header).substr(space + 1)));
  }
  return r.Cookie("onvr_session").value_or("");
}

std::vector<std::string> SplitFilter(const std::string& value) {
  std::vector<std::string> out;
  if (value.empty()) return out;
  std::size_t pos = 0;
  for (;;) {
    const auto comma = value.find(',', pos);
    out.push_back(value.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return out;
}

// The record of a notice. A publish wakes every stream at once and the I/O
// threads pull them one after another, so each thread keeps the record it
// made last: one notice is formatted about once per thread, not per stream.
const std::string& RecordOf(const events::Message& m) {
  thread_local std::optional<events::Message> last;
  thread_local std::string record;
  if (!last || *last != m) {
    record = fmt::format("event: detection\nid: {}\ndata: {}\n\n", m.ID, json::Dump(events::ToJSON(m)));
    last = m;
  }
  return record;
}

// One open stream, held by the server without a thread: the hub wakes it
// for each notice offered, the connection pulls what is queued on its I/O
// thread, and the tick (keepalive and the caller's recheck) runs on a worker.
class EventAnswer final : public HeldAnswer, public std::enable_shared_from_this<EventAnswer> {
 public:
  EventAnswer(Server& s, std::shared_ptr<events::Hub> hub, store::User user, std::vector<std::string> filter, std::string token)
      : s_(s), hub_(std::move(hub)), user_(std::move(user)), filter_(std::move(filter)), token_(std::move(token)) {}

  void Start(std::function<void()> wake) override {
    sub_ = hub_->Subscribe(wake);
    // The service beginning to shut down ends the stream at its next pull.
    on_shutdown_ = s_.Lifetime.OnCancel([weak = weak_from_this(), wake] {
      if (auto self = weak.lock()) self->ending_ = true;
      wake();
    });
    wake();  // the open events queued by Subscribe
  }

  bool Pull(std::string& out) override {
    if (ending_) return false;
    // Everything queued goes out in one write: a stream that fell behind
    // while its last write was on its way catches up at once.
    for (std::size_t n = 0; n < events::Hub::kQueueSize; ++n) {
      auto msg = sub_.queue->TryPop();
      if (!msg) break;
      if (!user_.CanView(msg->Camera)) continue;
      if (!filter_.empty() && std::find(filter_.begin(), filter_.end(), msg->Camera) == filter_.end()) continue;
      out += RecordOf(*msg);
    }
    return true;  // all filtered out: nothing to write
  }

  bool Tick(const Context& ctx, std::string& out) override {
    if (ending_) return false;
    // A revoked token, a deleted user or a changed camera list take effect
    // at the next tick, not at the next connection.
    auto fresh = s_.Auth->VerifyToken(ctx, token_);
    if (!fresh) return false;
    user_ = fresh->User;
    out += ": keepalive\n\n";
    return true;
  }

  void Stop() override {
    on_shutdown_.Release();
    if (sub_.unsubscribe) sub_.unsubscribe();
  }

 private:
  Server& s_;
  const std::shared_ptr<events::Hub> hub_;  // kept: the stream may outlast the manager by a moment
  store::User user_;  // as of the last tick
  const std::vector<std::string> filter_;
  const std::string token_;
  events::Hub::Subscription sub_;
  CancelRegistration on_shutdown_;
  std::atomic<bool> ending_{false};
};

void EventStream(Server& s, ResponseWriter& w, Request& r) {
  events::Manager* m = s.Events;
  if (m == nullptr || !m->Hub) return WriteError(w, 503, events::ErrEventsNotRunning.what());
  const auth::Identity* who = IdentityOf(r);
  if (who == nullptr) return WriteError(w, 401, "authentication required");

  // The server's request limits do not apply to a stream; a client that
  // stops reading does.
  if (r.body) r.body->SetReadDeadline(std::nullopt);
  w.SetWriteLimit(kStreamWriteLimit);
  w.Header().Set("Content-Type", "text/event-stream");
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(200);
  if (!w.Write(": events\n\n")) return;
  // Ends with the request (the client leaving), a failed write, the caller's
  // recheck, or the service shutting down.
  auto answer = std::make_shared<EventAnswer>(s, m->Hub, who->User, SplitFilter(r.Query("cameras")), TokenOf(r));
  (void)w.Hold(r.ctx, std::move(answer), s.EventKeepalive);
}

// The camera of the path when the caller may see it and triggers exist;
// otherwise answered.
std::optional<std::string> TriggerAccess(Server& s, ResponseWriter& w, Request& r) {
  std::string id = r.Param("id");
  const auth::Identity* who = IdentityOf(r);
  if (who == nullptr || !who->User.CanView(id)) {
    WriteError(w, 404, "camera not found");
    return std::nullopt;
  }
  if (s.Events == nullptr) {
    WriteError(w, 501, "triggers are not available");
    return std::nullopt;
  }
  return id;
}

void StartTrigger(Server& s, ResponseWriter& w, Request& r) {
  auto id = TriggerAccess(s, w, r);
  if (!id) return;
  std::string kind;
  std::optional<double> seconds;
  if (r.headers.Get("Content-Length") != "0" && r.body) {
    if (!Decode(w, r, [&](const json::Json& j) {
          return json::ObjectDecoder(j, true).Field("kind", kind).Field("seconds", seconds).Finish();
        }))
      return;
  }
  if (kind.empty()) kind = "motion";
  if (!control::IsEventKind(kind)) return WriteError(w, 400, "kind must be among " + control::EventKindList());
  Duration d = 30s;
  if (seconds) {
    // NaN fails both comparisons and is refused with the rest.
    if (!(*seconds > 0 && *seconds <= 3600)) return WriteError(w, 400, "seconds must be more than 0 and at most 3600");
    d = Duration(static_cast<std::int64_t>(*seconds * 1e9));
  }
  auto camera = s.Store->Camera(r.ctx, *id);
  if (!camera) return StoreError(w, camera.error(), "camera");
  if (!camera->Enabled) return WriteError(w, 409, "the camera is disabled");
  auto started = s.Events->Trigger(r.ctx, *id, kind, d);
  if (!started) {
    if (Is(started.error(), events::ErrEventsNotRunning)) return WriteError(w, 503, started.error().what());
    return InternalError(w, started.error());
  }
  json::OrderedJson j;
  j["event"] = started->event.ID;
  j["kind"] = kind;
  j["start"] = TimeJSON(started->event.Start);
  j["until"] = TimeJSON(started->until);
  WriteJSON(w, 200, j);
}

void StopTrigger(Server& s, ResponseWriter& w, Request& r) {
  auto id = TriggerAccess(s, w, r);
  if (!id) return;
  const std::string kind = r.Query("kind");
  if (!kind.empty() && !control::IsEventKind(kind)) return WriteError(w, 400, "kind must be among " + control::EventKindList());
  s.Events->StopTrigger(*id, kind);
  w.WriteHeader(204);
}

}  // namespace

void RegisterEventRoutes(Server& s, Router& router, const std::function<HttpHandler(Access, HttpHandler)>& wrap) {
  router.Handle("GET", "events/stream",
                wrap(Access::kSignedIn, [&s](ResponseWriter& w, Request& r) { EventStream(s, w, r); }));
  router.Handle("POST", "cameras/{id}/trigger",
                wrap(Access::kSignedIn, [&s](ResponseWriter& w, Request& r) { StartTrigger(s, w, r); }));
  router.Handle("DELETE", "cameras/{id}/trigger",
                wrap(Access::kSignedIn, [&s](ResponseWriter& w, Request& r) { StopTrigger(s, w, r); }));
}

}  // namespace orvane::api
