/*
 * Checks both directions of the path conversion: the exact text built for a start time, the values
 * read back from it, and the error text for paths that do not fit. The two meet in a round trip,
 * where a path just built is parsed again.
 */
#include "internal/segment/rel_path.hpp"

#include <gtest/gtest.h>

#include "internal/base/text.hpp"

namespace orvane::segment {
namespace {

Time At(std::string_view rfc3339) { return ParseRFC3339(rfc3339).value(); }

TEST(RelPath, NamesByUTCStartWithTruncatedMilliseconds) {
  struct Case {
    const char* start;
    const char* want;
  };
  // Rounding .9999 s would carry the second case into the next year; truncation keeps it at .999.
  // The last case lies before the epoch and depends on the day being rounded down.
  const Case cases[] = {
      {"2026-03-05T14:07:09.123456Z", "front/main/2026-03-05/20260305T140709.123Z.mp4"},
      {"2026-12-31T23:59:59.9999Z", "front/main/2026-12-31/20261231T235959.999Z.mp4"},
      {"2026-03-05T01:00:00+02:00", "front/main/2026-03-04/20260304T230000.000Z.mp4"},  // the UTC day
      {"1969-12-31T23:59:59.5Z", "front/main/1969-12-31/19691231T235959.500Z.mp4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    EXPECT_EQ(RelPath("front", "main", At(c.start)), c.want);
  }
}

TEST(ParseRelPath, ReadsWhatRelPathWrites) {
  auto p = ParseRelPath("front/main/2026-03-05/20260305T140709.123Z.mp4");
  ASSERT_TRUE(p.has_value()) << p.error().what();
  EXPECT_EQ(p->camera_id, "front");
  EXPECT_EQ(p->stream, "main");
  EXPECT_EQ(p->start, At("2026-03-05T14:07:09.123Z"));
  // Whole milliseconds, because anything finer is lost in the path and the times would differ.
  const Time t = At("2027-02-28T08:09:10.456Z");
  auto back = ParseRelPath(RelPath("door", "sub", t));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->start, t);
}

TEST(ParseRelPath, RefusesOtherPaths) {
  struct Case {
    const char* path;
    const char* error;
  };
  // The first three fail on the number of parts or the suffix and name the path. The others pass
  // that test, even with "d" as day folder, and fail on the file name: its length, its date, its
  // hour or its separator.
  const Case cases[] = {
      {"front/main/20260305T140709.123Z.mp4",
       "unexpected recording path \"front/main/20260305T140709.123Z.mp4\""},
      {"a/front/main/2026-03-05/20260305T140709.123Z.mp4",
       "unexpected recording path \"a/front/main/2026-03-05/20260305T140709.123Z.mp4\""},
      {"front/main/2026-03-05/20260305T140709.123Z.mkv",
       "unexpected recording path \"front/main/2026-03-05/20260305T140709.123Z.mkv\""},
      {"front/main/2026-03-05/x.mp4", "unexpected recording file name \"front/main/2026-03-05/x.mp4\""},
      {"f/m/d/20260305T140709.12Z.mp4", "unexpected recording file name \"f/m/d/20260305T140709.12Z.mp4\""},
      {"f/m/d/20260305T140709.1234Z.mp4", "unexpected recording file name \"f/m/d/20260305T140709.1234Z.mp4\""},
      {"f/m/d/20260230T140709.123Z.mp4", "unexpected recording file name \"f/m/d/20260230T140709.123Z.mp4\""},
      {"f/m/d/20260305T240709.123Z.mp4", "unexpected recording file name \"f/m/d/20260305T240709.123Z.mp4\""},
      {"f/m/d/20260305t140709.123Z.mp4", "unexpected recording file name \"f/m/d/20260305t140709.123Z.mp4\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto p = ParseRelPath(c.path);
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().what(), c.error);
  }
}

}  // namespace
}  // namespace orvane::segment
