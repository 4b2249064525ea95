#include "internal/recorder/pipeline.hpp"

#include <unistd.h>

#include <cmath>
#include <variant>

#include <fmt/format.h>

#include "internal/base/context.hpp"
#include "internal/base/file.hpp"
#include "internal/base/path.hpp"
#include "internal/base/text.hpp"
#include "internal/media/codec.hpp"
#include "internal/media/g711.hpp"
#include "internal/media/h264.hpp"
#include "internal/media/h265.hpp"
#include "internal/media/jpeg.hpp"
#include "internal/media/sdp.hpp"
#include "internal/segment/reader.hpp"
#include "internal/segment/rel_path.hpp"
#include "internal/segment/ticks.hpp"
#include "internal/segment/writer.hpp"

namespace orvane::recorder {
namespace {

using namespace std::chrono_literals;
namespace h264 = media::h264;
namespace h265 = media::h265;

constexpr std::uint32_t kVideoScale = 90000;

// Lengths of pauses are told to a tenth of a second, as people read them.
using Tenths = std::chrono::duration<std::int64_t, std::deci>;

// A camera's time line breaks where its timestamps move in a way its
// arrival does not show: an encoder restart, a reset or rewritten RTP clock,
// a stream shared with another client that restarts it. Any such jump is a
// break, however small: written into a file, a jump back squeezes frames
// together and a jump ahead stretches one frame over time never recorded.
// The session starts over at the next key frame, anchored anew.
//
// Ahead: a unit came sooner after its time than any before it on this time
// line, by more than kJumpSlack and two of the camera's usual steps. Arrival
// only ever comes late (the network, a batched read of up to 250 ms, a
// loaded machine), never early; the steps let low frame rates come in bursts.
// Back: a unit is stamped before the highest time of its time line by more
// than kReorder or three usual steps, which is deeper than any camera reorders.
// Both need the usual step: the first step of a stream may be a reordered picture.
constexpr Duration kJumpSlack = 300ms;
constexpr Duration kReorder = 150ms;
// The audio of a jump comes this soon after its video's, or before it.
constexpr Duration kAudioAfterBreak = 2s;

// Units stamped with the time of the unit before them and arriving within
// this of it are pieces of one picture (a camera that marks every slice as a
// picture's end); later ones are a clock that stopped.
constexpr Duration kSamePicture = 20ms;

// Cameras stop sending media while their session and RTCP stay up (an
// encoder that hangs, a privacy mode), and resume with timestamps that either
// continued or moved on by the pause. A video frame arriving, or stamped,
// this long after the one before is a break like a jump: written as one
// frame, the pause would be a frozen picture counted as recorded. Even a
// camera at 1 frame a second in the dark sends a frame well within this, and
// a reader held up this long by a loaded machine has lost its place anyway.
constexpr Duration kMaxPause = 5s;

// Audio goes into a file only once the video has reached its time, so that
// a file's audio never runs past its video. Cameras send the audio of a
// moment some 0.2-0.5 s ahead of its video; audio further ahead than this
// cannot be placed in bounded memory (video that fell behind, or stopped)
// and is dropped and counted. 5 s of any codec's audio is at most a few
// hundred kB; the count bounds a camera that sends tiny packets.
constexpr Duration kMaxAudioLead = 5s;
constexpr std::size_t kMaxHeldAudio = 2048;

// Waits before opening a segment again after the disk refused one.
constexpr Duration kFirstOpenBackoff = 1s;
constexpr Duration kMaxOpenBackoff = 30s;
// After a full disk: how often its free space is looked at while the wait
// lasts, and how much more of it ends the wait. Retention frees whole
// segments, megabytes each.
constexpr Duration kFreeCheckEvery = 1s;
constexpr std::uint64_t kRoomAgainBytes = 1 << 20;

// Completions the store refused, retried this often; past the count the
// oldest is left to recovery at the next start.
constexpr Duration kRetryCompletions = 5s;
constexpr std::size_t kMaxUncompleted = 64;

// Clock units to nanoseconds: whole seconds first, so that 64-bit times never overflow.
Duration ToNanos(std::int64_t ticks, int rate) {
  return Duration((ticks / rate) * 1'000'000'000 + ((ticks % rate) * 1'000'000'000) / rate);
}

std::int64_t ToTicks(Duration d, int rate) { return segment::Ticks(d, static_cast<std::uint32_t>(rate)); }

const Context& Uncancelled() {
  static const Context ctx;  // database calls of the recorder are never cancelled
  return ctx;
}

}  // namespace

struct Track::DtsExtractor {
  std::variant<media::H264DtsExtractor, media::H265DtsExtractor> x;
};

Pipeline::Pipeline(Recorder& r, Track video, std::optional<Track> audio)
    : r_(r), cfg_(r.config()), video_(std::move(video)), audio_(std::move(audio)) {
  codecs_ = std::string(media::CodecKind(video_.format.codec));
  if (audio_) codecs_ += fmt::format(",{}", media::CodecKind(audio_->format.codec));
}

