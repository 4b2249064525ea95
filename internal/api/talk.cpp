// Two-way audio: a WebSocket client's 16-bit samples go to the camera's
// loudspeaker in the chunks its talker wants.
#include <nlohmann/json.hpp>

#include "internal/api/server_internal.hpp"
#include "internal/api/websocket.hpp"
#include "internal/base/scope_guard.hpp"
#include "internal/base/text.hpp"
#include "internal/control/manager.hpp"

namespace orvane::api {

namespace {

using namespace std::chrono_literals;

// Carries a client's microphone samples over a WebSocket to one camera's talker. The request is
// checked first, then the talk session is opened, and only then is the connection upgraded. A
// "ready" message tells the client the talker's sample rate and chunk size; after that, binary
// messages are collected and passed on in whole chunks until the client stops, falls silent or the
// camera refuses.
constexpr std::size_t kMaxMessage = 1 << 20;
// The longest wait for the next message; running out ends the talk as a closed connection does.
constexpr auto kIdle = 30s;

void Talk(Server& s, ResponseWriter& w, Request& r) {
  const std::string id = r.Param("id");
  const auth::Identity* who = IdentityOf(r);
  // A user who may not view the camera gets "not found", the same answer as a request without an
  // identity.
  if (who == nullptr || !who->User.CanView(id)) return WriteError(w, 404, "camera not found");
  if (s.Controls == nullptr) return WriteError(w, 501, "camera controls are not available");
  if (!ws::IsUpgrade(r)) return WriteError(w, 400, "talk is a WebSocket");
  // Every refusal comes before the camera is seized: a refused request must
  // not hold the camera's only talker, not even for a moment.
  if (!ws::CheckHandshake(r)) {
    w.WriteHeader(400);
    (void)w.Write(StatusText(400));
    return;
  }
  if (!ws::OriginAllowed(r)) {
    w.WriteHeader(403);
    (void)w.Write(StatusText(403));
    return;
  }
  // The 20 seconds cover the opening alone. Talking itself runs without this limit, and open_done
  // is called whether or not the session opened.
  auto [open_ctx, open_done] = WithTimeout(r.ctx, 20s);
  auto session = s.Controls->Talk(open_ctx, id);
  open_done();
  if (!session) return ControlError(w, session.error());
  // Set as soon as the session exists, so that every later return, a failed upgrade included,
  // gives the talker back.
  ScopeGuard release([&] { session->stop(); });
  auto accepted = ws::Accept(w, r);
  if (!accepted) return;
  ws::Conn* conn = accepted->get();
  if (r.body) r.body->SetReadDeadline(std::nullopt);
  const auto started = std::chrono::steady_clock::now();
  if (auto st = s.Store->Audit(r.ctx, who->User.Username, RemoteIP(r), "camera.talk", id); !st)
    Log("audit: {}", st.error().what());

  control::Talker& talker = *session->talker;
  json::OrderedJson ready;
  ready["type"] = "ready";
  // Zero means the talker announces no value; the field is then left out.
  if (const int rate = talker.SampleRate(); rate != 0) ready["sample_rate"] = rate;
  if (const int chunk = talker.ChunkSamples(); chunk != 0) ready["chunk_samples"] = chunk;
  if (!conn->WriteText(json::Dump(ready) + "\n")) return;
  conn->SetReadLimit(kMaxMessage);
  // A talker announcing no chunk size takes whatever arrives.
  const std::size_t chunk = static_cast<std::size_t>(std::max(1, talker.ChunkSamples()));

  std::vector<std::int16_t> held;
  for (;;) {
    // Set again before each message, so the limit applies to silence and not to the length of the
    // talk.
    conn->stream().SetReadDeadline(std::chrono::steady_clock::now() + kIdle);
    auto msg = conn->ReadMessage();
    if (!msg) break;
    if (!msg->binary) continue;
    const std::string& d = msg->data;
    // Low byte first: 0x34 0x12 becomes 0x1234, and 0xFF 0xFF becomes -1. The odd last byte of a
    // message is dropped.
    for (std::size_t i = 0; i + 1 < d.size(); i += 2)
      held.push_back(static_cast<std::int16_t>(std::uint8_t(d[i]) | (std::uint16_t(std::uint8_t(d[i + 1])) << 8)));
    if (held.size() < chunk) continue;
    // Rounds down to whole chunks: with 400 samples held and chunks of 160, 320 go out and 80 wait
    // for the next message.
    const std::size_t n = held.size() / chunk * chunk;
    std::vector<std::int16_t> send(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(n));
    if (auto st = talker.Send(send); !st) {
      json::OrderedJson ended;
      ended["type"] = "ended";
      ended["error"] = "the camera ended talk: " + st.error().what();
      (void)conn->WriteText(json::Dump(ended));
      break;  // the refused samples stay held for the last send
    }
    held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(n));
  }
  conn->stream().SetReadDeadline(std::nullopt);
  // The rest is shorter than a chunk when the client simply stopped. The result is ignored because
  // the talk is over either way.
  if (!held.empty()) (void)talker.Send(held);
  const auto took = std::chrono::round<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
  Log("talk: {} for {} by {}", id, FormatDuration(std::chrono::duration_cast<Duration>(took)), who->User.Username);
}

}  // namespace

void RegisterTalkRoutes(Server& s, Router& router, const std::function<HttpHandler(Access, HttpHandler)>& wrap) {
  router.Handle("GET", "cameras/{id}/talk", wrap(Access::kSignedIn, [&s](ResponseWriter& w, Request& r) { Talk(s, w, r); }));
}

}  // namespace orvane::api
