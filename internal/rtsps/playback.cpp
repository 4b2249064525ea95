#include "internal/rtsps/playback.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "internal/base/crypto.hpp"
#include "internal/base/log.hpp"
#include "internal/media/aac.hpp"
#include "internal/media/aac_packetizer.hpp"
#include "internal/media/format.hpp"
#include "internal/media/g711.hpp"
#include "internal/media/h264.hpp"
#include "internal/media/h264_packetizer.hpp"
#include "internal/media/h265.hpp"
#include "internal/media/h265_packetizer.hpp"
#include "internal/media/mjpeg_packetizer.hpp"
#include "internal/media/nal.hpp"
#include "internal/media/opus_packetizer.hpp"
#include "internal/media/pcm_packetizer.hpp"
#include "internal/media/sdp.hpp"
#include "internal/mp4/codec.hpp"
#include "internal/segment/reader.hpp"
#include "internal/segment/ticks.hpp"

namespace orvane::rtsps {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr auto kPollInterval = 300ms;
constexpr auto kIdleEnd = 15s;
constexpr Duration kJump = 2s;
constexpr Duration kLate = 1s;
// Frames due within this much after the one the task woke for go out with
// it: one wake-up of the task (and of the connection's writer) per burst
// instead of one per frame, which is most of a playback's CPU
// (bench/rtsps_playback_bench.cpp). Players buffer far more than this; a
// frame leaves at most this early.
constexpr auto kBurst = 200ms;
constexpr std::uint64_t kMaxTrackSeconds = 100ull * 365 * 24 * 3600;

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::uint32_t RandomU32() {
  const std::string b = crypto::RandomBytes(4);
  return (std::uint32_t(std::uint8_t(b[0])) << 24) | (std::uint32_t(std::uint8_t(b[1])) << 16) |
         (std::uint32_t(std::uint8_t(b[2])) << 8) | std::uint32_t(std::uint8_t(b[3]));
}

// Reads exactly `n` digits at `pos`.
std::optional<int> Digits(std::string_view s, std::size_t& pos, std::size_t n) {
  if (pos + n > s.size()) return std::nullopt;
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = s[pos + i];
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  pos += n;
  return v;
}

// A fraction of up to nine digits after a '.', as nanoseconds; `pos` on the '.'.
std::optional<std::int64_t> Fraction(std::string_view s, std::size_t& pos) {
  if (pos >= s.size() || s[pos] != '.') return 0;
  ++pos;
  std::int64_t ns = 0;
  std::size_t n = 0;
  while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
    if (++n > 9) return std::nullopt;
    ns = ns * 10 + (s[pos++] - '0');
  }
  if (n == 0) return std::nullopt;
  for (; n < 9; ++n) ns *= 10;
  return ns;
}

std::optional<Time> CivilTime(int y, int mo, int d, int h, int mi, int sec, std::int64_t ns) {
  const std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(unsigned(mo)),
                                        std::chrono::day(unsigned(d))};
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  const auto days = std::chrono::sys_days(ymd);
  return Time(std::chrono::duration_cast<Duration>(days.time_since_epoch()) + std::chrono::hours(h) +
              std::chrono::minutes(mi) + std::chrono::seconds(sec) + Duration(ns));
}

std::optional<Time> ParseRfc3339(std::string_view s) {
  std::size_t p = 0;
  auto y = Digits(s, p, 4);
  if (!y || p >= s.size() || s[p++] != '-') return std::nullopt;
  auto mo = Digits(s, p, 2);
  if (!mo || p >= s.size() || s[p++] != '-') return std::nullopt;
  auto d = Digits(s, p, 2);
  if (!d || p >= s.size() || (s[p] != 'T' && s[p] != 't')) return std::nullopt;
  ++p;
  auto h = Digits(s, p, 2);
  if (!h || p >= s.size() || s[p++] != ':') return std::nullopt;
  auto mi = Digits(s, p, 2);
  if (!mi || p >= s.size() || s[p++] != ':') return std::nullopt;
  auto sec = Digits(s, p, 2);
  if (!sec) return std::nullopt;
  auto frac = Fraction(s, p);
  if (!frac || p >= s.size()) return std::nullopt;
  Duration offset{0};
  if (s[p] == 'Z' || s[p] == 'z') {
    ++p;
  } else if (s[p] == '+' || s[p] == '-') {
    const int sign = s[p++] == '+' ? 1 : -1;
    auto oh = Digits(s, p, 2);
    if (!oh || p >= s.size() || s[p++] != ':') return std::nullopt;
    auto om = Digits(s, p, 2);
    if (!om || *oh > 23 || *om > 59) return std::nullopt;
    offset = sign * (std::chrono::hours(*oh) + std::chrono::minutes(*om));
  } else {
    return std::nullopt;
  }
  if (p != s.size()) return std::nullopt;
  auto t = CivilTime(*y, *mo, *d, *h, *mi, *sec, *frac);
  if (!t) return std::nullopt;
  return *t - offset;
}