Pipeline::~Pipeline() = default;

Result<std::unique_ptr<Pipeline>> NewPipeline(Recorder& r, const media::Session& description) {
  std::optional<Track> video, audio;
  for (std::size_t mi = 0; mi < description.medias.size(); ++mi) {
    for (const media::Format& f : description.medias[mi].formats) {
      Track t;
      t.media = mi;
      t.payload_type = f.payload_type;
      t.format = f;
      t.clock_rate = f.clock_rate;
      if (!video) {
        bool usable = true;
        switch (f.codec) {
          case media::Codec::kH264:
            t.sps = f.sps;
            t.pps = f.pps;
            break;
          case media::Codec::kH265:
            t.vps = f.vps;
            t.sps = f.sps;
            t.pps = f.pps;
            break;
          case media::Codec::kMjpeg: break;
          default: usable = false;
        }
        // A video clock of 0 could not time anything (and would divide by zero).
        if (usable && f.clock_rate > 0) {
          if (auto d = media::Depacketizer::Create(f)) {
            t.depacketizer.emplace(std::move(*d));
            t.time_scale = kVideoScale;
            video = std::move(t);
            continue;
          }
        }
      }
      if (audio) continue;
      switch (f.codec) {
        case media::Codec::kOpus:
          t.channels = f.channels;
          t.time_scale = 48000;
          break;
        case media::Codec::kG711:
          t.channels = f.channels;
          t.mulaw = f.mu_law;
          t.time_scale = static_cast<std::uint32_t>(std::max(f.clock_rate, 0));
          break;
        case media::Codec::kMpeg4Audio:
          if (!f.audio_config) continue;
          t.aac_config = f.audio_config_bytes;
          t.time_scale = static_cast<std::uint32_t>(std::max(f.clock_rate, 0));
          break;
        default: continue;
      }
      if (t.time_scale == 0 || f.clock_rate <= 0) continue;
      auto d = media::Depacketizer::Create(f);
      if (!d) continue;
      t.depacketizer.emplace(std::move(*d));
      audio = std::move(t);
    }
  }
  if (!video) return Fail("no H.264, H.265 or MJPEG video track");
  return std::make_unique<Pipeline>(r, std::move(*video), std::move(audio));
}

void Pipeline::Lost() {
  audio_lost_ = true;
  gap_ = true;
  if (cfg_.KeepDamaged) {
    damaged_ = true;
  } else {
    resync_ = true;
  }
}

void Pipeline::Dropped(std::int64_t count) {
  r_.SetErrorKey("dropped",
                 NewError(fmt::format("writing to disk is too slow: dropped {} packets; resuming at the next key frame",
                                      count)));
  resync_ = true;
  audio_lost_ = true;
  gap_ = true;
}

void Pipeline::Video(const media::RtpPacket& packet, std::int64_t pts, Time arrival) {
  if (!uncompleted_.empty()) RetryCompletions(false);
  if (gap_) {
    gap_ = false;
    if (mid_frame_ || !media::PayloadStartsFrame(video_.format.codec, packet.payload)) {
      skipping_ = true;
      skip_ts_ = packet.timestamp;
      video_.depacketizer->Reset();
      if (IsActive()) r_.CountFrame(false);
    }
  }
  mid_frame_ = !packet.marker;
  if (skipping_ && packet.timestamp == skip_ts_) return;
  skipping_ = false;
  const Duration p = ToNanos(pts, video_.clock_rate);
  // A failed packet ends its own handling; a unit it completed before failing is still whole.
  (void)video_.depacketizer->Push(packet);
  while (video_.depacketizer->Pull(video_.au)) {
    // A unit ended by a later packet's new timestamp carries its own timestamp.
    const auto delta = static_cast<std::int32_t>(video_.au.rtp_timestamp - packet.timestamp);
    HandleVideoUnit(video_.au, p + ToNanos(delta, video_.clock_rate), arrival);
  }
}

void Pipeline::Anchor(Duration p, Time a, bool video) {
  // Until the time line's first decode time, the anchor follows the video
  // unit that came soonest after its time: a batched read stamps everything
  // it brought with its own time, up to a quarter of a second after the
  // first of it left the camera. Audio anchors only until video comes (the
  // camera sends it ahead of its video).
  if (anchored_ && (!video || (anchor_video_ && (video_.have_dts || a - p >= anchor_wall_ - anchor_pts_)))) return;
  anchored_ = true;
  anchor_video_ = video;
  anchor_wall_ = a;
  anchor_pts_ = p;
}

