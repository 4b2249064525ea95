#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <limits>
#include <system_error>

#include "internal/base/file.hpp"
#include "internal/base/json.hpp"
#include "internal/base/log.hpp"
#include "internal/base/path.hpp"
#include "internal/base/text.hpp"
#include "internal/events/events.hpp"
#include "internal/storage/storage.hpp"
#include "internal/store/store.hpp"

namespace orvane::events {

namespace {

constexpr Duration kFirstRetry = std::chrono::seconds(5);
constexpr Duration kMaxRetry = std::chrono::seconds(300);
constexpr Duration kLongSession = std::chrono::seconds(60);
constexpr Duration kSnapshotGap = std::chrono::seconds(10);
constexpr Duration kSnapshotLimit = std::chrono::seconds(10);
constexpr Duration kWriteLimit = std::chrono::seconds(5);
// Pictures waiting behind the one being taken. They come at most one per
// 10 s, so only a camera or disk stuck for longer than that fills this; the
// pictures past it are not taken rather than piled up.
constexpr std::size_t kMaxWaitingSnapshots = 4;

// A task of ours. A start that fails (a thread limit, no memory) is an
// error for the caller, never an exception through it.
template <class F>
Result<std::jthread> StartTask(F&& f) {
  try {
    return std::jthread(std::forward<F>(f));
  } catch (const std::system_error& e) {
    return Fail(fmt::format("starting a task: {}", e.what()));
  }
}

// The UTC day of `t` as "2024-05-01".
std::string UTCDay(Time t) {
  const auto day = std::chrono::floor<std::chrono::days>(t);
  const std::chrono::year_month_day ymd(day);
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

// A path from a row that may be joined under a root: relative, no "..".
bool SafeRelative(std::string_view p) {
  if (p.empty() || path::IsAbs(p) || p.front() == '\\') return false;
  std::size_t pos = 0;
  while (pos <= p.size()) {
    const std::size_t next = p.find_first_of("/\\", pos);
    const auto part = p.substr(pos, next == std::string_view::npos ? std::string_view::npos : next - pos);
    if (part == "..") return false;
    if (next == std::string_view::npos) break;
    pos = next + 1;
  }
  return true;
}

// Makes `path` as a folder with `mode` when it is missing.
orvane::Status MkdirOne(const std::string& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) == 0) {
    ::chmod(path.c_str(), mode);  // the umask does not choose our modes
    return {};
  }
  if (errno == EEXIST) return {};
  return Fail(ErrnoError("mkdir", path, errno));
}

}  // namespace

// ---- storage adapter

Result<std::string> StorageSnapshots::DirFor(const std::vector<std::int64_t>& ids) const { return s_.DirFor(ids); }
std::string StorageSnapshots::RootDir(std::string_view root) const { return s_.RootDir(root); }
std::string StorageSnapshots::RootFor(std::string_view folder) const { return s_.RootFor(folder); }

json::OrderedJson ToJSON(const Status& s) {
  json::OrderedJson j;
  j["state"] = s.State;
  if (!s.Via.empty()) j["via"] = s.Via;
  if (!s.Error.empty()) j["error"] = s.Error;
  if (!s.Active.empty()) j["active"] = s.Active;
  return j;
}

bool Wants(const store::Camera& c) {
  return c.Enabled && c.Events && c.Vendor != "none" && (c.RecordMain || c.RecordSub);
}

std::string CleanError(std::string_view text) {
  if (text.size() <= 200) return std::string(text);
  std::size_t n = 200;
  // Back off over a cut multi-byte sequence: continuation bytes, then its lead.
  std::size_t i = n;
  while (i > 0 && (static_cast<unsigned char>(text[i - 1]) & 0xC0) == 0x80) --i;
  if (i > 0 && static_cast<unsigned char>(text[i - 1]) >= 0xC0) {
    const unsigned char lead = static_cast<unsigned char>(text[i - 1]);
    const std::size_t len = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    if (i - 1 + len > n) n = i - 1;
  }
  return std::string(text.substr(0, n)) + "…";
}

// ---- the watcher

// One watcher's snapshots, taken one after another on one task that lives
// while pictures are waiting and is joined by the next Add or by Wait: a
// session with a thousand events costs one thread at a time, not a
// thousand left until it ends.
class SnapshotTasks {
 public:
  ~SnapshotTasks() { Wait(); }

