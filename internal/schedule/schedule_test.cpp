/*
 * Pins down the window arithmetic, the validation messages and the JSON form of schedules. Most
 * tests are tables: a loop runs each case and labels failures with its name or input. Active is
 * called with an explicit offset throughout, so results do not depend on the time zone of the
 * machine running the tests. Error texts are compared in full, so rewording a message in the
 * implementation breaks these tests.
 */
#include "internal/schedule/schedule.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include <fmt/format.h>
#include "internal/base/json.hpp"

namespace orvane::schedule {
namespace {

using namespace std::chrono;

// A UTC wall-clock time; the tests evaluate at offset 0 unless they say otherwise.
Time At(int y, unsigned mo, unsigned d, int h, int mi, int s = 0) {
  // The sum is not limited to one day: hours or minutes past the end of a day carry into the next.
  return Time(sys_days(year(y) / month(mo) / day(d)) + hours(h) + minutes(mi) + seconds(s));
}
// 2026-12-14 is a Monday.
Time Weekday(int wd, int h, int mi, int s = 0) { return At(2026, 12, 13 + wd, h, mi, s); }
// Same numbering as Range::Days, and also the distance from Sunday the 13th: kSat gives 13 + 6,
// the 19th.
constexpr int kSun = 0, kMon = 1, kThu = 4, kFri = 5, kSat = 6;

// Cases sit on both sides of each boundary, because the start minute is inside a window and the
// end minute outside.
TEST(Schedule, ActiveWindows) {
  struct Case {
    const char* name;
    Schedule schedule;
    Time t;
    bool want;
  };
  // Seconds are dropped, so 17:59:59 is minute 1079, still below the end at 1080.
  const Schedule office{{.Days = {1, 2, 3, 4, 5}, .Start = "08:00", .End = "18:00"}};
  // Crosses midnight, from minute 1320 to 360. Saturday 05:59 is minute 359 and matches through
  // yesterday being Friday; Friday 05:00 does not, since its yesterday is Thursday.
  const Schedule friday_night{{.Days = {5}, .Start = "22:00", .End = "06:00"}};
  // Start equals end, so the window runs from Sunday minute 480 to Monday minute 479. Sunday 07:59
  // would belong to a Saturday window, which is not listed.
  const Schedule sunday_all_day{{.Days = {0}, .Start = "08:00", .End = "08:00"}};
  const Case cases[] = {
      {"empty is always", {}, Weekday(kSat, 3, 0), true},
      {"office Monday 08:00", office, Weekday(kMon, 8, 0), true},
      {"office Monday 17:59:59", office, Weekday(kMon, 17, 59, 59), true},
      {"office Monday 18:00", office, Weekday(kMon, 18, 0), false},
      {"office Monday 07:59", office, Weekday(kMon, 7, 59), false},
      {"office Saturday noon", office, Weekday(kSat, 12, 0), false},
      {"night Friday 23:00", friday_night, Weekday(kFri, 23, 0), true},
      {"night Friday 22:00", friday_night, Weekday(kFri, 22, 0), true},
      {"night Saturday 05:59", friday_night, Weekday(kSat, 5, 59), true},
      {"night Saturday 06:00", friday_night, Weekday(kSat, 6, 0), false},
      {"night Friday 05:00 (Thursday not listed)", friday_night, Weekday(kFri, 5, 0), false},
      {"night Thursday 23:00", friday_night, Weekday(kThu, 23, 0), false},
      {"24 h Sunday 08:00", sunday_all_day, Weekday(kSun, 8, 0), true},
      {"24 h Sunday 23:59", sunday_all_day, Weekday(kSun, 23, 59), true},
      {"24 h Monday 07:59", sunday_all_day, At(2026, 12, 21, 7, 59), true},
      {"24 h Monday 08:00", sunday_all_day, At(2026, 12, 21, 8, 0), false},
      {"24 h Sunday 07:59", sunday_all_day, Weekday(kSun, 7, 59), false},
      {"bad range skipped, next one counts",
       Schedule{{.Days = {1}, .Start = "24:00", .End = "06:00"}, {.Days = {1}, .Start = "00:00", .End = "01:00"}},
       Weekday(kMon, 0, 30), true},
      {"only a bad range", Schedule{{.Days = {1}, .Start = "24:00", .End = "06:00"}}, Weekday(kMon, 3, 0), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.schedule.Active(c.t, 0), c.want) << c.name;
  }
}

TEST(Schedule, ActiveReadsTheClockAtTheGivenOffset) {
  // Minutes 480 to 1080. The moment 06:30 UTC is minute 390, outside; two hours east it becomes
  // 510, inside.
  const Schedule office{{.Days = {1}, .Start = "08:00", .End = "18:00"}};
  const Time t = Weekday(kMon, 6, 30);  // 06:30 UTC
  EXPECT_FALSE(office.Active(t, 0));
  EXPECT_TRUE(office.Active(t, 2 * 3600)) << "08:30 at UTC+2";
  EXPECT_FALSE(office.Active(Weekday(kMon, 1, 0), -2 * 3600)) << "23:00 on Sunday at UTC-2";
}

TEST(Schedule, ParseClock) {
  struct Case {
    const char* text;
    int want;  // -1 = refused
  };
  // Real results start at 0, so -1 is free to mean refusal. 24:00 and 12:60 pass the shape test
  // and fail on range; the other refused texts fail on length, colon or digits.
  const Case cases[] = {
      {"00:00", 0},   {"23:59", 1439}, {"08:05", 485}, {"24:00", -1}, {"12:60", -1}, {"8:00", -1},
      {"08:0", -1},   {"08-00", -1},   {"+8:00", -1},  {" 8:00", -1}, {"08: 5", -1}, {"08:+5", -1},
      {"-1:00", -1},  {"", -1},        {"08:000", -1}, {"ab:cd", -1},
  };
  for (const Case& c : cases) {
    auto r = ParseClock(c.text);
    if (c.want < 0) {
      // ASSERT rather than EXPECT: it leaves the test at once, so error() is not read from a
      // result that succeeded.
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().what(), "time \"" + std::string(c.text) + "\" is not HH:MM");
    } else {
      ASSERT_TRUE(r) << c.text;
      EXPECT_EQ(*r, c.want);
    }
  }
}

TEST(Schedule, Validate) {
  struct Case {
    const char* name;
    Schedule schedule;
    const char* err;  // "" = valid
  };
  // The second range is the broken one in "no days", which shows that counting starts at 1. In the
  // last case the day and both times are wrong, and the day is what gets reported.
  const Case cases[] = {
      {"empty", {}, ""},
      {"start equals end", {{.Days = {0}, .Start = "08:00", .End = "08:00"}}, ""},
      {"no days", {{.Days = {1}, .Start = "08:00", .End = "09:00"}, {.Days = {}, .Start = "08:00", .End = "09:00"}},
       "schedule range 2: no days"},
      {"day 7", {{.Days = {1, 7}, .Start = "08:00", .End = "09:00"}}, "schedule range 1: day 7 is not 0–6"},
      {"day -1", {{.Days = {-1}, .Start = "08:00", .End = "09:00"}}, "schedule range 1: day -1 is not 0–6"},
      {"start 24:00", {{.Days = {1}, .Start = "24:00", .End = "09:00"}},
       "schedule range 1 start: time \"24:00\" is not HH:MM"},
      {"end with a sign", {{.Days = {1}, .Start = "08:00", .End = "+9:00"}},
       "schedule range 1 end: time \"+9:00\" is not HH:MM"},
      {"days checked before times", {{.Days = {9}, .Start = "x", .End = "y"}}, "schedule range 1: day 9 is not 0–6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = c.schedule.Validate();
    if (*c.err == '\0') {
      // The streamed text is evaluated only when the expectation fails, so error() is not touched
      // on success.
      EXPECT_TRUE(s) << s.error().what();
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().what(), c.err);
    }
  }
}

TEST(Schedule, JSONForm) {
  const Schedule s{{.Days = {1, 2, 3, 4, 5}, .Start = "22:00", .End = "06:00"}};
  // Compares the dumped text, so key order matters here as well as the values.
  EXPECT_EQ(json::Dump(ToJSON(s)), R"([{"days":[1,2,3,4,5],"start":"22:00","end":"06:00"}])");
  EXPECT_EQ(json::Dump(ToJSON(Schedule{}.OrEmpty())), "[]") << "never null";

  // The extra "note" key is dropped, which is why the decoded value can still equal s.
  auto back = Parse(R"([{"days":[1,2,3,4,5],"start":"22:00","end":"06:00","note":"ignored"}])");
  ASSERT_TRUE(back) << back.error().what();
  EXPECT_EQ(*back, s);
  auto null = Parse("null");
  ASSERT_TRUE(null);
  EXPECT_TRUE(null->empty());
  // Three wrong shapes at three levels: a string where the day list belongs, an object in place of
  // the outer array, and a number in place of a range.
  EXPECT_FALSE(Parse(R"([{"days":"mon"}])"));
  EXPECT_FALSE(Parse(R"({"days":[1]})"));
  EXPECT_FALSE(Parse("[1]"));
}

// Days are whole numbers and nothing else: no boolean, fraction or number
// past the integer range slips in as a weekday.
TEST(Schedule, DaysDecodeOnlyAsIntegers) {
  struct Case {
    const char* days;
    const char* error;  // empty: decodes
  };
  // 4294967297 is 2^32 + 1, which would wrap to 1, a plausible Monday, if cut to 32 bits. 2.0 is
  // refused although its value is whole. With [true,2.5] the error names the boolean, the first
  // bad element.
  const Case cases[] = {
      {"[0,6]", ""},
      {"[7]", ""},  // a number, refused later by Validate
      {"[true,2.5]", R"(json: cannot unmarshal boolean into field "days" of type integer)"},
      {"[2.5]", R"(json: cannot unmarshal number into field "days" of type integer)"},
      {"[2.0]", R"(json: cannot unmarshal number into field "days" of type integer)"},
      {"[1e300]", R"(json: cannot unmarshal number into field "days" of type integer)"},
      {"[-1e300]", R"(json: cannot unmarshal number into field "days" of type integer)"},
      {"[4294967297]", R"(json: cannot unmarshal number into field "days" of type integer)"},
      {"[null]", R"(json: cannot unmarshal null into field "days" of type integer)"},
      {R"(["1"])", R"(json: cannot unmarshal string into field "days" of type integer)"},
      {"{}", R"(json: cannot unmarshal object into field "days" of type array)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.days);
    // Doubled braces are fmt's escape for literal ones. The days text goes in unquoted, so a case
    // can supply any JSON value, even an object.
    auto s = Parse(fmt::format(R"([{{"days":{},"start":"08:00","end":"09:00"}}])", c.days));
    if (std::string_view(c.error).empty()) {
      EXPECT_TRUE(s) << s.error().what();
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().what(), c.error);
    }
  }
}

}  // namespace
}  // namespace orvane::schedule
