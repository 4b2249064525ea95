// The storage page: one overview of folders, volumes, leftover folders, the
// retention estimate and the recordings move; starting and cancelling a
// move; re-indexing recording files found on disk; the audit log listing.
#include <cmath>
#include <limits>
#include <utility>

#include "internal/api/storage_internal.hpp"
#include "internal/base/text.hpp"
#include "internal/retention/recover.hpp"
#include "internal/storage/mover.hpp"

namespace orvane::api {

// The handlers call this after an action has been accepted, so a refused request leaves no entry.
void WriteAudit(Server& s, Request& r, std::string_view action, std::string_view detail);

namespace {

using namespace std::chrono_literals;

std::string UTC(Time t) { return FormatRFC3339Nano(t, 0); }

// A byte count worked out in floating point, cut to a whole number and held
// inside the 64-bit range (stored settings are not trusted to be sane).
std::int64_t WholeBytes(double v) {
  // Just below 2^63, about 9.22e18. Converting a double outside the integer's range is undefined,
  // so larger values stop here. The negated comparison on the next line also turns NaN into 0,
  // which v <= 0 would let through.
  constexpr double kMax = 9.2e18;
  if (!(v > 0)) return 0;
  return v >= kMax ? static_cast<std::int64_t>(kMax) : static_cast<std::int64_t>(v);
}

// A job that has not run yet has an empty state and is shown as idle. Empty texts and zero times
// are left out, so finished_at is absent while a run is in progress.
json::OrderedJson ReindexJSON(const ReindexJob::Status& st) {
  json::OrderedJson j;
  j["state"] = st.State.empty() ? "idle" : st.State;
  if (!st.Folder.empty()) j["folder"] = st.Folder;
  j["added"] = st.Added;
  if (!st.Error.empty()) j["error"] = st.Error;
  if (st.StartedAt != Time{}) j["started_at"] = UTC(st.StartedAt);
  if (st.FinishedAt != Time{}) j["finished_at"] = UTC(st.FinishedAt);
  return j;
}

json::OrderedJson VolumeJSON(const storage::Volume& v) {
  json::OrderedJson j;
  j["path"] = v.Path;
  j["total_bytes"] = v.TotalBytes;
  j["free_bytes"] = v.FreeBytes;
  if (!v.Folder.empty()) j["folder"] = v.Folder;
  return j;
}

// Handlers behind the storage routes. The page holds nothing but a reference to the server, which
// must outlive it; progress and cached figures live in the server, so one instance can serve all
// these routes.
class StoragePage {
 public:
  explicit StoragePage(Server& s) : s_(s) {}

  // The whole answer is built before anything is written, so a store failure halfway still becomes
  // a clean 500. Database and move sections appear only if those parts are attached.
  void Info(ResponseWriter& w, Request& r) {
    if (s_.Storage == nullptr) return InternalError(w, NewError("no storage"));
    json::OrderedJson j = FolderInfo(s_);
    j["volumes"] = json::OrderedJson::array();
    for (const auto& v : storage::Volumes()) j["volumes"].push_back(VolumeJSON(v));
    // The argument lists the roots to leave out. What remains are folders that recordings still
    // refer to but the storage no longer keeps.
    auto others = s_.Store->StatsByRoot(r.ctx, s_.Storage->KeptRoots());
    if (!others) return InternalError(w, others.error());
    j["other_folders"] = json::OrderedJson::array();
    for (const auto& rs : *others) {
      const std::string dir = s_.Storage->RootDir(rs.Root);
      json::OrderedJson f;
      f["path"] = dir;
      // Segments and bytes come from the store, so a leftover folder on an unplugged drive is
      // still listed, with available false.
      f["available"] = storage::Available(dir).has_value();
      f["segments"] = rs.Segments;
      f["bytes"] = rs.Bytes;
      j["other_folders"].push_back(std::move(f));
    }
    // Computed afresh for each request to this page, and it refills the cache that status polls
    // read. A null estimate means there is too little recorded time to measure.
    auto estimate = EstimateRetention(s_, r.ctx);
    if (!estimate) return InternalError(w, estimate.error());
    j["estimate"] = *estimate ? ToJSON(**estimate) : json::OrderedJson(nullptr);
    if (s_.Database != nullptr) {
      const DatabaseInfo db = s_.Database->DatabaseInfo();
      j["database"] = ToJSON(db);
      if (auto target = DatabaseTarget(*s_.Storage, db.DefaultDir)) j["database_target"] = *target;
    }
    if (s_.Mover != nullptr) j["move"] = storage::ToJSON(s_.Mover->Status());
    WriteJSON(w, 200, j);
  }

