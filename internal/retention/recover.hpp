// Repairs between segment files and segment rows: Recover finishes the
// segments a previous run left open, re-indexing gives a row to every
// segment file on disk that has none.
#pragma once

#include <functional>
#include <string>
#include <thread>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/storage/storage.hpp"
#include "internal/store/store.hpp"

namespace orvane::retention {

// Finishes every incomplete row on an available root: a file with whole
// fragments is cut back to the last one and its row completed; a file
// without fragments or with a damaged header is removed with its row; a
// missing file loses its row. A file that cannot be read (permission, I/O
// error) is logged as "recover <path>: <cause>" and keeps its incomplete row
// for the next start. Logs "recovered %d unfinished recording segments".
//
// Runs once at start, before any recorder, mover or listener; takes no lock.
// The first failure of the store or of a truncation ends it.
[[nodiscard]] Status Recover(const Context& ctx, store::Store& store, const storage::Storage& storage);

struct ReindexResult {
  int added = 0;  // rows inserted, also those before a failure
  Status status;  // what ended the walk early, if anything
};

// Walks `folder` (absolute) in byte order, without following symbolic links,
// and inserts a complete row for every segment file that has none. Files
// whose name is not a segment path, whose camera id or stream is not one
// this system writes, or that hold no whole fragment are not indexed; a
// header-only file modified over a minute ago (a crash before its row was
// written) is removed. A truncated file is cut back to its last whole
// fragment unless it changed within the last minute (then it is left for a
// later run). For the command line, which may run beside the service.
[[nodiscard]] ReindexResult Reindex(const Context& ctx, store::Store& store, storage::Storage& storage,
                                    const std::string& folder);
// The same walk beside a recording service: files changed less than 10
// minutes ago are passed over and no file is cut. Ends early, with the
// context's error, when `ctx` is cancelled.
[[nodiscard]] ReindexResult ReindexLive(const Context& ctx, store::Store& store, storage::Storage& storage,
                                        const std::string& folder);

// Runs ReindexLive on a thread it owns. Stop (or destruction) cancels the
// walk and joins the thread, so the store and storage may be closed right
// after. `done` runs on that thread with the result, also after Stop.
class ReindexJob {
 public:
  ReindexJob(store::Store& store, storage::Storage& storage, std::string folder,
             std::function<void(const ReindexResult&)> done);
  ~ReindexJob() { Stop(); }
  ReindexJob(const ReindexJob&) = delete;
  ReindexJob& operator=(const ReindexJob&) = delete;
  void Stop();

 private:
  Context ctx_;
  CancelFunc cancel_;
  std::jthread thread_;
};

}  // namespace orvane::retention