// "20240501T100000Z", with an optional fraction before the "Z" when allowed.
std::optional<Time> ParseCompact(std::string_view s, bool fraction) {
  std::size_t p = 0;
  auto y = Digits(s, p, 4);
  auto mo = y ? Digits(s, p, 2) : std::nullopt;
  auto d = mo ? Digits(s, p, 2) : std::nullopt;
  if (!d || p >= s.size() || s[p++] != 'T') return std::nullopt;
  auto h = Digits(s, p, 2);
  auto mi = h ? Digits(s, p, 2) : std::nullopt;
  auto sec = mi ? Digits(s, p, 2) : std::nullopt;
  if (!sec) return std::nullopt;
  std::optional<std::int64_t> frac = 0;
  if (fraction) frac = Fraction(s, p);
  if (!frac || p + 1 != s.size() || s[p] != 'Z') return std::nullopt;
  return CivilTime(*y, *mo, *d, *h, *mi, *sec, *frac);
}

// Decimal seconds since the epoch, above 0.
std::optional<Time> ParseEpoch(std::string_view s) {
  std::size_t p = 0;
  std::int64_t secs = 0;
  std::size_t n = 0;
  while (p < s.size() && s[p] >= '0' && s[p] <= '9') {
    if (++n > 11) return std::nullopt;  // far beyond any recording, and no overflow below
    secs = secs * 10 + (s[p++] - '0');
  }
  if (n == 0) return std::nullopt;
  auto frac = Fraction(s, p);
  if (!frac || p != s.size()) return std::nullopt;
  const std::int64_t ns = secs * 1'000'000'000 + *frac;
  if (ns <= 0) return std::nullopt;
  return FromUnixNanos(ns);
}

// The only escapes a start value is decoded from: "%3A" (":") and "%2B" ("+").
std::string DecodeStart(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '%' && i + 2 < v.size()) {
      const std::string_view esc = v.substr(i + 1, 2);
      if (esc == "3A" || esc == "3a") {
        out += ':';
        i += 2;
        continue;
      }
      if (esc == "2B" || esc == "2b") {
        out += '+';
        i += 2;
        continue;
      }
    }
    out += v[i];
  }
  return out;
}

// ns → ticks of `rate` and back, exact in integers without overflow.
std::int64_t NanosToTicks(std::int64_t ns, std::int64_t rate) {
  return (ns / 1'000'000'000) * rate + ((ns % 1'000'000'000) * rate) / 1'000'000'000;
}

// ---- out-tracks ----

// The init track's codec sent again as RTP.
struct OutTrack {
  std::string kind;
  int clock_rate = 0;
  std::uint32_t rtp_base = 0;
  std::size_t media = 0;      // index in the description
  std::string sdp;            // from "m=" on
  mp4::Codec codec;
  // Each packetiser is used only by the running task; a task at a time.
  std::optional<media::H264Packetizer> h264;
  std::optional<media::H265Packetizer> h265;
  std::optional<media::MjpegPacketizer> mjpeg;
  std::optional<media::AacPacketizer> aac;
  std::optional<media::OpusPacketizer> opus;
  std::optional<media::PcmPacketizer> pcm;
  bool to_mulaw = false;
  std::vector<media::Nal> nals;         // scratch
  std::vector<std::uint8_t> scratch;    // scratch

  // The packets of one sample; `timestamp` is its RTP time.
  Result<std::span<const media::RtpPacket>> Encode(const mp4::Sample& s, bool key, std::uint32_t timestamp);
};

bool IsH264Param(media::Nal n) { return !n.empty() && ((n[0] & 0x1f) == 7 || (n[0] & 0x1f) == 8); }
bool IsH265Param(media::Nal n) {
  if (n.empty()) return false;
  const int t = (n[0] >> 1) & 0x3f;
  return t == 32 || t == 33 || t == 34;
}

Result<std::span<const media::RtpPacket>> OutTrack::Encode(const mp4::Sample& s, bool key, std::uint32_t ts) {
  if (h264 || h265) {
    nals.clear();
    std::vector<media::Nal> units;
    if (auto st = media::SplitLengthPrefixed(s.payload, units); !st) return std::unexpected(st.error());
    if (key) {
      const bool has_params = std::any_of(units.begin(), units.end(), [&](media::Nal n) {
        return !n.empty() && (h264 ? IsH264Param(n) : IsH265Param(n));
      });
      if (!has_params) {
        if (const auto* c = std::get_if<mp4::H264>(&codec)) {
          nals.push_back(c->sps);
          nals.push_back(c->pps);
        } else if (const auto* c5 = std::get_if<mp4::H265>(&codec)) {
          nals.push_back(c5->vps);
          nals.push_back(c5->sps);
          nals.push_back(c5->pps);
        }
      }
    }
    for (media::Nal n : units)
      if (!n.empty()) nals.push_back(n);
    return h264 ? h264->Packetize(nals, ts) : h265->Packetize(nals, ts);
  }
  if (mjpeg) return mjpeg->Packetize(s.payload, ts);
  if (aac) {
    const std::span<const std::uint8_t> unit(s.payload);
    return aac->Packetize(std::span<const std::span<const std::uint8_t>>(&unit, 1), ts);
  }
  if (opus) return opus->Packetize(s.payload, ts);
  if (pcm) {
    if (!to_mulaw) return pcm->Packetize(s.payload, ts);
    scratch.clear();
    media::CompressMulaw(s.payload, scratch);
    return pcm->Packetize(scratch, ts);
  }
  return std::unexpected(NewError("no packetiser"));
}

