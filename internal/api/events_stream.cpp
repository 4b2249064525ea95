// The live event stream (server-sent events) and external triggers, both on
// the events manager.
#include <cmath>

#include <nlohmann/json.hpp>

#include "internal/api/server_internal.hpp"
#include "internal/base/scope_guard.hpp"
#include "internal/base/text.hpp"
#include "internal/control/control.hpp"
#include "internal/events/events.hpp"
#include "internal/store/store.hpp"

namespace orvane::api {

namespace {

using namespace std::chrono_literals;

// A client that takes nothing for this long has stopped reading: its stream ends.
constexpr auto kStreamWriteLimit = 30s;

std::string KindsText() {
  std::string out;
  for (const auto& k : control::kEventKinds) out += (out.empty() ? "" : ", ") + k;
  return out;
}

bool KnownKind(std::string_view kind) {
  return std::find(control::kEventKinds.begin(), control::kEventKinds.end(), kind) != control::kEventKinds.end();
}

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

void EventStream(Server& s, ResponseWriter& w, Request& r) {
  events::Manager* m = s.Events;
  if (m == nullptr || !m->Hub) return WriteError(w, 503, events::ErrEventsNotRunning.what());
  const auth::Identity* who = IdentityOf(r);
  if (who == nullptr) return WriteError(w, 401, "authentication required");
  store::User user = who->User;
  const std::vector<std::string> filter = SplitFilter(r.Query("cameras"));
  const std::string token = TokenOf(r);

  // The server's request limits do not apply to a stream; a client that
  // stops reading does.
  if (r.body) r.body->SetReadDeadline(std::nullopt);
  w.SetWriteLimit(kStreamWriteLimit);
  w.Header().Set("Content-Type", "text/event-stream");
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(200);
  if (!w.Write(": events\n\n") || !w.Flush()) return;

  // Ends with the request, or when the service begins to shut down.
  auto [ctx, cancel] = WithCancel(r.ctx);
  auto on_shutdown = s.Lifetime.OnCancel(cancel);
  auto sub = m->Hub->Subscribe();
  ScopeGuard unsubscribe([&] { sub.unsubscribe(); });

  const auto interval = s.EventKeepalive;
  auto next_tick = std::chrono::steady_clock::now() + interval;
  std::string record;
  for (;;) {
    auto [wait_ctx, stop_wait] = WithDeadline(ctx, next_tick);
    auto msg = sub.queue->Pop(wait_ctx);
    stop_wait();
    if (ctx.Done()) return;
    if (!msg) {
      if (std::chrono::steady_clock::now() < next_tick) return;  // the queue was closed
      next_tick += interval;
      // A revoked token, a deleted user or a changed camera list take
      // effect at the next tick, not at the next connection.
      auto fresh = s.Auth->VerifyToken(ctx, token);
      if (!fresh) return;
      user = fresh->User;
      if (!w.Write(": keepalive\n\n") || !w.Flush()) return;
      continue;
    }
    // Notices that queued while the last write was on its way go out in one
    // write: each write waits until it is on the socket, so a stream that
    // fell behind would otherwise never catch up (bench/event_streams.sh).
    record.clear();
    for (std::size_t n = 0; msg; msg = ++n < events::Hub::kQueueSize ? sub.queue->TryPop() : std::nullopt) {
      if (!user.CanView(msg->Camera)) continue;
      if (!filter.empty() && std::find(filter.begin(), filter.end(), msg->Camera) == filter.end()) continue;
      record += fmt::format("event: detection\nid: {}\ndata: {}\n\n", msg->ID, json::Dump(events::ToJSON(*msg)));
    }
    if (record.empty()) continue;  // all filtered out: nothing to flush
    if (!w.Write(record) || !w.Flush()) return;
  }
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
  if (!KnownKind(kind)) return WriteError(w, 400, "kind must be among " + KindsText());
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
  if (!kind.empty() && !KnownKind(kind)) return WriteError(w, 400, "kind must be among " + KindsText());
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
