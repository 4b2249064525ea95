// The recorder: one camera stream's RTP packets, with their presentation
// times, become segment files cut at key frames, indexed in the database.
//
// Ingest makes one Recorder per camera stream and keeps it while the camera
// is configured; each connection opens a Session on the stream's session
// description, hands it every packet, reports losses and closes it. The
// network reader never waits for the disk: packets go through a bounded
// queue to a worker, and when that queue is full they are dropped and
// counted, and recording resumes at the next key frame. The workers are a
// few threads shared by every session of the process: on a short tick they
// take each session's whole queue (a session at once when its queue is half
// full), since a wake-up for every burst of packets, or a thread for every
// stream, cost more than recording them. A session slow on its disk holds
// up one worker, never the others: a worker held past a second is replaced,
// and one held past five seconds shows its camera as recording to a drive
// that is not answering.
//
// Lock order: a session's lock before the recorder's. Status may be called
// from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/base/json_fwd.hpp"
#include "internal/base/time.hpp"
#include "internal/media/rtp_packet.hpp"
#include "internal/store/store.hpp"

namespace orvane::media {
struct Session;
}
namespace orvane::storage {
class Storage;
}

namespace orvane::recorder {

// Where new segment files go: the storage's folder choice and roots.
class Storage {
 public:
  virtual ~Storage() = default;
  [[nodiscard]] virtual Result<std::string> DirFor(const std::vector<std::int64_t>& location_ids) = 0;
  virtual std::string RootFor(std::string_view folder) = 0;
  // The bytes free on the volume of `folder`, asked afresh; none when unknown.
  virtual std::optional<std::uint64_t> FreeBytes(const std::string& folder) {
    (void)folder;
    return std::nullopt;
  }
};

// The process's storage as the recorder's Storage; borrows it.
class StorageFolders final : public Storage {
 public:
  explicit StorageFolders(storage::Storage& storage) : storage_(storage) {}
  Result<std::string> DirFor(const std::vector<std::int64_t>& location_ids) override;
  std::string RootFor(std::string_view folder) override;
  std::optional<std::uint64_t> FreeBytes(const std::string& folder) override;

 private:
  storage::Storage& storage_;
};

struct Config {
  store::Store* Store = nullptr;      // borrowed; outlives the recorder
  recorder::Storage* Storage = nullptr;  // borrowed; outlives the recorder
  std::vector<std::int64_t> Locations;  // the stream's locations for DirFor; empty: any
  std::function<void(const store::Segment&)> OnComplete;  // each completed row (the mirror queue); may be empty
  std::string CameraID;
  std::string Stream;  // "main" or "sub"
  std::function<Duration()> SegmentDuration;  // read at every cut test; default 60 s
  std::function<bool(Time)> Active;          // whether to record at that time; default always
  std::function<Duration()> PreRecord;       // pre-record length; default 0 (none)
  bool EventsOnly = false;
  bool KeepDamaged = false;  // after a loss, write the rest of the key-frame group
  Clock Now;                 // default the current time
};

struct VideoInfo {
  int width = 0;   // pixels
  int height = 0;  // pixels
  double fps = 0;  // one decimal
  std::int64_t bitrate = 0;  // bits per second

  bool operator==(const VideoInfo&) const = default;
};

struct Status {
  bool Recording = false;
  bool EventsOnly = false;
  Time SegmentStart{};
  std::string Codecs;  // of the last segment opened, e.g. "h264,aac"
  std::string LastError;
  Time LastErrorAt{};
  std::optional<double> RecordedPercent;  // written among written and skipped frames, last 10 minutes
  std::uint64_t FramesSkipped = 0;
  std::optional<VideoInfo> Video;
};

// The status as the API serves it, keys in order, absent and zero values left out.
json::OrderedJson ToJSON(const Status& status);
// The same as compact text.
std::string StatusJSON(const Status& status);
// Appends what StatusJSON gives without building the tree (the live status
// of every stream goes out on each GET status: bench/api_status_bench.cpp).
// Without `errors`, "last_error" and "last_error_at" are left out.
void AppendJSON(std::string& out, const Status& status, bool errors = true);

class Session;
class Pipeline;
class Workers;
class ChosenFolder;

class Recorder {
 public:
  explicit Recorder(Config cfg);
  ~Recorder();  // closes the current session
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  recorder::Status Status() const;

  struct SessionOptions {
    // Off in tests only: no worker; Session::Step handles the queue by hand.
    bool worker = true;
  };
  // Chooses the tracks of `description` (borrowed for the call), closes the
  // previous session and starts the new one. Fails with "no H.264, H.265 or
  // MJPEG video track".
  [[nodiscard]] Result<std::shared_ptr<Session>> NewSession(const media::Session& description,
                                                             SessionOptions options);
  [[nodiscard]] Result<std::shared_ptr<Session>> NewSession(const media::Session& description) {
    return NewSession(description, SessionOptions{});
  }

  const Config& config() const { return cfg_; }