media::PacketizerOptions Options(std::uint8_t pt) {
  return {.payload_type = pt, .ssrc = RandomU32(), .initial_sequence = static_cast<std::uint16_t>(RandomU32())};
}

std::string MediaSdp(const std::string& type, const media::Format& f) {
  media::Session one;
  media::Media m;
  m.type = type;
  m.formats.push_back(f);
  one.medias.push_back(std::move(m));
  std::string text = one.Render();
  return text.substr(text.find("m="));
}

// A sendable track for an init track, or an error for one that cannot be sent.
Result<std::unique_ptr<OutTrack>> NewOutTrack(const mp4::InitTrack& it, std::size_t medias) {
  if (it.time_scale == 0) return std::unexpected(NewError("time scale 0"));
  auto t = std::make_unique<OutTrack>();
  t->codec = it.codec;
  t->media = medias;
  t->rtp_base = RandomU32();
  const auto pt = static_cast<std::uint8_t>(96 + medias);
  media::Format f;
  std::string type = "video";
  if (const auto* c = std::get_if<mp4::H264>(&it.codec)) {
    f = media::H264Format(pt, c->sps, c->pps, 1);
    t->kind = "h264";
    t->h264.emplace(Options(pt));
  } else if (const auto* c5 = std::get_if<mp4::H265>(&it.codec)) {
    f = media::H265Format(pt, c5->vps, c5->sps, c5->pps);
    t->kind = "h265";
    t->h265.emplace(Options(pt));
  } else if (std::holds_alternative<mp4::MJPEG>(it.codec)) {
    f = media::MjpegFormat();
    t->kind = "mjpeg";
    t->mjpeg.emplace(Options(26));
  } else if (const auto* a = std::get_if<mp4::AAC>(&it.codec)) {
    type = "audio";
    auto cfg = media::ParseAudioSpecificConfig(a->config);
    if (!cfg) return std::unexpected(cfg.error());
    f = media::Mpeg4AudioFormat(pt, *cfg, 13, 3, 3);
    auto p = media::AacPacketizer::Create(f, Options(pt));
    if (!p) return std::unexpected(p.error());
    t->aac.emplace(std::move(*p));
    t->kind = "aac";
  } else if (const auto* o = std::get_if<mp4::Opus>(&it.codec)) {
    type = "audio";
    f = media::OpusFormat(pt, o->channels);
    auto p = media::OpusPacketizer::Create(f, Options(pt));
    if (!p) return std::unexpected(p.error());
    t->opus.emplace(std::move(*p));
    t->kind = "opus";
  } else if (const auto* l = std::get_if<mp4::LPCM>(&it.codec)) {
    type = "audio";
    if (l->sample_rate == 8000 && l->channels == 1) {
      f = media::G711Format(true);
      t->to_mulaw = true;
      t->kind = "pcmu";
    } else {
      f = media::LpcmFormat(pt, 16, l->sample_rate, l->channels);
      t->kind = "lpcm";
    }
    auto p = media::PcmPacketizer::Create(f, Options(f.payload_type));
    if (!p) return std::unexpected(p.error());
    t->pcm.emplace(std::move(*p));
  } else {
    return std::unexpected(NewError("unknown codec"));
  }
  t->clock_rate = f.clock_rate;
  if (t->clock_rate <= 0) return std::unexpected(NewError("no clock rate"));
  t->sdp = MediaSdp(type, f);
  return t;
}

std::int64_t PictureSize(const mp4::Codec& c) {
  if (const auto* h = std::get_if<mp4::H264>(&c)) {
    auto info = media::ParseH264Sps(h->sps);
    return info ? std::int64_t(info->width) * info->height : 0;
  }
  if (const auto* h5 = std::get_if<mp4::H265>(&c)) {
    auto info = media::ParseH265Sps(h5->sps);
    return info ? std::int64_t(info->width) * info->height : 0;
  }
  if (const auto* m = std::get_if<mp4::MJPEG>(&c)) return std::int64_t(m->width) * m->height;
  return 0;
}

