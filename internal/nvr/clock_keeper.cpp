/*
 * Makes a pass over the stored cameras on each tick and asks every due camera's driver to set its
 * clock. Run paces the passes, Check picks the cameras and drops stale state, Sync makes one
 * attempt and stores its outcome in state_, and Status reads that map. The stored outcome also
 * decides when the next attempt is due, so a camera without an entry is tried on the pass that
 * finds it.
 */
#include "internal/nvr/clock_keeper.hpp"

#include <set>

#include "internal/base/log.hpp"
#include "internal/base/text.hpp"
#include "internal/control/control.hpp"

namespace orvane::nvr {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kCannotSet = "the camera's protocol can't set its clock (Foscam and Reolink can)";

}  // namespace

void ClockKeeper::Run(const Context& ctx, std::chrono::nanoseconds tick) {
  auto next = std::chrono::steady_clock::now() + tick;
  while (!ctx.Done()) {
    Check(ctx);
    const auto after = std::chrono::steady_clock::now();
    // With a 1 min tick and a first pass of 2.5 min, next moves from minute 1 to minute 3, the
    // second pass starts at once, and if that one is short the loop then waits until minute 3.
    if (after >= next) {
      // A slow pass: the ticks it covered make one more pass at once.
      while (next <= after) next += tick;
      continue;
    }
    if (!ctx.Wait(next - after)) return;
    next += tick;
  }
}

void ClockKeeper::Check(const Context& ctx) {
  auto settings = store_.Settings(ctx);
  // A failed read ends the pass early and keeps the recorded statuses.
  if (!settings) return;
  const auto [zone, zone_name] = api::CameraZone(settings->CameraTimeZone);
  auto cameras = store_.Cameras(ctx);
  if (!cameras) return;
  std::set<std::string, std::less<>> seen;
  for (const store::Camera& c : *cameras) {
    if (!c.Enabled || !c.SyncClock || c.Vendor == "none" || ctx.Done()) continue;
    seen.insert(c.ID);
    const Time t = now();
    const int offset = zone.Lookup(t).offset_seconds;
    std::optional<CameraClock> previous;
    {
      std::lock_guard lock(mu_);
      if (auto it = state_.find(c.ID); it != state_.end()) previous = it->second;
    }
    // The offset is looked up afresh on each pass, so a summer-time switch shows as a new offset
    // under the same zone name: 3600 becomes 7200 for Berlin.
    const bool due = !previous || previous->zone != zone_name || previous->offset != offset ||
                     t - previous->status.Checked >= 1h ||
                     (!previous->status.Error.empty() && t - previous->status.Checked >= 10min);
    if (due) Sync(ctx, c.ID, zone, zone_name, offset, previous);
  }
  // Cameras deleted, disabled, switched off or set to "none" lose their status.
  std::lock_guard lock(mu_);
  std::erase_if(state_, [&](const auto& entry) { return !seen.contains(entry.first); });
}

void ClockKeeper::Sync(const Context& ctx, const std::string& camera_id, const tz::Zone& zone,
                       const std::string& zone_name, int offset, const std::optional<CameraClock>& previous) {
  // Only this child context has the 30 s limit. A timeout therefore leaves ctx running and is
  // recorded as an error, while a stop is not.
  auto [attempt, cancel] = WithTimeout(ctx, 30s);
  std::string note;
  const orvane::Status st = controls_.Do(attempt, camera_id, [&](control::Driver& d) -> orvane::Status {
    auto* syncer = dynamic_cast<control::ClockSyncer*>(&d);
    if (!syncer) return Fail(control::ErrUnsupported);
    ORVANE_TRY_ASSIGN(note, syncer->SyncClock(attempt, zone, now()));
    return {};
  });
  // Stopped meanwhile: an attempt cut short leaves no trace.
  if (ctx.Done()) return;

  CameraClock next{.zone = zone_name, .offset = offset};
  next.status.Checked = now();
  next.status.Zone = zone_name;
  if (previous) {
    next.status.Changed = previous->status.Changed;
    next.status.ChangedAt = previous->status.ChangedAt;
  }
  if (!st) {
    next.status.Error = Is(st.error(), control::ErrUnsupported) ? std::string(kCannotSet) : CutText(st.error().what());
  } else if (!note.empty()) {
    next.status.Changed = note;
    next.status.ChangedAt = next.status.Checked;
    Log("clock: camera {} {}", Quote(camera_id), note);
  }
  // A repeated error is logged once; a success in between clears it, so the same text would be
  // logged again.
  if (!next.status.Error.empty() && (!previous || previous->status.Error != next.status.Error))
    Log("clock: camera {}: {}", Quote(camera_id), next.status.Error);
  std::lock_guard lock(mu_);
  state_[camera_id] = std::move(next);
}

std::optional<api::ClockStatus> ClockKeeper::Status(std::string_view camera_id) const {
  std::lock_guard lock(mu_);
  auto it = state_.find(camera_id);
  if (it == state_.end()) return std::nullopt;
  return it->second.status;
}

}  // namespace orvane::nvr
