#include "internal/recorder/recorder.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "internal/base/json.hpp"
#include "internal/base/log.hpp"
#include "internal/base/text.hpp"
#include "internal/media/sdp.hpp"
#include "internal/recorder/pipeline.hpp"
#include "internal/storage/storage.hpp"

namespace orvane::recorder {
namespace {

using namespace std::chrono_literals;

// Spent queue slots kept for reuse: more than one tick of a 4K camera at
// 16 Mbit/s (~350 packets), so the steady state allocates nothing.
constexpr std::size_t kPacketPool = 512;

std::int64_t UnixMinute(Time t) {
  const std::int64_t ns = UnixNanos(t);
  const std::int64_t m = ns / 60'000'000'000;
  return ns < 0 && ns % 60'000'000'000 != 0 ? m - 1 : m;
}

// Whole numbers without a fraction ("90", not "90.0"), as the API's other numbers read.
json::OrderedJson Number(double v) {
  if (v == std::floor(v) && std::abs(v) < 1e15) return static_cast<std::int64_t>(v);
  return v;
}

void AppendWhole(std::string& out, double v) {
  if (v == std::floor(v) && std::abs(v) < 1e15) {
    out += fmt::format_int(static_cast<std::int64_t>(v)).c_str();
  } else {
    json::AppendNumber(out, v);
  }
}

}  // namespace

// The threads that handle every session's queue. Each tick puts every
// session into one queue that all threads take from. A session's disk call
// keeps its thread for as long as the call takes, and a drive that stopped
// answering holds it for good: so the pool keeps `base` threads that are
// not stuck. A thread busy on one session past kReplaceAfter no longer
// counts, and when every thread is stuck so, each session waiting gets a
// thread of its own; at most one thread per session, the cost a thread per
// session had, and only while drives hang. Threads beyond `base` end when
// they find nothing to do. A session stuck past kNotAnsweringAfter is shown
// in its recorder's status as on a drive that is not answering.
class Workers {
 public:
  static constexpr std::chrono::milliseconds kReplaceAfter{1000};  // a quarter of it is the watch's tick
  static constexpr auto kNotAnsweringAfter = std::chrono::seconds(5);

  explicit Workers(int base) : base_(base) {
    std::lock_guard lock(mu_);
    for (int i = 0; i < base; ++i) StartLocked();
    watch_ = std::jthread([this] { Watch(); });
  }
  ~Workers() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    watch_cv_.notify_all();
    watch_.join();
    // No new threads now; the list is only read.
    for (auto& w : threads_) w.thread.join();
  }

  void Add(Session* s) {
    std::lock_guard lock(mu_);
    sessions_.push_back(s);
  }
  // After it returns no worker handles `s`.
  void Remove(Session* s) {
    std::unique_lock lock(mu_);
    std::erase(sessions_, s);
    if (s->worker_ready_) {
      std::erase(ready_, s);
      s->worker_ready_ = false;
    }
    done_cv_.wait(lock, [&] { return !s->worker_busy_; });
  }
  // Handles `s` before the next tick. Called under the session's queue lock.
  void Urge(Session* s) {
    {
      std::lock_guard lock(mu_);
      if (s->worker_ready_ || s->worker_busy_) return;
      s->worker_ready_ = true;
      ready_.push_back(s);
      // A worker that is awake takes it before it sleeps: the read loop
      // urges many sessions in one wake, and a wake-up each cost more than
      // their packets. One held by a drive that stopped answering is awake
      // but takes nothing.
      if (awake_ > StuckLocked(Steady::now())) return;
    }
    cv_.notify_one();
  }

 private:
  using Steady = std::chrono::steady_clock;
  struct Thread {
    Session* session = nullptr;  // handled now; under mu_
    Steady::time_point since{};  // ... since then
    bool reported = false;       // shown as not answering
    bool ended = false;          // Run returned; to be joined
    std::jthread thread;
  };

  void StartLocked() {
    Thread& t = threads_.emplace_back();
    ++awake_;
    ++live_;
    t.thread = std::jthread([this, &t] { Run(t); });
  }

  int StuckLocked(Steady::time_point now) const {
    int n = 0;
    for (const Thread& t : threads_)
      if (t.session != nullptr && now - t.since > kReplaceAfter) ++n;
    return n;
  }