  // Queues a picture; an error when no task could start for it.
  orvane::Status Add(std::function<void()> job) {
    std::unique_lock lock(mu_);
    if (jobs_.size() >= kMaxWaitingSnapshots) return {};
    jobs_.push_back(std::move(job));
    if (running_) return {};
    // The last task ran out of pictures and is leaving, or has left.
    std::jthread old = std::move(task_);
    lock.unlock();
    old = {};  // joins
    lock.lock();
    if (running_) return {};
    auto task = StartTask([this] { Loop(); });
    if (!task) {
      jobs_.clear();
      return Fail(task.error());
    }
    task_ = std::move(*task);
    running_ = true;
    return {};
  }
  // Waits until every queued picture is taken and the task has ended.
  void Wait() {
    std::unique_lock lock(mu_);
    idle_.wait(lock, [&] { return !running_; });
    std::jthread task = std::move(task_);
    lock.unlock();
  }

 private:
  void Loop() {
    std::unique_lock lock(mu_);
    while (!jobs_.empty()) {
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
    running_ = false;
    idle_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> jobs_;
  bool running_ = false;  // a task is taking pictures; it ends once none wait
  std::jthread task_;
};

struct Manager::Watcher {
  struct OpenEvent {
    std::int64_t id = 0;
    Time start{};
    std::optional<Time> ended_at;  // when the kind went quiet; none while active
  };

  Watcher(Manager& m, std::string camera, std::set<std::string> kinds) : m(m), camera_id(std::move(camera)), kinds(std::move(kinds)) {}

  Manager& m;
  const std::string camera_id;
  CancelFunc cancel;
  std::mutex join_mu;  // a Reload and the final Wait may both join the task
  std::jthread task;

  void Join() {
    std::lock_guard lock(join_mu);
    if (task.joinable()) task.join();
  }
  const std::set<std::string> kinds;  // empty: every kind

  std::mutex mu;  // open .. snaps; held across report's and endQuiet's store calls
  std::map<std::string, OpenEvent> open;
  Time last_end{};
  std::string state = "connecting";
  std::string via;
  std::string err;
  control::Snapshotter* snap = nullptr;
  Context snap_ctx;
  std::optional<Time> last_snap;
  SnapshotTasks snaps;  // thread-safe of its own; waited for outside `mu`

  void Run(const Context& ctx);
  orvane::Status Once(const Context& ctx);
  void Report(const Context& ctx, const control::Detection& d);
  void EndQuiet(bool force);
  bool Counts(const std::string& kind, const OpenEvent& e, Time end) const;
  orvane::Status DeleteEvent(const Context& ctx, std::int64_t id);
  void TakeSnapshot(const Context& ctx, control::Snapshotter* s, std::int64_t id, Time start);
  void SetState(std::string s, std::string e) {
    std::lock_guard lock(mu);
    state = std::move(s);
    err = std::move(e);
  }
  // Waits for the snapshots queued so far; never under `mu`.
  void WaitSnapshots() { snaps.Wait(); }
};

bool Manager::Watcher::Counts(const std::string& kind, const OpenEvent& e, Time end) const {
  const Duration min = m.MinMotionLength();
  return !(kind == "motion" && min > Duration::zero() && end - e.start < min);
}

void Manager::Watcher::Run(const Context& ctx) {
  // Events that went quiet are ended by the manager's ticking task (EndQuietAll).
  Duration a = kFirstRetry;
  for (;;) {
    const Time started = m.Now();
    const orvane::Status st = Once(ctx);
    EndQuiet(true);
    if (ctx.Done()) break;
    Duration d{};
    // A camera whose every protocol port answered "not here" offers no
    // events, as one whose driver has none; one that did not answer is an error.
    if (!st && (Is(st.error(), control::ErrUnsupported) || Is(st.error(), control::ErrNoProtocol))) {
      SetState("unsupported", CleanError(st.error().what()));
      d = kMaxRetry;
    } else {
      const std::string text = st ? std::string() : CleanError(st.error().what());
      SetState("error", text);
      d = m.Now() - started > kLongSession ? kFirstRetry : a;
      Log("events: camera {}: {}; retrying in {}", Quote(camera_id), text, FormatDuration(d));
    }
    if (!m.RetryWait(ctx, d)) break;
    SetState("connecting", "");
    a = std::min(2 * d, kMaxRetry);
  }
  WaitSnapshots();
}

orvane::Status Manager::Watcher::Once(const Context& ctx) {
  ORVANE_TRY_ASSIGN(auto target, m.Target(ctx, camera_id));
  ORVANE_TRY_ASSIGN(auto driver, m.Connect(ctx, target));
  const auto learned = control::Learn(*driver, target);
  if (learned.changed && m.Learned) m.Learned(camera_id, learned.info);
  auto* source = dynamic_cast<control::EventSource*>(driver.get());
  if (source == nullptr) {
    driver->Close();
    return Fail(control::ErrUnsupported);
  }
  if (auto* s = dynamic_cast<control::Snapshotter*>(driver.get()); s != nullptr && m.Storage != nullptr) {
    std::lock_guard lock(mu);
    snap = s;
    snap_ctx = ctx;
  }
  bool first = true;
  const orvane::Status st = source->WatchEvents(ctx, [&](const std::string& feed, const control::Detection& d) {
    {
      std::lock_guard lock(mu);
      if (first) {
        first = false;
        state = "watching";
        via = feed;
        err.clear();
        Log("events: camera {}: watching ({})", Quote(camera_id), feed);
      }
    }
    Report(ctx, d);
  });
  {
    std::lock_guard lock(mu);
    snap = nullptr;
  }
  // Snapshot tasks use the driver: it closes only after the last of them.
  WaitSnapshots();
  driver->Close();
  return st;
}

void Manager::Watcher::Report(const Context& ctx, const control::Detection& d) {
  std::lock_guard lock(mu);
  const Time now = m.Now();
  const auto active = d.Kinds();
  for (const auto& kind : active) {
    if (!kinds.empty() && !kinds.contains(kind)) continue;
    if (auto it = open.find(kind); it != open.end()) {
      it->second.ended_at.reset();
      continue;
    }
    store::Event row{.CameraID = camera_id, .Kind = kind, .Start = now};
    if (auto st = m.store_.CreateEvent(ctx, row); !st) {
      if (!ctx.Done()) Log("events: camera {}: storing an event: {}", Quote(camera_id), st.error().what());
      continue;
    }
    open[kind] = OpenEvent{.id = row.ID, .start = now};
    m.Publish(row.ID, camera_id, kind, now, std::nullopt);
    if (snap != nullptr && (!last_snap || now - *last_snap >= kSnapshotGap)) {
      last_snap = now;
      auto st = snaps.Add([this, sctx = snap_ctx, s = snap, id = row.ID, now] { TakeSnapshot(sctx, s, id, now); });
      if (!st) Log("events: camera {}: snapshot: {}", Quote(camera_id), st.error().what());
    }
  }
  for (auto& [kind, e] : open) {
    if (std::find(active.begin(), active.end(), kind) == active.end() && !e.ended_at) e.ended_at = now;
  }
}

void Manager::Watcher::EndQuiet(bool force) {
  std::lock_guard lock(mu);
  const Time now = m.Now();
  for (auto it = open.begin(); it != open.end();) {
    const auto& [kind, e] = *it;
    Time end{};
    if (e.ended_at) {
      if (!force && now - *e.ended_at < m.Hold) {
        ++it;
        continue;
      }
      end = *e.ended_at;
    } else {
      if (!force) {
        ++it;
        continue;
      }
      end = now;
    }
    auto [wctx, wcancel] = WithTimeout(Background(), kWriteLimit);
    const bool counts = Counts(kind, e, end);
    const orvane::Status st = counts ? m.store_.EndEvent(wctx, e.id, end) : DeleteEvent(wctx, e.id);
    wcancel();
    if (!st) Log("events: camera {}: ending an event: {}", Quote(camera_id), st.error().what());
    if (counts && end > last_end) last_end = end;
    m.Publish(e.id, camera_id, kind, e.start, end);
    it = open.erase(it);
  }
}

orvane::Status Manager::Watcher::DeleteEvent(const Context& ctx, std::int64_t id) {
  if (auto row = m.store_.Event(ctx, id); row && !row->SnapshotPath.empty() && m.Storage != nullptr) {
    // The path comes from the database: a row that points outside its root
    // must not make us delete an unrelated file.
    if (SafeRelative(row->SnapshotPath)) {
      std::string file = path::Join({m.Storage->RootDir(row->SnapshotRoot), row->SnapshotPath});
      std::remove(file.c_str());
    } else {
      Log("events: camera {}: not removing snapshot {} outside its folder", Quote(camera_id),
          Quote(row->SnapshotPath));
    }
  }
  return m.store_.DeleteEvent(ctx, id);
}

void Manager::Watcher::TakeSnapshot(const Context& ctx, control::Snapshotter* s, std::int64_t id, Time start) {
  auto [sctx, scancel] = WithTimeout(ctx, kSnapshotLimit);
  auto jpeg = s->Snapshot(sctx);
  const bool ended = sctx.Done();
  scancel();
  if (!jpeg) {
    if (!ended) Log("events: camera {}: snapshot: {}", Quote(camera_id), CleanError(jpeg.error().what()));
    return;
  }
  auto dir = m.Storage->DirFor({});
  if (!dir) return;
  const std::string day = UTCDay(start);
  const std::string rel = fmt::format("{}/events/{}/{}.jpg", camera_id, day, id);
  // The camera's folder is shared with its recordings (0750); the event
  // pictures below it are private.
  const std::string cam_dir = path::Join({*dir, camera_id});
  const std::string events_dir = path::Join({cam_dir, "events"});
  const std::string day_dir = path::Join({events_dir, day});
  for (const auto& [folder, mode] : {std::pair{cam_dir, 0750}, {events_dir, 0700}, {day_dir, 0700}}) {
    if (auto st = MkdirOne(folder, static_cast<mode_t>(mode)); !st) {
      Log("events: camera {}: snapshot: {}", Quote(camera_id), st.error().what());
      return;
    }
  }
  const std::string file = path::Join({*dir, rel});
  if (auto st = WriteFileAtomic(file, *jpeg, 0600); !st) {
    std::remove((file + ".tmp").c_str());
    Log("events: camera {}: writing a snapshot failed", Quote(camera_id));
    return;
  }
  // Under the watcher's lock, so that a short motion event being deleted
  // either sees the path on its row (and removes the file) or is gone first.
  std::lock_guard lock(mu);
  auto [wctx, wcancel] = WithTimeout(Background(), kWriteLimit);
  if (!m.store_.SetEventSnapshot(wctx, id, m.Storage->RootFor(*dir), rel)) std::remove(file.c_str());
  wcancel();
}

// ---- the manager

Manager::Manager(store::Store& store, TargetFunc target, ConnectFunc connect)
    : Target(std::move(target)), Connect(std::move(connect)), store_(store) {}

Manager::~Manager() { Wait(); }

Duration Manager::MinMotionLength() {
  std::lock_guard lock(mu_);
  return min_motion_;
}

void Manager::SetSettings(const store::Settings& s) {
  const double ns = s.MinMotionSeconds * 1e9;
  Duration d{};
  // A stored value too large for a duration means "no motion is long enough".
  if (std::isfinite(ns)) {
    d = ns >= static_cast<double>(std::numeric_limits<std::int64_t>::max()) ? Duration::max()
        : ns <= 0                                                             ? Duration::zero()
                                                                              : Duration(static_cast<std::int64_t>(ns));
  } else if (ns > 0) {
    d = Duration::max();
  }
  std::lock_guard lock(mu_);
  min_motion_ = d;
}

orvane::Status Manager::Start(const Context& ctx) {
  ORVANE_TRY(store_.EndOpenEvents(ctx));
  ORVANE_TRY_ASSIGN(auto settings, store_.Settings(ctx));
  SetSettings(settings);
  ORVANE_TRY_ASSIGN(auto cameras, store_.Cameras(ctx));
  {
    std::lock_guard lock(mu_);
    ORVANE_TRY_ASSIGN(expiry_, StartTask([this, ctx] { ExpireTriggers(ctx); }));
    ctx_ = ctx;
  }
  for (const auto& c : cameras) {
    auto reload = ReloadLock(c.ID);
    std::lock_guard serial(*reload);
    // A Reload that ran meanwhile started the camera from a fresher row.
    if (Find(c.ID)) continue;
    StartWatcher(c);
  }
  return {};
}

std::shared_ptr<std::mutex> Manager::ReloadLock(const std::string& camera_id) {
  std::lock_guard lock(mu_);
  auto& l = reload_locks_[camera_id];
  if (!l) l = std::make_shared<std::mutex>();
  return l;
}

void Manager::StartWatcher(const store::Camera& c) {
  std::shared_ptr<Watcher> replaced;
  {
    std::lock_guard lock(mu_);
    if (!ctx_ || ctx_->Done() || !Wants(c)) return;
    auto [wctx, cancel] = WithCancel(*ctx_);
    auto w = std::make_shared<Watcher>(*this, c.ID, std::set<std::string>(c.EventKinds.begin(), c.EventKinds.end()));
    w->cancel = cancel;
    auto task = StartTask([w = w.get(), wctx] { w->Run(wctx); });
    if (!task) {
      cancel();
      Log("events: camera {}: {}", Quote(c.ID), task.error().what());
      return;
    }
    w->task = std::move(*task);
    if (auto it = watchers_.find(c.ID); it != watchers_.end()) replaced = std::move(it->second);
    watchers_[c.ID] = std::move(w);
  }
  // Never two watchers for one camera: one it replaces ends before this returns.
  if (replaced) Finish(*replaced);
}

void Manager::Finish(Watcher& w) {
  w.cancel();
  w.Join();
}

void Manager::StopWatcher(const std::string& camera_id) {
  std::shared_ptr<Watcher> w;
  {
    std::lock_guard lock(mu_);
    auto it = watchers_.find(camera_id);
    if (it == watchers_.end()) return;
    w = std::move(it->second);
    watchers_.erase(it);
  }
  Finish(*w);
}

void Manager::EndQuietAll() {
  std::vector<std::shared_ptr<Watcher>> all;
  {
    std::lock_guard lock(mu_);
    all.reserve(watchers_.size());
    for (const auto& [id, w] : watchers_) all.push_back(w);
  }
  for (const auto& w : all) w->EndQuiet(false);
}

std::shared_ptr<Manager::Watcher> Manager::Find(std::string_view camera_id) {
  std::lock_guard lock(mu_);
  auto it = watchers_.find(camera_id);
  return it == watchers_.end() ? nullptr : it->second;
}

orvane::Status Manager::Reload(const Context& ctx, const std::string& camera_id) {
  // One reload of a camera at a time: two saves at once would otherwise
  // both find it stopped and both start a watcher.
  auto reload = ReloadLock(camera_id);
  std::lock_guard serial(*reload);
  StopWatcher(camera_id);
  auto camera = store_.Camera(ctx, camera_id);
  if (!camera) {
    if (Is(camera.error(), store::ErrNotFound)) {
      EndTriggers(camera_id, "", true);
      return {};
    }
    return Fail(camera.error());
  }
  StartWatcher(*camera);
  return {};
}

std::optional<events::Status> Manager::Status(const std::string& camera_id) {
  auto w = Find(camera_id);
  if (!w) return std::nullopt;
  std::lock_guard lock(w->mu);
  events::Status s{.State = w->state, .Via = w->via, .Error = w->err};
  for (const auto& [kind, e] : w->open) s.Active.push_back(kind);
  std::sort(s.Active.begin(), s.Active.end());
  return s;
}

bool Manager::Recent(std::string_view camera_id, Time t, Duration d) {
  auto w = Find(camera_id);
  if (!w) return false;
  std::lock_guard lock(w->mu);
  for (const auto& [kind, e] : w->open) {
    const Time end = e.ended_at.value_or(t);
    if (w->Counts(kind, e, end) && t < end + d) return true;
  }
  return t < w->last_end + d;
}

void Manager::Publish(std::int64_t id, const std::string& camera, const std::string& kind, Time start,
                      std::optional<Time> end) {
  if (Hub) Hub->Publish(id, camera, kind, start, end);
}

void Manager::Wait() {
  std::vector<std::shared_ptr<Watcher>> all;
  std::jthread expiry;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, w] : watchers_) all.push_back(w);
    expiry = std::move(expiry_);
  }
  for (const auto& w : all) w->Join();
  if (expiry.joinable()) expiry.join();
}

}  // namespace orvane::events
