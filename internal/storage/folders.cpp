// Folder checks and volume queries: plain file-system calls, no Storage state.
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "internal/base/file.hpp"
#include "internal/base/path.hpp"
#include "internal/storage/storage.hpp"

namespace orvane::storage {
namespace {

std::string Unavailable(std::string_view why) { return fmt::format("{}: {}", ErrFolderUnavailable.what(), why); }

// Mount tables escape blanks and a few other bytes as \ooo.
std::string UnescapeMount(std::string_view s) {
  // Each octal digit gives three bits. In "my\040disk" the digits 0, 4 and 0 give 4 * 8 = 32, a
  // blank, so the result is "my disk".
  const auto oct = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // The length test comes first so that the three digits can be read within the string. A
    // backslash without three octal digits after it is copied as it stands.
    if (s[i] == '\\' && i + 3 < s.size() && oct(s[i + 1]) && oct(s[i + 2]) && oct(s[i + 3])) {
      out.push_back(static_cast<char>(((s[i + 1] - '0') << 6) | ((s[i + 2] - '0') << 3) | (s[i + 3] - '0')));
      i += 3;
      continue;
    }
    out.push_back(s[i]);
  }
  return out;
}

bool NetworkFileSystem(std::string_view type) {
  return type == "nfs" || type == "nfs4" || type == "cifs" || type == "smb3" || type == "smbfs";
}

// `check(folder)` on the folder's drive lane, waited for at most the patience.
template <class R, class F>
R Bounded(const std::string& folder, F check) {
  // Shared with the queued call because the caller may give up first. A late call then writes its
  // result here, not into a stack frame that has ended; for the same reason the lambda holds its
  // own copies of the folder and the check.
  auto out = std::make_shared<R>();
  if (Status s = CallOnDrive(folder, [folder, check, out] { *out = check(folder); }); !s) return Fail(s.error());
  // Read only after CallOnDrive reported success, which means the check has finished writing.
  return std::move(*out);
}

// Asks for the folder first and the marker second, since a mount point usually stays behind as an
// ordinary directory when its drive is not mounted. The marker tells the two apart and keeps
// recordings from filling the disk underneath.
Status AvailableNow(const std::string& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return Fail(WrapAs(ErrFolderUnavailable, Unavailable(fmt::format("{} does not exist (is the drive connected?)", folder))));
  const std::string marker = path::Join({folder, kMarkerName});
  if (::lstat(marker.c_str(), &st) == 0) return {};
  return Fail(WrapAs(ErrFolderUnavailable,
                     Unavailable(fmt::format("{} is not a prepared recordings folder (is the drive mounted?)", folder))));
}

Status ValidateNow(const std::string& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0)
    return Fail(fmt::format("{} does not exist; connect the drive or create the folder first", folder));
  if (!S_ISDIR(st.st_mode)) return Fail(fmt::format("{} is not a folder", folder));
  // Creating a real file finds a read-only mount, which permission bits alone would not show.
  // mkstemp writes the chosen name into the string, so the same string serves for the unlink.
  std::string tmpl = path::Join({folder, ".orvane-nvr-check-XXXXXX"});
  const int fd = ::mkstemp(tmpl.data());
  if (fd < 0) {
    // errno is turned into an error before anything is formatted, as later calls may change it.
    const Error cause = ErrnoError("open", tmpl, errno);
    return Fail(WrapAs(cause, fmt::format("cannot write to {}: {}", folder, cause.what())));
  }
  ::close(fd);
  ::unlink(tmpl.c_str());
  return {};
}

// Writes the marker that AvailableNow looks for. ValidateNow goes first, so a missing or read-only
// folder gets its specific message and no marker is attempted.
Status PrepareNow(const std::string& folder) {
  ORVANE_TRY(ValidateNow(folder));
  const std::string marker = path::Join({folder, kMarkerName});
  if (Status s = WriteFile(marker, kMarkerText, 0644); !s)
    return Fail(WrapAs(s.error(), fmt::format("cannot write to {}: {}", folder, s.error().what())));
  return {};
}