  void Run(Thread& self) {
    // This thread's batch: a session's queue is swapped with it, so each
    // session keeps one set of packet buffers, not two.
    std::vector<Session::Queued> batch;
    std::unique_lock lock(mu_);
    for (;;) {
      if (stop_) break;
      if (ready_.empty()) {
        const auto now = Steady::now();
        if (now < next_tick_) {
          if (live_ - StuckLocked(now) > base_) break;  // a stuck thread came back: one too many
          --awake_;
          cv_.wait_until(lock, next_tick_);
          ++awake_;
          continue;
        }
        next_tick_ = now + Session::kDrainTick;
        for (Session* s : sessions_) {
          if (s->worker_ready_ || s->worker_busy_) continue;
          s->worker_ready_ = true;
          ready_.push_back(s);
        }
        if (ready_.size() > 1) cv_.notify_all();  // work for the others too
        continue;
      }
      Session* s = ready_.front();
      ready_.pop_front();
      s->worker_ready_ = false;
      s->worker_busy_ = true;
      self.session = s;
      self.since = Steady::now();
      lock.unlock();
      while (s->Drain(batch)) {
      }
      lock.lock();
      self.session = nullptr;
      self.reported = false;
      s->worker_busy_ = false;
      done_cv_.notify_all();
    }
    --awake_;
    --live_;
    self.ended = true;
  }

  // Replaces stuck threads and reports the sessions they are stuck on.
  void Watch() {
    std::unique_lock lock(mu_);
    while (!stop_) {
      watch_cv_.wait_for(lock, kReplaceAfter / 4);
      if (stop_) return;
      const auto now = Steady::now();
      for (auto it = threads_.begin(); it != threads_.end();) {
        if (it->ended) {
          it->thread.join();  // has returned
          it = threads_.erase(it);
          continue;
        }
        if (it->session != nullptr && !it->reported && now - it->since > kNotAnsweringAfter) {
          it->reported = true;
          // Under mu_: Remove waits for the session while a thread holds it,
          // so it lives until this returns. The recorder's lock comes after ours.
          it->session->r_.ReportNotAnswering();
        }
        ++it;
      }
      const int stuck = StuckLocked(now);
      int want = base_ - (live_ - stuck);
      if (stuck == live_) want = std::max(want, static_cast<int>(ready_.size()));
      want = std::min(want, base_ + static_cast<int>(sessions_.size()) - live_);
      for (int i = 0; i < want; ++i) StartLocked();
      if (want > 0) cv_.notify_all();
    }
  }

  const int base_;
  std::mutex mu_;  // guards the fields below and the sessions' marks
  std::condition_variable cv_;        // work, a tick, or stop
  std::condition_variable done_cv_;   // a session was handled
  std::condition_variable watch_cv_;  // stop
  std::vector<Session*> sessions_;
  std::deque<Session*> ready_;
  Steady::time_point next_tick_{};
  int awake_ = 0;  // threads not waiting for work or a tick
  int live_ = 0;   // threads running Run
  bool stop_ = false;
  std::list<Thread> threads_;  // stable addresses: each thread keeps its own entry
  std::jthread watch_;
};

namespace {

// One set of workers for the process. Sessions close before it ends.
Workers& SharedWorkers() {
  static Workers workers(std::clamp(static_cast<int>(std::thread::hardware_concurrency() / 2), 2, 8));
  return workers;
}

}  // namespace

class ChosenFolder final : public Storage {
 public:
  explicit ChosenFolder(Storage& storage) : storage_(storage) {}
  Result<std::string> DirFor(const std::vector<std::int64_t>& location_ids) override {
    auto dir = storage_.DirFor(location_ids);
    if (dir) {
      std::lock_guard lock(mu_);
      last_ = *dir;
    }
    return dir;
  }
  std::string RootFor(std::string_view folder) override { return storage_.RootFor(folder); }
  std::optional<std::uint64_t> FreeBytes(const std::string& folder) override { return storage_.FreeBytes(folder); }
  std::string Last() const {
    std::lock_guard lock(mu_);
    return last_;
  }

 private:
  Storage& storage_;
  mutable std::mutex mu_;  // guards last_; taken alone
  std::string last_;
};

Result<std::string> StorageFolders::DirFor(const std::vector<std::int64_t>& location_ids) {
  return storage_.DirFor(location_ids);
}

std::string StorageFolders::RootFor(std::string_view folder) { return storage_.RootFor(folder); }

std::optional<std::uint64_t> StorageFolders::FreeBytes(const std::string& folder) {
  auto usage = storage_.VolumeUsage(folder);
  if (!usage) return std::nullopt;
  return usage->free_bytes;
}

