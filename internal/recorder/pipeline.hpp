// Inside the recorder: what a session's worker does with each packet. Not
// for other components; the tests drive it through Session.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/base/time.hpp"
#include "internal/media/access_unit.hpp"
#include "internal/media/depacketizer.hpp"
#include "internal/media/format.hpp"
#include "internal/media/rtp_packet.hpp"
#include "internal/recorder/media_clock.hpp"
#include "internal/recorder/pre_record.hpp"
#include "internal/recorder/recorder.hpp"
#include "internal/store/store.hpp"

namespace orvane::segment {
class Writer;
}

namespace orvane::recorder {

struct Track {
  std::size_t media = 0;
  std::uint8_t payload_type = 0;
  media::Format format;  // its codec is the track's
  int clock_rate = 0;
  std::uint32_t time_scale = 0;
  std::optional<media::Depacketizer> depacketizer;  // set once the track is chosen
  bool mulaw = false;
  std::vector<std::uint8_t> vps, sps, pps;
  int width = 0, height = 0;  // MJPEG picture size
  struct DtsExtractor;
  // H.264 and H.265; made at a key frame. shared_ptr binds its deleter where
  // DtsExtractor is complete (pipeline.cpp), so Track needs no destructor out
  // of line; never actually shared.
  std::shared_ptr<DtsExtractor> dts;
  Duration last_dts{};
  bool have_dts = false;  // audio: last_sample is set
  Duration last_key_pts{};
  Duration gop{};
  bool key_written = false;
  std::vector<std::uint8_t> aac_config;
  int channels = 0;
  Duration last_sample{};
  Duration last_pts{};  // presentation time of the last unit or packet handled
  Time last_arrival{};  // and its arrival
  bool have_pts = false;
  // The time line since the last break: the highest presentation time and
  // the least delay (arrival less presentation time) seen on it.
  Duration highest_pts{};
  Duration least_delay{};
  // The camera's usual step from one unit or packet to the next (kept across breaks).
  Duration step{};
  // Video: units stamped with one time that the camera kept sending.
  bool frozen = false;
  Time frozen_since{};  // arrival of the first unit with last_pts
  MediaClock clock;
  media::AccessUnit au;  // reused for every unit
};

// The previous segment, kept open for the audio that still belongs to it.
struct Tail {
  std::unique_ptr<segment::Writer> w;
  store::Segment seg;
  std::string file;
  Duration start{};
  Duration until{};
  bool write_failed = false;
  Duration audio_end{};  // where its last audio frame ends (zero: unknown)
  bool first_lost = false;  // its first fragment never reached the file
};

class Pipeline {
 public:
  Pipeline(Recorder& r, Track video, std::optional<Track> audio);
  ~Pipeline();

  void Lost();
  void Dropped(std::int64_t count);
  void Video(const media::RtpPacket& packet, std::int64_t pts, Time arrival);
  // Nothing came since the last call: a camera silent for a pause ends the
  // time line now, so that the status shows it while it lasts.
  void Quiet();
  void Audio(const media::RtpPacket& packet, std::int64_t pts, Time arrival);
  // `next_follows`: a segment opens at once (a cut): the status stays at
  // recording, and the open sets it again or clears it when it fails.
  void CloseSegment(bool next_follows = false);
  // Ends the session's recording: held audio goes into its file first.
  void Close();

  // Between a break (or the start) and the time line's first decode time,
  // while the anchor still looks for the unit that came soonest: the reader
  // should hand packets on as they come, not in batches. Any thread.
  bool anchoring() const { return anchoring_.load(std::memory_order_relaxed); }

  const Track& video() const { return video_; }
  const std::optional<Track>& audio() const { return audio_; }