bool Pipeline::FollowTime(Track& t, Duration p, Time a) {
  const bool video = &t == &video_;
  if (video && t.have_pts && p == t.last_pts && a - t.frozen_since < kSamePicture) return true;
  if (video && (t.frozen || (t.have_pts && p == t.last_pts))) {
    if (p == t.last_pts) {
      // A clock that stands still gives no time to any frame: the time line
      // ends here, and its frames are dropped until it moves again.
      if (!t.frozen) {
        Break();
        t.frozen = true;
      }
      ++frozen_dropped_;
      if (IsActive()) r_.CountFrame(false);
      ReportFrozen();
      return false;
    }
    t.frozen = false;
  }
  if (t.have_pts) {
    const Duration step = p - t.last_pts;
    const Duration waited = a - t.last_arrival;
    const Duration delay = a.time_since_epoch() - p;
    if (t.step > Duration::zero() && (p < t.highest_pts - std::max(kReorder, 3 * t.step) ||
                                      delay < t.least_delay - kJumpSlack - 2 * t.step)) {
      if (video) {
        Break();
      } else {
        // The video decides where the time line breaks; audio starts over on
        // its new times (also when the reader placed it anew by the camera's
        // sender reports). Audio held since the video's last break is of
        // the old time line, ahead of the new video by the jump.
        t.have_pts = false;
        t.clock = MediaClock{};
        if (a - video_broke_at_ < kAudioAfterBreak) held_audio_.clear();
      }
    } else if (video && (waited > kMaxPause || step > kMaxPause)) {
      // Audio alone may pause (cameras that send no packets in silence): only
      // the video decides what was recorded.
      ReportPause(std::max(waited, step));
      Break();
    } else if (step > Duration::zero()) {
      t.step = step;
    }
  }
  if (video && silent_) {
    silent_ = false;
    ReportPause(a - t.last_arrival);
  }
  if (!t.have_pts) {
    t.highest_pts = p;
    t.least_delay = a.time_since_epoch() - p;
  }
  t.highest_pts = std::max(t.highest_pts, p);
  t.least_delay = std::min(t.least_delay, a.time_since_epoch() - p);
  if (!t.have_pts || p != t.last_pts) t.frozen_since = a;
  t.last_pts = p;
  t.last_arrival = a;
  t.have_pts = true;
  return true;
}

void Pipeline::ReportPause(Duration length) {
  r_.SetErrorKey("pause", NewError(fmt::format("the camera sent no video for {}; recording resumes at the next key frame",
                                               FormatDuration(std::chrono::round<Tenths>(length)))));
}

void Pipeline::Quiet() {
  if (!video_.have_pts || silent_ || cfg_.Now() - video_.last_arrival <= kMaxPause) return;
  const Duration silent = cfg_.Now() - video_.last_arrival;
  r_.SetErrorKey("silent", NewError(fmt::format("the camera has sent no video for {}; recording resumes at the next "
                                               "key frame once it does",
                                               FormatDuration(std::chrono::round<std::chrono::seconds>(silent)))));
  Break();
  silent_ = true;
}

void Pipeline::ReportFrozen() {
  const Time now = cfg_.Now();
  if (frozen_dropped_ > 1 && now - frozen_reported_ < 1s) return;  // the recorder's limiter takes a lock
  frozen_reported_ = now;
  r_.SetErrorKey("frozen", NewError(fmt::format("the camera's video timestamps stopped advancing: dropped {} frames "
                                                "in all; recording resumes at a key frame once they move again",
                                                frozen_dropped_)));
}

void Pipeline::Break() {
  // Decode times, clocks and the anchor all belong to the old time line; the
  // old segment ends with what it has, and the next opens at a key frame.
  if (video_.have_pts) video_broke_at_ = video_.last_arrival;
  EndAudio();
  CloseSegment();
  pre_.Clear();
  anchored_ = false;
  anchoring_.store(true, std::memory_order_relaxed);
  for (Track* t : {&video_, audio_ ? &*audio_ : nullptr}) {
    if (t == nullptr) continue;
    t->clock = MediaClock{};
    t->dts.reset();
    t->have_dts = false;
    t->have_pts = false;
  }
  video_.key_written = false;
  video_.gop = {};
  video_reached_ = false;
}

