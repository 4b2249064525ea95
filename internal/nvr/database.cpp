/*
 * Finds, opens and moves the SQLite database, and locks the data folder. OpenDatabase first
 * carries out a requested move if told to, then asks DatabaseDir which folder holds the file, and
 * waits for the file if that is not the data folder. MoveDatabase copies, checks and flushes under
 * a temporary name, renames, and then lets RecordLocation switch the location file. That switch
 * decides which copy counts, so the order of the steps must stay.
 */
#include "internal/nvr/database.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

#include "internal/base/file.hpp"
#include "internal/base/log.hpp"
#include "internal/base/path.hpp"
#include "internal/base/text.hpp"

namespace orvane::nvr {
namespace {

std::string DataFile(const config::Config& cfg, std::string_view name) { return path::Join({cfg.DataDir, name}); }

void RemoveQuietly(const std::string& p) { ::unlink(p.c_str()); }

// Removes a copy and the companion files SQLite may have left beside it.
void RemoveDatabaseFiles(const std::string& p) {
  RemoveQuietly(p);
  RemoveQuietly(p + "-wal");
  RemoveQuietly(p + "-shm");
}

Status Stat(const std::string& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::unexpected(ErrnoError("stat", p, errno));
  return {};
}

Status SyncFile(const std::string& p) {
  const int fd = ::open(p.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return std::unexpected(ErrnoError("open", p, errno));
  const int rc = ::fsync(fd);
  // Kept because close may overwrite errno. The descriptor is closed even when fsync failed, and
  // the fsync error is then the one reported.
  const int err = errno;
  if (::close(fd) != 0 && rc == 0) return std::unexpected(ErrnoError("close", p, errno));
  if (rc != 0) return std::unexpected(ErrnoError("sync", p, err));
  return {};
}

Status WaitForFile(const Context& ctx, const std::string& p, std::chrono::nanoseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::optional<std::chrono::steady_clock::time_point> logged;
  // Looks every 2 s. With a limit of 5 s it looks at about 0, 2, 4 and 6 s and fails at the last;
  // a limit of zero fails on the first look. When ctx ends, its own error is returned instead.
  while (!Stat(p)) {
    const auto now = std::chrono::steady_clock::now();
    if (now > deadline || limit.count() == 0) {
      return Fail(fmt::format("the database {} is not there: connect its drive, or move it back (docs/raspberry-pi.md)",
                              p));
    }
    if (!logged || now - *logged > std::chrono::seconds(60)) {
      Log("waiting for the database {}: is its drive connected?", p);
      logged = now;
    }
    if (!ctx.Wait(std::chrono::seconds(2))) return ctx.Err();
  }
  return {};
}

Status CopyDatabase(const Context& ctx, const std::string& source, const std::string& target, const MoveFault& fault) {
  auto step = [&](MoveStep s) -> Status { return fault ? fault(s) : Status{}; };
  {
    ORVANE_TRY(step(MoveStep::kCopy));
    ORVANE_TRY_ASSIGN(auto src, store::Store::Open(source));
    // The result is held until Close has run, so a failed copy doesn't leave the source open; the
    // copy's error is reported before a close error.
    auto copied = src->CopyTo(ctx, target);
    auto closed = src->Close();
    ORVANE_TRY(copied);
    ORVANE_TRY(closed);
  }
  {
    ORVANE_TRY(step(MoveStep::kCheck));
    // Opened anew, so the check reads the file that was written. It must be closed again before
    // the flush and the later rename, which touch the main file only and not a -wal file.
    ORVANE_TRY_ASSIGN(auto copy, store::Store::Open(target));
    auto checked = copy->Check(ctx);
    auto closed = copy->Close();
    ORVANE_TRY(checked);
    ORVANE_TRY(closed);
  }
  ORVANE_TRY(step(MoveStep::kSync));
  return SyncFile(target);
}

// Makes `text` the location record (none when empty) in one step that is
// durable before it counts: the record is written beside, flushed, renamed
// over the old one and the data folder flushed. Any failure on the way puts
// the previous record back, so the database it named stays the one in use.
Status RecordLocation(const config::Config& cfg, const std::string& text,
                      const std::function<Status(MoveStep)>& step) {
  const std::string location = DataFile(cfg, kLocationFile);
  auto before = ReadFile(location);
  // No record is a normal state: the data folder is then in use. Any other read error stops here,
  // because the old text could not be put back later.
  if (!before && !Is(before.error(), ErrNotExist)) return std::unexpected(before.error());
  ORVANE_TRY(step(MoveStep::kRecord));
  if (text.empty()) {
    if (::unlink(location.c_str()) != 0 && errno != ENOENT) return std::unexpected(ErrnoError("remove", location, errno));
  } else {
    const std::string tmp = location + ".tmp";
    Status written = WriteFile(tmp, text, 0600);
    if (written) written = SyncFile(tmp);
    if (written && ::rename(tmp.c_str(), location.c_str()) != 0) {
      written = std::unexpected(ErrnoError("rename", tmp, errno));
    }
    if (!written) {
      RemoveQuietly(tmp);
      return written;  // the old record was not touched
    }
  }
  Status synced = step(MoveStep::kSyncRecord);
  if (synced) synced = SyncDir(cfg.DataDir);
  if (!synced) {
    if (before) (void)WriteFileAtomic(location, *before, 0600);
    else RemoveQuietly(location);
  }
  return synced;
}

}  // namespace

const char* MoveStepName(MoveStep step) {
  switch (step) {
    case MoveStep::kCopy: return "copy";
    case MoveStep::kCheck: return "check";
    case MoveStep::kSync: return "sync";
    case MoveStep::kRename: return "rename";
    case MoveStep::kSyncFolder: return "sync folder";
    case MoveStep::kRecord: return "record";
    case MoveStep::kSyncRecord: return "sync record";
    case MoveStep::kRemoveSource: return "remove source";
  }
  return "?";
}

Result<std::string> DatabaseDir(const config::Config& cfg) {
  const std::string file = DataFile(cfg, kLocationFile);
  auto text = ReadFile(file);
  if (!text) {
    // Only a missing file means the data folder. An unreadable or blank one is an error, as
    // falling back could open or start another database there.
    if (Is(text.error(), ErrNotExist)) return cfg.DataDir;
    return std::unexpected(text.error());
  }
  const std::string_view dir = TrimSpace(*text);
  if (!path::IsAbs(dir)) return Fail(fmt::format("{}: {} is not an absolute path", file, Quote(dir)));
  return path::Clean(dir);
}

Status WriteFileSync(const std::string& p, std::string_view text) { return WriteFileAtomic(p, text, 0600); }

// A real file is made because permission bits don't reveal, for example, a read-only mount.
Status CheckWritable(const std::string& folder) {
  ORVANE_TRY(MkdirAll(folder, 0700));
  // mkstemp replaces the six X in place, so name needs its own writable buffer and afterwards
  // holds the real file name.
  std::string name = path::Join({folder, ".write-test-XXXXXX"});
  const int fd = ::mkstemp(name.data());
  if (fd < 0) return std::unexpected(ErrnoError("create", name, errno));
  if (::close(fd) != 0) {
    const int err = errno;
    RemoveQuietly(name);
    return std::unexpected(ErrnoError("close", name, err));
  }
  if (::unlink(name.c_str()) != 0) return std::unexpected(ErrnoError("remove", name, errno));
  return {};
}

Status RequestDatabaseMove(const config::Config& cfg, std::string_view folder) {
  // The folder isn't checked here; a bad one shows up as the note of the start that carries out
  // the move.
  return WriteFileSync(DataFile(cfg, kMoveFile), std::string(folder) + "\n");
}

Status MoveDatabase(const Context& ctx, const config::Config& cfg, std::string_view target_text,
                    const MoveFault& fault) {
  if (!path::IsAbs(target_text)) return Fail(fmt::format("{} is not an absolute path", Quote(target_text)));
  const std::string target = path::Clean(target_text);
  ORVANE_TRY_ASSIGN(const std::string current, DatabaseDir(cfg));
  if (target == current) return {};
  const std::string source = path::Join({current, kDatabaseFile});
  ORVANE_TRY(Stat(source));
  const std::string dest = path::Join({target, kDatabaseFile});
  ORVANE_TRY(MkdirAll(target, 0700));
  // rename would replace an existing file without a word. This refusal also means that dest, when
  // removed after a failure below, is the file this move made.
  if (Stat(dest)) return Fail(fmt::format("{} exists already: remove it first", dest));

  const std::string moving = dest + ".moving";
  // Clears leftovers of a move that was cut off, for example by a power loss.
  RemoveDatabaseFiles(moving);
  if (auto s = CopyDatabase(ctx, source, moving, fault); !s) {
    RemoveDatabaseFiles(moving);
    return s;
  }
  auto step = [&](MoveStep s) -> Status { return fault ? fault(s) : Status{}; };
  Status renamed = step(MoveStep::kRename);
  if (renamed && ::rename(moving.c_str(), dest.c_str()) != 0) {
    renamed = std::unexpected(ErrnoError("rename", moving, errno));
  }
  if (!renamed) {
    RemoveDatabaseFiles(moving);
    return renamed;
  }
  // The rename must be on disk before the location file points at it: after
  // a power loss the record could otherwise name a folder without the file.
  Status synced = step(MoveStep::kSyncFolder);
  if (synced) synced = SyncDir(target);
  // Going back to the data folder passes an empty text, which removes the record; going to /mnt/db
  // writes that path and a newline.
  Status recorded = synced ? RecordLocation(cfg, target == path::Clean(cfg.DataDir) ? "" : target + "\n", step)
                           : synced;
  if (!recorded) {
    RemoveDatabaseFiles(dest);  // the old database is untouched and still the one in use
    return recorded;
  }
  // Only now that the new place is recorded may the old files go.
  if (step(MoveStep::kRemoveSource)) RemoveDatabaseFiles(source);
  Log("moved the database from {} to {}", current, target);
  return {};
}

Result<Opened> OpenDatabase(const Context& ctx, const config::Config& cfg, const OpenOptions& options) {
  ORVANE_TRY(MkdirAll(cfg.DataDir, 0700));
  Opened out;
  const std::string request = DataFile(cfg, kMoveFile);
  if (options.carry_out_move) {
    if (auto text = ReadFile(request); text) {
      const std::string folder(TrimSpace(*text));
      if (auto s = MoveDatabase(ctx, cfg, folder); !s) {
        out.note = fmt::format("the database was not moved to {}: {}", folder, s.error().what());
        LogLine(out.note);
      }
      // Removed after a failure too, or every start would repeat the same failing move.
      RemoveQuietly(request);
      (void)SyncDir(cfg.DataDir);
    }
  }
  ORVANE_TRY_ASSIGN(const std::string dir, DatabaseDir(cfg));
  const std::string file = path::Join({dir, kDatabaseFile});
  // In the data folder a missing file is normal, as Open starts a new database there. Elsewhere it
  // may mean an absent drive, and a new empty database would hide the real one.
  if (dir != path::Clean(cfg.DataDir)) ORVANE_TRY(WaitForFile(ctx, file, options.wait));
  auto opened = store::Store::Open(file);
  if (!opened) return Fail(opened.error(), "open database");
  out.store = std::move(*opened);
  return out;
}

Result<std::unique_ptr<DataLock>> DataLock::Acquire(const std::string& data_dir) {
  ORVANE_TRY(MkdirAll(data_dir, 0700));
  // The folder itself is locked, so no lock file can be left behind. flock ties the lock to this
  // open descriptor: the kernel drops it when the process dies, and O_CLOEXEC keeps programs
  // started with exec from inheriting it.
  const int fd = ::open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(ErrnoError("open", data_dir, errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return std::unexpected(ErrServiceRunning);
    return std::unexpected(ErrnoError("lock", data_dir, err));
  }
  return std::unique_ptr<DataLock>(new DataLock(fd));
}

DataLock::~DataLock() { ::close(fd_); }

}  // namespace orvane::nvr
