/*
 * Checks the conversion between nanoseconds and ticks against fixed values in both directions,
 * with truncation, negative times and a zero scale.
 */
#include "internal/segment/ticks.hpp"

#include <gtest/gtest.h>

namespace orvane::segment {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

TEST(Ticks, TruncateAtEachStep) {
  struct Case {
    Duration d;
    std::uint32_t scale;
    std::int64_t ticks;
    Duration back;  // TicksToDuration(ticks)
  };
  // In the second case 33'333'333 ns at 90000 is 2999.99997 ticks, cut to 2999; 2999 ticks are
  // 33'322'222.2 ns, cut again.
  const Case cases[] = {
      {milliseconds(1500), 90000, 135000, milliseconds(1500)},
      {nanoseconds(33'333'333), 90000, 2999, nanoseconds(33'322'222)},
      {nanoseconds(-1'500'000'000), 90000, -135000, nanoseconds(-1'500'000'000)},
      {hours(24), 90000, 7'776'000'000, hours(24)},
      {milliseconds(20), 48000, 960, milliseconds(20)},
      {nanoseconds(999'999'999), 8000, 7999, nanoseconds(999'875'000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.d.count());
    EXPECT_EQ(Ticks(c.d, c.scale), c.ticks);
    // Starts from the expected ticks, so each direction is checked by itself.
    EXPECT_EQ(TicksToDuration(c.ticks, c.scale), c.back);
  }
  EXPECT_EQ(TicksToDuration(1000, 0), Duration(0));  // no division by zero
}

}  // namespace
}  // namespace orvane::segment