Result<Usage> DiskUsageNow(const std::string& folder) {
  struct statvfs vfs {};
  if (::statvfs(folder.c_str(), &vfs) != 0) return Fail(ErrnoError("statvfs", folder, errno));
  // statvfs counts its blocks in f_frsize units; f_bsize stands in when that is reported as 0.
  // With a unit of 4096, 262144 blocks make 1 GiB.
  const std::uint64_t unit = vfs.f_frsize != 0 ? vfs.f_frsize : vfs.f_bsize;
  // f_bavail counts the blocks an unprivileged process may use, so space reserved for root is in
  // the total but not in the free bytes.
  return Usage{.total_bytes = static_cast<std::uint64_t>(vfs.f_blocks) * unit,
               .free_bytes = static_cast<std::uint64_t>(vfs.f_bavail) * unit};
}

Result<dev_t> DeviceNow(const std::string& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return Fail(ErrnoError("stat", folder, errno));
  return st.st_dev;
}

// The volume mounted at `dir` when it could hold recordings; none when too small.
Result<std::optional<Volume>> VolumeNow(const std::string& dir) {
  auto usage = DiskUsageNow(dir);
  if (!usage) return Fail(usage.error());
  // Under 1 GiB is an empty result, not an error; exactly 1 GiB is still listed.
  if (usage->total_bytes < (std::uint64_t{1} << 30)) return std::optional<Volume>();
  Volume v{.Path = dir, .TotalBytes = usage->total_bytes, .FreeBytes = usage->free_bytes, .Folder = ""};
  const std::string folder = path::Join({dir, "orvane-nvr"});
  struct stat st {};
  if (::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) v.Folder = folder;
  return std::optional<Volume>(std::move(v));
}

}  // namespace

Status Available(const std::string& folder) { return Bounded<Status>(folder, AvailableNow); }

Status Validate(const std::string& folder) {
  // Checked on the caller's side, before a drive lane is made for the path. A relative path would
  // depend on the working directory of the process.
  if (!path::IsAbs(folder)) return Fail("the folder must be an absolute path");
  return Bounded<Status>(folder, ValidateNow);
}

Status Prepare(const std::string& folder) {
  if (!path::IsAbs(folder)) return Fail("the folder must be an absolute path");
  return Bounded<Status>(folder, PrepareNow);
}

Result<Usage> DiskUsage(const std::string& folder) { return Bounded<Result<Usage>>(folder, DiskUsageNow); }

// False also when either folder fails or does not answer, so it is no proof of two different
// devices. The queries run one after the other and can take up to twice the patience.
bool SameDevice(const std::string& a, const std::string& b) {
  auto da = Bounded<Result<dev_t>>(a, DeviceNow);
  if (!da) return false;
  auto db = Bounded<Result<dev_t>>(b, DeviceNow);
  return db && *da == *db;
}

std::vector<Volume> Volumes() {
  std::vector<Volume> out;
  auto mounts = ReadFile("/proc/self/mounts");
  if (!mounts) return out;
  std::set<dev_t> seen;  // a file system mounted twice (bind mounts) is listed once
  std::istringstream in(*mounts);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string device, dir, type;
    if (!(fields >> device >> dir >> type)) continue;
    // Network mounts name a server and share instead of a device node, so they are recognised by
    // type. Others without a /dev/ name, such as proc and tmpfs, are dropped here.
    if (!device.starts_with("/dev/") && !NetworkFileSystem(type)) continue;
    if (device.starts_with("/dev/loop")) continue;  // snaps and images, not drives
    // Unescaped only after the split into fields, because a blank in the path would otherwise cut
    // it in two.
    dir = UnescapeMount(dir);
    // A drive that does not answer is left out, as one that is not there.
    auto dev = Bounded<Result<dev_t>>(dir, DeviceNow);
    // The first mount of a device in the table is the one that counts.
    if (!dev || !seen.insert(*dev).second) continue;
    auto v = Bounded<Result<std::optional<Volume>>>(dir, VolumeNow);
    // Two tests: the first for a failed query, the second for a volume that is too small.
    if (v && *v) out.push_back(std::move(**v));
  }
  std::sort(out.begin(), out.end(), [](const Volume& x, const Volume& y) { return x.Path < y.Path; });
  return out;
}

}  // namespace orvane::storage
