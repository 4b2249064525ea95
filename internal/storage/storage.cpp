/*
 * Keeps the configured recording folders in memory and picks the one a new file goes to. Setters
 * replace the primary folder or the stored list under mu_; the queries copy that state out and
 * filter the copy after the lock is released. Choosing a folder takes the enabled record entries,
 * drops those that fail the cached availability check and compares the cached free space of the
 * rest.
 */
#include "internal/storage/storage.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "internal/base/path.hpp"

namespace orvane::storage {

// ErrFolderUnavailable is an inline variable from the header included above, so it is initialised
// before its text is read here.
const Error ErrNoRecordingsFolder =
    WrapAs(ErrFolderUnavailable,
           std::string(ErrFolderUnavailable.what()) + ": no folder for recordings; add one under Settings → Storage");

namespace {

// An entry answers while its age is below the limit: at 4.999 s availability still comes from the
// cache, at exactly 5 s it is checked again.
constexpr auto kAvailableFor = std::chrono::seconds(5);
constexpr auto kFreeFor = std::chrono::seconds(10);

}  // namespace

// default_dir_ has to be in place before Set runs, which falls back to it for an empty folder.
Storage::Storage(std::string default_dir, std::string_view primary_dir) : default_dir_(path::Clean(default_dir)) {
  Set(primary_dir);
}

void Storage::SetClock(Clock now) { now_ = std::move(now); }
void Storage::SetDiskUsage(DiskUsageFunc usage) { usage_ = std::move(usage); }

std::string Storage::Dir() const {
  std::lock_guard lock(mu_);
  return primary_;
}

void Storage::Set(std::string_view folder) {
  std::string dir = folder.empty() ? default_dir_ : path::Clean(folder);
  std::lock_guard lock(mu_);
  // A folder set again is examined afresh: the administrator may just have prepared it.
  available_.erase(dir);
  primary_ = std::move(dir);
}

void Storage::Clear() {
  std::lock_guard lock(mu_);
  // Needs the old name, so it comes before primary_ is emptied.
  available_.erase(primary_);
  primary_.clear();
}

std::string Storage::RootFor(std::string_view folder) const {
  std::string dir = path::Clean(folder);
  if (dir == default_dir_) return "";
  return dir;
}

std::string Storage::RootDir(std::string_view root) const {
  if (root.empty()) return default_dir_;
  return std::string(root);
}

void Storage::SetLocations(const std::vector<Location>& locations) {
  std::vector<Location> copy = locations;
  for (Location& l : copy) l.Path = path::Clean(l.Path);
  std::lock_guard lock(mu_);
  locations_ = std::move(copy);
}

// mu_ is not recursive, so this relies on the caller holding it. A primary folder that is also a
// stored location appears twice.
std::vector<Location> Storage::LocationsLocked() const {
  std::vector<Location> out;
  out.reserve(locations_.size() + 1);
  if (!primary_.empty()) out.push_back({.ID = 0, .Path = primary_, .Role = "record", .Enabled = true});
  out.insert(out.end(), locations_.begin(), locations_.end());
  return out;
}

std::vector<Location> Storage::Locations() const {
  std::lock_guard lock(mu_);
  return LocationsLocked();
}

std::optional<Location> Storage::LocationByID(std::int64_t id) const {
  for (Location& l : Locations())
    if (l.ID == id) return std::move(l);
  return std::nullopt;
}

std::vector<std::string> Storage::RecordDirs() const {
  std::vector<std::string> out;
  for (Location& l : Locations())
    if (l.Enabled && l.Role == "record") out.push_back(std::move(l.Path));
  return out;
}

std::vector<std::string> Storage::KeptRoots() const {
  std::vector<std::string> out;
  for (const Location& l : Locations())
    if (l.Enabled || l.Role != "record") out.push_back(RootFor(l.Path));
  return out;
}

std::vector<std::string> Storage::SearchedDirs() const {
  std::vector<std::string> out;
  for (Location& l : Locations())
    if ((l.Role == "record" || l.Role == "archive") && Available(l.Path)) out.push_back(std::move(l.Path));
  return out;
}

std::pair<std::string, Status> Storage::RecordDir() const {
  std::string primary = Dir();
  if (!primary.empty()) {
    // An unavailable primary folder is reported as such; no other location is tried in its place.
    Status s = Available(primary);
    return {std::move(primary), std::move(s)};
  }
  auto dir = DirFor({});
  if (!dir) return {"", Fail(dir.error())};
  return {std::move(*dir), Status{}};
}

Status Storage::CachedAvailable(const std::string& folder) const {
  // Taken before the check, so a slow check's answer ages from its start. Failures are cached too,
  // and callers that miss together each run the check.
  const Time now = now_();
  {
    std::lock_guard lock(mu_);
    auto it = available_.find(folder);
    if (it != available_.end() && now - it->second.at < kAvailableFor) return it->second.result;
  }
  Status s = Available(folder);
  std::lock_guard lock(mu_);
  available_[folder] = Checked{s, now};
  return s;
}

std::uint64_t Storage::CachedFree(const std::string& folder) const {
  const Time now = now_();
  {
    std::lock_guard lock(mu_);
    auto it = free_.find(folder);
    if (it != free_.end() && now - it->second.at < kFreeFor) return it->second.free_bytes;
  }
  auto usage = usage_(folder);
  const std::uint64_t free_bytes = usage ? usage->free_bytes : 0;  // a failed query can still be chosen
  std::lock_guard lock(mu_);
  free_[folder] = Measured{free_bytes, now};
  return free_bytes;
}

Result<std::string> Storage::DirFor(const std::vector<std::int64_t>& ids) const {
  const std::vector<Location> all = Locations();
  std::optional<Error> first_unavailable;
  // Points into `all`, which therefore has to stay unchanged until the return.
  const Location* choice = nullptr;
  std::uint64_t choice_free = 0;
  for (const Location& l : all) {
    if (l.Role != "record" || !l.Enabled) continue;
    if (!ids.empty() && std::find(ids.begin(), ids.end(), l.ID) == ids.end()) continue;
    if (Status s = CachedAvailable(l.Path); !s) {
      if (!first_unavailable) first_unavailable = s.error();
      continue;
    }
    const std::uint64_t free_bytes = CachedFree(l.Path);
    // The null test lets a folder with 0 free bytes be chosen. The strict comparison keeps the
    // earlier of equals: 1000 and 1000 give the first, 1000 and 1001 the second.
    if (choice == nullptr || free_bytes > choice_free) {
      choice = &l;
      choice_free = free_bytes;
    }
  }
  if (choice != nullptr) return choice->Path;
  // A matching folder that could not be used explains more than the general errors, so its failure
  // goes first.
  if (first_unavailable) return Fail(*first_unavailable);
  if (ids.empty()) return Fail(ErrNoRecordingsFolder);
  return Fail(WrapAs(ErrFolderUnavailable,
                     std::string(ErrFolderUnavailable.what()) + ": no recordings folder is chosen for this stream"));
}

}  // namespace orvane::storage
