// The folders that hold recordings: which one a new segment file or event
// snapshot goes to, the root text a row keeps for a folder and back, whether
// a folder is usable now, where a row's file lies, and the process-wide lock
// under which recordings are moved, copied or deleted.
//
// One Storage per process, built at start and shared by reference; every
// method is thread-safe. The folder checks and volume queries run without
// the lock, so a slow drive never holds up the callers of cached answers.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/time.hpp"
#include "internal/store/store.hpp"

namespace orvane::segment {
class Reader;
}

namespace orvane::storage {

// Wrapped by every failure of Available and DirFor: no usable folder for recordings.
inline const Error ErrFolderUnavailable = NewError("recordings folder is not available");
// No recordings folder is set up at all (no primary folder, no record location).
extern const Error ErrNoRecordingsFolder;
// A call on the folder's drive did not come back within the patience (a disk
// in error recovery, a hung network share); wraps ErrFolderUnavailable.
extern const Error ErrNotAnswering;

// Runs `call` (which touches only `folder`'s drive) on that folder's own
// thread and waits for it at most the patience (2 s); when it is not back by
// then, or an earlier call there is still out past the patience, fails with
// ErrNotAnswering naming the folder and leaves `call` to finish on its own:
// what it captures must be owned, not borrowed. Every check and query below
// goes through it.
[[nodiscard]] Status CallOnDrive(const std::string& folder, std::function<void()> call);
// "recordings folder is not available: <folder>: the drive is not answering".
Error NotAnswering(const std::string& folder);
// Tests shorten it.
void SetDrivePatience(Duration patience);

// The entry whose presence makes a folder a prepared recordings folder.
inline constexpr std::string_view kMarkerName = ".orvane-nvr-storage";
inline constexpr std::string_view kMarkerText =
    "Orvane-NVR recordings folder. Do not delete: recording stops without this file.\n";

// A storage location as the API hands it over; ID 0 is the primary folder.
struct Location {
  std::int64_t ID = 0;
  std::string Path;
  std::string Role;  // "record", "archive" or "mirror"
  bool Enabled = false;

  bool operator==(const Location&) const = default;
};

// A mounted file system that could hold recordings.
struct Volume {
  std::string Path;  // its mount point
  std::uint64_t TotalBytes = 0;
  std::uint64_t FreeBytes = 0;  // available to this process's user
  std::string Folder;  // "<Path>/orvane-nvr" when that folder exists, else empty

  bool operator==(const Volume&) const = default;
};

struct Usage {
  std::uint64_t total_bytes = 0;
  std::uint64_t free_bytes = 0;
};
using DiskUsageFunc = std::function<Result<Usage>(const std::string& folder)>;

// The size of the file system holding `folder` and the bytes free to this
// process's user (statvfs). The folder checks and queries here wait no longer
// than the patience: a drive that does not answer fails with ErrNotAnswering.
[[nodiscard]] Result<Usage> DiskUsage(const std::string& folder);
// Whether both folders lie on the same file system; false when `a` cannot be examined.
bool SameDevice(const std::string& a, const std::string& b);
// Block-device and network file systems of at least 1 GiB, by mount point.
std::vector<Volume> Volumes();

// No error when `folder` exists, is a folder and holds the marker. Failures
// wrap ErrFolderUnavailable. Looks at the file system only.
[[nodiscard]] Status Available(const std::string& folder);
// Whether `folder` can serve as a recordings folder: absolute, existing, a
// folder, writable (a temporary file is created and removed).
[[nodiscard]] Status Validate(const std::string& folder);
// Validate, then write the marker file (mode 0644).
[[nodiscard]] Status Prepare(const std::string& folder);

class Storage {
 public:
  // `default_dir` is the folder of the empty root; `primary_dir` becomes the
  // primary folder (the default folder when empty).
  Storage(std::string default_dir, std::string_view primary_dir);
  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;

  // Hooks; set before the storage is shared. The clock times the caches.
  void SetClock(Clock now);
  void SetDiskUsage(DiskUsageFunc usage);

  const std::string& DefaultDir() const { return default_dir_; }
  std::string Dir() const;  // the primary folder, "" when none
  void Set(std::string_view folder);  // "" selects the default folder
  void Clear();

  // "" for the default folder (after cleaning), else the cleaned folder.
  std::string RootFor(std::string_view folder) const;
  // The default folder for "", else the root itself.
  std::string RootDir(std::string_view root) const;
  // Where the file of a segment row lies.
  std::string File(const store::Segment& row) const;

  struct Opened {
    std::unique_ptr<segment::Reader> reader;
    store::Segment row;  // the row whose root the file was found under
  };
  // Opens the row's file; when that fails, tries the root the row has in the
  // store now, then each copy of the segment; otherwise the first failure.
  // Blocks on the store and the disk.
  [[nodiscard]] Result<Opened> Open(const Context& ctx, store::Store& store, const store::Segment& row) const;

  void SetLocations(const std::vector<Location>& locations);  // paths are cleaned
  // The primary folder first (id 0) when set, then the stored locations.
  std::vector<Location> Locations() const;
  std::optional<Location> LocationByID(std::int64_t id) const;
  std::vector<std::string> RecordDirs() const;  // enabled "record" entries
  std::vector<std::string> KeptRoots() const;  // all but the disabled "record" entries
  // Where recordings may lie to be found again: the "record" and "archive"
  // folders, enabled or not, that are available now, in order.
  std::vector<std::string> SearchedDirs() const;
  // The primary folder with its availability (the folder is returned also on
  // failure), or DirFor with no ids.
  std::pair<std::string, Status> RecordDir() const;
  // The enabled, available "record" folder with the most free space among
  // `ids` (all when empty); the earlier one on equal space.
  [[nodiscard]] Result<std::string> DirFor(const std::vector<std::int64_t>& ids) const;

  // The free bytes of the volume holding `folder` through the 10 s cache (0
  // when the query failed), and an uncached query through the DiskUsage hook.
  std::uint64_t FreeBytes(const std::string& folder) const { return CachedFree(folder); }
  [[nodiscard]] Result<Usage> VolumeUsage(const std::string& folder) const { return usage_(folder); }

  // The process-wide lock held while a segment file is moved, copied or deleted.
  void LockFiles() { files_.lock(); }
  void UnlockFiles() { files_.unlock(); }

 private:
  Status CachedAvailable(const std::string& folder) const;
  std::uint64_t CachedFree(const std::string& folder) const;
  std::vector<Location> LocationsLocked() const;

  const std::string default_dir_;
  Clock now_ = orvane::Now;
  DiskUsageFunc usage_ = DiskUsage;

  mutable std::mutex mu_;  // guards the fields below
  std::string primary_;
  std::vector<Location> locations_;
  struct Checked {
    Status result;
    Time at;
  };
  struct Measured {
    std::uint64_t free_bytes;
    Time at;
  };
  mutable std::map<std::string, Checked, std::less<>> available_;
  mutable std::map<std::string, Measured, std::less<>> free_;

  std::mutex files_;
};

}  // namespace orvane::storage
