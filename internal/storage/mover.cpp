/*
 * Moves segments out of folders no longer kept, one after another on a background thread, and
 * reports the progress. Start checks that there is work and room and launches the thread, which
 * reads rows in batches, hands them to MoveSegment and counts the outcomes. mu_ guards the status
 * and the handles shared with callers, while a run has its own mutex and done flag for Wait. The
 * flag is raised last, after the final status and the attempt to write the audit entry.
 */
#include "internal/storage/mover.hpp"

#include <condition_variable>
#include <utility>

#include <fmt/format.h>

#include "internal/base/json.hpp"
#include "internal/base/log.hpp"
#include "internal/base/text.hpp"
#include "internal/storage/move.hpp"

namespace orvane::storage {
namespace {

constexpr int kBatch = 200;
constexpr std::size_t kKeptErrors = 10;

}  // namespace

// One move: what its task needs, and the done signal Wait blocks on.
struct Mover::Run {
  Context ctx;
  std::string destination;
  std::string destination_root;
  std::vector<std::string> kept_roots;

  // Separate from the Mover's mu_, so that Wait can sleep on it while the thread still takes mu_
  // to update the status.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;  // guarded by mu
};

std::string HumanBytes(std::int64_t n) {
  constexpr std::int64_t kUnit = 1024;
  if (n < kUnit) return fmt::format("{} B", n);
  std::int64_t div = kUnit;
  int exp = 0;
  // For 1 GiB, q starts at 1048576 and goes to 1024 and then 1: two rounds, so div ends at 1 GiB
  // and exp at 2, which picks 'G'. Even the largest int64 stops at exp 5, 'E', the last letter.
  for (std::int64_t q = n / kUnit; q >= kUnit; q /= kUnit) {
    div *= kUnit;
    ++exp;
  }
  return fmt::format("{:.1f} {}B", static_cast<double>(n) / static_cast<double>(div), "KMGTPE"[exp]);
}

json::OrderedJson ToJSON(const MoveStatus& s) {
  json::OrderedJson j;
  j["state"] = s.State;
  if (!s.Destination.empty()) j["destination"] = s.Destination;
  j["total"] = s.Total;
  j["total_bytes"] = s.TotalBytes;
  j["moved"] = s.Moved;
  j["moved_bytes"] = s.MovedBytes;
  j["skipped"] = s.Skipped;
  j["failed"] = s.Failed;
  if (!s.Errors.empty()) j["errors"] = s.Errors;
  if (!s.Error.empty()) j["error"] = s.Error;
  if (!IsZero(s.Started)) j["started"] = FormatRFC3339NanoLocal(s.Started);
  if (!IsZero(s.Finished)) j["finished"] = FormatRFC3339NanoLocal(s.Finished);
  return j;
}

Mover::Mover(Storage& storage, store::Store& store)
    : DiskUsage(storage::DiskUsage), MinFreePercent([] { return 0.0; }), storage_(storage), store_(store) {}

Mover::~Mover() {
  // Both calls lock mu_ themselves, so they have to come before the lock below.
  Cancel();
  Wait();
  std::lock_guard lock(mu_);
  if (task_.joinable()) task_.join();
}

orvane::Status Mover::CheckSpace(const std::string& destination, std::int64_t bytes, double percent) const {
  ORVANE_TRY_ASSIGN(const Usage usage, DiskUsage(destination));
  const auto keep = static_cast<std::uint64_t>(percent / 100 * static_cast<double>(usage.total_bytes));
  // The sizes are unsigned, so a plain subtraction would wrap when less is free than must stay
  // free. With 1000 GiB in total, 10 percent to keep and 150 GiB free, keep is 100 GiB and room 50
  // GiB; with 90 GiB free, room is 0.
  const std::uint64_t room = usage.free_bytes >= keep ? usage.free_bytes - keep : 0;
  if (usage.free_bytes >= keep && room >= static_cast<std::uint64_t>(bytes)) return {};
  return Fail(fmt::format("not enough space in {}: the recordings need {}, {} is available (keeping {:.0f}% free)",
                          destination, HumanBytes(bytes), HumanBytes(static_cast<std::int64_t>(room)), percent));
}

orvane::Status Mover::Start(const Context& ctx) {
  // Held to the end, so two callers cannot both find no running move and start one each; Status
  // and Cancel wait meanwhile.
  std::lock_guard lock(mu_);
  if (status_.State == "running") return Fail(ErrMoveRunning);
  auto [destination, available] = storage_.RecordDir();
  if (!available) return Fail(available.error());
  const std::string destination_root = storage_.RootFor(destination);
  std::vector<std::string> kept = storage_.KeptRoots();
  ORVANE_TRY_ASSIGN(const std::vector<store::RootStats> stats, store_.StatsByRoot(ctx, kept));

  std::int64_t total = 0, total_bytes = 0;
  bool other_volume = false;
  for (const store::RootStats& r : stats) {
    const std::string dir = storage_.RootDir(r.Root);
    if (!SameDevice(dir, destination)) other_volume = true;
    if (!Available(dir)) continue;  // a drive not connected: left to a later move
    total += r.Segments;
    total_bytes += r.Bytes;
  }
  if (total == 0) return Fail("there are no recordings to move (in connected folders)");
  if (other_volume) ORVANE_TRY(CheckSpace(destination, total_bytes, MinFreePercent()));

  // Joining with mu_ held cannot deadlock, since the old thread takes mu_ for the last time when
  // it sets the final state. It may still be writing its audit entry, and the join waits for that.
  if (task_.joinable()) task_.join();  // the last move has ended: it only signals done after its status
  auto [run_ctx, cancel] = WithCancel(Context());
  auto run = std::make_shared<Run>();
  run->ctx = run_ctx;
  run->destination = destination;
  run->destination_root = destination_root;
  run->kept_roots = std::move(kept);
  cancel_ = std::move(cancel);
  run_ = run;
  status_ = MoveStatus{.State = "running",
                       .Destination = destination,
                       .Total = total,
                       .TotalBytes = total_bytes,
                       .Started = Now()};
  task_ = std::jthread([this, run] { Move(run->ctx, *run); });
  return {};
}

void Mover::Cancel() {
  CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    cancel = cancel_;
  }
  if (cancel) cancel();
}