void Pipeline::HandleVideoUnit(media::AccessUnit& au, Duration p, Time a) {
  if (!FollowTime(video_, p, a)) return;
  Anchor(p, a, true);
  const auto [key, changed] = Inspect(au);
  Measure(au, a, changed);
  if (!ParametersKnown()) return;
  if (!video_.have_dts && !key) return;
  if (damaged_) {
    damaged_ = false;
    // After a loss the rest of the group is still worth writing, except in
    // its last tenth, where the next key frame is close anyway.
    if (!key && !(video_.key_written && video_.gop > Duration::zero() &&
                  p - video_.last_key_pts < Duration(video_.gop.count() * 9 / 10)))
      resync_ = true;
  }
  if (resync_) {
    if (key) {
      resync_ = false;
    } else {
      if (IsActive()) r_.CountFrame(false);
      video_.key_written = false;
      return;
    }
  }
  const Duration d = DecodeTime(au, p, key);
  video_.clock.Observe(d, a, anchor_pts_, anchor_wall_);
  const Duration dc = video_.clock.At(d);
  const Duration pc = video_.clock.At(p);
  if (video_reached_ && dc - video_at_ > Duration::zero() && dc - video_at_ < 1s) video_step_ = dc - video_at_;
  video_at_ = dc;
  video_reached_ = true;
  if (tail_ && dc - tail_->until > 1s) FinishTail();
  if (w_ && key) {
    const Duration length = cfg_.SegmentDuration();
    // A segment that follows at once keeps the status at recording: readers
    // of the status never see a cut as a stop.
    if (changed) {
      ReleaseAudio(dc);
      CloseSegment(IsActive());  // the new parameters need a new header
    } else if (dc - seg_start_ >= length || !IsActive()) {
      if (audio_ && IsActive()) {
        CutKeepingTail(dc);
      } else {
        ReleaseAudio(dc);
        CloseSegment(IsActive());
      }
    }
  }
  // Audio before this frame is placed now: into the tail or the open segment.
  ReleaseAudio(dc);
  Sample s{.video = true, .key = key, .dts = dc, .pts = pc, .at = {}, .payload = {}};
  if (!Payload(au, s.payload)) {
    if (!w_) ShowRecording(false, Time{}, "");  // a cut's next segment does not open
    return;
  }
  if (!w_) {
    if (!IsActive()) {
      // A cut that expected the next segment to follow left the status at
      // recording; the window closed before that segment opened.
      if (recording_shown_) ShowRecording(false, Time{}, "");
      pre_.Keep(std::move(s), changed, cfg_.PreRecord());
      if (key) NoteKey(p);
      return;
    }
    if (pre_.empty() && !key) return;
    if (cfg_.Now() < open_after_ && !RoomAgain()) {
      // The disk refused the last segment: its frames are lost until the wait is over.
      pre_.Clear();
      if (recording_shown_) ShowRecording(false, Time{}, "");
      return;
    }
    const Duration first = pre_.empty() ? s.dts : pre_.samples().front().dts;
    if (auto opened = OpenSegment(first); !opened) {
      r_.SetError(opened.error());
      pre_.Clear();
      // A tail kept the status at recording for the segment that did not open.
      ShowRecording(false, Time{}, "");
      return;
    }
    std::deque<Sample> buffered = pre_.Take();
    for (Sample& b : buffered) {
      if (b.video) {
        WriteVideo(b);
      } else {
        WriteAudioNow(b.at, std::move(b.payload));  // placed when it was buffered
      }
    }
  }
  WriteVideo(s);
  if (key) NoteKey(p);
}

std::pair<bool, bool> Pipeline::Inspect(const media::AccessUnit& au) {
  bool changed = false;
  auto replace = [&](std::vector<std::uint8_t>& stored, std::span<const std::uint8_t> nal) {
    if (std::equal(stored.begin(), stored.end(), nal.begin(), nal.end())) return;
    if (!stored.empty()) changed = true;
    stored.assign(nal.begin(), nal.end());
  };
  switch (video_.format.codec) {
    case media::Codec::kH264:
      for (const auto& nal : au.units) {
        if (h264::Type(nal) == h264::kSps) replace(video_.sps, nal);
        if (h264::Type(nal) == h264::kPps) replace(video_.pps, nal);
      }
      return {media::H264IsRandomAccess(au.units), changed};
    case media::Codec::kH265:
      for (const auto& nal : au.units) {
        if (nal.size() < 2) continue;
        if (h265::Type(nal) == h265::kVps) replace(video_.vps, nal);
        if (h265::Type(nal) == h265::kSps) replace(video_.sps, nal);
        if (h265::Type(nal) == h265::kPps) replace(video_.pps, nal);
      }
      return {media::H265IsRandomAccess(au.units), changed};
    default: {
      if (au.units.empty()) return {false, false};
      const auto size = media::ReadJpegSize(au.units[0]);
      if (!size) return {false, false};
      changed = video_.width > 0 && (size->width != video_.width || size->height != video_.height);
      video_.width = size->width;
      video_.height = size->height;
      return {true, changed};
    }
  }
}

std::pair<int, int> Pipeline::PictureSize() const {
  switch (video_.format.codec) {
    case media::Codec::kH264: {
      auto sps = media::ParseH264Sps(video_.sps);
      if (!sps) return {0, 0};
      return {sps->width, sps->height};
    }
    case media::Codec::kH265: {
      auto sps = media::ParseH265Sps(video_.sps);
      if (!sps) return {0, 0};
      return {sps->width, sps->height};
    }
    default: return {video_.width, video_.height};
  }
}

