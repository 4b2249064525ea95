// Where the database lies and how it moves: normally "orvane-nvr.db" in the
// data folder; "database-location" there names another folder, and
// "database-move" asks the next start to move it. A move is a verified copy,
// a durable record of the new place, and only then the removal of the old
// files, so every failure leaves the old database in use and complete.
//
// The functions run before the service's components exist (or with the
// service stopped) on the caller's thread; they block on the disk.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/config/config.hpp"
#include "internal/store/store.hpp"

namespace orvane::nvr {

inline constexpr std::string_view kDatabaseFile = "orvane-nvr.db";
inline constexpr std::string_view kLocationFile = "database-location";
inline constexpr std::string_view kMoveFile = "database-move";

// The folder that holds the database: the data folder, or the absolute
// folder "database-location" names.
[[nodiscard]] Result<std::string> DatabaseDir(const config::Config& cfg);

struct OpenOptions {
  // How long to wait for the database of another folder to appear (its
  // drive may not be connected yet); zero fails at once.
  std::chrono::nanoseconds wait{0};
  // Carry out a pending "database-move" first. Only the service does, while
  // it holds the data folder lock; a one-shot command leaves the request for
  // the next start, so it never moves the database of a running service.
  bool carry_out_move = false;
};

struct Opened {
  std::unique_ptr<store::Store> store;
  std::string note;  // why a requested move failed at this start; empty otherwise
};

// Opens the database, after a requested move when asked to (its failure is
// logged and becomes the note, and the request is removed either way).
// Failures: the location file's, "the database %s is not there: ...", or
// "open database: %w".
[[nodiscard]] Result<Opened> OpenDatabase(const Context& ctx, const config::Config& cfg, const OpenOptions& options);

// Writes the folder to "database-move" durably.
[[nodiscard]] Status RequestDatabaseMove(const config::Config& cfg, std::string_view folder);

// The steps of a move, in their order. A test hook may fail any of them.
enum class MoveStep {
  kCopy,         // the compacted copy into "<target>/orvane-nvr.db.moving"
  kCheck,        // quick_check of the copy
  kSync,         // the copy flushed to stable storage
  kRename,       // ".moving" renamed over the destination
  kSyncFolder,   // the target folder flushed
  kRecord,       // "database-location" written (or removed for the data folder)
  kSyncRecord,   // the data folder flushed with the new record in place
  kRemoveSource  // the old files removed (failures here are ignored)
};
const char* MoveStepName(MoveStep step);
using MoveFault = std::function<Status(MoveStep step)>;

// Moves the database of a stopped service into `target` (absolute; the data
// folder when it is the default). Every failure before the new place is
// recorded leaves the old database in use and no ".moving" file behind.
[[nodiscard]] Status MoveDatabase(const Context& ctx, const config::Config& cfg, std::string_view target,
                                  const MoveFault& fault = {});

// Writes `text` to `<path>.tmp` (0600), flushes it, renames it over `path`
// and flushes the folder.
[[nodiscard]] Status WriteFileSync(const std::string& path, std::string_view text);

// Creates the folder (0700) and proves a file can be made in it.
[[nodiscard]] Status CheckWritable(const std::string& folder);

inline const Error ErrServiceRunning = NewError("the service is running: stop it first");

// An exclusive lock on the data folder, held by `serve` for the life of the
// process. Released when destroyed.
class DataLock {
 public:
  // ErrServiceRunning when another process holds it.
  [[nodiscard]] static Result<std::unique_ptr<DataLock>> Acquire(const std::string& data_dir);
  ~DataLock();
  DataLock(const DataLock&) = delete;
  DataLock& operator=(const DataLock&) = delete;

 private:
  explicit DataLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace orvane::nvr