void Mover::Wait() {
  // The copied pointer keeps this run alive even when a later Start replaces run_; that newer move
  // is not waited for.
  std::shared_ptr<Run> run;
  {
    std::lock_guard lock(mu_);
    run = run_;
  }
  if (!run) return;
  std::unique_lock lock(run->mu);
  run->cv.wait(lock, [&] { return run->done; });
}

MoveStatus Mover::Status() const {
  std::lock_guard lock(mu_);
  return status_;
}

void Mover::Move(const Context& ctx, Run& run) {
  Log("moving recordings to {}", run.destination);
  std::string state, error;
  std::int64_t last_id = 0;
  while (state.empty()) {
    auto batch = store_.SegmentsOutside(ctx, run.kept_roots, last_id, kBatch);
    if (!batch) {
      if (ctx.Done())
        state = "cancelled";
      else
        state = "failed", error = batch.error().what();
      break;
    }
    if (batch->empty()) {
      state = "done";
      break;
    }
    for (const store::Segment& seg : *batch) {
      // Advances for failed and skipped rows too. They stay outside the kept roots, so without
      // this the next batch would bring them again and the loop would not end.
      last_id = seg.ID;
      if (ctx.Done()) {
        state = "cancelled";
        break;
      }
      if (!Available(run.destination)) {
        state = "failed", error = "the destination folder is no longer available";
        break;
      }
      // The room is checked again for this one segment, as free space can change after Start's
      // check. A percentage of 0, or a source on the destination's device, skips the check.
      if (const double percent = MinFreePercent();
          percent > 0 && !SameDevice(storage_.RootDir(seg.Root), run.destination)) {
        if (orvane::Status s = CheckSpace(run.destination, seg.Bytes, percent); !s) {
          state = "failed", error = s.error().what();
          break;
        }
      }
      auto moved = MoveSegment(storage_, store_, seg, run.destination, run.destination_root);
      // Taken only after the file work, so Status and Cancel need not wait for a long copy.
      std::lock_guard lock(mu_);
      if (!moved) {
        ++status_.Failed;
        status_.Errors.push_back(fmt::format("{}: {}", seg.Path, moved.error().what()));
        if (status_.Errors.size() > kKeptErrors) status_.Errors.erase(status_.Errors.begin());
      } else if (*moved) {
        ++status_.Moved;
        status_.MovedBytes += seg.Bytes;
      } else {
        ++status_.Skipped;
      }
    }
  }

  std::int64_t moved = 0, skipped = 0, failed = 0;
  {
    std::lock_guard lock(mu_);
    status_.State = state;
    status_.Error = error;
    status_.Finished = Now();
    moved = status_.Moved, skipped = status_.Skipped, failed = status_.Failed;
  }
  Log("moving recordings to {}: {} ({} moved, {} skipped, {} failed) {}", run.destination, state, moved, skipped,
      failed, error);
  // Outside the move's scope, so a cancelled move is audited too.
  if (orvane::Status s = store_.Audit(Context(), "(system)", "local", "storage.move." + state,
                                      fmt::format("{}: {} moved, {} skipped, {} failed", run.destination, moved,
                                                  skipped, failed));
      !s)
    Log("storage: audit of the move: {}", s.error().what());
  {
    // Set under the lock, so that a waiter between its look at done and its sleep cannot miss the
    // wakeup.
    std::lock_guard lock(run.mu);
    run.done = true;
  }
  run.cv.notify_all();
}

}  // namespace orvane::storage
