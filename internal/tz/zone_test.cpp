/*
 * Checks zone loading and conversion against transitions worked out by hand, the C library, and
 * names and data that must be refused. Expected instants are mostly built with At, which itself
 * goes through Zone::UTC().FromLocal, so a break there shows up in several tests at once. The
 * comparison with the C library changes the TZ variable of the whole process while it runs and
 * puts it back at the end.
 */
#include "internal/tz/zone.hpp"

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <random>

#include <gtest/gtest.h>

namespace orvane::tz {
namespace {

// Reads the fields as UTC, so a test can write an expected instant as a calendar time.
Time At(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  Civil c;
  c.year = y, c.month = mo, c.day = d, c.hour = h, c.minute = mi, c.second = s;
  return Zone::UTC().FromLocal(c);
}

Civil Local(int y, unsigned mo, unsigned d, int h, int mi) {
  Civil c;
  c.year = y, c.month = mo, c.day = d, c.hour = h, c.minute = mi;
  return c;
}

TEST(Zone, FollowsADaylightSavingChange) {
  auto berlin = Load("Europe/Berlin");
  ASSERT_TRUE(berlin) << berlin.error().what();
  struct Case {
    Time utc;
    int hour, minute, offset;
    const char* abbreviation;
  };
  // The first four rows sit on both sides of a change at 01:00 UTC. In March 00:59:59 UTC shows
  // 01:59 at +3600, and one second later the clock shows 03:00 at +7200.
  const Case cases[] = {
      {At(2026, 3, 29, 0, 59, 59), 1, 59, 3600, "CET"},
      {At(2026, 3, 29, 1, 0, 0), 3, 0, 7200, "CEST"},
      {At(2026, 10, 25, 0, 59, 59), 2, 59, 7200, "CEST"},
      {At(2026, 10, 25, 1, 0, 0), 2, 0, 3600, "CET"},
      {At(2100, 7, 1, 12, 0, 0), 14, 0, 7200, "CEST"},  // past the file's table: the rule decides
      {At(2100, 1, 1, 12, 0, 0), 13, 0, 3600, "CET"},
  };
  for (const auto& c : cases) {
    const Civil local = berlin->ToLocal(c.utc);
    SCOPED_TRACE(c.abbreviation);
    EXPECT_EQ(local.hour, c.hour);
    EXPECT_EQ(local.minute, c.minute);
    EXPECT_EQ(local.offset_seconds, c.offset);
    EXPECT_EQ(local.abbreviation, c.abbreviation);
    // The row left out is 00:59:59 UTC, shown as 02:59 CEST: FromLocal takes 02:59 as winter time
    // and would give 01:59:59 UTC.
    if (!(c.hour == 2 && c.offset == 7200)) {  // 02:00-03:00 on 25 October happens twice
      EXPECT_EQ(berlin->FromLocal(local), c.utc) << "local time converts back";
    }
  }
  // Winter time is one hour ahead, so 02:30 becomes 01:30 UTC; the summer reading would be 00:30
  // UTC.
  EXPECT_EQ(berlin->FromLocal(Local(2026, 10, 25, 2, 30)), At(2026, 10, 25, 1, 30, 0))
      << "the repeated hour is read as winter time";
  // 02:30 does not exist that night: resolved with the offset before the change.
  EXPECT_EQ(berlin->FromLocal(Local(2026, 3, 29, 2, 30)), At(2026, 3, 29, 1, 30, 0));
}

TEST(Zone, MatchesTheCLibrary) {
  // The C library reads the same zone files independently: both must agree
  // on every offset, from 1900 to 2100, on both hemispheres.
  const char* zones[] = {"Europe/Berlin", "America/New_York", "Australia/Sydney", "Asia/Tokyo",
                         "America/Sao_Paulo", "Asia/Kolkata", "Pacific/Chatham", "Africa/Casablanca"};
  // The fixed seed repeats the same instants on every run, so a failure can be reproduced. One
  // generator serves the whole list, so the zones get different instants.
  std::mt19937_64 rng(42);
  std::uniform_int_distribution<std::int64_t> secs(-2'208'988'800LL, 4'102'444'800LL);
  const char* old_tz = std::getenv("TZ");
  // Copied because the pointer from getenv may not survive the setenv calls below.
  const std::string saved = old_tz ? old_tz : "";
  for (const char* name : zones) {
    SCOPED_TRACE(name);
    auto zone = Load(name);
    ASSERT_TRUE(zone) << zone.error().what();
    setenv("TZ", name, 1);
    // localtime_r is not required to look at TZ again, so tzset makes the new zone take effect
    // first.
    tzset();
    for (int i = 0; i < 300; ++i) {
      const std::time_t t = secs(rng);
      std::tm tm{};
      localtime_r(&t, &tm);
      // The latest instant, 4,102,444,800 seconds, becomes about 4.1e18 nanoseconds, which still
      // fits a signed 64-bit integer.
      const Period p = zone->Lookup(FromUnixNanos(static_cast<std::int64_t>(t) * 1'000'000'000));
      ASSERT_EQ(p.offset_seconds, tm.tm_gmtoff) << "at " << t;
    }
  }
  if (old_tz) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(Zone, UnknownAndMalformedNamesAreRefused) {
  for (const char* name : {"Mars/Olympus_Mons", "../etc/passwd", "/etc/localtime", "Europe//Berlin", "Europe/Berlin/",
                           "Europe/Ber lin", "./UTC"}) {
    auto zone = Load(name);
    ASSERT_FALSE(zone) << name;
    EXPECT_TRUE(Is(zone.error(), ErrUnknownZone)) << name;
  }
  EXPECT_EQ(Load("")->Name(), "UTC");
  EXPECT_EQ(Load("UTC")->Lookup(Now()).offset_seconds, 0);
}

TEST(Zone, FallsBackToTheCompiledInZones) {
  const std::string empty = std::filesystem::temp_directory_path() / "orvane-no-zoneinfo";
  std::filesystem::create_directories(empty);
  // The root exists but holds no zone files, so an answer can only come from the compiled-in
  // copies. The same call with fallback off must then fail.
  auto tokyo = Load("Asia/Tokyo", {.root = empty});
  ASSERT_TRUE(tokyo) << tokyo.error().what();
  EXPECT_EQ(tokyo->Lookup(At(2026, 1, 1, 0, 0, 0)).offset_seconds, 9 * 3600);
  EXPECT_TRUE(Embedded("America/New_York"));
  EXPECT_TRUE(Embedded("Etc/UTC"));
  EXPECT_FALSE(Embedded("posix/Asia/Tokyo"));
  auto none = Load("Asia/Tokyo", {.root = empty, .fallback = false});
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), ErrUnknownZone));
  std::filesystem::remove(empty);
}

TEST(Zone, MalformedFilesAreErrorsNotCrashes) {
  // Magic, version and reserved bytes make 20 bytes, which stops just before the counts of a TZif
  // header. The variant with 24 bytes of 0xff fills those six 32-bit counts with their largest
  // value.
  auto good = std::string("TZif2") + std::string(15, '\0');
  for (std::string data : {std::string(), std::string("TZif"), good, good + std::string(24, '\xff'),
                           std::string("NOPE") + std::string(40, '\0')}) {
    EXPECT_FALSE(Zone::FromTZif("x", data));
  }
}

TEST(LocalName, ComesFromTZOrTheLocaltimeLink) {
  struct Case {
    const char* tz;
    std::string link;
    const char* want;
  };
  // A null tz stands for an unset variable, and only then does the link decide. The name is
  // whatever follows "zoneinfo/", even with several slashes, and a leading colon in TZ is dropped.
  const Case cases[] = {
      {":Asia/Tokyo", "", "Asia/Tokyo"},
      {"Europe/Paris", "/usr/share/zoneinfo/Asia/Tokyo", "Europe/Paris"},
      {nullptr, "/usr/share/zoneinfo/Europe/Paris", "Europe/Paris"},
      {nullptr, "../usr/share/zoneinfo/America/Argentina/Cordoba", "America/Argentina/Cordoba"},
      {nullptr, "", "UTC"},
      {"", "/usr/share/zoneinfo/Asia/Tokyo", "UTC"},
  };
  for (const auto& c : cases) EXPECT_EQ(LocalNameFrom(c.tz, c.link), c.want) << (c.tz ? c.tz : "(unset)");
}

}  // namespace
}  // namespace orvane::tz