json::OrderedJson ToJSON(const Status& s) {
  json::OrderedJson j;
  j["recording"] = s.Recording;
  if (s.EventsOnly) j["events_only"] = true;
  if (!IsZero(s.SegmentStart)) j["segment_start"] = FormatRFC3339NanoLocal(s.SegmentStart);
  if (!s.Codecs.empty()) j["codecs"] = s.Codecs;
  if (!s.LastError.empty()) j["last_error"] = s.LastError;
  if (!IsZero(s.LastErrorAt)) j["last_error_at"] = FormatRFC3339NanoLocal(s.LastErrorAt);
  if (s.RecordedPercent) j["recorded_percent"] = Number(*s.RecordedPercent);
  j["frames_skipped"] = s.FramesSkipped;
  if (s.Video) {
    json::OrderedJson v = json::OrderedJson::object();
    if (s.Video->width != 0) v["width"] = s.Video->width;
    if (s.Video->height != 0) v["height"] = s.Video->height;
    if (s.Video->fps != 0) v["fps"] = Number(s.Video->fps);
    if (s.Video->bitrate != 0) v["bitrate"] = s.Video->bitrate;
    j["video"] = std::move(v);
  }
  return j;
}

std::string StatusJSON(const Status& s) { return json::Dump(ToJSON(s)); }

void AppendJSON(std::string& out, const Status& s, bool errors) {
  out += s.Recording ? R"({"recording":true)" : R"({"recording":false)";
  if (s.EventsOnly) out += R"(,"events_only":true)";
  if (!IsZero(s.SegmentStart)) {
    out += R"(,"segment_start":)";
    out += '"';  // the time text never needs escaping
    AppendRFC3339NanoLocal(out, s.SegmentStart);
    out += '"';
  }
  if (!s.Codecs.empty()) {
    out += R"(,"codecs":)";
    json::AppendString(out, s.Codecs);
  }
  if (errors && !s.LastError.empty()) {
    out += R"(,"last_error":)";
    json::AppendString(out, s.LastError);
  }
  if (errors && !IsZero(s.LastErrorAt)) {
    out += R"(,"last_error_at":)";
    out += '"';
    AppendRFC3339NanoLocal(out, s.LastErrorAt);
    out += '"';
  }
  if (s.RecordedPercent) {
    out += R"(,"recorded_percent":)";
    AppendWhole(out, *s.RecordedPercent);
  }
  out += R"(,"frames_skipped":)";
  out += fmt::format_int(s.FramesSkipped).c_str();
  if (s.Video) {
    out += R"(,"video":{)";
    const std::size_t open = out.size();
    const auto sep = [&] {
      if (out.size() != open) out += ',';
    };
    if (s.Video->width != 0) sep(), out += R"("width":)", out += fmt::format_int(s.Video->width).c_str();
    if (s.Video->height != 0) sep(), out += R"("height":)", out += fmt::format_int(s.Video->height).c_str();
    if (s.Video->fps != 0) sep(), out += R"("fps":)", AppendWhole(out, s.Video->fps);
    if (s.Video->bitrate != 0) sep(), out += R"("bitrate":)", out += fmt::format_int(s.Video->bitrate).c_str();
    out += '}';
  }
  out += '}';
}

Recorder::Recorder(Config cfg) : cfg_(std::move(cfg)) {
  if (cfg_.Storage != nullptr) {
    chosen_ = std::make_unique<ChosenFolder>(*cfg_.Storage);
    cfg_.Storage = chosen_.get();
  }
  if (!cfg_.SegmentDuration) cfg_.SegmentDuration = [] { return Duration(60s); };
  if (!cfg_.Active) cfg_.Active = [](Time) { return true; };
  if (!cfg_.PreRecord) cfg_.PreRecord = [] { return Duration(0); };
  if (!cfg_.Now) cfg_.Now = orvane::Now;
  status_.EventsOnly = cfg_.EventsOnly;
}

Recorder::~Recorder() {
  std::shared_ptr<Session> s;
  {
    std::lock_guard lock(mu_);
    s = session_;
  }
  if (s) s->Close();
}

recorder::Status Recorder::Status() const {
  std::lock_guard lock(mu_);
  recorder::Status s = status_;
  const std::int64_t now = UnixMinute(cfg_.Now());
  std::int64_t written = 0, skipped = 0;
  for (const Slot& slot : health_) {
    if (slot.minute < 0 || now - slot.minute >= 10 || slot.minute > now) continue;
    written += slot.written;
    skipped += slot.skipped;
  }
  if (written + skipped > 0)
    s.RecordedPercent = std::round(static_cast<double>(written) * 1000 / static_cast<double>(written + skipped)) / 10;
  s.FramesSkipped = skipped_total_;
  return s;
}

