// Camera clocks in line with the host: the zone value and wall time a camera
// should hold, whether the one it reports is off, and the texts that say so.
// Both makes that can set their clock (Foscam, Reolink) store the zone as
// seconds west of UTC and take plain wall-time fields.
//
//   auto want = control::WantedClockFor(zone, now);
//   std::string why = control::Differs(cam_zone, cam_dst, cam_wall, zone, now);
//   if (!why.empty()) ... set want.zone_value and want.wall, note SetClockNote(zone, now, why)
//
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <string>

#include "internal/base/time.hpp"
#include "internal/tz/zone.hpp"

namespace orvane::control {

// Wall-clock fields as a camera reports them; they may be out of range
// (month 0, second 60) and are normalised the calendar way when compared.
struct WallTime {
  std::int64_t year = 0, mon = 0, day = 0, hour = 0, minute = 0, sec = 0;
  bool operator==(const WallTime&) const = default;
};

struct WantedClock {
  std::int64_t zone_value = 0;  // seconds west of UTC: UTC+1 is -3600
  WallTime wall;                // local time in the zone, whole seconds
};
WantedClock WantedClockFor(const tz::Zone& zone, Time now);

// How far the camera's wall time is off the wanted one ("2m0s", "-45s"), or
// empty when it is within 30 s.
std::string ClockOff(const WallTime& camera, const tz::Zone& zone, Time now);
// Why the camera's clock needs setting, or empty when it is right (up to 30 s off).
std::string Differs(std::int64_t camera_zone, bool camera_dst, const WallTime& camera, const tz::Zone& zone, Time now);

// "UTC+1", "UTC+0", "UTC+5:30", "UTC-3:30" for an offset in seconds east.
std::string UTCOffset(std::int64_t seconds_east);

// The note of a change: "set to UTC+1, the camera's own summer time off (<reason>)".
std::string SetClockNote(const tz::Zone& zone, Time now, const std::string& reason);

}  // namespace orvane::control