struct Pace {
  std::mutex mu;
  double scale = 1;
  bool changed = false;
  void Set(double s) {
    std::lock_guard l(mu);
    scale = s;
    changed = true;
  }
  std::pair<double, bool> Get() {
    std::lock_guard l(mu);
    return {scale, std::exchange(changed, false)};
  }
  std::pair<double, bool> Peek() {
    std::lock_guard l(mu);
    return {scale, changed};
  }
};

struct TimedSample {
  Time wall{};
  Time pts{};
  OutTrack* track = nullptr;
  mp4::Sample sample;
  bool key = false;
};

struct Cursor {
  store::Segment seg;
  std::unique_ptr<segment::Reader> r;
  std::int64_t off = 0;
  std::vector<TimedSample> pending;  // in time order; sent from `head`
  std::size_t head = 0;
  Time first{};
  Time FirstWall() const { return head < pending.size() ? pending[head].wall : first; }
  void Close() {
    if (r) (void)r->Close();
    r.reset();
  }
  ~Cursor() { Close(); }
};

std::string_view KindOf(const mp4::Codec& c) {
  if (std::holds_alternative<mp4::H264>(c)) return "h264";
  if (std::holds_alternative<mp4::H265>(c)) return "h265";
  if (std::holds_alternative<mp4::MJPEG>(c)) return "mjpeg";
  return "";
}

// ---- the playback ----

class PlaybackImpl final : public Playback {
 public:
  PlaybackImpl(PlaybackSource& src, Target target, Time start) : src_(src), target_(std::move(target)), start_(start) {}
  ~PlaybackImpl() override { Close(); }

  const Target& PlaybackTarget() const override { return target_; }
  std::shared_ptr<rtsp::ServerStream> Stream() const override { return stream_; }
  rtsp::Response Play(rtsp::Session& session, const rtsp::Request& req) override;
  void Stop() override;
  void Close() override;
  State CurrentState() const override {
    std::lock_guard l(mu_);
    State s;
    s.playing = running_ && running_->load();
    if (!IsZero(position_)) s.position = position_;
    if (s.playing && pace_) s.speed = pace_->Peek().first;
    return s;
  }

  // Set up by New before the playback is shared.
  std::shared_ptr<rtsp::ServerStream> stream_;
  std::unique_ptr<OutTrack> video_;
  std::unique_ptr<OutTrack> audio_;
  double budget_ = 240;

 private:
  Result<std::unique_ptr<Cursor>> Seek(const Context& ctx, Time t);
  Result<std::unique_ptr<Cursor>> OpenCursor(const Context& ctx, const store::Segment& seg);
  Status Fill(Cursor& c);
  Result<TimedSample*> Next(const Context& ctx, std::unique_ptr<Cursor>& c, SteadyClock::time_point& w);
  bool Compatible(const Cursor& c) const;
  OutTrack* TrackFor(const Cursor& c, std::uint32_t id) const;
  std::pair<Time, bool> FragmentStart(const Cursor& c, const segment::FragmentHead& h) const;
  Status Run(const Context& ctx, std::unique_ptr<Cursor>& c, Pace& pace, Time start);
  std::optional<Time> ContinueAt(double scale);

  PlaybackSource& src_;
  const Target target_;
  const Time start_;

  mutable std::mutex mu_;
  std::shared_ptr<CancelFunc> cancel_;
  std::shared_ptr<std::atomic<bool>> running_;  // the current task's: false once it ended
  std::shared_ptr<Pace> pace_;
  std::jthread task_;  // joined by Stop
  Time position_{};
  bool skipping_ = false;
  bool closed_ = false;
};

OutTrack* PlaybackImpl::TrackFor(const Cursor& c, std::uint32_t id) const {
  for (const auto& it : c.r->Init().tracks) {
    if (it.id != id) continue;
    return mp4::IsVideo(it.codec) ? video_.get() : audio_.get();
  }
  return nullptr;
}

std::pair<Time, bool> PlaybackImpl::FragmentStart(const Cursor& c, const segment::FragmentHead& h) const {
  for (const auto& ts : h.tracks) {
    if (ts.samples <= 0 || TrackFor(c, std::uint32_t(ts.id)) != video_.get()) continue;
    const auto scale = c.r->TimeScale(std::uint32_t(ts.id));
    if (scale == 0 || ts.base_time / scale > kMaxTrackSeconds) return {Time::max(), false};  // ends the scan
    return {c.seg.Start + segment::TicksToDuration(std::int64_t(ts.base_time), scale), ts.first_sync};
  }
  return {c.seg.Start, false};
}

Result<std::unique_ptr<Cursor>> PlaybackImpl::OpenCursor(const Context& ctx, const store::Segment& seg) {
  auto opened = src_.Storage().Open(ctx, src_.Store(), seg);
  if (!opened) return std::unexpected(opened.error());
  auto c = std::make_unique<Cursor>();
  c->seg = std::move(opened->row);
  c->r = std::move(opened->reader);
  c->off = c->r->DataStart();
  c->first = c->seg.Start;
  return c;
}

