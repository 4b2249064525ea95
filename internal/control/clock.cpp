#include "internal/control/clock.hpp"

#include <limits>

#include <fmt/format.h>

namespace orvane::control {
namespace {

using Wide = __int128;

// Floor division, so that month 0 lands in December of the year before.
Wide FloorDiv(Wide a, Wide b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Days since 1970-01-01 of a proleptic Gregorian date with month in 1..12
// (Howard Hinnant's days_from_civil), in 128 bits: a camera may report any
// 64-bit year, and a year 0 is already ~63e9 s away, past the ±292 years a
// 64-bit nanosecond difference can hold.
Wide DaysFromCivil(Wide y, Wide m, Wide d) {
  y -= m <= 2;
  const Wide era = FloorDiv(y, 400);
  const Wide yoe = y - era * 400;
  const Wide doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const Wide doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Seconds since the epoch of the fields read as UTC, normalised the calendar way.
Wide SecondsOf(const WallTime& w) {
  const Wide months = static_cast<Wide>(w.mon) - 1;
  const Wide year = static_cast<Wide>(w.year) + FloorDiv(months, 12);
  const Wide mon = months - FloorDiv(months, 12) * 12 + 1;
  const Wide days = DaysFromCivil(year, mon, 1) + static_cast<Wide>(w.day) - 1;
  return days * 86400 + static_cast<Wide>(w.hour) * 3600 + static_cast<Wide>(w.minute) * 60 + static_cast<Wide>(w.sec);
}

// "31s", "2m0s", "1h0m5s", "-45s", as durations are written everywhere else.
std::string SecondsText(Wide s) {
  std::string sign = s < 0 ? "-" : "";
  if (s < 0) s = -s;
  const auto h = static_cast<unsigned __int128>(s / 3600);
  const auto m = static_cast<unsigned>((s / 60) % 60);
  const auto sec = static_cast<unsigned>(s % 60);
  std::string hours;
  for (auto v = h; v > 0; v /= 10) hours.insert(hours.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
  if (h > 0) return fmt::format("{}{}h{}m{}s", sign, hours, m, sec);
  if (m > 0) return fmt::format("{}{}m{}s", sign, m, sec);
  return fmt::format("{}{}s", sign, sec);
}

}  // namespace

WantedClock WantedClockFor(const tz::Zone& zone, Time now) {
  const tz::Civil c = zone.ToLocal(now);
  return {.zone_value = -static_cast<std::int64_t>(c.offset_seconds),
          .wall = {c.year, c.month, c.day, c.hour, c.minute, c.second}};
}

std::string UTCOffset(std::int64_t seconds_east) {
  const std::uint64_t mag = seconds_east < 0 ? 0 - static_cast<std::uint64_t>(seconds_east)
                                             : static_cast<std::uint64_t>(seconds_east);
  std::string out = fmt::format("UTC{}{}", seconds_east < 0 ? "-" : "+", mag / 3600);
  if (const auto minutes = (mag % 3600) / 60; minutes != 0) out += fmt::format(":{:02d}", minutes);
  return out;
}

std::string Differs(std::int64_t camera_zone, bool camera_dst, const WallTime& camera, const tz::Zone& zone,
                    Time now) {
  const WantedClock want = WantedClockFor(zone, now);
  if (camera_zone != want.zone_value) {
    // Saturated: negating the lowest 64-bit value is undefined.
    const std::int64_t east = camera_zone == std::numeric_limits<std::int64_t>::min()
                                  ? std::numeric_limits<std::int64_t>::max()
                                  : -camera_zone;
    return "its zone was " + UTCOffset(east);
  }
  if (camera_dst) return "it applied summer time itself";
  if (std::string off = ClockOff(camera, zone, now); !off.empty()) return "it was " + off + " off";
  return "";
}

std::string ClockOff(const WallTime& camera, const tz::Zone& zone, Time now) {
  // Both sides are whole seconds, so truncating and rounding the difference agree.
  const Wide diff = SecondsOf(camera) - SecondsOf(WantedClockFor(zone, now).wall);
  if (diff > 30 || diff < -30) return SecondsText(diff);
  return "";
}

std::string SetClockNote(const tz::Zone& zone, Time now, const std::string& reason) {
  return fmt::format("set to {}, the camera's own summer time off ({})", UTCOffset(-WantedClockFor(zone, now).zone_value),
                     reason);
}

}  // namespace orvane::control
