// What the storage, status and settings endpoints share: the recordings
// folder summary, the retention estimate, the location list's loading and
// the move state. Not for other components.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/api/server_internal.hpp"
#include "internal/retention/cleaner.hpp"
#include "internal/storage/storage.hpp"

namespace orvane::api {

// The recordings folder new recordings go to: {"recordings_dir", "default_dir",
// "available", "error"?, "disk_total_bytes"?, "disk_free_bytes"?}.
json::OrderedJson FolderInfo(Server& s);

// Reads the location rows and hands them to the storage; on a store failure
// the storage keeps its list.
[[nodiscard]] Status LoadLocations(const Context& ctx, store::Store& store, storage::Storage& storage);

struct RetentionEstimate {
  double BytesPerDay = 0;
  double MeasuredHours = 0;
  std::int64_t CapacityBytes = 0;
  std::optional<double> SpaceDays;  // none: the capacity never runs out
  std::vector<retention::CameraEstimate> Cameras;

  double KeptDays() const;
};
json::OrderedJson ToJSON(const RetentionEstimate& e);

// How many days of recordings the space holds, from the last 24 hours'
// recording rate; none while less than an hour was recorded. Refreshes the
// status answer's cached figures.
[[nodiscard]] Result<std::optional<RetentionEstimate>> EstimateRetention(Server& s, const Context& ctx);

// The status answer's "bytes_per_day" and "kept_days": the cached figures
// while fresh (EstimateCache), else a new estimate; none without an estimate
// or when it failed.
std::optional<EstimateCache::Figures> StatusEstimate(Server& s, const Context& ctx);

// The bytes usable for recordings over every counted device (each device
// once), measured through the storage's DiskUsage hook.
[[nodiscard]] Result<std::int64_t> RecordingCapacity(const Context& ctx, store::Store& store,
                                                     const storage::Storage& storage, double min_free_percent,
                                                     double max_storage_gb);

// The database folder on the recordings drive: "_database" in the first
// enabled record location (the primary folder first) that is available and
// lies outside `default_dir`; else the first location's reason, or
// ErrNoRecordingsFolder without any.
[[nodiscard]] Result<std::string> DatabaseTarget(const storage::Storage& storage, const std::string& default_dir);

// Whether the storage mover runs a move now.
bool MoveRunning(Server& s);
inline constexpr std::string_view kMoveRunning = "recordings are being moved; wait for it to finish or cancel it first";

}  // namespace orvane::api
