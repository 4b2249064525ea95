/*
 * Reads and writes whole files with raw system calls and turns failures into an Error naming the
 * operation and path. Both writers go through one helper; the atomic one writes a neighbouring
 * temporary file, syncs it, renames it over the target and then syncs the directory, so that a
 * crash leaves either the old or the new content. Some errno values wrap a sentinel that callers
 * can test with Is.
 */
#include "internal/base/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/base/path.hpp"
#include "internal/base/scope_guard.hpp"

namespace orvane {
namespace {

Status WriteAllFd(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ErrnoError("write", path, errno));
    }
    // write may take only part of the data: after 3 of 10 bytes, the loop goes on with the
    // remaining 7.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Status WriteAndSync(const std::string& path, std::string_view data, mode_t mode, bool sync) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(ErrnoError("open", path, errno));
  ScopeGuard close_fd([fd] { ::close(fd); });
  // open applies the umask and ignores mode for a file that already exists, so the exact bits are
  // set here.
  if (::fchmod(fd, mode) != 0) return std::unexpected(ErrnoError("chmod", path, errno));
  ORVANE_TRY(WriteAllFd(fd, data, path));
  if (sync && ::fsync(fd) != 0) return std::unexpected(ErrnoError("sync", path, errno));
  // The guard is disarmed so the descriptor is closed once, here, where a late write error can
  // still be returned.
  close_fd.Cancel();
  if (::close(fd) != 0) return std::unexpected(ErrnoError("close", path, errno));
  return {};
}

}  // namespace

Error ErrnoError(std::string_view op, std::string_view path, int err) {
  std::string reason = std::strerror(err);
  // Only an ASCII capital is lowered, so ENOENT on a file x reads "open x: no such file or
  // directory".
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  std::string text;
  text.append(op).append(" ").append(path).append(": ").append(reason);
  if (err == ENOENT) return WrapAs(ErrNotExist, std::move(text));
  if (err == EEXIST) return WrapAs(ErrExist, std::move(text));
  if (err == ENOSPC || err == EDQUOT) return WrapAs(ErrNoSpace, std::move(text));
  return NewError(std::move(text));
}

Result<std::string> ReadFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(ErrnoError("open", path, errno));
  ScopeGuard close_fd([fd] { ::close(fd); });
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ErrnoError("read", path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

Status WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  return WriteAndSync(path, data, mode, false);
}

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  const std::string tmp = path + ".tmp";
  if (auto s = WriteAndSync(tmp, data, mode, true); !s) {
    ::unlink(tmp.c_str());
    return s;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    // Saved first because unlink may overwrite errno.
    const int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(ErrnoError("rename", tmp, err));
  }
  // A failure here is reported although the new file is already in place.
  return SyncDir(path::Dir(path));
}

Status SyncDir(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(ErrnoError("open", dir, errno));
  const int rc = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  if (rc != 0) return std::unexpected(ErrnoError("sync", dir, err));
  return {};
}

Status MkdirAll(const std::string& p, mode_t mode) {
  struct stat st {};
  if (::stat(p.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(ErrnoError("mkdir", p, ENOTDIR));
  }
  const std::string parent = path::Dir(p);
  // Parents are made first; the recursion ends at an existing directory, "." or "/".
  if (parent != p && parent != "." && parent != "/") ORVANE_TRY(MkdirAll(parent, mode));
  // EEXIST passes because another process may have made the directory since the stat.
  if (::mkdir(p.c_str(), mode) != 0 && errno != EEXIST) return std::unexpected(ErrnoError("mkdir", p, errno));
  return {};
}

bool Exists(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

}  // namespace orvane