Status PlaybackImpl::Fill(Cursor& c) {
  auto frag = c.r->ReadFragment(c.off);
  if (!frag) return std::unexpected(frag.error());
  c.off += frag->size;
  if (c.head > 0) {  // drop what was sent
    c.pending.erase(c.pending.begin(), c.pending.begin() + std::ptrdiff_t(c.head));
    c.head = 0;
  }
  const std::size_t from = c.pending.size();
  for (auto& pt : frag->part.tracks) {
    OutTrack* out = TrackFor(c, pt.id);
    if (!out) continue;
    const auto scale = c.r->TimeScale(pt.id);
    if (scale == 0) continue;
    // Decode times past a few centuries are damage; converting them would overflow.
    if (pt.base_time / scale > kMaxTrackSeconds) return std::unexpected(NewError("fragment decode time out of range"));
    auto t = std::int64_t(pt.base_time);
    for (auto& s : pt.samples) {
      TimedSample ts;
      ts.wall = c.seg.Start + segment::TicksToDuration(t, scale);
      ts.pts = c.seg.Start + segment::TicksToDuration(t + s.composition_offset, scale);
      ts.track = out;
      ts.key = !s.non_sync;
      t += s.duration;
      ts.sample = std::move(s);
      c.pending.push_back(std::move(ts));
    }
  }
  std::stable_sort(c.pending.begin() + std::ptrdiff_t(from), c.pending.end(),
                   [](const TimedSample& a, const TimedSample& b) { return a.wall < b.wall; });
  return {};
}

bool PlaybackImpl::Compatible(const Cursor& c) const {
  for (const auto& it : c.r->Init().tracks) {
    const auto kind = KindOf(it.codec);
    if (kind.empty()) continue;
    return kind == video_->kind && it.time_scale != 0;
  }
  return false;
}

bool EndOrIncomplete(const Error& e) { return Is(e, segment::ErrEndOfFile) || Is(e, segment::ErrIncompleteFragment); }

Result<std::unique_ptr<Cursor>> PlaybackImpl::Seek(const Context& ctx, Time t) {
  auto seg = src_.Store().SegmentAt(ctx, target_.camera_id, target_.stream, t);
  if (!seg) return std::unexpected(seg.error());
  auto c = OpenCursor(ctx, *seg);
  if (!c) return std::unexpected(c.error());
  Cursor& cur = **c;
  if (t > cur.seg.Start) {
    std::int64_t off = cur.off;
    std::int64_t chosen = cur.off;
    while (true) {
      auto h = cur.r->ReadFragmentHead(off);
      if (!h) break;
      auto [start, sync] = FragmentStart(cur, *h);
      if (start > t) break;
      if (sync) chosen = h->offset;
      off = h->offset + h->size;
    }
    cur.off = chosen;
  }
  if (auto st = Fill(cur); !st && !EndOrIncomplete(st.error())) return std::unexpected(st.error());
  cur.first = cur.pending.empty() ? cur.seg.Start : cur.pending.front().wall;
  return c;
}

Result<TimedSample*> PlaybackImpl::Next(const Context& ctx, std::unique_ptr<Cursor>& c,
                                        SteadyClock::time_point& w) {
  while (true) {
    if (c->head < c->pending.size()) return &c->pending[c->head++];
    stream_->Flush();  // before the disk, and before any wait for new data
    auto st = Fill(*c);
    if (st) {
      w = {};
      continue;
    }
    if (!EndOrIncomplete(st.error())) return std::unexpected(st.error());
    auto next = src_.Store().NextSegment(ctx, c->seg);
    if (next) {
      auto nc = OpenCursor(ctx, *next);
      if (!nc) return std::unexpected(nc.error());
      if (!Compatible(**nc)) return std::unexpected(segment::ErrEndOfFile);
      c = std::move(*nc);
      continue;
    }
    if (!Is(next.error(), store::ErrNotFound)) return std::unexpected(next.error());
    if (!src_.Recording(target_.camera_id, target_.stream)) {
      auto row = src_.Store().Segment(ctx, c->seg.ID);
      if (row && row->Complete) return std::unexpected(segment::ErrEndOfFile);
    }
    const auto now = SteadyClock::now();
    if (w == SteadyClock::time_point{}) w = now;
    if (now - w > kIdleEnd) return std::unexpected(segment::ErrEndOfFile);
    if (!ctx.Wait(kPollInterval)) return std::unexpected(ctx.Err().error());
  }
}