void Pipeline::Measure(const media::AccessUnit& au, Time a, bool changed) {
  if (!rate_.sized || changed) {
    const auto [w, h] = PictureSize();
    if (w > 0) {
      rate_.sized = true;
      r_.SetVideo([w = w, h = h](VideoInfo& v) {
        v.width = w;
        v.height = h;
      });
    }
  }
  if (!rate_.started) {
    rate_.started = true;
    rate_.start = a;
    return;
  }
  rate_.frames++;
  for (const auto& u : au.units) rate_.bytes += static_cast<std::int64_t>(u.size());
  const Duration elapsed = a - rate_.start;
  if (elapsed < 10s) return;
  const double secs = static_cast<double>(elapsed.count()) / 1e9;
  const double fps = std::round(static_cast<double>(rate_.frames) / secs * 10) / 10;
  const auto bitrate = static_cast<std::int64_t>(8 * static_cast<double>(rate_.bytes) / secs);
  r_.SetVideo([&](VideoInfo& v) {
    v.fps = fps;
    v.bitrate = bitrate;
  });
  rate_.start = a;
  rate_.frames = 0;
  rate_.bytes = 0;
}

bool Pipeline::ParametersKnown() const {
  switch (video_.format.codec) {
    case media::Codec::kH264: return !video_.sps.empty() && !video_.pps.empty();
    case media::Codec::kH265: return !video_.vps.empty() && !video_.sps.empty() && !video_.pps.empty();
    default: return video_.width > 0;
  }
}

Duration Pipeline::DecodeTime(const media::AccessUnit& au, Duration p, bool key) {
  Track& t = video_;
  Duration result = p;
  if (t.format.codec == media::Codec::kH264 || t.format.codec == media::Codec::kH265) {
    const std::int64_t pt = ToTicks(p, t.clock_rate);
    if (!t.dts && key) {
      if (t.format.codec == media::Codec::kH264) {
        t.dts = std::make_shared<Track::DtsExtractor>(Track::DtsExtractor{media::H264DtsExtractor(t.sps)});
      } else {
        t.dts = std::make_shared<Track::DtsExtractor>(Track::DtsExtractor{media::H265DtsExtractor(t.sps)});
      }
    }
    if (t.dts) {
      auto e = std::visit([&](auto& x) { return x.Extract(au.units, pt); }, t.dts->x);
      if (e) {
        result = ToNanos(*e, t.clock_rate);
      } else {
        t.dts.reset();  // made again at the next key frame
      }
    }
  }
  if (t.have_dts && result <= t.last_dts) result = t.last_dts + 12us;
  t.last_dts = result;
  t.have_dts = true;
  anchoring_.store(false, std::memory_order_relaxed);
  return result;
}

bool Pipeline::Payload(media::AccessUnit& au, std::vector<std::uint8_t>& out) {
  if (video_.format.codec == media::Codec::kMjpeg) {
    if (au.units.empty()) return false;
    if (au.units[0].data() == au.data.data() && au.units[0].size() == au.data.size()) {
      out.swap(au.data);  // the image is the whole buffer: hand it over without a copy
    } else {
      out.assign(au.units[0].begin(), au.units[0].end());
    }
    return true;
  }
  const bool is_h264 = video_.format.codec == media::Codec::kH264;
  auto is_delimiter = [&](media::Nal nal) {
    return is_h264 ? h264::Type(nal) == h264::kAud : h265::Type(nal) == h265::kAud;
  };
  bool strip = false;
  for (const auto& nal : au.units) strip = strip || nal.empty() || is_delimiter(nal);
  if (!strip) {
    out.swap(au.data);  // already length-prefixed
    return true;
  }
  kept_.clear();  // keeps its capacity from one unit to the next
  for (const auto& nal : au.units)
    if (!nal.empty() && !is_delimiter(nal)) kept_.push_back(nal);
  out.clear();
  out.reserve(au.data.size());
  return static_cast<bool>(media::AppendLengthPrefixed(kept_, out));
}

void Pipeline::ShowRecording(bool recording, Time start, std::string_view codecs) {
  recording_shown_ = recording;
  r_.SetRecording(recording, start, codecs);
}

bool Pipeline::IsActive() {
  const Time now = cfg_.Now();
  if (active_known_ && now - active_check_ < 1s && (w_ || pre_.empty())) return active_cached_;
  active_cached_ = cfg_.Active(now);
  active_check_ = now;
  active_known_ = true;
  return active_cached_;
}

void Pipeline::NoteKey(Duration p) {
  Track& t = video_;
  if (t.key_written && p - t.last_key_pts > Duration::zero() && p - t.last_key_pts < 60s) t.gop = p - t.last_key_pts;
  t.last_key_pts = p;
  t.key_written = true;
}

