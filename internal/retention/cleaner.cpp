#include "internal/retention/cleaner.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <numeric>
#include <optional>

#include "internal/base/file.hpp"
#include "internal/base/json.hpp"
#include "internal/base/log.hpp"
#include "internal/base/path.hpp"
#include "internal/base/scope_guard.hpp"

namespace orvane::retention {

namespace {

using namespace std::chrono_literals;

constexpr Duration kPassEvery = 60s;
constexpr Duration kDay = 24h;

// now - days x 24 h without overflow: the days come from users, and the
// product leaves the range of nanoseconds after about 292 years.
Time DaysBefore(Time now, int days) {
  std::int64_t span = 0, at = 0;
  if (__builtin_mul_overflow(static_cast<std::int64_t>(days), kDay.count(), &span) ||
      __builtin_sub_overflow(UnixNanos(now), span, &at))
    return FromUnixNanos(days > 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max());
  return FromUnixNanos(at);
}

// A byte cap given in units of 2^30 bytes, truncated to an integer, held
// within the 64-bit range (a float out of range has no defined conversion).
std::int64_t CapBytes(double gb) {
  const double bytes = gb * 1073741824.0;
  if (!(bytes < 9223372036854775807.0)) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(bytes);
}

// Removes a file; one that is already gone is no failure.
Status RemoveFile(const std::string& file) {
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) return std::unexpected(ErrnoError("remove", file, errno));
  return {};
}

using Condition = std::function<Result<bool>()>;

struct Selection {
  std::string camera_id;  // empty: all
  Time before{};          // zero: no bound
  std::optional<std::string> root;
  std::vector<std::string> excluded;
  std::optional<store::EventKeep> keep;
};

}  // namespace

struct Cleaner::Limits {
  store::Settings settings;
  Time now;
  struct Days {
    int retention = 0;
    int events = 0;
  };
  std::map<std::string, Days, std::less<>> cameras;  // configured cameras only
};

namespace {

// Deletes one segment under the storage's file lock. The row is read again:
// another task may have removed or moved it since the batch was read.
// Returns the bytes the row held (0 when it was already gone).
Result<std::int64_t> DeleteSegment(const Context& ctx, store::Store& store, storage::Storage& storage,
                                   std::int64_t id) {
  storage.LockFiles();
  ScopeGuard unlock([&] { storage.UnlockFiles(); });
  auto row = store.Segment(ctx, id);
  if (!row) {
    if (Is(row.error(), store::ErrNotFound)) return 0;
    return std::unexpected(row.error());
  }
  // The file before the row: a row without its file is what re-indexing and
  // playback can live with; a file without a row would stay forever.
  const std::string file = storage.File(*row);
  ORVANE_TRY(RemoveFile(file));
  if (auto copies = store.SegmentCopies(ctx, id)) {
    for (const std::string& root : *copies) {
      store::Segment copy = *row;
      copy.Root = root;
      (void)RemoveFile(storage.File(copy));
    }
  }
  ORVANE_TRY(store.DeleteSegment(ctx, id));
  // Succeeds only for an empty folder: the day folder of a day's last segment.
  ::rmdir(path::Dir(file).c_str());
  return row->Bytes;
}

// Deletes the oldest segments of `sel` while `cond` holds, in batches. With
// `retest` the condition is asked again before every segment after the
// first of a batch. `on_deleted` learns the bytes of each deleted row,
// `on_batch` when a batch is about to begin.
Status DeleteWhile(const Context& ctx, store::Store& store, storage::Storage& storage, bool retest,
                   const Condition& cond, const Selection& sel,
                   const std::function<void(std::int64_t)>& on_deleted = nullptr,
                   const std::function<void()>& on_batch = nullptr) {
  for (;;) {
    ORVANE_TRY(ctx.Err());
    if (on_batch) on_batch();
    ORVANE_TRY_ASSIGN(const bool go, cond());
    if (!go) return {};
    ORVANE_TRY_ASSIGN(const auto batch,
                      store.OldestSegments(ctx, kBatch, sel.camera_id, sel.before, sel.root, sel.excluded, sel.keep));
    if (batch.empty()) return {};
    for (std::size_t i = 0; i < batch.size(); i++) {
      if (i > 0 && retest) {
        ORVANE_TRY_ASSIGN(const bool again, cond());
        if (!again) return {};
      }
      ORVANE_TRY_ASSIGN(const std::int64_t bytes, DeleteSegment(ctx, store, storage, batch[i].ID));
      if (on_deleted) on_deleted(bytes);
    }
  }
}

// Deletes the oldest copies on a mirror root while `cond` holds; the
// segments themselves stay.
Status DeleteCopiesWhile(const Context& ctx, store::Store& store, storage::Storage& storage, const std::string& root,
                         const Condition& cond) {
  for (;;) {
    ORVANE_TRY(ctx.Err());
    ORVANE_TRY_ASSIGN(const auto batch, store.OldestCopies(ctx, root, kBatch));
    if (batch.empty()) return {};
    for (const store::Segment& s : batch) {
      ORVANE_TRY_ASSIGN(const bool go, cond());
      if (!go) return {};
      store::Segment copy = s;
      copy.Root = root;
      storage.LockFiles();
      ScopeGuard unlock([&] { storage.UnlockFiles(); });
      ORVANE_TRY(RemoveFile(storage.File(copy)));
      ORVANE_TRY(store.DeleteSegmentCopy(ctx, s.ID, root));
    }
  }
}

}  // namespace

