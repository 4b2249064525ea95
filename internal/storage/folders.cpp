// Folder checks and volume queries: plain file-system calls, no Storage state.
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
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
  const auto oct = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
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

}  // namespace

Status Available(const std::string& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return Fail(WrapAs(ErrFolderUnavailable, Unavailable(fmt::format("{} does not exist (is the drive connected?)", folder))));
  const std::string marker = path::Join({folder, kMarkerName});
  if (::lstat(marker.c_str(), &st) == 0) return {};
  return Fail(WrapAs(ErrFolderUnavailable,
                     Unavailable(fmt::format("{} is not a prepared recordings folder (is the drive mounted?)", folder))));
}

Status Validate(const std::string& folder) {
  if (!path::IsAbs(folder)) return Fail("the folder must be an absolute path");
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0)
    return Fail(fmt::format("{} does not exist; connect the drive or create the folder first", folder));
  if (!S_ISDIR(st.st_mode)) return Fail(fmt::format("{} is not a folder", folder));
  std::string tmpl = path::Join({folder, ".orvane-nvr-check-XXXXXX"});
  const int fd = ::mkstemp(tmpl.data());
  if (fd < 0) {
    const Error cause = ErrnoError("open", tmpl, errno);
    return Fail(WrapAs(cause, fmt::format("cannot write to {}: {}", folder, cause.what())));
  }
  ::close(fd);
  ::unlink(tmpl.c_str());
  return {};
}

Status Prepare(const std::string& folder) {
  ORVANE_TRY(Validate(folder));
  const std::string marker = path::Join({folder, kMarkerName});
  if (Status s = WriteFile(marker, kMarkerText, 0644); !s)
    return Fail(WrapAs(s.error(), fmt::format("cannot write to {}: {}", folder, s.error().what())));
  return {};
}

Result<Usage> DiskUsage(const std::string& folder) {
  struct statvfs vfs {};
  if (::statvfs(folder.c_str(), &vfs) != 0) return Fail(ErrnoError("statvfs", folder, errno));
  const std::uint64_t unit = vfs.f_frsize != 0 ? vfs.f_frsize : vfs.f_bsize;
  return Usage{.total_bytes = static_cast<std::uint64_t>(vfs.f_blocks) * unit,
               .free_bytes = static_cast<std::uint64_t>(vfs.f_bavail) * unit};
}

bool SameDevice(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev;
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
    if (!device.starts_with("/dev/") && !NetworkFileSystem(type)) continue;
    if (device.starts_with("/dev/loop")) continue;  // snaps and images, not drives
    dir = UnescapeMount(dir);
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !seen.insert(st.st_dev).second) continue;
    auto usage = DiskUsage(dir);
    if (!usage || usage->total_bytes < (std::uint64_t{1} << 30)) continue;
    Volume v{.Path = dir, .TotalBytes = usage->total_bytes, .FreeBytes = usage->free_bytes, .Folder = ""};
    const std::string folder = path::Join({dir, "orvane-nvr"});
    if (::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) v.Folder = folder;
    out.push_back(std::move(v));
  }
  std::sort(out.begin(), out.end(), [](const Volume& x, const Volume& y) { return x.Path < y.Path; });
  return out;
}

}  // namespace orvane::storage
