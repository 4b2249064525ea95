#include "internal/ingest/source.hpp"

#include <algorithm>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "internal/base/log.hpp"
#include "internal/base/scope_guard.hpp"
#include "internal/base/text.hpp"
#include "internal/ingest/runner.hpp"
#include "internal/media/sdp.hpp"
#include "internal/rtsp/client.hpp"
#include "internal/rtsp/url.hpp"
#include "internal/tlsutil/config.hpp"

namespace orvane::ingest {
namespace {

using namespace std::chrono_literals;

Result<rtsp::Url> StreamUrl(std::string_view text, std::string_view user, std::string_view password) {
  auto url = rtsp::ParseUrl(text);
  if (!url) return std::unexpected(Wrap(url.error(), "parse URL"));
  if (!user.empty()) {  // an empty password is still a password
    url->user = std::string(user);
    url->password = std::string(password);
    url->has_user = url->has_password = true;
  }
  return url;
}

rtsp::Client::Options ClientOptions(std::string_view fingerprint) {
  rtsp::Client::Options o;
  o.read_timeout = 10s;
  o.write_timeout = 10s;
  o.user_agent = "Orvane-NVR";
  o.tls.min_version = net::TlsVersion::k12;
  // Cameras carry self-signed certificates: no chain check, the pin instead.
  o.tls.verify_peer = [pin = std::string(fingerprint)](const std::vector<std::string>& chain) {
    return tlsutil::CheckPin(pin, chain);
  };
  return o;
}

// Every playing camera connection of the process is read here, a few
// threads for all of them. A wake every 50 ms, a little over a 25 fps
// camera's picture interval, takes what all cameras sent meanwhile: this
// read adds at most that much before a live viewer gets a picture, and
// recording many cameras costs a wake per period instead of one per stream
// and read (bench/recording_load.sh). Camera to RTSPS viewer as a whole, a
// watched stream on loopback: median 47 ms, p95 91 ms, at most 131 ms
// (bench/live_latency.sh). Readers end with their connections, before the
// process does.
rtsp::ReadLoop& CameraReads() {
  static rtsp::ReadLoop loop(
      {.threads = std::clamp(static_cast<int>(std::thread::hardware_concurrency() / 4), 1, 4), .period = 50ms});
  return loop;
}

}  // namespace

Status RunRtsp(const Context& ctx, StreamRunner& r) {
  const StreamConfig& cfg = r.config();
  const std::string prefix = fmt::format("camera {} {}", Quote(cfg.camera_id), cfg.stream);
  ORVANE_TRY_ASSIGN(rtsp::Url url, StreamUrl(cfg.url, cfg.user, cfg.password));

  // Declared before the client so that they outlive its reading task,
  // whose handlers use them; set before PLAY starts that task.
  std::shared_ptr<LiveStream> live;
  std::shared_ptr<recorder::Session> session;
  rtsp::Client::Options options = ClientOptions(cfg.fingerprint);
  options.loop = &CameraReads();
  options.on_packets_lost = [&r, &session](std::uint64_t n) { r.OnPacketsLost(n, session.get()); };
  options.on_decode_error = [&r](const Error& err) { r.OnDecodeError(err); };
  // Live viewers get packets as they come; a stream only recorded is read in
  // larger batches, which the recorder's workers take at their tick anyway,
  // except while the recorder anchors its time line (after a break in the
  // camera's timestamps): a batched read's time is up to 250 ms late.
  options.may_batch = [&live, &session] {
    return (live == nullptr || !live->Watched()) && (session == nullptr || !session->Anchoring());
  };
  options.on_batch = [&session] {
    if (session) session->Hurry();
  };
  // Arrival is read when the bytes leave the socket, on the recorder's clock:
  // the media clock must not take time spent behind us for camera drift.
  options.now = [&timer = r.timer()] { return timer.Now(); };
  rtsp::Client client(std::move(options));
  if (auto st = client.Start(ctx, url); !st) return st;

  // Undone in reverse order of these guards: bytes and client noted,
  // recorder session closed, live stream unpublished, the scope watch
  // stopped, the client closed (its reading task joined).
  ScopeGuard close_client([&client] { client.Close(); });
  CancelRegistration on_cancel = ctx.OnCancel([&client] { client.Close(); });
  ScopeGuard stop_watch([&on_cancel] { on_cancel.Release(); });

  auto desc = client.Describe(ctx, url);
  if (!desc) return std::unexpected(desc.error());
  for (const auto& m : desc->session.medias)
    if (auto st = client.Setup(ctx, desc->base, m); !st) return st;
  std::vector<std::string> codecs = rtsp::CodecNames(desc->session);

  if (r.live() != nullptr) {
    auto published = r.live()->Publish(cfg.camera_id, cfg.stream, desc->session);
    if (!published) return std::unexpected(published.error());
    live = std::move(*published);
  }
  ScopeGuard unpublish([&] {
    if (live) r.live()->Unpublish(cfg.camera_id, cfg.stream, live);
  });

  if (r.recorder() != nullptr) {
    auto s = r.recorder()->NewSession(desc->session);
    if (!s) Log("{}: not recording: {}", prefix, s.error().what());
    else session = std::move(*s);
  }
  ScopeGuard close_session([&session] {
    if (session) session->Close();
  });

  // On the reading task for every packet: no waiting. The recorder takes
  // the payload last, after the live stream has sent it.
  client.SetPacketHandler([live = live.get(), session = session.get()](const rtsp::Packet& p) {
    if (live != nullptr) live->WritePacket(p.media, *p.rtp);
    if (session != nullptr)
      session->TakePacket(p.media, p.format_info->payload_type, *p.rtp, p.pts, p.pts_known, p.arrival);
  });
  if (auto st = client.Play(ctx); !st) return st;

  ScopeGuard note_bytes([&r, &client] { r.Disconnected(client.BytesReceived()); });
  r.Connected(std::move(codecs), [&client] { return client.BytesReceived(); });
  return client.Wait();
}

Result<std::vector<std::string>> Probe(const Context& ctx, std::string_view text, std::string_view user,
                                       std::string_view password, std::string_view fingerprint) {
  ORVANE_TRY_ASSIGN(rtsp::Url url, StreamUrl(text, user, password));
  rtsp::Client client(ClientOptions(fingerprint));
  if (auto st = client.Start(ctx, url); !st) return std::unexpected(st.error());
  ScopeGuard close_client([&client] { client.Close(); });
  CancelRegistration on_cancel = ctx.OnCancel([&client] { client.Close(); });
  auto desc = client.Describe(ctx, url);
  if (!desc) return std::unexpected(desc.error());
  return rtsp::CodecNames(desc->session);
}

Error CleanError(const Error& err) {
  auto cut = CleanCameraText(err.what());
  if (!cut) return err;
  return NewError(std::move(*cut));
}

std::string RedactURL(std::string_view url) { return rtsp::RedactURL(url); }

}  // namespace orvane::ingest