std::string Recorder::FailureKind(const Error& err) {
  // "write cam/main/...mp4: write /srv/rec/...mp4: no space left on device"
  // is "write: no space left on device": the first word says what was
  // done, the end of the innermost cause why it failed.
  const Error* leaf = &err;
  while (leaf->cause() != nullptr) leaf = leaf->cause();
  std::string_view why = leaf->what();
  if (const auto at = why.rfind(": "); at != std::string_view::npos) why.remove_prefix(at + 2);
  const std::string_view text = err.what();
  return fmt::format("{}: {}", text.substr(0, text.find(' ')), why);
}

void Recorder::SetErrorKey(std::string_view key, const Error& err) {
  bool log = false;
  {
    std::lock_guard lock(mu_);
    const Time now = cfg_.Now();
    status_.LastError = err.what();
    status_.LastErrorAt = now;
    if (key != logged_err_ || now - logged_at_ >= 60s) {
      logged_err_ = key;
      logged_at_ = now;
      log = true;
    }
  }
  if (log) Log("camera {} {}: recording: {}", Quote(cfg_.CameraID), cfg_.Stream, err.what());
}

void Recorder::SetRecording(bool recording, Time start, std::string_view codecs) {
  std::lock_guard lock(mu_);
  status_.Recording = recording;
  status_.SegmentStart = start;
  if (!codecs.empty()) status_.Codecs = codecs;
}

void Recorder::SetVideo(const std::function<void(VideoInfo&)>& change) {
  std::lock_guard lock(mu_);
  VideoInfo v = status_.Video.value_or(VideoInfo{});
  change(v);
  status_.Video = v;
}

void Recorder::CountFrame(bool written) {
  std::lock_guard lock(mu_);
  const std::int64_t m = UnixMinute(cfg_.Now());
  Slot& slot = health_[((m % 10) + 10) % 10];
  if (slot.minute != m) slot = Slot{m, 0, 0};
  if (written) {
    ++slot.written;
  } else {
    ++slot.skipped;
    ++skipped_total_;
  }
}

void Recorder::ReportNotAnswering() {
  const std::string folder = chosen_ ? chosen_->Last() : "";
  SetError(WrapAs(storage::ErrNotAnswering, folder.empty() ? std::string(storage::ErrNotAnswering.what())
                                                           : fmt::format("write {}: {}", folder,
                                                                         storage::ErrNotAnswering.what())));
}

Result<std::shared_ptr<Session>> Recorder::NewSession(const media::Session& description, SessionOptions options) {
  auto pipeline = NewPipeline(*this, description);
  if (!pipeline) return Fail(pipeline.error());
  Session::TrackID video{(*pipeline)->video().media, (*pipeline)->video().payload_type, true};
  Session::TrackID audio;
  if ((*pipeline)->audio()) audio = {(*pipeline)->audio()->media, (*pipeline)->audio()->payload_type, true};
  std::shared_ptr<Session> s(new Session(*this, std::move(*pipeline), video, audio));
  std::shared_ptr<Session> old;
  {
    std::lock_guard lock(mu_);
    old = session_;
  }
  if (old) old->Close();  // never under mu_: closing reports status
  {
    std::lock_guard lock(mu_);
    session_ = s;
  }
  if (options.worker) {
    {
      std::lock_guard lock(s->qmu_);
      s->pooled_ = true;
    }
    SharedWorkers().Add(s.get());
  }
  return s;
}

Session::Session(Recorder& r, std::unique_ptr<Pipeline> pipeline, TrackID video, TrackID audio)
    : r_(r), video_id_(video), audio_id_(audio), p_(std::move(pipeline)) {}

Session::~Session() { Close(); }

Session::Queued* Session::NextSlotLocked() {
  if (qclosed_) return nullptr;
  if (queued_count_ == kQueueCapacity) {
    dropped_.fetch_add(1);
    return nullptr;
  }
  if (queued_count_ == queued_.size()) queued_.emplace_back();
  Queued* slot = &queued_[queued_count_++];
  // A queue half full means the workers are behind their tick: call one now.
  if (queued_count_ == kQueueCapacity / 2 && pooled_) SharedWorkers().Urge(this);
  return slot;
}