Cleaner::Cleaner(store::Store& store, storage::Storage& storage)
    : DiskUsage(storage::DiskUsage), Now(orvane::Now), store_(store), storage_(storage) {}

void Cleaner::Run(const Context& ctx) {
  for (;;) {
    const auto started = std::chrono::steady_clock::now();
    if (Status s = Once(ctx); !s && !ctx.Done()) Log("retention: {}", s.error().what());
    const auto next = started + kPassEvery;
    const auto now = std::chrono::steady_clock::now();
    if (!ctx.Wait(next > now ? next - now : Duration(0))) return;
    if (ctx.Done()) return;
  }
}

Status Cleaner::Once(const Context& ctx) {
  Limits limits;
  ORVANE_TRY_ASSIGN(limits.settings, store_.Settings(ctx));
  ORVANE_TRY_ASSIGN(const auto cameras, store_.Cameras(ctx));
  for (const store::Camera& c : cameras) limits.cameras[c.ID] = {c.RetentionDays, c.EventRetentionDays};
  limits.now = Now();

  ORVANE_TRY_ASSIGN(const auto with_segments, store_.SegmentCameraIDs(ctx));
  ORVANE_TRY_ASSIGN(const auto unavailable, UnavailableRoots(ctx, store_, storage_));
  ORVANE_TRY(AgePass(ctx, limits, with_segments, unavailable));
  ORVANE_TRY(SizePass(ctx, limits, unavailable));
  ORVANE_TRY(FreeSpacePass(ctx, limits));
  return DeleteEvents(ctx, limits);
}

Status Cleaner::AgePass(const Context& ctx, const Limits& limits, const std::vector<std::string>& cameras,
                        const std::vector<std::string>& unavailable) {
  const store::Settings& st = limits.settings;
  for (const std::string& id : cameras) {
    const auto it = limits.cameras.find(id);
    const Limits::Days days = it == limits.cameras.end() ? Limits::Days{} : it->second;
    const int keep_days = days.retention > 0 ? days.retention : st.DefaultRetentionDays;
    if (keep_days <= 0) continue;
    Selection sel{.camera_id = id, .before = DaysBefore(limits.now, keep_days), .excluded = unavailable};
    // A cutoff at or before the epoch would read as "no bound": nothing can
    // be that old, so there is nothing to delete.
    if (UnixNanos(sel.before) <= 0) continue;
    const int event_days = days.events > 0 ? days.events : st.EventRetentionDays;
    if (keep_days < event_days && !st.EventKindsKept.empty())
      sel.keep = store::EventKeep{
          .Kinds = st.EventKindsKept, .Since = DaysBefore(limits.now, event_days), .Padding = kEventPadding};
    ORVANE_TRY(DeleteWhile(ctx, store_, storage_, false, [] { return Result<bool>(true); }, sel));
  }
  return {};
}

Status Cleaner::SizePass(const Context& ctx, const Limits& limits, const std::vector<std::string>& unavailable) {
  if (!(limits.settings.MaxStorageGB > 0)) return {};
  const std::int64_t cap = CapBytes(limits.settings.MaxStorageGB);
  // Only rows on available roots count: what lies on an unplugged drive
  // cannot be deleted, and counting it would empty the connected drives. The
  // total is read from the store at each batch and followed by the bytes of
  // each delete between reads (summing every row per delete costs a scan).
  std::int64_t total = 0;
  bool fresh = false;
  const Condition over = [&]() -> Result<bool> {
    if (!fresh) {
      // Every row counts, open ones too.
      ORVANE_TRY_ASSIGN(total, store_.TotalBytes(ctx, unavailable));
      fresh = true;
    }
    return total > cap;
  };
  const Selection sel{.excluded = unavailable};
  return DeleteWhile(
      ctx, store_, storage_, true, over, sel, [&](std::int64_t bytes) { total -= bytes; }, [&] { fresh = false; });
}

