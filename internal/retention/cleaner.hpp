// Keeps recordings within the administrator's limits: the Cleaner deletes the
// oldest complete segments by age per camera, by the total size cap and by
// each location's minimum free space, then the events (and snapshots) older
// than what their camera still keeps. Horizon estimates how many days of
// recordings a capacity holds.
//
// The service owns one Cleaner and runs it on one task (Run); its hooks are
// set before Run starts. Every segment or copy deletion holds the storage's
// file lock, so it never races with the mover, archiver, mirror or
// re-indexing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/json_fwd.hpp"
#include "internal/base/time.hpp"
#include "internal/storage/storage.hpp"
#include "internal/store/store.hpp"

namespace orvane::retention {

// Segments and events are read and deleted in batches of this many rows.
inline constexpr int kBatch = 200;
// Segments this close to an event of a kept kind stay with the event.
inline constexpr Duration kEventPadding = std::chrono::seconds(30);

class Cleaner {
 public:
  // DiskUsage = storage::DiskUsage, Now = the system clock. Both are borrowed
  // for the life of the Cleaner.
  Cleaner(store::Store& store, storage::Storage& storage);

  // Hooks, set before Run. An empty DiskUsage switches the free-space pass off.
  storage::DiskUsageFunc DiskUsage;
  Clock Now;

  // One pass at once, then one a minute, until `ctx` ends. A failed pass is
  // logged as "retention: <cause>" unless the context has ended meanwhile.
  void Run(const Context& ctx);
  // One pass; the first failure ends it.
  [[nodiscard]] Status Once(const Context& ctx);

 private:
  struct Limits;
  Status AgePass(const Context& ctx, const Limits& limits, const std::vector<std::string>& cameras,
                 const std::vector<std::string>& unavailable);
  Status SizePass(const Context& ctx, const Limits& limits, const std::vector<std::string>& unavailable);
  Status FreeSpacePass(const Context& ctx, const Limits& limits);
  Status DeleteEvents(const Context& ctx, const Limits& limits);

  store::Store& store_;
  storage::Storage& storage_;
};

// One camera of a retention estimate. JSON: {"id", "name", "bytes_per_day",
// "retention_days", "kept_days", "by_space"} in that order.
struct CameraEstimate {
  std::string ID;
  std::string Name;
  double BytesPerDay = 0;
  int RetentionDays = 0;  // 0 or less: no limit
  double KeptDays = 0;    // set by Horizon
  bool BySpace = false;   // set by Horizon: space, not the limit, bounds KeptDays
};
json::OrderedJson ToJSON(const CameraEstimate& e);

// The days of recordings that `capacity_bytes` holds for the cameras not yet
// at their limit (+Inf when it never fills), and each estimate's KeptDays and
// BySpace. An unlimited camera with an unlimited result keeps 0 days.
double Horizon(std::vector<CameraEstimate>& estimates, double capacity_bytes);

// The roots named by segment rows whose folder is not available now, in the
// order the store lists them.
[[nodiscard]] Result<std::vector<std::string>> UnavailableRoots(const Context& ctx, store::Store& store,
                                                                const storage::Storage& storage);

}  // namespace orvane::retention
