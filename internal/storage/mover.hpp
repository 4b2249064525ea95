// The Mover brings recordings that lie in folders no longer kept (a record
// location that was disabled, a former primary folder) into the folder new
// recordings go to, together with their segment rows, once per request.
//
// The service owns one Mover for its whole life and hands it to the API. Its
// hooks are set before it is shared; every method is thread-safe. A move runs
// on a thread the Mover owns, under a scope of its own: the request that
// started it may end at once. At shutdown the owner calls Cancel, then Wait,
// before the storage or the store go away.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/json_fwd.hpp"
#include "internal/base/time.hpp"
#include "internal/storage/storage.hpp"
#include "internal/store/store.hpp"

namespace orvane::storage {

// Start while a move runs; the API tests for it by identity.
inline const Error ErrMoveRunning = NewError("a move is already running");

// The state and progress of the last or the running move.
struct MoveStatus {
  std::string State = "idle";  // "idle" (none since start), "running", "done", "cancelled" or "failed"
  std::string Destination;     // the folder the move goes to
  std::int64_t Total = 0;      // segments to move, counted at the start
  std::int64_t TotalBytes = 0;
  std::int64_t Moved = 0;
  std::int64_t MovedBytes = 0;
  std::int64_t Skipped = 0;  // gone, incomplete, already there or on a folder not connected
  std::int64_t Failed = 0;
  std::vector<std::string> Errors;  // the last 10 failures, "<relative path>: <error>", oldest first
  std::string Error;                // why the move ended as "failed"
  Time Started{};                   // zero: not started
  Time Finished{};                  // zero: not finished

  bool operator==(const MoveStatus&) const = default;
};
// {"state", "destination"?, "total", "total_bytes", "moved", "moved_bytes",
// "skipped", "failed", "errors"?, "error"?, "started"?, "finished"?} in that
// order; "?" keys are left out while empty or zero; times are RFC 3339 with
// fraction in the local zone.
json::OrderedJson ToJSON(const MoveStatus& s);

// Percentage (0-100) of a destination volume to keep free.
using MinFreePercentFunc = std::function<double()>;

class Mover {
 public:
  // DiskUsage = storage::DiskUsage, MinFreePercent answers 0, state "idle".
  // Both collaborators are borrowed and must outlive the Mover.
  Mover(Storage& storage, store::Store& store);
  ~Mover();  // cancels and waits for a running move
  Mover(const Mover&) = delete;
  Mover& operator=(const Mover&) = delete;

  // Hooks, set before the Mover is shared; called from Start and the move task.
  DiskUsageFunc DiskUsage;
  MinFreePercentFunc MinFreePercent;

  // Counts what lies outside the kept roots on connected folders, checks the
  // destination's room when a copy is needed, and starts the move; returns
  // without waiting for it. `ctx` bounds only these checks. Fails with
  // ErrMoveRunning, the recordings folder's availability error, "there are no
  // recordings to move (in connected folders)", the space refusal or a store
  // failure. Blocks on the store and volume queries.
  [[nodiscard]] orvane::Status Start(const Context& ctx);
  // Ends a running move after the segment in hand; nothing when none runs.
  void Cancel();
  // Returns when the running move, if any, has ended.
  void Wait();
  // A copy of the status.
  MoveStatus Status() const;

 private:
  struct Run;
  void Move(const Context& ctx, Run& run);
  [[nodiscard]] orvane::Status CheckSpace(const std::string& destination, std::int64_t bytes, double percent) const;

  Storage& storage_;
  store::Store& store_;

  mutable std::mutex mu_;  // guards the fields below
  MoveStatus status_;
  CancelFunc cancel_;         // cancels the running move; empty when none ran
  std::shared_ptr<Run> run_;  // the running or last move; its done flag ends Wait
  std::jthread task_;         // the move task; joined by the next Start and the destructor
};

// "%d B" below 1024, else "%.1f %cB" with K, M, G, T, P or E (1536 → "1.5 KB").
std::string HumanBytes(std::int64_t n);

}  // namespace orvane::storage
