/*
 * Copies segments to mirror folders on the one task that calls Run. Run catches up camera by
 * camera and then serves the queue, and both ways end in Copy. Enqueue merely adds to the queue,
 * so jobs that arrive during the catch-up wait until it is over.
 */
#include "internal/storage/mirror.hpp"

#include <chrono>

#include "internal/base/log.hpp"
#include "internal/storage/move.hpp"

namespace orvane::storage {
namespace {
constexpr int kCatchUpLimit = 1024;
constexpr auto kCatchUpWindow = std::chrono::hours(24);
}  // namespace

Mirror::Mirror(Storage& storage, store::Store& store) : Now(orvane::Now), storage_(storage), store_(store) {}

void Mirror::Enqueue(const store::Segment& row, std::int64_t location_id) {
  (void)queue_.TryPush(Job{row, location_id});
}

void Mirror::Run(const Context& ctx, const CameraLister& cameras) {
  // A failed listing skips the catch-up, and the queue is served all the same.
  if (auto list = cameras(ctx)) {
    for (const store::Camera& c : *list) {
      if (ctx.Done()) return;
      if (c.MirrorLocation != 0) CatchUp(ctx, c);
    }
  }
  while (auto job = queue_.Pop(ctx)) Copy(ctx, job->row, job->location_id);
}

void Mirror::CatchUp(const Context& ctx, const store::Camera& camera) {
  const std::optional<Location> mirror = storage_.LocationByID(camera.MirrorLocation);
  if (!mirror || mirror->Role != "mirror") return;
  auto rows = store_.SegmentsWithoutCopy(ctx, camera.ID, storage_.RootFor(mirror->Path), kCatchUpLimit,
                                         Now() - kCatchUpWindow);
  if (!rows) return;
  for (const store::Segment& row : *rows) {
    if (ctx.Done()) return;
    Copy(ctx, row, camera.MirrorLocation);
  }
}

void Mirror::Copy(const Context& ctx, const store::Segment& row, std::int64_t location_id) {
  // A failure is logged and the job is not queued again; errors after the context has ended are
  // left out.
  if (Status s = CopySegment(ctx, storage_, store_, row, location_id); !s && !ctx.Done())
    Log("mirror {}: {}", row.Path, s.error().what());
}

}  // namespace orvane::storage