Status PlaybackImpl::Run(const Context& ctx, std::unique_ptr<Cursor>& c, Pace& pace, Time start) {
  Thinner thin(budget_);
  bool was_skipping = false;
  const Time origin = c->FirstWall();
  std::optional<std::pair<SteadyClock::time_point, Time>> anchor;
  SteadyClock::time_point burst_until{};  // frames due before it are sent at once
  std::optional<Time> latest_video;
  SteadyClock::time_point waiting{};  // since when no new data came; the epoch while it comes
  std::vector<std::uint8_t> wire;     // one packet's wire form, reused
  while (true) {
    auto got = Next(ctx, c, waiting);
    if (!got) {
      if (Is(got.error(), segment::ErrEndOfFile) || ctx.Done()) return {};
      return std::unexpected(got.error());
    }
    TimedSample& s = **got;
    auto [scale, changed] = pace.Get();
    if (changed) anchor.reset();
    const bool video = s.track == video_.get();
    if (video) {
      if (latest_video && (s.wall - *latest_video > kJump || *latest_video - s.wall > kJump)) anchor.reset();
      if (!latest_video || s.wall > *latest_video) latest_video = s.wall;
    } else if (scale != 1 || s.wall < start) {
      continue;
    }
    if (video && s.wall >= start) {
      const bool keep = thin.Keep(scale, s.wall, s.pts, s.key);
      if (thin.Skipping() != was_skipping) {
        was_skipping = thin.Skipping();
        std::lock_guard l(mu_);
        skipping_ = was_skipping;
      }
      if (!keep) continue;
      const auto now = SteadyClock::now();
      if (!anchor) {
        anchor = {now, s.wall};
        burst_until = {};
      }
      const auto recorded = s.wall - anchor->second;
      const auto due = anchor->first + std::chrono::duration_cast<SteadyClock::duration>(
                                           Duration(std::int64_t(double(recorded.count()) / scale)));
      if (due > burst_until) {
        stream_->Flush();  // the burst so far leaves before the task sleeps
        if (due > now && !ctx.Wait(due - now)) return {};
        burst_until = due + kBurst;
      }
      if (due <= now && now - due > kLate) {
        anchor = {now, s.wall};
      }
    }
    if (ctx.Done()) return {};
    OutTrack& t = *s.track;
    const std::int64_t ticks = NanosToTicks((s.pts - origin).count(), t.clock_rate);
    const auto ts = static_cast<std::uint32_t>(static_cast<std::uint64_t>(ticks) + t.rtp_base);
    auto packets = t.Encode(s.sample, s.key, ts);
    if (!packets) continue;  // a broken sample is skipped
    for (const auto& p : *packets) {
      wire.clear();
      p.MarshalTo(wire);
      if (auto st = stream_->Buffer(t.media, wire, s.pts); !st) {
        if (Is(st.error(), rtsp::ErrQueueFull)) continue;  // that reader drops it; the server reports it
        return st;
      }
    }
    if (video) {
      std::lock_guard l(mu_);
      position_ = s.wall;
    }
  }
}

std::optional<Time> PlaybackImpl::ContinueAt(double scale) {
  std::lock_guard l(mu_);
  if (!running_ || !running_->load() || !pace_ || IsZero(position_)) return std::nullopt;
  if (skipping_ && scale < pace_->Peek().first) return std::nullopt;
  pace_->Set(scale);
  return position_;
}

// An NPT time other than "now": seconds, or h:mm:ss, each part a finite
// number of at least 0 with an optional fraction.
std::optional<long double> NptSeconds(std::string_view text) {
  std::vector<std::string_view> parts;
  for (std::size_t pos = 0;;) {
    const auto colon = text.find(':', pos);
    parts.push_back(text.substr(pos, colon == std::string_view::npos ? std::string_view::npos : colon - pos));
    if (colon == std::string_view::npos) break;
    pos = colon + 1;
  }
  if (parts.size() != 1 && parts.size() != 3) return std::nullopt;
  long double secs = 0;
  for (auto p : parts) {
    double x = 0;
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), x);
    if (ec != std::errc() || end != p.data() + p.size() || !std::isfinite(x) || x < 0) return std::nullopt;
    secs = secs * 60 + x;  // at most 3600 × the largest double: finite in a long double
  }
  return secs;
}

// The start of an RTSP Range, or the status to answer.
std::variant<Time, int> RangeStart(const rtsp::Headers& headers, Time start) {
  const auto all = headers.GetAll("Range");
  if (all.size() == 1)
    if (auto t = ParseClockStart(Trim(all[0]))) return *t;
  std::string_view v = all.empty() ? std::string_view{} : Trim(all[0]);
  if (v.empty()) return 501;
  if (const auto semi = v.find(';'); semi != std::string_view::npos) v = Trim(v.substr(0, semi));
  const auto eq = v.find('=');
  if (eq == std::string_view::npos) return 400;
  const std::string_view unit = Trim(v.substr(0, eq));
  std::string_view rest = Trim(v.substr(eq + 1));
  const auto dash = rest.find('-');
  if (dash == std::string_view::npos) return 400;
  const std::string_view from = Trim(rest.substr(0, dash));
  if (unit == "npt") {
    // The end is not used, but must be one: "npt=-1-" is no range.
    const std::string_view to = Trim(rest.substr(dash + 1));
    if (!to.empty() && to != "now" && !NptSeconds(to)) return 400;
    if (from == "now" || from.empty()) return start;
    const auto secs = NptSeconds(from);
    if (!secs) return 400;
    // Further on than a time can count lies past every recording.
    const long double ns = *secs * 1e9L;
    if (ns >= static_cast<long double>(Time::max().time_since_epoch().count()) - static_cast<long double>(start.time_since_epoch().count()))
      return 457;
    return start + Duration(static_cast<std::int64_t>(ns));
  }
  if (unit == "clock") {
    auto t = ParseCompact(from, true);
    if (!t) return 400;
    return *t;
  }
  if (unit == "smpte" || unit.starts_with("smpte-")) return 501;
  return 501;
}

