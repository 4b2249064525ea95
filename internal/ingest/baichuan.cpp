#include "internal/ingest/baichuan.hpp"

#include <algorithm>
#include <atomic>

#include <fmt/format.h>

#include "internal/base/log.hpp"
#include "internal/base/scope_guard.hpp"
#include "internal/base/text.hpp"
#include "internal/ingest/runner.hpp"
#include "internal/ingest/source.hpp"
#include "internal/ingest/timer.hpp"
#include "internal/media/aac.hpp"
#include "internal/media/nal.hpp"
#include "internal/rtsp/client.hpp"
#include "internal/rtsp/url.hpp"

namespace orvane::ingest {
namespace {

using namespace std::chrono_literals;

constexpr std::uint8_t kVideoPayloadType = 96;
constexpr std::uint8_t kAudioPayloadType = 97;
// A camera without audio is described this long after its first key frame.
constexpr Duration kAudioWait = 2s;
// What the camera may make us hold before the description: 2 s of any real
// stream is far less, a flooding camera ends the wait early instead.
constexpr std::size_t kMaxBufferedBytes = 32 << 20;

std::uint32_t Low32(std::int64_t v) { return static_cast<std::uint32_t>(static_cast<std::uint64_t>(v)); }

}  // namespace

Result<std::string> ParseBaichuanHost(std::string_view url) {
  auto u = rtsp::ParseUrl(url);
  if (!u || u->host.empty()) return std::unexpected(NewError(fmt::format("camera URL {} has no host", RedactURL(url))));
  return u->host;
}

Result<media::Format> BaichuanVideoFormat(const media::MediaFrame& key) {
  std::vector<media::Nal> nals;
  if (auto st = media::SplitAnnexB(key.Data, nals); !st) return std::unexpected(Wrap(st.error(), "baichuan key frame"));
  const Error missing = NewError("baichuan key frame without parameter sets");
  if (key.Codec == "H264") {
    media::Nal sps, pps;
    for (const auto& n : nals) {
      if (n.empty()) continue;
      const int type = n[0] & 0x1f;
      if (type == 7) sps = n;
      if (type == 8) pps = n;
    }
    if (sps.empty() || pps.empty()) return std::unexpected(missing);
    return media::H264Format(kVideoPayloadType, sps, pps, 1);
  }
  if (key.Codec == "H265") {
    media::Nal vps, sps, pps;
    for (const auto& n : nals) {
      if (n.size() < 2) continue;
      const int type = (n[0] >> 1) & 0x3f;
      if (type == 32) vps = n;
      if (type == 33) sps = n;
      if (type == 34) pps = n;
    }
    if (vps.empty() || sps.empty() || pps.empty()) return std::unexpected(missing);
    return media::H265Format(kVideoPayloadType, vps, sps, pps);
  }
  return std::unexpected(NewError(fmt::format("baichuan codec {} is not supported", key.Codec)));
}

Result<BaichuanDescription> DescribeBaichuan(MediaSource& source, Timer& timer) {
  BaichuanDescription d;
  std::optional<SteadyTime> first_key;
  std::optional<media::AudioSpecificConfig> audio;
  std::vector<media::AdtsPacket> adts;
  std::size_t buffered_bytes = 0;
  while (!audio && !(first_key && timer.Steady() - *first_key >= kAudioWait) && buffered_bytes <= kMaxBufferedBytes) {
    auto f = source.Read();
    if (!f) return std::unexpected(f.error());
    if (f->Video) {
      if (!first_key) {
        if (!f->Key) continue;
        first_key = timer.Steady();
      }
      buffered_bytes += f->Data.size();
      d.buffered.push_back(std::move(*f));
    } else if (first_key && media::ParseAdts(f->Data, adts) && !adts.empty()) {
      // The frame itself is not kept: the first moments of audio are lost.
      audio = adts.front().Config();
    }
  }
  ORVANE_TRY_ASSIGN(d.video, BaichuanVideoFormat(d.buffered.front()));
  media::Media v;
  v.type = "video";
  v.formats.push_back(d.video);
  d.session.medias.push_back(std::move(v));
  if (audio) {
    d.audio = media::Mpeg4AudioFormat(kAudioPayloadType, *audio, 13, 3, 3);
    media::Media a;
    a.type = "audio";
    a.formats.push_back(*d.audio);
    d.session.medias.push_back(std::move(a));
  }
  return d;
}

Result<BaichuanPacketizer> BaichuanPacketizer::Create(const media::Format& video,
                                                      const std::optional<media::Format>& audio, Time now) {
  BaichuanPacketizer p;
  const auto ns = static_cast<std::uint64_t>(now.time_since_epoch().count());
  p.video_base_ = static_cast<std::uint32_t>(ns);
  p.audio_base_ = static_cast<std::uint32_t>(ns >> 8);
  const media::PacketizerOptions vo{.payload_type = video.payload_type};
  if (video.codec == media::Codec::kH264) p.h264p_.emplace(vo);
  else if (video.codec == media::Codec::kH265) p.h265p_.emplace(vo), p.h265_ = true;
  else return std::unexpected(NewError(fmt::format("baichuan codec {} is not supported", media::CodecName(video))));
  if (audio) {
    auto a = media::AacPacketizer::Create(*audio, {.payload_type = audio->payload_type});
    if (!a) return std::unexpected(a.error());
    p.aac_.emplace(std::move(*a));
    p.audio_rate_ = audio->audio_config ? audio->audio_config->sample_rate : audio->clock_rate;
  }
  return p;
}

std::span<const BaichuanPacketizer::Stamped> BaichuanPacketizer::Packets(const media::MediaFrame& frame, Time arrival) {
  out_.clear();
  if (frame.Video) {
    // The camera's counter wraps at 2^32 µs (71 minutes): steps are taken
    // modulo 2^32, as signed steps, so that a wrap moves on by what passed.
    if (have_video_) {
      const auto step = static_cast<std::int32_t>(frame.Micros - last_micros_);
      if (step >= 0) {
        video_micros_ += step;
      } else {
        // The camera's clock was set back: a break for both tracks. The
        // video goes on by the time that really passed, and the audio
        // clock starts again from there at its next frame, so the two stay
        // together whatever the camera's clock says.
        const auto passed = std::chrono::duration_cast<std::chrono::microseconds>(arrival - video_arrived_).count();
        video_micros_ += std::max<std::int64_t>(passed, 1000);
        audio_started_ = false;
      }
    }
    have_video_ = true;
    last_micros_ = frame.Micros;
    video_arrived_ = arrival;
    if (!media::SplitAnnexB(frame.Data, nals_)) return {};
    const std::int64_t pts = video_micros_ * 90000 / 1000000;
    const std::uint32_t ts = video_base_ + Low32(pts);
    auto batch = h265_ ? h265p_->Packetize(nals_, ts) : h264p_->Packetize(nals_, ts);
    if (!batch) return {};
    // Video goes out without a copy: the packets stay the packetiser's until its next call.
    for (const auto& p : *batch) out_.push_back({&p, pts});
    return out_;
  }
  if (!aac_ || !media::ParseAdts(frame.Data, adts_) || adts_.empty()) return {};
  if (!audio_started_) {
    // The audio clock starts where the video clock stands now.
    audio_started_ = true;
    const std::int64_t since_video = std::chrono::duration_cast<std::chrono::microseconds>(arrival - video_arrived_).count();
    audio_samples_ = audio_rate_ * (since_video + video_micros_) / 1000000;
  }
  // Each access unit carries its own time: with one time for the whole ADTS
  // frame, the recorder would keep only the first unit of a frame.
  std::size_t n = 0;
  for (const auto& a : adts_) {
    const std::span<const std::uint8_t> unit = a.au;
    auto batch = aac_->Packetize(std::span(&unit, 1), audio_base_ + Low32(audio_samples_));
    if (!batch) continue;
    for (const auto& p : *batch) {
      if (n == audio_packets_.size()) audio_packets_.emplace_back(), audio_pts_.emplace_back();
      audio_packets_[n] = p;  // reuses the payload's capacity
      audio_pts_[n++] = audio_samples_;
    }
    audio_samples_ += media::kAacSamplesPerFrame;
  }
  for (std::size_t i = 0; i < n; ++i) out_.push_back({&audio_packets_[i], audio_pts_[i]});
  return out_;
}

Status RunBaichuan(const Context& ctx, StreamRunner& r, const BaichuanHooks& hooks) {
  const StreamConfig& cfg = r.config();
  const std::string prefix = fmt::format("camera {} {}", Quote(cfg.camera_id), cfg.stream);
  ORVANE_TRY_ASSIGN(std::string host, ParseBaichuanHost(cfg.url));
  auto opened = hooks.open(ctx, host, kBaichuanPort, hooks.channel_of(cfg.url), cfg.user, cfg.password, cfg.stream);
  if (!opened) return std::unexpected(opened.error());
  MediaSource& source = **opened;
  ScopeGuard close_source([&source] { source.Close(); });
  CancelRegistration on_cancel = ctx.OnCancel([&source] { source.Close(); });
  ScopeGuard stop_watch([&on_cancel] { on_cancel.Release(); });
  auto failed = [&ctx](const Error& err) -> Status {
    if (ctx.Done()) return ctx.Err();
    return std::unexpected(err);
  };

  auto desc = DescribeBaichuan(source, r.timer());
  if (!desc) return failed(desc.error());

  std::shared_ptr<LiveStream> live;
  if (r.live() != nullptr) {
    auto published = r.live()->Publish(cfg.camera_id, cfg.stream, desc->session);
    if (!published) return std::unexpected(published.error());
    live = std::move(*published);
  }
  ScopeGuard unpublish([&] {
    if (live) r.live()->Unpublish(cfg.camera_id, cfg.stream, live);
  });
  std::shared_ptr<recorder::Session> session;
  if (r.recorder() != nullptr) {
    auto s = r.recorder()->NewSession(desc->session);
    if (!s) Log("{}: not recording: {}", prefix, s.error().what());
    else session = std::move(*s);
  }
  ScopeGuard close_session([&session] {
    if (session) session->Close();
  });

  ORVANE_TRY_ASSIGN(BaichuanPacketizer packetizer, BaichuanPacketizer::Create(desc->video, desc->audio, r.timer().Now()));
  const bool with_audio = desc->audio.has_value();
  // Bytes received are summed over the runner's connections.
  const std::uint64_t earlier = r.Status().Received;
  std::atomic<std::uint64_t> received{0};
  ScopeGuard note_bytes([&] { r.Disconnected(earlier + received.load()); });
  r.Connected(rtsp::CodecNames(desc->session), [&] { return earlier + received.load(); },
              fmt::format("streaming over Baichuan from {}", host));

  auto handle = [&](const media::MediaFrame& f) {
    const Time arrival = r.timer().Now();
    const std::size_t media = f.Video ? 0 : 1;
    const std::uint8_t pt = f.Video ? desc->video.payload_type : desc->audio->payload_type;
    for (const auto& p : packetizer.Packets(f, arrival)) {
      if (live) live->WritePacket(media, *p.packet);
      if (session) session->WritePacket(media, pt, *p.packet, p.pts, true, arrival);
    }
    received.fetch_add(f.Data.size(), std::memory_order_relaxed);
  };
  for (const auto& f : desc->buffered) handle(f);
  desc->buffered.clear();
  for (;;) {
    auto f = source.Read();
    if (!f) return failed(f.error());
    if (!f->Video && !with_audio) continue;  // after a video-only description: dropped, uncounted
    handle(*f);
  }
}

Result<std::vector<std::string>> ProbeBaichuan(const Context& ctx, std::string_view url, const std::string& user,
                                               const std::string& password, const std::string& stream,
                                               const BaichuanHooks& hooks) {
  ORVANE_TRY_ASSIGN(std::string host, ParseBaichuanHost(url));
  auto opened = hooks.open(ctx, host, kBaichuanPort, hooks.channel_of(url), user, password, stream);
  if (!opened) return std::unexpected(opened.error());
  MediaSource& source = **opened;
  ScopeGuard close_source([&source] { source.Close(); });
  CancelRegistration on_cancel = ctx.OnCancel([&source] { source.Close(); });
  auto desc = DescribeBaichuan(source, SystemTimer());
  if (!desc) {
    if (ctx.Done())
      return std::unexpected(NewError("logged in, but no whole video frame came in time: " + source.Received()));
    return std::unexpected(desc.error());
  }
  return rtsp::CodecNames(desc->session);
}

}  // namespace orvane::ingest