Status Cleaner::FreeSpacePass(const Context& ctx, const Limits& limits) {
  const double min_free = limits.settings.MinFreePercent;
  if (!(min_free > 0) || !DiskUsage) return {};
  for (const storage::Location& loc : storage_.Locations()) {
    if (!storage::Available(loc.Path)) continue;
    const std::string root = storage_.RootFor(loc.Path);
    const Condition low = [&]() -> Result<bool> {
      ORVANE_TRY_ASSIGN(const storage::Usage u, DiskUsage(loc.Path));
      if (u.total_bytes == 0) return false;
      return static_cast<double>(u.free_bytes) * 100 / static_cast<double>(u.total_bytes) < min_free;
    };
    if (loc.Role == "mirror") {
      ORVANE_TRY(DeleteCopiesWhile(ctx, store_, storage_, root, low));
    } else {
      ORVANE_TRY(DeleteWhile(ctx, store_, storage_, true, low, Selection{.root = root}));
    }
  }
  return {};
}

Status Cleaner::DeleteEvents(const Context& ctx, const Limits& limits) {
  ORVANE_TRY_ASSIGN(const auto ids, store_.EventCameraIDs(ctx));
  for (const std::string& id : ids) {
    ORVANE_TRY_ASSIGN(const std::optional<Time> oldest, store_.OldestStart(ctx, id));
    Time cutoff = limits.now;
    if (oldest) {
      // Events are kept as long as the recordings they belong to.
      cutoff = *oldest;
    } else if (const auto it = limits.cameras.find(id); it != limits.cameras.end()) {
      const int days = it->second.retention > 0 ? it->second.retention : limits.settings.DefaultRetentionDays;
      if (days <= 0) continue;
      cutoff = DaysBefore(limits.now, days);
    }
    for (;;) {
      ORVANE_TRY(ctx.Err());
      ORVANE_TRY_ASSIGN(const auto events, store_.EventsEndedBefore(ctx, id, cutoff, kBatch));
      if (events.empty()) break;
      for (const store::Event& e : events) {
        if (!e.SnapshotPath.empty()) {
          const std::string dir = storage_.RootDir(e.SnapshotRoot);
          const std::string file = path::Join({dir, e.SnapshotPath});
          // Only below its root: a row must not name a file elsewhere.
          if (path::IsWithin(dir, file) && file != path::Clean(dir)) {
            if (Status s = RemoveFile(file); !s) Log("retention: removing a snapshot: {}", s.error().what());
          }
        }
        ORVANE_TRY(store_.DeleteEvent(ctx, e.ID));
      }
    }
  }
  return {};
}

json::OrderedJson ToJSON(const CameraEstimate& e) {
  return json::OrderedJson{{"id", e.ID},
                           {"name", e.Name},
                           {"bytes_per_day", e.BytesPerDay},
                           {"retention_days", e.RetentionDays},
                           {"kept_days", e.KeptDays},
                           {"by_space", e.BySpace}};
}

double Horizon(std::vector<CameraEstimate>& estimates, double capacity_bytes) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  auto limit = [](const CameraEstimate& e) { return e.RetentionDays > 0 ? static_cast<double>(e.RetentionDays) : kInf; };
  std::vector<std::size_t> order(estimates.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t x, std::size_t y) { return limit(estimates[x]) < limit(estimates[y]); });
  double rate = 0;
  for (const CameraEstimate& e : estimates) rate += e.BytesPerDay;
  double days = 0, bytes = 0, result = kInf;
  for (const std::size_t i : order) {
    const double c = limit(estimates[i]);
    if (rate > 0) {
      // The bytes that keep every camera not yet passed for c days.
      const double needed = (c - days) * rate + bytes;
      if (capacity_bytes <= needed) {
        result = std::max(0.0, (capacity_bytes - bytes) / rate + days);
        break;
      }
    }
    if (c == kInf) break;
    bytes += (c - days) * rate;
    days = c;
    rate -= estimates[i].BytesPerDay;
  }
  for (CameraEstimate& e : estimates) {
    const double l = limit(e);
    if (result < l) {
      e.KeptDays = result;
      e.BySpace = true;
    } else if (l != kInf) {
      e.KeptDays = l;
    } else {
      e.KeptDays = 0;  // unlimited and never filled: nothing to promise
    }
  }
  return result;
}

Result<std::vector<std::string>> UnavailableRoots(const Context& ctx, store::Store& store,
                                                  const storage::Storage& storage) {
  ORVANE_TRY_ASSIGN(const auto roots, store.SegmentRoots(ctx));
  std::vector<std::string> out;
  for (const std::string& r : roots)
    if (!storage::Available(storage.RootDir(r))) out.push_back(r);
  return out;
}

}  // namespace orvane::retention