orvane::Status Pipeline::OpenSegment(Duration dts) {
  auto folder = cfg_.Storage->DirFor(cfg_.Locations);
  if (!folder) return Fail(folder.error());
  Time start = anchor_wall_ + (dts - anchor_pts_);

  std::vector<segment::TrackSettings> tracks;
  switch (video_.format.codec) {
    case media::Codec::kH264: tracks.push_back({1, kVideoScale, mp4::H264{video_.sps, video_.pps}}); break;
    case media::Codec::kH265: tracks.push_back({1, kVideoScale, mp4::H265{video_.vps, video_.sps, video_.pps}}); break;
    default: tracks.push_back({1, kVideoScale, mp4::MJPEG{video_.width, video_.height}}); break;
  }
  if (audio_) {
    const int channels = audio_->channels > 0 ? audio_->channels : 1;
    switch (audio_->format.codec) {
      case media::Codec::kMpeg4Audio: tracks.push_back({2, audio_->time_scale, mp4::AAC{audio_->aac_config}}); break;
      case media::Codec::kG711: tracks.push_back({2, audio_->time_scale, mp4::LPCM{audio_->clock_rate, channels}}); break;
      default: tracks.push_back({2, audio_->time_scale, mp4::Opus{channels}}); break;
    }
  }

  std::unique_ptr<segment::Writer> w;
  std::string rel, file;
  for (int attempt = 1;; ++attempt) {
    rel = segment::RelPath(cfg_.CameraID, cfg_.Stream, start);
    file = path::Join({*folder, rel});
    auto created = segment::Writer::Create(file, tracks);
    if (created) {
      w = std::move(*created);
      break;
    }
    if (attempt < 5 && Is(created.error(), ErrExist)) {
      start += 1ms;  // another segment has this name: the next millisecond is free
      continue;
    }
    BackOff(created.error(), *folder);
    return Fail(created.error(), "create segment");
  }
  store::Segment row{.ID = 0,
                     .Root = cfg_.Storage->RootFor(*folder),
                     .CameraID = cfg_.CameraID,
                     .Stream = cfg_.Stream,
                     .Start = start,
                     .End = start,
                     .Path = rel,
                     .Bytes = w->Size(),
                     .Codec = codecs_,
                     .Complete = false};
  if (auto created = cfg_.Store->CreateSegment(Uncancelled(), row); !created) {
    (void)w->Close();
    ::unlink(file.c_str());
    BackOff(created.error(), *folder);
    return Fail(created.error(), "index segment");
  }
  w_ = std::move(w);
  seg_ = std::move(row);
  seg_file_ = std::move(file);
  seg_folder_ = std::move(*folder);
  seg_start_ = dts;
  last_indexed_ = cfg_.Now();
  if (audio_) audio_->have_dts = false;
  ShowRecording(true, start, codecs_);
  return {};
}

void Pipeline::WriteVideo(Sample& s) {
  if (!w_) return;  // a failed flush closed it while the pre-record buffer was replayed
  const bool key = s.key;
  w_->WriteSample(0, segment::Ticks(s.dts - seg_start_, kVideoScale),
                  static_cast<std::int32_t>(segment::Ticks(s.pts - s.dts, kVideoScale)), std::move(s.payload), key);
  r_.CountFrame(true);
  video_.last_sample = s.dts;
  // The key frame itself waits in the writer and opens the next fragment.
  if (key || w_->Buffered() >= 1s) Flush();
}

void Pipeline::Flush() {
  const bool first = w_->Fragments() == 0;
  if (auto flushed = w_->Flush(); !flushed) {
    r_.SetError(Wrap(flushed.error(), fmt::format("write {}", seg_.Path)));
    write_failed_ = true;
    first_lost_ = first_lost_ || first;
    // The file ends with its last whole fragment: the key frame kept back
    // for the next one would stand a lost fragment after it, as a still.
    w_->DropUnwritten();
    BackOff(flushed.error(), seg_folder_);
    CloseSegment();
    return;
  }
  if (w_->Fragments() > 0) open_backoff_ = {};
  const Time now = cfg_.Now();
  if (now - last_indexed_ < 5s) return;
  last_indexed_ = now;
  seg_.End = seg_.Start + w_->Duration();
  seg_.Bytes = w_->Size();
  if (auto updated = cfg_.Store->UpdateSegment(Uncancelled(), seg_); !updated) r_.SetError(updated.error());
}