void Session::WritePacket(std::size_t media_index, std::uint8_t payload_type, const media::RtpPacket& packet,
                          std::int64_t pts, bool pts_known) {
  if (!pts_known) return;
  WritePacket(media_index, payload_type, packet, pts, pts_known, r_.cfg_.Now());
}

Session::Queued* Session::SlotForLocked(std::size_t media_index, std::uint8_t payload_type, std::int64_t pts,
                                        Time arrival) {
  bool video = false;
  if (media_index == video_id_.media && payload_type == video_id_.payload_type) {
    video = true;
  } else if (!audio_id_.present || media_index != audio_id_.media || payload_type != audio_id_.payload_type) {
    return nullptr;
  }
  Queued* q = NextSlotLocked();
  if (!q) return nullptr;
  q->lost = false;
  q->video = video;
  q->pts = pts;
  q->at = arrival;
  return q;
}

void Session::WritePacket(std::size_t media_index, std::uint8_t payload_type, const media::RtpPacket& packet,
                          std::int64_t pts, bool pts_known, Time arrival) {
  if (!pts_known) return;
  std::lock_guard lock(qmu_);
  if (Queued* q = SlotForLocked(media_index, payload_type, pts, arrival))
    q->packet = packet;  // copy-assignment reuses the slot's buffers
}

void Session::TakePacket(std::size_t media_index, std::uint8_t payload_type, media::RtpPacket& packet,
                         std::int64_t pts, bool pts_known, Time arrival) {
  if (!pts_known) return;
  std::lock_guard lock(qmu_);
  Queued* q = SlotForLocked(media_index, payload_type, pts, arrival);
  if (!q) return;
  // The payload moves into the slot and the slot's spent buffer goes back
  // to the reader; the rest of the header is small and copied.
  std::vector<std::uint8_t> payload = std::move(packet.payload);
  packet.payload = std::move(q->packet.payload);
  packet.payload.clear();
  q->packet.payload.clear();  // moved from: the copy below must find it empty
  q->packet = packet;
  q->packet.payload = std::move(payload);
}

void Session::Hurry() {
  std::lock_guard lock(qmu_);
  // Once closed, never again: Close takes the session out of the workers'
  // hands, and an urge after that would hand them a session about to go.
  if (queued_count_ > 0 && pooled_ && !qclosed_) SharedWorkers().Urge(this);
}

bool Session::Anchoring() const { return p_->anchoring(); }

void Session::PacketsLost() {
  std::lock_guard lock(qmu_);
  if (Queued* q = NextSlotLocked()) q->lost = true;
}

std::size_t Session::TakeLocked(std::vector<Queued>& batch) {
  const std::size_t n = queued_count_;
  std::swap(queued_, batch);
  queued_count_ = 0;
  return n;
}

void Session::HandleBatch(std::vector<Queued>& batch, std::size_t n) {
  {
    std::lock_guard lock(mu_);
    for (std::size_t i = 0; i < n; ++i) HandleLocked(batch[i]);
    // Also while audio still comes: only the video decides what is recorded.
    if (!closed_) p_->Quiet();
  }
  // Keep enough spent slots for a usual burst, not the largest one ever seen.
  if (batch.size() > kPacketPool) batch.resize(kPacketPool);
}

void Session::HandleLocked(Queued& e) {
  if (e.lost) {
    p_->Lost();
    return;
  }
  if (const std::int64_t d = dropped_.load(); d != seen_dropped_) {
    p_->Dropped(d - seen_dropped_);
    seen_dropped_ = d;
  }
  if (closed_) return;
  if (e.video) {
    p_->Video(e.packet, e.pts, e.at);
  } else {
    p_->Audio(e.packet, e.pts, e.at);
  }
}

bool Session::Drain(std::vector<Queued>& batch) {
  std::size_t n;
  {
    std::lock_guard lock(qmu_);
    n = TakeLocked(batch);
  }
  HandleBatch(batch, n);
  return n > 0;
}

void Session::Close() {
  bool pooled;
  {
    std::lock_guard lock(qmu_);
    qclosed_ = true;
    pooled = std::exchange(pooled_, false);
  }
  if (pooled) SharedWorkers().Remove(this);
  while (Step()) {  // what the workers did not take yet
  }
  {
    std::lock_guard lock(mu_);
    if (!closed_) {
      closed_ = true;
      p_->Close();
    }
  }
  std::shared_ptr<Session> self;  // released after the lock, and after the last use of this
  {
    std::lock_guard lock(r_.mu_);
    if (r_.session_.get() == this) self = std::move(r_.session_);
  }
}

}  // namespace orvane::recorder