  void StartMove(ResponseWriter& w, Request& r) {
    if (s_.Mover == nullptr) return WriteError(w, 501, "moving is not available");
    // A move already in progress is a conflict, 409; other reasons for not starting are reported
    // as 400 with their own text.
    if (auto st = s_.Mover->Start(r.ctx); !st) {
      if (Is(st.error(), storage::ErrMoveRunning)) return WriteError(w, 409, storage::ErrMoveRunning.what());
      return WriteError(w, 400, st.error().what());
    }
    const auto status = s_.Mover->Status();
    WriteAudit(s_, r, "storage.move.start", fmt::format("{} recordings to {}", status.Total, status.Destination));
    WriteJSON(w, 202, storage::ToJSON(status));
  }

  // Does not wait for the move to end, so the status in the answer may still say running.
  void CancelMove(ResponseWriter& w, Request& r) {
    if (s_.Mover == nullptr) return WriteError(w, 501, "moving is not available");
    s_.Mover->Cancel();
    WriteAudit(s_, r, "storage.move.cancel", "");
    WriteJSON(w, 202, storage::ToJSON(s_.Mover->Status()));
  }

  void ReindexStatus(ResponseWriter& w, Request&) { WriteJSON(w, 200, ReindexJSON(s_.Internals().reindex.Get())); }

  void StartReindex(ResponseWriter& w, Request& r) {
    if (s_.Storage == nullptr) return WriteError(w, 409, "no recordings folder is connected");
    // Copied into the task below, so a change of folders during the run does not alter the list
    // being walked.
    const std::vector<std::string> folders = s_.Storage->SearchedDirs();
    if (folders.empty()) return WriteError(w, 409, "no recordings folder is connected");
    ReindexJob& job = s_.Internals().reindex;
    Server& s = s_;
    // The task belongs to the server, not to the request: it runs on after
    // the answer, and the server's Close cancels and joins it.
    const Time started_at = s.Now();
    const bool started = job.Start(started_at, [&s, &job, folders](const Context& ctx) {
      std::int64_t total = 0;
      Status outcome;
      for (const auto& folder : folders) {
        job.Update([&](ReindexJob::Status& st) { st.Folder = folder; });
        auto res = retention::ReindexLive(ctx, *s.Store, *s.Storage, folder);
        // Added before the status is looked at: files indexed ahead of a failure are in the store
        // and have to be counted.
        total += res.added;
        job.Update([&](ReindexJob::Status& st) { st.Added = total; });
        if (!res.status) {
          // The first failure ends the run and leaves the remaining folders unsearched; outcome
          // stays a success if no folder fails.
          outcome = std::move(res.status);
          break;
        }
      }
      Log("reindex: added {} recording files", total);
      const Time end = s.Now();
      // State, end time and error change in a single update, so a reader cannot see a finished
      // state without its time or error.
      job.Update([&](ReindexJob::Status& st) {
        st.State = outcome ? "done" : "failed";
        st.Folder.clear();
        st.FinishedAt = end;
        if (!outcome) st.Error = outcome.error().what();
      });
    });
    if (!started) return WriteError(w, 409, "already looking for recordings");
    WriteAudit(s_, r, "storage.reindex", "");
    // The status as this request set it: a task with little to do may have
    // finished before the answer is written.
    WriteJSON(w, 202, ReindexJSON({.State = "running", .StartedAt = started_at}));
  }