rtsp::Response PlaybackImpl::Play(rtsp::Session& session, const rtsp::Request& req) {
  auto scale = ParseScale(req.headers);
  if (!scale) {
    Log("rtsps: playback {}: {}", target_.String(), scale.error().what());
    return rtsp::WithStatus(400);
  }
  const bool has_range = req.headers.Get("Range").has_value();
  if (!has_range) {
    if (auto pos = ContinueAt(*scale)) {
      rtsp::Response r;
      r.SetHeader("Range", "clock=" + FormatClockStart(*pos) + "-");
      r.SetHeader("Scale", FormatScale(*scale));
      r.SetHeader("Orvane-Continued", "true");
      return r;
    }
  }
  Time at;
  {
    std::lock_guard l(mu_);
    at = IsZero(position_) ? start_ : position_;
  }
  if (has_range) {
    auto r = RangeStart(req.headers, start_);
    if (auto* status = std::get_if<int>(&r)) return rtsp::WithStatus(*status);
    at = std::get<Time>(r);
  }
  Stop();
  auto [ctx, cancel] = WithCancel(Context{});
  auto cur = Seek(ctx, at);
  if (!cur) {
    if (Is(cur.error(), store::ErrNotFound)) return rtsp::WithStatus(457);
    Log("rtsps: playback {} seek: {}", target_.String(), cur.error().what());
    return rtsp::WithStatus(500);
  }
  const Time first = (*cur)->FirstWall();
  std::weak_ptr<rtsp::SessionCore> weak = session.Core();
  {
    std::lock_guard l(mu_);
    if (closed_) return rtsp::WithStatus(454);
    pace_ = std::make_shared<Pace>();
    pace_->scale = *scale;
    cancel_ = std::make_shared<CancelFunc>(cancel);
    running_ = std::make_shared<std::atomic<bool>>(true);
    skipping_ = false;
    task_ = std::jthread([this, ctx, pace = pace_, running = running_, at, weak, c = std::move(*cur)]() mutable {
      auto err = Run(ctx, c, *pace, at);
      c.reset();
      if (!ctx.Done()) {
        if (!err) Log("rtsps: playback {}: {}", target_.String(), err.error().what());
        // The connection ends the session later, on its own thread: closing it
        // here would close this playback, which joins this very task.
        if (auto core = weak.lock()) rtsp::Session(std::move(core)).Close();
      }
      *running = false;
    });
  }
  rtsp::Response r;
  r.SetHeader("Range", "clock=" + FormatClockStart(first) + "-");
  r.SetHeader("Scale", FormatScale(*scale));
  return r;
}

void PlaybackImpl::Stop() {
  std::shared_ptr<CancelFunc> cancel;
  std::jthread task;
  {
    std::lock_guard l(mu_);
    cancel = std::exchange(cancel_, nullptr);
    running_.reset();
    pace_.reset();
    task = std::exchange(task_, {});
  }
  if (cancel) (*cancel)();
  if (!task.joinable()) return;
  // Only the task itself could drop the last reference to its playback (the
  // session it ends holds it); it is past its last use of the playback then.
  if (task.get_id() == std::this_thread::get_id()) {
    task.detach();
    return;
  }
  task.join();
}

void PlaybackImpl::Close() {
  {
    std::lock_guard l(mu_);
    if (closed_) return;
    closed_ = true;
  }
  Stop();
  if (stream_) stream_->Close();
}

}  // namespace

// ---- free functions ----

Result<Time> ParseStart(std::string_view query) {
  std::optional<std::string_view> value;
  std::size_t pos = 0;
  while (pos <= query.size()) {
    const auto amp = query.find('&', pos);
    const std::string_view part = query.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
    const auto eq = part.find('=');
    if (part.substr(0, eq) == "start") value = eq == std::string_view::npos ? std::string_view{} : part.substr(eq + 1);
    if (amp == std::string_view::npos) break;
    pos = amp + 1;
  }
  if (!value || value->empty()) return std::unexpected(NewError("missing start"));
  const std::string v = DecodeStart(*value);
  if (auto t = ParseRfc3339(v)) return *t;
  if (auto t = ParseCompact(v, false)) return *t;
  if (auto t = ParseEpoch(v)) return *t;
  return std::unexpected(NewError("invalid start " + Quote(v)));
}