 private:
  void HandleVideoUnit(media::AccessUnit& au, Duration p, Time a);
  void Anchor(Duration p, Time a, bool video);
  // Whether the unit or packet belongs to the time line; breaks it where it does not.
  bool FollowTime(Track& t, Duration p, Time a);
  void Break();
  void ReportFrozen();
  void ReportPause(Duration length);
  std::pair<bool, bool> Inspect(const media::AccessUnit& au);
  void Measure(const media::AccessUnit& au, Time a, bool changed);
  std::pair<int, int> PictureSize() const;
  bool ParametersKnown() const;
  Duration DecodeTime(const media::AccessUnit& au, Duration p, bool key);
  bool Payload(media::AccessUnit& au, std::vector<std::uint8_t>& out);
  bool IsActive();
  void ShowRecording(bool recording, Time start, std::string_view codecs);
  void NoteKey(Duration p);
  orvane::Status OpenSegment(Duration dts);
  void WriteVideo(Sample& s);
  void Flush();
  void WriteAudio(Duration t, std::vector<std::uint8_t> payload);
  void WriteAudioNow(Duration t, std::vector<std::uint8_t> payload);
  void ReleaseAudio(Duration before);
  void DropAudio(Duration t);
  void EndAudio();
  void CutKeepingTail(Duration cut);
  void FinishTail();
  void Finish(std::unique_ptr<segment::Writer> w, store::Segment seg, const std::string& file, bool write_failed,
              bool first_lost);
  // After a failed write or open: no new segment until the wait has passed,
  // or, after a full disk, until `folder`'s volume has room again.
  void BackOff(const Error& cause, const std::string& folder);
  bool RoomAgain();
  // Completes the rows whose completion the store refused, oldest first,
  // at most every 5 s unless `now`; stops at the first refusal.
  void RetryCompletions(bool now);

  Recorder& r_;
  const Config& cfg_;
  Track video_;
  std::optional<Track> audio_;

  bool resync_ = false;
  bool damaged_ = false;
  bool gap_ = false;
  bool mid_frame_ = false;
  bool skipping_ = false;
  std::uint32_t skip_ts_ = 0;
  bool audio_lost_ = false;

  struct Rate {
    Time start{};
    std::int64_t frames = 0;
    std::int64_t bytes = 0;
    bool started = false;
    bool sized = false;
  } rate_;

  bool anchored_ = false;
  Time anchor_wall_{};
  Duration anchor_pts_{};
  bool anchor_video_ = false;  // the anchor is a video unit's
  std::atomic<bool> anchoring_{true};
  Time video_broke_at_{};  // arrival of the last video unit before the last break
  bool silent_ = false;  // Quiet broke the time line: the pause is told when video comes back
  std::int64_t frozen_dropped_ = 0;  // video units whose time stood still, for the session
  Time frozen_reported_{};

  std::unique_ptr<segment::Writer> w_;
  store::Segment seg_;
  std::string seg_file_;
  std::string seg_folder_;  // the recordings folder it lies in
  bool write_failed_ = false;  // a flush of the open segment failed
  bool first_lost_ = false;    // ... and it was the segment's first fragment
  // A disk that refuses writes is not asked again at every key frame: each
  // failure to write or open doubles the wait before the next open (1 s to
  // 30 s, as the reconnect ladder); a fragment that reaches the file ends it.
  Time open_after_{};
  Duration open_backoff_{};
  // A full disk is asked for its free space instead, at most every second:
  // space that retention freed, or a grown volume, ends the wait at the next
  // key frame.
  std::string full_folder_;  // empty: no full disk is waited for
  std::uint64_t free_when_full_ = 0;
  Time free_checked_{};
  // Rows of finished segments that the store would not complete: kept
  // (oldest first, at most kMaxUncompleted) until it answers again, so that
  // their video shows before the next start's recovery.
  std::deque<store::Segment> uncompleted_;
  Time retry_completions_at_{};
  Duration seg_start_{};
  // The corrected decode time of the latest video unit on this time line
  // (video_reached_: there was one), and the step to it from the one before.
  Duration video_at_{};
  Duration video_step_{};
  bool video_reached_ = false;
  // Audio the video has not reached yet, in arrival order (cameras send the
  // audio of a moment ahead of its video): it waits until the video passes
  // it, so that it goes into the file that holds that moment's video.
  std::deque<std::pair<Duration, std::vector<std::uint8_t>>> held_audio_;
  std::int64_t audio_dropped_ = 0;  // audio frames too far ahead of the video, for the session
  Time audio_dropped_at_{};         // when a drop was last reported
  bool audio_drop_reported_ = false;
  Duration audio_step_{};  // time between the last two audio samples written
  std::optional<Tail> tail_;
  PreRecord pre_;
  Time last_indexed_{};
  Time active_check_{};
  bool active_cached_ = false;
  bool active_known_ = false;
  bool recording_shown_ = false;  // what the recorder's status says now
  std::string codecs_;
  std::vector<std::span<const std::uint8_t>> kept_;  // NAL units of a unit that had delimiters

  friend class Session;
};

// Chooses the video and audio tracks of a description: nullopt audio when none fits.
[[nodiscard]] Result<std::unique_ptr<Pipeline>> NewPipeline(Recorder& r, const media::Session& description);

}  // namespace orvane::recorder