  // Unusable parameters fall back to the defaults instead of being refused or clamped: limit=500
  // is honoured, limit=501 gives 100, and a before of zero or less counts as not given.
  void AuditLog(ResponseWriter& w, Request& r) {
    std::int64_t before = 0;
    if (auto b = ParseID(r.Query("before")); b && *b > 0) before = *b;
    int limit = 100;
    if (auto l = ParseID(r.Query("limit")); l && *l >= 1 && *l <= 500) limit = static_cast<int>(*l);
    auto entries = s_.Store->AuditLog(r.ctx, before, limit);
    if (!entries) return InternalError(w, entries.error());
    json::OrderedJson out = json::OrderedJson::array();
    for (const auto& e : *entries) out.push_back(store::ToJSON(e));
    WriteJSON(w, 200, out);
  }

 private:
  Server& s_;
};

}  // namespace

// ---- the re-indexing job

ReindexJob::Status ReindexJob::Get() const {
  std::lock_guard lock(mu_);
  return status_;
}

// The callback runs with mu_ held. Keep it short and free of calls back into the job, which would
// take the same lock again.
void ReindexJob::Update(const std::function<void(Status&)>& change) {
  std::lock_guard lock(mu_);
  change(status_);
}

// Two locks with separate duties: task_mu_ covers the thread and its cancel function and is taken
// first, mu_ covers only the status. The task itself needs just mu_, so it can still report while
// Stop holds task_mu_ and waits for it.
bool ReindexJob::Start(Time now, std::function<void(const Context&)> task) {
  std::lock_guard task_lock(task_mu_);
  {
    // Checking and marking the run happen under one lock, so of two simultaneous requests only one
    // starts. Replacing the whole status also clears the count and error of the previous run.
    std::lock_guard lock(mu_);
    if (status_.State == "running") return false;
    status_ = Status{.State = "running", .StartedAt = now};
  }
  // The last run has set its final state; its thread is ending, if not gone.
  if (thread_.joinable()) thread_.join();
  auto [ctx, cancel] = WithCancel(Background());
  cancel_ = std::move(cancel);
  // The thread owns its copies of the context and the task, because the locals here are gone once
  // Start returns.
  thread_ = std::jthread([ctx = ctx, task = std::move(task)] { task(ctx); });
  return true;
}

// Cancels before joining, so the wait lasts only until the task notices. Harmless if nothing was
// started: there is then no cancel function and no thread to join.
void ReindexJob::Stop() {
  std::lock_guard task_lock(task_mu_);
  if (cancel_) cancel_();
  if (thread_.joinable()) thread_.join();
}

// ---- the estimate

double RetentionEstimate::KeptDays() const {
  // When space is the limit, its horizon applies to all cameras. Otherwise the camera kept longest
  // decides, and without cameras the result is 0.
  if (SpaceDays) return *SpaceDays;
  double most = 0;
  for (const auto& c : Cameras) most = std::max(most, c.KeptDays);
  return most;
}

json::OrderedJson ToJSON(const RetentionEstimate& e) {
  json::OrderedJson j;
  j["bytes_per_day"] = e.BytesPerDay;
  j["measured_hours"] = e.MeasuredHours;
  j["capacity_bytes"] = e.CapacityBytes;
  // Null says that the space is not expected to run out before the retention periods do.
  j["space_days"] = e.SpaceDays ? json::OrderedJson(*e.SpaceDays) : json::OrderedJson(nullptr);
  j["cameras"] = json::OrderedJson::array();
  for (const auto& c : e.Cameras) j["cameras"].push_back(retention::ToJSON(c));
  return j;
}

namespace {

// Projects the last 24 hours of recording forward. An empty optional means too little data and is
// not an error; s.Storage must be set, as it is dereferenced for the capacity.
Result<std::optional<RetentionEstimate>> ComputeEstimate(Server& s, const Context& ctx, Time now) {
  ORVANE_TRY_ASSIGN(auto recorded, s.Store->RecordedSince(ctx, now - 24h));
  // Starting from now makes an empty result measure zero hours, which the check below turns into
  // no estimate.
  Time earliest = now;
  for (const auto& r : recorded) earliest = std::min(earliest, r.First);
  if (now - earliest < 1h) return std::optional<RetentionEstimate>();
  ORVANE_TRY_ASSIGN(auto settings, s.Store->Settings(ctx));
  ORVANE_TRY_ASSIGN(auto cameras, s.Store->Cameras(ctx));
  const auto hours = [](Duration d) { return std::chrono::duration<double, std::ratio<3600>>(d).count(); };
  RetentionEstimate e;
  e.MeasuredHours = hours(now - earliest);
  for (const auto& c : cameras) {
    double per_day = 0;
    for (const auto& r : recorded) {
      if (r.CameraID != c.ID) continue;
      // A camera that started recording a moment ago is measured over at
      // least 10 minutes, so one early segment does not look like a flood.
      per_day = static_cast<double>(r.Bytes) / hours(std::max<Duration>(now - r.First, 10min)) * 24;
    }
    // Cameras that recorded nothing in the window are left out, so the horizon is worked out from
    // positive rates only.
    if (per_day <= 0) continue;
    e.Cameras.push_back({.ID = c.ID,
                         .Name = c.Name,
                         .BytesPerDay = per_day,
                         .RetentionDays = c.RetentionDays > 0 ? c.RetentionDays : settings.DefaultRetentionDays});
    e.BytesPerDay += per_day;
  }
  ORVANE_TRY_ASSIGN(e.CapacityBytes, RecordingCapacity(ctx, *s.Store, *s.Storage, settings.MinFreePercent,
                                                       settings.MaxStorageGB));
  // An infinite horizon has no JSON number, so SpaceDays stays empty and is written as null.
  const double days = retention::Horizon(e.Cameras, static_cast<double>(e.CapacityBytes));
  if (!std::isinf(days)) e.SpaceDays = days;
  return std::optional<RetentionEstimate>(std::move(e));
}

}  // namespace

// Computes without consulting the cache, then stores the figures for StatusEstimate. The
// generation is read before the work begins and handed to Put, so that figures overtaken by a
// change meanwhile can be recognised.
Result<std::optional<RetentionEstimate>> EstimateRetention(Server& s, const Context& ctx) {
  EstimateCache& cache = s.Internals().estimates;
  const std::uint64_t generation = cache.Generation();
  const Time now = s.Now();
  auto e = ComputeEstimate(s, ctx, now);
  if (e) {
    // Stamped with the time before the computation, so the age covers the work as well. "Too
    // little data" is cached too, as an entry without figures, while a failure is not and will be
    // tried again.
    EstimateCache::Entry entry{.at = now};
    if (*e) entry.figures = EstimateCache::Figures{.BytesPerDay = (*e)->BytesPerDay, .KeptDays = (*e)->KeptDays()};
    cache.Put(generation, entry);
  }
  return e;
}

// Serves polls from the cache and lets one caller at a time recompute; the refresh lock is held
// until that caller returns.
std::optional<EstimateCache::Figures> StatusEstimate(Server& s, const Context& ctx) {
  EstimateCache& cache = s.Internals().estimates;
  const Time now = s.Now();
  const auto fresh = [&](const std::optional<EstimateCache::Entry>& e) {
    // An entry from the future, left when the clock was set back, does not count as fresh;
    // otherwise it could stay in use far longer than intended.
    return e && e->at <= now && now - e->at < EstimateCache::kFresh;
  };
  auto last = cache.Get();
  if (fresh(last)) return last->figures;
  std::unique_lock refresh(cache.refresh, std::try_to_lock);
  if (!refresh.owns_lock()) {
    if (last) return last->figures;  // being computed: the last figures meanwhile
    // With no earlier figures to offer, wait for the running computation and look at the cache
    // again before computing here.
    refresh.lock();
    last = cache.Get();
    if (fresh(last)) return last->figures;
  }
  auto e = EstimateRetention(s, ctx);
  if (!e || !*e) return std::nullopt;  // a failure only leaves the figures out
  return EstimateCache::Figures{.BytesPerDay = (*e)->BytesPerDay, .KeptDays = (*e)->KeptDays()};
}

// Bytes that recordings may take up in total: on each drive what they hold now plus the free
// space, less the share to keep free, then limited by the configured maximum.
Result<std::int64_t> RecordingCapacity(const Context& ctx, store::Store& store, const storage::Storage& storage,
                                       double min_free_percent, double max_storage_gb) {
  ORVANE_TRY_ASSIGN(auto stats, store.StatsByRoot(ctx, {}));
  // Folders on the same device are merged into one entry, since each of them reports the same free
  // space and adding it per folder would count it twice.
  struct Drive {
    std::string dir;  // the first folder seen on it
    std::uint64_t total = 0;
    std::uint64_t free = 0;
    std::int64_t held = 0;
  };
  std::vector<Drive> drives;
  for (const auto& l : storage.Locations()) {
    // Mirrors hold copies and add no room for further recordings; disabled or unmounted folders
    // cannot take any.
    if (!l.Enabled || l.Role == "mirror" || !storage::Available(l.Path)) continue;
    const std::string root = storage.RootFor(l.Path);
    std::int64_t held = 0;
    for (const auto& rs : stats)
      if (rs.Root == root) held = rs.Bytes;
    auto same = std::find_if(drives.begin(), drives.end(),
                             [&](const Drive& d) { return storage::SameDevice(d.dir, l.Path); });
    if (same != drives.end()) {
      // Only the recordings' own bytes are added; total and free already describe the whole drive.
      // Two folders holding 200 and 300 on a drive with 400 free give 500 held and 400 free.
      same->held += held;
      continue;
    }
    auto u = storage.VolumeUsage(l.Path);
    // A drive whose usage cannot be read is left out, which makes the estimate lower, not an
    // error.
    if (!u) continue;
    drives.push_back({.dir = l.Path, .total = u->total_bytes, .free = u->free_bytes, .held = held});
  }
  std::int64_t capacity = 0;
  for (const auto& d : drives) {
    // Signed: a drive fuller than the free share leaves a negative margin,
    // which counts as nothing rather than wrapping around.
    const std::int64_t keep = WholeBytes(static_cast<double>(d.total) * min_free_percent / 100);
    // Limited to 2^62 before the cast, so a huge reported value cannot turn negative and leaves
    // headroom for the sum below.
    const auto free = static_cast<std::int64_t>(std::min<std::uint64_t>(d.free, std::uint64_t{1} << 62));
    // For a drive of 1000 with 200 free, 500 held and 10 percent to keep, this is 500 + 200 - 100
    // = 600.
    const std::int64_t usable = d.held + free - keep;
    if (usable >= 1) capacity += usable;
  }
  // Zero means no configured maximum. A gigabyte is 2^30 bytes here, so 0.5 allows 536870912.
  if (max_storage_gb > 0) {
    capacity = std::min(capacity, WholeBytes(max_storage_gb * static_cast<double>(std::int64_t{1} << 30)));
  }
  return capacity;
}

// A server without a mover counts as having no move running. The answer holds only for the moment
// of the call.
bool MoveRunning(Server& s) { return s.Mover != nullptr && s.Mover->Status().State == "running"; }

// Blocks until the re-indexing thread has ended. Call it while the store and storage still exist,
// because the task uses both.
void Server::Close() { impl_->reindex.Stop(); }

// Each route is wrapped for administrators here, so the handlers do no access check of their own;
// a new route should go through add as well. The shared pointer captured in each handler keeps the
// page alive as long as the router holds it.
void RegisterStorageRoutes(Server& s, Router& router, const std::function<HttpHandler(Access, HttpHandler)>& wrap) {
  auto h = std::make_shared<StoragePage>(s);
  const auto add = [&](const char* method, const char* pattern, void (StoragePage::*fn)(ResponseWriter&, Request&)) {
    router.Handle(method, pattern, wrap(Access::kAdmin, [h, fn](ResponseWriter& w, Request& r) { ((*h).*fn)(w, r); }));
  };
  add("GET", "audit", &StoragePage::AuditLog);
  add("GET", "storage", &StoragePage::Info);
  add("POST", "storage/move", &StoragePage::StartMove);
  add("DELETE", "storage/move", &StoragePage::CancelMove);
  add("GET", "storage/reindex", &StoragePage::ReindexStatus);
  add("POST", "storage/reindex", &StoragePage::StartReindex);
}

}  // namespace orvane::api
