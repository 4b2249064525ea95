// The Archiver moves segments older than the archive age from the record
// folders to the archive location with the most free space, once an hour.
//
// The service owns one Archiver and runs it on one task (Run) that it joins
// at shutdown; the hooks are set before Run starts.
#pragma once

#include <chrono>
#include <functional>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/time.hpp"
#include "internal/storage/mover.hpp"
#include "internal/storage/storage.hpp"
#include "internal/store/store.hpp"

namespace orvane::storage {

class Archiver {
 public:
  // Days and MinFreePercent answer 0, Now is the system clock. Both
  // collaborators are borrowed and must outlive the Archiver.
  Archiver(Storage& storage, store::Store& store);

  // Hooks, set before Run.
  std::function<int()> Days;  // the archive age; 0 or less switches archiving off
  MinFreePercentFunc MinFreePercent;
  Clock Now;
  // The wait before the first pass and between the end of a pass and the next.
  Duration FirstWait = std::chrono::minutes(1);
  Duration Period = std::chrono::hours(1);

  // Passes until `ctx` ends; logs "archive: <error>" or "archive: moved %d recordings".
  void Run(const Context& ctx);
  // One pass: the number of segments moved, and the error that ended it early.
  // Ends without error, with what it moved, when `ctx` ends.
  [[nodiscard]] Result<int> Once(const Context& ctx);

 private:
  Status CheckSpace(const std::string& archive, std::int64_t bytes) const;

  Storage& storage_;
  store::Store& store_;
};

}  // namespace orvane::storage
