/*
 * Runs the clock comparison on fixed instants in real time zones, so no result depends on when the
 * tests run. Each instant is built in UTC by At and turned into a zone's wall time by the code
 * under test, while the camera's side is written out by hand. The expected strings are compared
 * whole, which pins the wording as well as the arithmetic.
 */
#include "internal/control/clock.hpp"

#include <gtest/gtest.h>

namespace orvane::control {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// An unknown zone is recorded as a failure and replaced by UTC, so the test runs on and its later
// mismatches follow from that first failure.
tz::Zone Zone(const char* name) {
  auto z = tz::Load(name);
  EXPECT_TRUE(z) << name;
  return z ? *z : tz::Zone::UTC();
}

// The offset counts from midnight UTC, not from local midnight: 12h on a July day is 14:00 in
// Berlin.
Time At(year_month_day day, nanoseconds since_midnight) { return Time(sys_days(day)) + since_midnight; }

TEST(Clock, UTCOffsetText) {
  // The minutes are the remainder of the hour and appear only when not zero: 20700 is 5 * 3600 +
  // 2700, and 2700 / 60 gives ":45".
  const std::pair<std::int64_t, const char*> cases[] = {
      {3600, "UTC+1"}, {0, "UTC+0"}, {19800, "UTC+5:30"}, {-12600, "UTC-3:30"}, {20700, "UTC+5:45"}, {-36000, "UTC-10"},
  };
  for (const auto& [east, want] : cases) EXPECT_EQ(UTCOffset(east), want) << east;
}

TEST(Clock, WantedClockFollowsTheZoneAcrossASummerTimeSwitch) {
  const tz::Zone berlin = Zone("Europe/Berlin");
  // Europe/Berlin moves to summer time at 2026-03-29 01:00 UTC.
  const Time before = At(2026y / March / 29, 59min + 59s + 900ms);
  // A tenth of a second after `before`, yet the local time jumps from 01:59:59 to 03:00:00,
  // because the hour from 2 to 3 doesn't exist that day.
  const Time after = At(2026y / March / 29, 1h);
  auto w = WantedClockFor(berlin, before);
  EXPECT_EQ(w.zone_value, -3600);
  EXPECT_EQ(w.wall, (WallTime{2026, 3, 29, 1, 59, 59}));  // the fraction dropped
  w = WantedClockFor(berlin, after);
  EXPECT_EQ(w.zone_value, -7200);
  EXPECT_EQ(w.wall, (WallTime{2026, 3, 29, 3, 0, 0}));
  EXPECT_EQ(WantedClockFor(Zone("Asia/Kathmandu"), after).zone_value, -20700);
  EXPECT_EQ(WantedClockFor(Zone("America/St_Johns"), At(2026y / January / 10, 12h)).zone_value, 12600);
}

TEST(Clock, DiffersAndNotes) {
  const Time summer = At(2026y / July / 1, 12h);  // Berlin 14:00 UTC+2
  const Time winter = At(2026y / January / 15, 12h);  // Berlin 13:00 UTC+1
  const WallTime berlin_summer{2026, 7, 1, 14, 0, 0};
  struct Case {
    const char* name;
    const char* zone;
    Time now;
    std::int64_t camera_zone;
    bool dst;
    WallTime wall;
    const char* reason;
  };
  // The limit of 30 s is inclusive, and the checks run in the order zone, summer time, clock, with
  // only the first finding reported. With all fields 0, month 0 becomes December of year -1 and
  // day 0 steps back to 30 November. The lowest 64-bit zone is saturated to 9223372036854775807 s,
  // which is 2562047788015215 h and 1807 s, hence ":30".
  const Case cases[] = {
      {"10 s fast is right", "Europe/Berlin", summer, -7200, false, {2026, 7, 1, 14, 0, 10}, ""},
      {"30 s behind is right", "Europe/Berlin", summer, -7200, false, {2026, 7, 1, 13, 59, 30}, ""},
      {"31 s fast", "Europe/Berlin", summer, -7200, false, {2026, 7, 1, 14, 0, 31}, "it was 31s off"},
      {"90 s behind", "Europe/Berlin", summer, -7200, false, {2026, 7, 1, 13, 58, 30}, "it was -1m30s off"},
      {"an hour and 5 s fast", "Europe/Berlin", summer, -7200, false, {2026, 7, 1, 15, 0, 5}, "it was 1h0m5s off"},
      {"summer zone kept in winter", "Europe/Berlin", winter, -7200, false, {2026, 1, 15, 13, 0, 0},
       "its zone was UTC+2"},
      {"own summer time with a right clock", "Europe/Berlin", summer, -7200, true, berlin_summer,
       "it applied summer time itself"},
      {"the zone is tested before the clock", "Europe/Berlin", summer, -3600, true, {2026, 7, 1, 9, 0, 0},
       "its zone was UTC+1"},
      {"month 13 and second 60 normalised", "Europe/Berlin", winter, -3600, false, {2025, 13, 15, 12, 59, 60}, ""},
      {"day 0 is the last of the month before", "Europe/Berlin", summer, -7200, false, {2026, 7, 0, 14, 0, 0},
       "it was -24h0m0s off"},
      {"year 0 (every field missing)", "Europe/Berlin", summer, -7200, false, {}, "it was -17764694h0m0s off"},
      {"Kathmandu right", "Asia/Kathmandu", summer, -20700, false, {2026, 7, 1, 17, 45, 0}, ""},
      {"Kathmandu as UTC+5:30", "Asia/Kathmandu", summer, -19800, false, {2026, 7, 1, 17, 45, 0},
       "its zone was UTC+5:30"},
      {"St John's in winter", "America/St_Johns", winter, 12600, false, {2026, 1, 15, 8, 30, 0}, ""},
      {"St John's kept in summer time", "America/St_Johns", winter, 9000, false, {2026, 1, 15, 8, 30, 0},
       "its zone was UTC-2:30"},
      {"Berlin an instant before the switch, camera already switched", "Europe/Berlin",
       At(2026y / March / 29, 59min), -7200, false, {2026, 3, 29, 2, 59, 0}, "its zone was UTC+2"},
      {"Berlin just after the switch, camera still in winter", "Europe/Berlin", At(2026y / March / 29, 1h), -3600,
       false, {2026, 3, 29, 2, 0, 0}, "its zone was UTC+1"},
      {"Berlin just after the switch, camera set to +2 but an hour behind", "Europe/Berlin",
       At(2026y / March / 29, 1h), -7200, false, {2026, 3, 29, 2, 0, 0}, "it was -1h0m0s off"},
      {"a zone far out of range", "Europe/Berlin", summer, std::numeric_limits<std::int64_t>::min(), false,
       berlin_summer, "its zone was UTC+2562047788015215:30"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Differs(c.camera_zone, c.dst, c.wall, Zone(c.zone), c.now), c.reason);
  }
}

// The zone value counts seconds west, so the note must negate it again: Berlin's -3600 in winter
// has to read UTC+1. The reason is inserted as it stands, as "x" shows.
TEST(Clock, SetClockNote) {
  EXPECT_EQ(SetClockNote(Zone("Europe/Berlin"), At(2026y / January / 15, 12h), "it was 2m0s off"),
            "set to UTC+1, the camera's own summer time off (it was 2m0s off)");
  EXPECT_EQ(SetClockNote(Zone("Asia/Kathmandu"), At(2026y / January / 15, 12h), "it was 31s off"),
            "set to UTC+5:45, the camera's own summer time off (it was 31s off)");
  EXPECT_EQ(SetClockNote(Zone("America/St_Johns"), At(2026y / January / 15, 12h), "x"),
            "set to UTC-3:30, the camera's own summer time off (x)");
}

}  // namespace
}  // namespace orvane::control
