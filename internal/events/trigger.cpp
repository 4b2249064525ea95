// External triggers: events an API client opens on a camera for a while.
#include <vector>

#include "internal/base/log.hpp"
#include "internal/base/text.hpp"
#include "internal/events/events.hpp"
#include "internal/store/store.hpp"

namespace orvane::events {

namespace {
Time Later(Time a, Time b) { return a < b ? b : a; }
}  // namespace

// Opens a trigger for a camera and kind, or prolongs the one already open, so at most one per pair
// is in the map.
Result<Manager::Triggering> Manager::Trigger(const Context& ctx, const std::string& camera_id,
                                             const std::string& kind, Duration d) {
  // Held for the whole call, store write included: two calls for the same pair cannot both find
  // nothing and create two rows, and EndTriggers, which takes the same lock, cannot slip in
  // between the row and its map entry.
  std::lock_guard ops(trig_ops_);
  {
    std::lock_guard lock(mu_);
    if (!ctx_ || ctx_->Done()) return Fail(ErrEventsNotRunning);
  }
  const Time now = Now();
  {
    std::lock_guard lock(tmu_);
    if (auto cam = triggers_.find(camera_id); cam != triggers_.end()) {
      if (auto it = cam->second.find(kind); it != cam->second.end()) {
        // A repeat call can only prolong. With until at 10:00:30, a call at 10:00:10 for 5 s
        // leaves it there, while one for 60 s moves it to 10:01:10.
        it->second.until = Later(it->second.until, now + d);
        return Triggering{
            .event = Message{.ID = it->second.id, .Camera = camera_id, .Kind = kind, .Start = it->second.start},
            .until = it->second.until};
      }
    }
  }
  store::Event row{.CameraID = camera_id, .Kind = kind, .Start = now};
  // A failed create returns before the map is touched, so no trigger stays open without a row.
  ORVANE_TRY(store_.CreateEvent(ctx, row));
  {
    std::lock_guard lock(tmu_);
    triggers_[camera_id][kind] = trigger{.id = row.ID, .start = now, .until = now + d};
  }
  Publish(row.ID, camera_id, kind, now, std::nullopt);
  return Triggering{.event = Message{.ID = row.ID, .Camera = camera_id, .Kind = kind, .Start = now},
                    .until = now + d};
}

void Manager::StopTrigger(const std::string& camera_id, const std::string& kind) {
  EndTriggers(camera_id, kind, true);
}

bool Manager::Triggered(std::string_view camera_id, Time t, Duration d) {
  std::lock_guard lock(tmu_);
  if (auto cam = triggers_.find(camera_id); cam != triggers_.end()) {
    for (const auto& [kind, tr] : cam->second)
      if (t < tr.until + d) return true;
  }
  // The last end outlives the erased trigger: ended at 10:00:30 with d of 5 s, 10:00:34 still
  // counts and 10:00:35 does not.
  auto end = trig_end_.find(camera_id);
  return end != trig_end_.end() && t < end->second + d;
}

void Manager::ExpireTriggers(const Context& ctx) {
  // One task ticks for every camera: ended triggers, and the watchers'
  // events whose hold time has passed (a thread per camera for that cost
  // more than the work).
  while (ctx.Wait(Tick)) {
    EndTriggers("", "", false);
    EndQuietAll();
  }
  EndTriggers("", "", true);
}

// An empty camera_id or kind matches every one; without force, triggers still running are left
// alone.
void Manager::EndTriggers(const std::string& camera_id, const std::string& kind, bool force) {
  std::lock_guard ops(trig_ops_);
  const Time now = Now();
  // Collected under tmu_ and written after its release, so Triggered does not wait for the store.
  std::vector<Message> ended;
  {
    std::lock_guard lock(tmu_);
    for (auto cam = triggers_.begin(); cam != triggers_.end();) {
      if (!camera_id.empty() && cam->first != camera_id) {
        ++cam;
        continue;
      }
      for (auto it = cam->second.begin(); it != cam->second.end();) {
        if (!kind.empty() && it->first != kind) {
          ++it;
          continue;
        }
        Time end = it->second.until;
        if (now < end) {
          if (!force) {
            ++it;
            continue;
          }
          // A forced stop ends now, but an overdue trigger keeps its planned end, however late the
          // tick notices it.
          end = now;
        }
        auto& last = trig_end_[cam->first];
        last = Later(last, end);
        ended.push_back(
            Message{.ID = it->second.id, .Camera = cam->first, .Kind = it->first, .Start = it->second.start, .End = end});
        it = cam->second.erase(it);
      }
      if (cam->second.empty()) cam = triggers_.erase(cam);
      else ++cam;
    }
  }
  for (const auto& m : ended) {
    // A fresh context, because the final pass in ExpireTriggers runs when its own context is
    // already done.
    auto [wctx, cancel] = WithTimeout(Background(), std::chrono::seconds(5));
    if (auto st = store_.EndEvent(wctx, m.ID, *m.End); !st)
      Log("events: camera {}: ending a trigger: {}", Quote(m.Camera), st.error().what());
    cancel();
    Publish(m.ID, m.Camera, m.Kind, m.Start, m.End);
  }
}

}  // namespace orvane::events
