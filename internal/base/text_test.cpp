#include "internal/base/text.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <random>
#include <string>

namespace orvane {
namespace {

using namespace std::chrono_literals;

TEST(Text, QuoteMatchesGo) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"door", R"("door")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\tnl\n\r", R"("tab\tnl\n\r")"},
      {std::string("\0\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"\xff ok", R"("\xff ok")"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      {"zero\xe2\x80\x8bwidth", R"("zero\u200bwidth")"},
      {"\xc2\xa0", R"("\u00a0")"},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // an encoded surrogate is three bad bytes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Quote(c.in), c.want);
  }
  EXPECT_EQ(QuoteMax("h\xc3\xa9llo world", 4), "\"h\xc3\xa9ll\"") << "counts characters, not bytes";
  EXPECT_EQ(QuoteMax("ab", 40), R"("ab")");
}

TEST(Text, DurationMatchesGo) {
  struct Case {
    Duration in;
    const char* want;
  };
  const Case cases[] = {
      {0s, "0s"},          {1ns, "1ns"},          {1100ns, "1.1µs"},        {2200us, "2.2ms"},
      {1500ms, "1.5s"},    {80s, "1m20s"},        {768h, "768h0m0s"},       {1h + 500ms, "1h0m0.5s"},
      {-1500ms, "-1.5s"},  {59min + 59s, "59m59s"}, {Duration(1'000'000'001), "1.000000001s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatDuration(c.in), c.want);
  }
}

TEST(Text, ShortestGMatchesGo) {
  struct Case {
    double in;
    const char* want;
  };
  const Case cases[] = {
      {0, "0"},          {0.5, "0.5"},        {100000, "100000"},   {1e6, "1e+06"},
      {1234567, "1.234567e+06"}, {0.0001, "0.0001"}, {0.00001, "1e-05"}, {-2.5, "-2.5"},
      {29.97, "29.97"},  {1.0 / 3, "0.3333333333333333"}, {1e21, "1e+21"}, {123456, "123456"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatG(c.in), c.want);
  }
}

TEST(Text, RFC3339FormatsAndParses) {
  const Time t = FromUnixNanos(1'767'312'245'120'000'000);  // 2026-01-02T00:04:05.12Z
  struct Case {
    int offset;
    const char* nano;
    const char* secs;
  };
  const Case cases[] = {
      {0, "2026-01-02T00:04:05.12Z", "2026-01-02T00:04:05Z"},
      {9 * 3600, "2026-01-02T09:04:05.12+09:00", "2026-01-02T09:04:05+09:00"},
      {-(3 * 3600 + 30 * 60), "2026-01-01T20:34:05.12-03:30", "2026-01-01T20:34:05-03:30"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nano);
    EXPECT_EQ(FormatRFC3339Nano(t, c.offset), c.nano);
    EXPECT_EQ(FormatRFC3339(t, c.offset), c.secs);
    auto back = ParseRFC3339(c.nano);
    ASSERT_TRUE(back) << back.error().what();
    EXPECT_EQ(*back, t);
  }
  EXPECT_EQ(FormatRFC3339Nano(FromUnixNanos(1), 0), "1970-01-01T00:00:00.000000001Z");
  // Before the epoch, far before it, and offsets past two digits of hours.
  const struct {
    std::int64_t unix_ns;
    int offset;
    const char* nano;
  } edges[] = {
      {-1, 0, "1969-12-31T23:59:59.999999999Z"},
      {0, 99 * 3600 + 59 * 60, "1970-01-05T03:59:00+99:59"},
      {0, -100 * 3600, "1969-12-27T20:00:00-100:00"},
      {-9'000'000'000'000'000'000, 0, "1684-10-19T08:00:00Z"},
      {1'500'000'001'500'000, 1800, "1970-01-18T09:10:00.0015+00:30"},
  };
  for (const auto& e : edges) {
    SCOPED_TRACE(e.nano);
    EXPECT_EQ(FormatRFC3339Nano(FromUnixNanos(e.unix_ns), e.offset), e.nano);
  }
  const Time now = Now();
  std::string appended = "x";
  AppendRFC3339NanoLocal(appended, now);
  EXPECT_EQ(appended, "x" + FormatRFC3339NanoLocal(now));
  for (const char* bad : {"", "2026-01-02", "2026-13-02T00:00:00Z", "2026-01-02T00:00:00", "2026-01-02T00:00:00.Z",
                          "2026-01-02 00:00:00Z", "2026-01-02T00:00:00Zjunk", "2026-02-30T00:00:00Z"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseRFC3339(bad));
  }
}

TEST(Text, CameraTextsAreCut) {
  const std::string tail = "… (binary data; the camera stream lost sync)";
  const std::string long_text(250, 'x');
  struct Case {
    std::string in;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"401 Unauthorized", std::nullopt},
      {"bad\nline", "bad" + tail},
      {"tab\there", "tab" + tail},
      {"RTSP/1.0 \x01\x02garbage", "RTSP/1.0 " + tail},
      {"invalid \xff utf8", "invalid " + tail},
      {"replacement \xef\xbf\xbd char", "replacement " + tail},
      {long_text, std::string(200, 'x') + "…"},
      {std::string(199, 'x') + "\xc3\xa9\xc3\xa9", std::string(199, 'x') + "\xc3\xa9…"},
      {std::string(200, 'x'), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.substr(0, 30));
    EXPECT_EQ(CleanCameraText(c.in), c.want);
  }
  EXPECT_EQ(CutText(std::string(199, 'x') + "\xc3\xa9"), std::string(199, 'x') + "…") << "never splits a character";
  EXPECT_EQ(CutText("short"), "short");
}

TEST(Text, RedactURLDropsTheLogin) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"rtsp://admin:secret@10.0.0.5:554/stream1", "rtsp://10.0.0.5:554/stream1"},
      {"rtsp://user@[fe80::1]/x?a=b@c", "rtsp://[fe80::1]/x?a=b@c"},
      {"rtsp://p%40ss:w@rd@cam/", "rtsp://cam/"},
      {"rtsp://cam/path@x", "rtsp://cam/path@x"},
      {"not a url", "not a url"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactURL(c.in), c.want) << c.in;
}

// The remembered offsets must be exactly localtime_r's: around changes of
// offset (Berlin's on the UTC hour, St. John's half-hour zone changing at
// half past a UTC hour), in the local-mean-time era before 1900, before 1970,
// and at random moments; and a zone reloaded after a change of TZ is used at
// once.
TEST(Text, LocalOffsetsMatchTheCLibraryAcrossChanges) {
  struct Zone {
    const char* tz;
    std::vector<std::int64_t> around;  // Unix seconds of a change of offset (or any moment)
  };
  const Zone zones[] = {
      {"Europe/Berlin",
       {1774746000 /* 2026-03-29T01:00:00Z, to summer time */, 1792890000 /* 2026-10-25T01:00:00Z, back */,
        -2422054408 /* 1893-04-01, local mean time to CET */, -1693706400 /* 1916-04-30, the first summer time */,
        -86400}},
      {"America/St_Johns",
       {1772947800 /* 2026-03-08T05:30:00Z, to summer time */, 1793507400 /* 2026-11-01T04:30:00Z, back */,
        -1664130548 /* 1917-04-08, -3:30:52 to summer time */, -1096921748 /* 1935-03-30, -3:30:52 to -3:30 */,
        -1}},
  };
  const char* old_tz = std::getenv("TZ");
  const std::string saved = old_tz ? old_tz : "";
  std::mt19937_64 rng(16);
  std::uniform_int_distribution<std::int64_t> random_secs(-2'208'988'800LL, 4'102'444'800LL);  // 1900 to 2100
  const auto direct = [](std::int64_t secs) {
    const std::time_t t = secs;
    std::tm tm{};
    if (localtime_r(&t, &tm) == nullptr) return 0;
    return static_cast<int>(tm.tm_gmtoff);
  };
  for (const Zone& z : zones) {
    SCOPED_TRACE(z.tz);
    ::setenv("TZ", z.tz, 1);
    ReloadLocalZone();
    std::vector<std::int64_t> moments;
    for (std::int64_t at : z.around)
      for (std::int64_t d : {-7200, -3601, -3600, -1801, -1800, -1, 0, 1, 1799, 1800, 3599, 3600, 7199})
        moments.push_back(at + d);
    for (int i = 0; i < 2000; ++i) moments.push_back(random_secs(rng));
    for (int pass = 0; pass < 2; ++pass) {  // the second from what the first remembered
      for (std::int64_t secs : moments) {
        const Time t = FromUnixNanos(secs * 1'000'000'000 + 123'456'789);
        ASSERT_EQ(LocalOffsetSeconds(t), direct(secs)) << "at " << secs << ", pass " << pass;
        ASSERT_EQ(FormatRFC3339NanoLocal(t), FormatRFC3339Nano(t, direct(secs))) << "at " << secs;
      }
    }
  }
  // Seen in Berlin, then asked again in St. John's: the new zone's offset.
  const Time summer = FromUnixNanos(std::int64_t{1782000000} * 1'000'000'000);
  ::setenv("TZ", "Europe/Berlin", 1);
  ReloadLocalZone();
  EXPECT_EQ(LocalOffsetSeconds(summer), 2 * 3600);
  ::setenv("TZ", "America/St_Johns", 1);
  ReloadLocalZone();
  EXPECT_EQ(LocalOffsetSeconds(summer), -(2 * 3600 + 1800));
  if (old_tz) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ReloadLocalZone();
}

}  // namespace
}  // namespace orvane
