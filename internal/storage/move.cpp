// Moving and copying one segment file together with its row.
#include "internal/storage/move.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "internal/base/file.hpp"
#include "internal/base/log.hpp"
#include "internal/base/path.hpp"
#include "internal/base/scope_guard.hpp"

namespace orvane::storage {
namespace {

constexpr std::size_t kChunkBytes = 1 << 20;
constexpr std::int64_t kWritebackBytes = 8 << 20;

// Holds the storage's file lock for one step.
struct FileLock {
  explicit FileLock(Storage& s) : storage(s) { storage.LockFiles(); }
  ~FileLock() { storage.UnlockFiles(); }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  Storage& storage;
};

// Removes the folders left empty by a move, from `dir` upward, never the
// root's folder itself; stops at the first folder that is not empty.
void RemoveEmptyDirs(std::string dir, const std::string& root_dir) {
  while (dir != root_dir && path::IsWithin(root_dir, dir)) {
    if (::rmdir(dir.c_str()) != 0) return;
    dir = path::Dir(dir);
  }
}

// Copies `in` to `out` to the end of `in`, counting into `copied`.
Status CopyBytes(int in, int out, const std::string& source, const std::string& tmp, std::int64_t& copied) {
  // copy_file_range keeps the bytes in the kernel; where the two file systems
  // refuse it, a buffer carries them.
  bool in_kernel = true;
  std::vector<char> buf;
  std::int64_t flushed = 0;  // bytes whose writeback has been started
  std::int64_t prev = 0;     // the start of the chunk before, still being written back
  while (true) {
    ssize_t n = 0;
    if (in_kernel) {
      n = ::copy_file_range(in, nullptr, out, nullptr, kWritebackBytes, 0);
      if (n < 0 && copied == 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
        in_kernel = false;
        continue;
      }
      if (n < 0 && errno != EINTR) return Fail(ErrnoError("copy", source, errno));
    } else {
      if (buf.empty()) buf.resize(kChunkBytes);
      n = ::read(in, buf.data(), buf.size());
      if (n < 0 && errno != EINTR) return Fail(ErrnoError("read", source, errno));
      for (ssize_t off = 0; off < n;) {
        const ssize_t w = ::write(out, buf.data() + off, static_cast<std::size_t>(n - off));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return Fail(ErrnoError("write", tmp, w < 0 ? errno : EIO));
        off += w;
      }
    }
    if (n == 0) return {};
    if (n < 0) continue;  // interrupted
    copied += n;
    // Starts the writeback of what was copied so far while the copy goes on,
    // so that the fsync at the end finds little left (bench/mover_bench.cpp).
    if (copied - flushed >= kWritebackBytes) {
      (void)::sync_file_range(out, flushed, copied - flushed, SYNC_FILE_RANGE_WRITE);
      // Waits for the chunk before, so the dirty pages stay a few chunks and
      // the kernel does not throttle the copy, and drops it from the cache:
      // a moved recording is not read again soon.
      if (flushed > 0) {
        (void)::sync_file_range(out, prev, flushed - prev,
                                SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
        (void)::posix_fadvise(out, prev, flushed - prev, POSIX_FADV_DONTNEED);
      }
      prev = flushed;
      flushed = copied;
    }
  }
}

}  // namespace

Status CopyFile(const std::string& source, const std::string& target, std::int64_t expected_bytes) {
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Fail(ErrnoError("open", source, errno));
  ScopeGuard close_in([&] { ::close(in); });
  const std::string tmp = target + ".moving";
  int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
  if (out < 0) return Fail(ErrnoError("open", tmp, errno));
  ScopeGuard drop([&] {
    if (out >= 0) ::close(out);
    ::unlink(tmp.c_str());
  });
  std::int64_t copied = 0;
  if (Status s = CopyBytes(in, out, source, tmp, copied); !s) return Fail(s.error(), "copy");
  if (copied != expected_bytes) return Fail(fmt::format("copy: copied {} of {} bytes", copied, expected_bytes));
  if (::fsync(out) != 0) return Fail(ErrnoError("sync", tmp, errno), "copy");
  const int closed = ::close(out);
  out = -1;
  if (closed != 0) return Fail(ErrnoError("close", tmp, errno), "copy");
  if (::rename(tmp.c_str(), target.c_str()) != 0) return Fail(ErrnoError("rename", tmp, errno), "copy");
  // The source may be deleted next: the new name must survive a power cut first.
  if (Status s = SyncDir(path::Dir(target)); !s) {
    ::unlink(target.c_str());
    drop.Cancel();
    return Fail(s.error(), "copy");
  }
  drop.Cancel();
  return {};
}

Result<bool> MoveSegment(Storage& storage, store::Store& store, const store::Segment& row,
                         const std::string& dest_dir, const std::string& dest_root) {
  FileLock lock(storage);
  // A context of its own: a cancel must never cut a step between file and row.
  const Context ctx;
  auto stored = store.Segment(ctx, row.ID);
  if (!stored) {
    if (Is(stored.error(), store::ErrNotFound)) return false;
    return Fail(stored.error());
  }
  const std::string old_root_dir = storage.RootDir(stored->Root);
  if (!stored->Complete || stored->Root == dest_root || !Available(old_root_dir)) return false;

  const std::string source = storage.File(*stored);
  const std::string target = path::Join({dest_dir, stored->Path});
  struct stat src {};
  if (::stat(source.c_str(), &src) != 0) return Fail(ErrnoError("stat", source, errno), "source");
  ORVANE_TRY(MkdirAll(path::Dir(target), 0750));

  bool renamed = false;
  struct stat existing {};
  if (::stat(target.c_str(), &existing) != 0) {
    if (::rename(source.c_str(), target.c_str()) == 0) {
      renamed = true;
      if (Status s = SyncDir(path::Dir(target)); !s) {
        ::rename(target.c_str(), source.c_str());
        return Fail(s.error());
      }
    } else {
      ORVANE_TRY(CopyFile(source, target, static_cast<std::int64_t>(src.st_size)));
    }
  } else if (existing.st_size != src.st_size) {
    return Fail(fmt::format("a different file already exists at {}", target));
  }
  // else: a target of the same size is the copy an earlier, interrupted move made.

  if (Status s = store.MoveSegment(ctx, stored->ID, stored->Root, dest_root); !s) {
    if (renamed)
      ::rename(target.c_str(), source.c_str());
    else
      ::unlink(target.c_str());
    return Fail(s.error(), "update index");
  }
  if (!renamed && ::unlink(source.c_str()) != 0 && errno != ENOENT)
    Log("moved {} but could not delete the original: {}", stored->Path, ErrnoError("remove", source, errno).what());
  RemoveEmptyDirs(path::Dir(source), old_root_dir);
  return true;
}

Status CopySegment(const Context& ctx, Storage& storage, store::Store& store, const store::Segment& row,
                   std::int64_t location_id) {
  const std::optional<Location> mirror = storage.LocationByID(location_id);
  if (!mirror || mirror->Role != "mirror" || !mirror->Enabled || !Available(mirror->Path)) return {};
  const std::string mirror_root = storage.RootFor(mirror->Path);
  FileLock lock(storage);
  auto stored = store.Segment(ctx, row.ID);
  if (!stored || stored->Root == mirror_root) return {};
  const std::string source = storage.File(*stored);
  struct stat src {};
  if (::stat(source.c_str(), &src) != 0) return {};
  const std::string target = path::Join({mirror->Path, stored->Path});
  ORVANE_TRY(MkdirAll(path::Dir(target), 0750));
  struct stat existing {};
  if (::stat(target.c_str(), &existing) != 0 || existing.st_size != src.st_size)
    ORVANE_TRY(CopyFile(source, target, static_cast<std::int64_t>(src.st_size)));
  return store.AddSegmentCopy(ctx, stored->ID, mirror_root);
}

}  // namespace orvane::storage
