/*
 * Moves aged recordings to an archive in repeated passes. Run waits, calls Once, logs the outcome
 * and goes round again until the context ends. Once picks a single archive for the whole pass,
 * then walks the store's segments in batches and asks CheckSpace before it hands each one to
 * MoveSegment. Days, free space and locations are read anew in each pass.
 */
#include "internal/storage/archiver.hpp"

#include <fmt/format.h>

#include "internal/base/log.hpp"
#include "internal/storage/move.hpp"

namespace orvane::storage {
namespace {
constexpr int kBatch = 200;
}  // namespace

Archiver::Archiver(Storage& storage, store::Store& store)
    : Days([] { return 0; }),
      MinFreePercent([] { return 0.0; }),
      Now(orvane::Now),
      storage_(storage),
      store_(store) {}

void Archiver::Run(const Context& ctx) {
  if (!ctx.Wait(FirstWait)) return;
  do {
    auto moved = Once(ctx);
    if (!moved) {
      if (!ctx.Done()) Log("archive: {}", moved.error().what());
    } else if (*moved > 0) {
      Log("archive: moved {} recordings", *moved);
    }
  } while (ctx.Wait(Period));
}

Status Archiver::CheckSpace(const std::string& archive, std::int64_t bytes) const {
  ORVANE_TRY_ASSIGN(const Usage usage, storage_.VolumeUsage(archive));
  const double percent = MinFreePercent();
  const auto keep = static_cast<std::uint64_t>(percent / 100 * static_cast<double>(usage.total_bytes));
  // The first test keeps the unsigned subtraction from wrapping around. With 100 GiB in total, 20
  // percent kept and 20 GiB free, nothing is left above the reserve, so a segment of even one byte
  // is refused.
  if (usage.free_bytes >= keep && usage.free_bytes - keep >= static_cast<std::uint64_t>(bytes)) return {};
  return Fail(fmt::format("the archive {} is full (keeping {:.0f}% free)", archive, percent));
}

Result<int> Archiver::Once(const Context& ctx) {
  const int days = Days();
  if (days <= 0) return 0;
  const std::vector<Location> locations = storage_.Locations();
  std::vector<std::string> sources;
  const Location* archive = nullptr;
  std::uint64_t archive_free = 0;
  for (const Location& l : locations) {
    // A record folder is a source even when it is disabled; only the archive must be enabled and
    // available.
    if (l.Role == "record") sources.push_back(storage_.RootFor(l.Path));
    if (l.Role != "archive" || !l.Enabled || !Available(l.Path)) continue;
    const std::uint64_t free_bytes = storage_.FreeBytes(l.Path);
    if (archive == nullptr || free_bytes > archive_free) archive = &l, archive_free = free_bytes;
  }
  if (archive == nullptr) return 0;
  const std::string destination = archive->Path;
  const std::string destination_root = storage_.RootFor(destination);
  const Time cutoff = Now() - std::chrono::hours(24) * days;

  int moved = 0;
  std::int64_t last_id = 0;
  while (true) {
    auto batch = store_.SegmentsIn(ctx, sources, cutoff, last_id, kBatch);
    if (!batch) {
      if (ctx.Done()) return moved;
      return Fail(batch.error());
    }
    if (batch->empty()) return moved;
    for (const store::Segment& seg : *batch) {
      // Advanced before the move, so a segment that fails is passed over instead of coming back in
      // the next batch. The next pass starts from 0 and tries it again.
      last_id = seg.ID;
      if (ctx.Done()) return moved;
      ORVANE_TRY(CheckSpace(destination, seg.Bytes));
      auto r = MoveSegment(storage_, store_, seg, destination, destination_root);
      if (!r)
        Log("archive {}: {}", seg.Path, r.error().what());
      else if (*r)
        ++moved;
    }
  }
}

}  // namespace orvane::storage