void Pipeline::Audio(const media::RtpPacket& packet, std::int64_t pts, Time arrival) {
  Track& t = *audio_;
  const Duration p = ToNanos(pts, t.clock_rate);
  FollowTime(t, p, arrival);  // also while resynchronising: a long wait is no jump
  if (resync_) return;
  Anchor(p, arrival, false);
  // The clocks share the anchor as their origin: audio waits for the video's.
  if (video_.have_dts) t.clock.Observe(p, arrival, anchor_pts_, anchor_wall_);
  if (!t.depacketizer->Push(packet)) return;  // a damaged packet is dropped
  while (t.depacketizer->Pull(t.au)) {
    const auto delta = static_cast<std::int32_t>(t.au.rtp_timestamp - packet.timestamp);
    const Duration up = p + ToNanos(delta, t.clock_rate);
    switch (t.format.codec) {
      case media::Codec::kMpeg4Audio: {
        if (audio_lost_) {
          audio_lost_ = false;  // the first packet after a loss may continue a lost frame
          continue;
        }
        std::int64_t k = 0;
        for (const auto& unit : t.au.units) {
          const Duration at = up + Duration(1024 * k * 1'000'000'000 / t.clock_rate);
          ++k;
          WriteAudio(t.clock.At(at), std::vector<std::uint8_t>(unit.begin(), unit.end()));
        }
        break;
      }
      case media::Codec::kG711: {
        std::vector<std::uint8_t> out;
        for (const auto& unit : t.au.units) media::ExpandG711(unit, t.mulaw, out);
        WriteAudio(t.clock.At(up), std::move(out));
        break;
      }
      default:
        for (const auto& unit : t.au.units) WriteAudio(t.clock.At(up), std::vector<std::uint8_t>(unit.begin(), unit.end()));
        break;
    }
  }
}

void Pipeline::WriteAudio(Duration t, std::vector<std::uint8_t> payload) {
  if (video_reached_ && held_audio_.empty() && t < video_at_) {
    WriteAudioNow(t, std::move(payload));
    return;
  }
  if (!video_reached_) {
    // No video on this time line yet: nothing to place against. Only the
    // newest stretch is kept; what is older lies before the first key frame.
    while (!held_audio_.empty() && (t - held_audio_.front().first > kMaxAudioLead || held_audio_.size() >= kMaxHeldAudio))
      held_audio_.pop_front();
  } else if (t - video_at_ > kMaxAudioLead || held_audio_.size() >= kMaxHeldAudio) {
    DropAudio(t);
    return;
  }
  held_audio_.emplace_back(t, std::move(payload));
}

void Pipeline::DropAudio(Duration t) {
  ++audio_dropped_;
  const Time now = cfg_.Now();
  if (audio_drop_reported_ && now - audio_dropped_at_ < 1s) return;  // the recorder's limiter takes a lock
  audio_drop_reported_ = true;
  audio_dropped_at_ = now;
  r_.SetErrorKey("audio ahead",
                 NewError(fmt::format("dropped {} audio frames in all that ran more than {} ahead of the video (the "
                                      "last {} ahead)",
                                      audio_dropped_, FormatDuration(kMaxAudioLead), FormatDuration(t - video_at_))));
}

void Pipeline::EndAudio() {
  // Audio within the last frame still goes with it; the rest has no video.
  if (video_reached_) ReleaseAudio(video_at_ + video_step_);
  held_audio_.clear();
}

void Pipeline::ReleaseAudio(Duration before) {
  while (!held_audio_.empty() && held_audio_.front().first < before) {
    auto [t, payload] = std::move(held_audio_.front());
    held_audio_.pop_front();
    WriteAudioNow(t, std::move(payload));
  }
}

void Pipeline::WriteAudioNow(Duration t, std::vector<std::uint8_t> payload) {
  Track& a = *audio_;
  auto note = [&](Duration at) {
    if (a.have_dts && at - a.last_sample > Duration::zero() && at - a.last_sample < 1s) audio_step_ = at - a.last_sample;
    a.last_sample = at;
    a.have_dts = true;
  };
  if (tail_) {
    if (t < tail_->until) {
      if (t < tail_->start || payload.empty() || (a.have_dts && t <= a.last_sample)) return;
      note(t);
      tail_->audio_end = audio_step_ > Duration::zero() ? t + audio_step_ : Duration{};
      tail_->w->WriteSample(1, segment::Ticks(t - tail_->start, a.time_scale), 0, std::move(payload), true);
      return;
    }
    // The old file's audio ends with its last frame, or at this one when the
    // camera skipped audio there: never later.
    const Duration end = tail_->audio_end > Duration::zero() ? std::min(t, tail_->audio_end) : t;
    tail_->w->EndTrackAt(1, segment::Ticks(end - tail_->start, a.time_scale));
    FinishTail();
  }
  if (w_) {
    if (t < seg_start_ || payload.empty() || (a.have_dts && t <= a.last_sample)) return;
    note(t);
    w_->WriteSample(1, segment::Ticks(t - seg_start_, a.time_scale), 0, std::move(payload), true);
    return;
  }
  if (!payload.empty())
    pre_.Keep(Sample{.video = false, .key = false, .dts = {}, .pts = {}, .at = t, .payload = std::move(payload)}, false,
              cfg_.PreRecord());
}

void Pipeline::CutKeepingTail(Duration cut) {
  FinishTail();
  if (!w_) return;
  Duration audio_end{};
  if (audio_ && audio_->have_dts && audio_step_ > Duration::zero()) audio_end = audio_->last_sample + audio_step_;
  tail_ = Tail{std::move(w_), seg_, seg_file_, seg_start_, cut, write_failed_, audio_end, first_lost_};
  w_.reset();
  write_failed_ = false;
  first_lost_ = false;
}

void Pipeline::FinishTail() {
  if (!tail_) return;
  Tail t = std::move(*tail_);
  tail_.reset();
  Finish(std::move(t.w), std::move(t.seg), t.file, t.write_failed, t.first_lost);
}

void Pipeline::Close() {
  EndAudio();
  CloseSegment();
  // A last try; what the store still refuses is left to recovery.
  if (!uncompleted_.empty()) RetryCompletions(true);
}

void Pipeline::BackOff(const Error& cause, const std::string& folder) {
  open_backoff_ = open_backoff_ == Duration::zero() ? kFirstOpenBackoff : std::min(2 * open_backoff_, kMaxOpenBackoff);
  open_after_ = cfg_.Now() + open_backoff_;
  full_folder_.clear();
  if (!Is(cause, ErrNoSpace)) return;
  // Nothing tells us when space comes back: the doubled wait alone would
  // lose up to half a minute once retention has made room.
  if (auto free = cfg_.Storage->FreeBytes(folder)) {
    full_folder_ = folder;
    free_when_full_ = *free;
    free_checked_ = cfg_.Now();
  }
}

bool Pipeline::RoomAgain() {
  if (full_folder_.empty()) return false;
  const Time now = cfg_.Now();
  if (now - free_checked_ < kFreeCheckEvery) return false;
  free_checked_ = now;
  auto free = cfg_.Storage->FreeBytes(full_folder_);
  if (!free || *free < free_when_full_ + kRoomAgainBytes) return false;
  full_folder_.clear();
  return true;
}

void Pipeline::RetryCompletions(bool now) {
  const Time t = cfg_.Now();
  if (!now && t < retry_completions_at_) return;
  retry_completions_at_ = t + kRetryCompletions;
  while (!uncompleted_.empty()) {
    // The failure was reported when the segment was finished; until the
    // store answers, nothing new is said.
    if (!cfg_.Store->UpdateSegment(Uncancelled(), uncompleted_.front())) return;
    if (cfg_.OnComplete) cfg_.OnComplete(uncompleted_.front());
    uncompleted_.pop_front();
  }
}

void Pipeline::CloseSegment(bool next_follows) {
  const bool had_tail = tail_.has_value();
  FinishTail();
  if (!w_) {
    // The segment meant to follow the tail never opened: nothing is recorded now.
    if (had_tail) ShowRecording(false, Time{}, "");
    return;
  }
  std::unique_ptr<segment::Writer> w = std::move(w_);
  Finish(std::move(w), seg_, seg_file_, write_failed_, first_lost_);
  write_failed_ = false;
  first_lost_ = false;
  if (!next_follows) ShowRecording(false, Time{}, "");
}

void Pipeline::Finish(std::unique_ptr<segment::Writer> w, store::Segment seg, const std::string& file,
                      bool write_failed, bool first_lost) {
  const auto closed = w->Close();
  if (first_lost) {
    // What Close could still write starts well after the row's start (a
    // lone key frame a second in): a segment without its beginning is not kept.
    ::unlink(file.c_str());
    (void)cfg_.Store->DeleteSegment(Uncancelled(), seg.ID);
    return;
  }
  if (!closed) r_.SetError(Wrap(closed.error(), fmt::format("close {}", seg.Path)));
  if (!w->Synced()) {
    // The page cache is no proof that the file reached the disk: the row
    // stays incomplete, and recovery checks the file at the next start.
    return;
  }
  if (w->Broken()) {
    // A torn fragment could not be cut off the file: the row stays incomplete
    // so that recovery cuts the file back to its last whole fragment.
    return;
  }
  std::int64_t fragments = w->Fragments();
  Duration duration = w->Duration();
  std::int64_t bytes = w->Size();
  if (write_failed || !closed) {
    // The writer's own figures still count samples a failed write lost; the
    // row is completed with what the file really holds, or left to recovery.
    auto scan = segment::ScanFile(file);
    if (!scan || scan->second.truncated) return;
    fragments = scan->second.fragments;
    duration = scan->second.duration;
    bytes = scan->second.valid_size;
  }
  if (fragments == 0) {
    ::unlink(file.c_str());
    (void)cfg_.Store->DeleteSegment(Uncancelled(), seg.ID);
    return;
  }
  seg.End = seg.Start + duration;
  seg.Bytes = bytes;
  seg.Complete = true;
  if (auto updated = cfg_.Store->UpdateSegment(Uncancelled(), seg); !updated) {
    r_.SetError(updated.error());
    if (uncompleted_.size() == kMaxUncompleted) uncompleted_.pop_front();
    uncompleted_.push_back(std::move(seg));
    retry_completions_at_ = cfg_.Now() + kRetryCompletions;
    return;
  }
  if (cfg_.OnComplete) cfg_.OnComplete(seg);
}

}  // namespace orvane::recorder