 private:
  friend class Session;
  friend class Pipeline;
  friend class Workers;
  // Logged under the kind of failure: what was done and why it failed,
  // not which file or row, so that a full disk is not one line per segment.
  void SetError(const Error& err) { SetErrorKey(FailureKind(err), err); }
  static std::string FailureKind(const Error& err);
  void SetErrorKey(std::string_view key, const Error& err);
  void SetRecording(bool recording, Time start, std::string_view codecs);
  void SetVideo(const std::function<void(VideoInfo&)>& change);
  void CountFrame(bool written);
  // A worker has waited past its patience on this recorder's disk call.
  void ReportNotAnswering();

  // The configured Storage, remembering the folder it chose last (for the
  // report above); cfg_.Storage points to it.
  std::unique_ptr<ChosenFolder> chosen_;
  Config cfg_;
  mutable std::mutex mu_;  // guards the fields below
  recorder::Status status_;
  std::shared_ptr<Session> session_;
  std::string logged_err_;
  Time logged_at_{};
  struct Slot {
    std::int64_t minute = -1;  // Unix minute
    int written = 0;
    int skipped = 0;
  };
  Slot health_[10];
  std::uint64_t skipped_total_ = 0;
};

// One connection's pipeline. WritePacket and PacketsLost never block; Close
// waits for the worker to write what is queued and closes the segment (the
// destructor closes too). A session must not outlive its Recorder.
class Session {
 public:
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // `media_index` and `payload_type` name the format in the session
  // description; `pts` is the presentation time in the format's clock units.
  // The packet is copied. Packets of other formats, or without a known
  // presentation time, are ignored. `arrival` is when the packet was read
  // from the network, on the recorder's clock (Config::Now); without it, now.
  void WritePacket(std::size_t media_index, std::uint8_t payload_type, const media::RtpPacket& packet,
                   std::int64_t pts, bool pts_known);
  void WritePacket(std::size_t media_index, std::uint8_t payload_type, const media::RtpPacket& packet,
                   std::int64_t pts, bool pts_known, Time arrival);
  // As WritePacket, but takes the payload instead of copying it: `packet`
  // gets back a spent buffer of the queue in its place.
  void TakePacket(std::size_t media_index, std::uint8_t payload_type, media::RtpPacket& packet, std::int64_t pts,
                  bool pts_known, Time arrival);
  // Packets were lost before the next one.
  void PacketsLost();
  // A batch of packets has been queued: a worker takes it now rather than at
  // its next tick, so that the queue holds one batch, not two.
  void Hurry();
  // Whether the session anchors its time line on the wall clock now (at the
  // start and after a break): its packets' arrival times should be exact,
  // not a batched read's. Any thread.
  bool Anchoring() const;
  void Close();

  // Without a worker thread: handles what is queued; false when nothing was.
  bool Step() { return Drain(stepping_); }
  // Entries that did not fit into the queue since the session began.
  std::int64_t dropped() const { return dropped_.load(); }

  static constexpr std::size_t kQueueCapacity = 8192;
  // How long a packet may wait for the worker; arrival times are taken when
  // a packet is queued, so this delays the disk, never the timeline.
  static constexpr std::chrono::milliseconds kDrainTick{250};

 private:
  friend class Recorder;
  friend class Workers;
  struct TrackID {
    std::size_t media = 0;
    std::uint8_t payload_type = 0;
    bool present = false;
  };
  struct Queued {
    bool lost = false;
    bool video = false;
    media::RtpPacket packet;
    std::int64_t pts = 0;  // clock units
    Time at{};
  };
  Session(Recorder& r, std::unique_ptr<Pipeline> pipeline, TrackID video, TrackID audio);
  // Under qmu_: the next free slot, its buffers reused; null when full.
  Queued* NextSlotLocked();
  // Under qmu_: the slot for a packet of a recorded track; null when the
  // packet is not recorded or the queue is full.
  Queued* SlotForLocked(std::size_t media_index, std::uint8_t payload_type, std::int64_t pts, Time arrival);
  // Handles what is queued, through `batch`, whose spent slots the queue
  // keeps in exchange; false when nothing was queued.
  bool Drain(std::vector<Queued>& batch);
  // Takes what is queued into `batch` (whose slots go back to the producers).
  std::size_t TakeLocked(std::vector<Queued>& batch);
  void HandleBatch(std::vector<Queued>& batch, std::size_t n);
  void HandleLocked(Queued& entry);  // under mu_

  Recorder& r_;
  const TrackID video_id_;
  const TrackID audio_id_;
  std::mutex mu_;  // held while a batch is handled, and by Close
  std::unique_ptr<Pipeline> p_;
  std::mutex qmu_;  // guards the queue fields below; only the workers' lock is taken under it
  bool qclosed_ = false;
  // Slots [0, queued_count_) are queued; the rest are spent slots whose
  // buffers the next copies reuse.
  std::vector<Queued> queued_;
  std::size_t queued_count_ = 0;
  // Step's batch, when there is no worker; the workers bring their own,
  // so that a session keeps one set of buffers, not two.
  std::vector<Queued> stepping_;
  std::atomic<std::int64_t> dropped_{0};
  std::int64_t seen_dropped_ = 0;
  bool closed_ = false;
  bool pooled_ = false;  // handled by the workers until Close; under qmu_
  // The workers' marks, under their lock.
  bool worker_ready_ = false;  // waiting in their queue
  bool worker_busy_ = false;   // a worker handles the queue now
};

}  // namespace orvane::recorder
