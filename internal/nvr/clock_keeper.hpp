// The camera clock keeper: a background task that keeps the clock of every
// enabled camera with clock setting on in line with the camera time zone of
// the settings, through the camera's control driver. It tries each camera at
// its first pass, then every hour, 10 minutes after a failure, and at once
// when the zone or its UTC offset changes (a setting, a summer-time switch).
//
//   ClockKeeper keeper(store, controls);
//   api.ClockStatus = [&](std::string_view id) { return keeper.Status(id); };
//   tasks.Start([&] { keeper.Run(scope); });
//
// What happened last per camera lives in memory only. Run and Check belong to
// one task; Status may be called from any thread at any time.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/api/server.hpp"
#include "internal/base/context.hpp"
#include "internal/base/time.hpp"
#include "internal/control/manager.hpp"
#include "internal/store/store.hpp"

namespace orvane::nvr {

class ClockKeeper {
 public:
  // Both borrowed; they outlive the keeper's task.
  ClockKeeper(store::Store& store, control::Manager& controls) : store_(store), controls_(controls) {}

  Clock now = orvane::Now;  // tests drive it

  // Checks at once and then every `tick`, until `ctx` ends. Ticks that fall
  // due while a pass runs are merged into one.
  void Run(const Context& ctx, std::chrono::nanoseconds tick = std::chrono::minutes(1));
  // One pass over all cameras, one camera after another (each up to 30 s).
  void Check(const Context& ctx);
  // The camera's last attempt; none while it has no state.
  std::optional<api::ClockStatus> Status(std::string_view camera_id) const;

 private:
  struct CameraClock {
    api::ClockStatus status;
    std::string zone;  // the zone name used at the last attempt
    int offset = 0;    // its UTC offset then, seconds east
  };
  void Sync(const Context& ctx, const std::string& camera_id, const tz::Zone& zone, const std::string& zone_name,
            int offset, const std::optional<CameraClock>& previous);

  store::Store& store_;
  control::Manager& controls_;
  mutable std::mutex mu_;  // guards state_; never held during a camera call
  std::map<std::string, CameraClock, std::less<>> state_;
};

}  // namespace orvane::nvr