Result<double> ParseScale(const rtsp::Headers& headers) {
  auto h = headers.Get("Scale");
  if (!h) return 1.0;
  std::string_view v = *h;
  if (const auto comma = v.find(','); comma != std::string_view::npos) v = v.substr(0, comma);
  v = Trim(v);
  if (v.empty()) return 1.0;
  double x = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), x);
  if (ec != std::errc() || end != v.data() + v.size() || !(x > 0) || x > 32)
    return std::unexpected(NewError("unsupported scale " + Quote(v)));
  return x;
}

std::string FormatClockStart(Time t) {
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(t);
  const auto day = std::chrono::floor<std::chrono::days>(ms);
  const std::chrono::year_month_day ymd(day);
  const std::chrono::hh_mm_ss hms(ms - day);
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}.{:03}Z", int(ymd.year()), unsigned(ymd.month()),
                     unsigned(ymd.day()), hms.hours().count(), hms.minutes().count(), hms.seconds().count(),
                     hms.subseconds().count());
}

std::optional<Time> ParseClockStart(std::string_view value) {
  value = Trim(value);
  if (!value.starts_with("clock=")) return std::nullopt;
  value.remove_prefix(6);
  const auto dash = value.find('-');
  return ParseCompact(value.substr(0, dash), true);
}

std::string FormatScale(double scale) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, scale, std::chars_format::fixed);
  if (ec != std::errc()) return fmt::format("{}", scale);
  return std::string(buf, end);
}

double FrameBudget(std::int64_t pixels) {
  if (pixels <= 0) return 240;
  return std::min(240.0, 9e8 / double(pixels));
}

bool Thinner::Keep(double scale, Time wall, Time pts, bool key) {
  if (last_frame_ && wall > *last_frame_) {
    const double secs = std::chrono::duration<double>(wall - *last_frame_).count();
    tokens_ = std::min(rate_, tokens_ + secs * rate_ / scale);
  }
  if (!last_frame_ || wall > *last_frame_) last_frame_ = wall;
  if (key) {
    const auto min_gap = Duration(std::int64_t(1e9 * scale / 30));
    if (scale < 8 || !last_key_ || wall <= *last_key_ || wall - *last_key_ >= min_gap) {
      skip_until_ = skipping_ ? std::optional<Time>(pts) : std::nullopt;
      last_key_ = wall;
      skipping_ = false;
      tokens_ -= 1;
      return true;
    }
    skipping_ = true;
    return false;
  }
  if (skip_until_ && pts < *skip_until_) return false;
  if (skipping_ || tokens_ < 1) {
    skipping_ = true;
    return false;
  }
  tokens_ -= 1;
  return true;
}

PlaybackSource::PlaybackSource(store::Store& store, const storage::Storage& storage, RecordingFunc recording)
    : store_(store), storage_(storage), recording_(std::move(recording)) {}

bool PlaybackSource::Recording(const std::string& camera_id, const std::string& stream) const {
  return recording_ && recording_(camera_id, stream);
}

std::variant<std::shared_ptr<Playback>, int> PlaybackSource::New(const Target& target, std::string_view query) {
  auto start = ParseStart(query);
  if (!start) return 400;
  const Context ctx;
  auto seg = store_.SegmentAt(ctx, target.camera_id, target.stream, *start);
  if (!seg) {
    if (Is(seg.error(), store::ErrNotFound)) return 404;
    Log("rtsps: playback {}: {}", target.String(), seg.error().what());
    return 500;
  }
  auto opened = storage_.Open(ctx, store_, *seg);
  if (!opened) {
    Log("rtsps: playback {}: {}", target.String(), opened.error().what());
    return 404;
  }
  auto pb = std::make_shared<PlaybackImpl>(*this, target, *start);
  rtsp::StreamDescription desc;
  desc.title = "Orvane-NVR playback";
  std::int64_t pixels = 0;
  for (const auto& it : opened->reader->Init().tracks) {
    const bool video = mp4::IsVideo(it.codec);
    if (video ? pb->video_ != nullptr : pb->audio_ != nullptr) continue;
    auto t = NewOutTrack(it, desc.medias.size());
    if (!t) continue;
    desc.medias.push_back({.sdp = (*t)->sdp, .clock_rate = (*t)->clock_rate});
    if (video) {
      pixels = PictureSize(it.codec);
      pb->video_ = std::move(*t);
    } else {
      pb->audio_ = std::move(*t);
    }
  }
  (void)opened->reader->Close();
  if (!pb->video_) return 415;
  pb->budget_ = FrameBudget(pixels);
  auto stream = rtsp::ServerStream::New(std::move(desc));
  if (!stream) {
    Log("rtsps: playback {}: {}", target.String(), stream.error().what());
    return 500;
  }
  pb->stream_ = std::move(*stream);
  return std::shared_ptr<Playback>(std::move(pb));
}

}  // namespace orvane::rtsps
