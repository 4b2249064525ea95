#include "internal/base/log.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orvane {
namespace {

using namespace std::chrono_literals;

TEST(RateLimit, LetsOneReportThroughPerInterval) {
  struct Case {
    Duration at;  // from the start
    bool allowed;
  };
  const Case cases[] = {
      {0s, true},      // the first report always goes through
      {1s, false},     {4999ms, false},
      {5s, true},      // a whole interval after the last one let through
      {9s, false},     // counted from the last one let through, not from the last call
      {10s, true},     {30s, true},  // a long quiet spell: the next one goes at once
      {30s, false},    // the same instant again
  };
  const Time t0 = FromUnixNanos(1'700'000'000'000'000'000);
  const std::chrono::steady_clock::time_point s0{};
  RateLimit wall(5s), steady(5s);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.at.count());
    EXPECT_EQ(wall.Allow(t0 + c.at), c.allowed);
    EXPECT_EQ(steady.Allow(s0 + c.at), c.allowed);
  }
}

TEST(SameKindLimit, HoldsBackOnlyRepeatsOfTheLastKind) {
  struct Case {
    Duration at;
    const char* kind;
    bool allowed;
  };
  const Case cases[] = {
      {0s, "disk full", true},
      {1s, "disk full", false},  // the same again within the interval
      {2s, "permission denied", true},  // another kind goes through at once
      {3s, "disk full", true},          // and the first kind is new again after it
      {4s, "disk full", false},
      {63s, "disk full", true},         // a whole interval later
  };
  const Time t0 = FromUnixNanos(1'700'000'000'000'000'000);
  SameKindLimit limit(60s);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.at.count());
    EXPECT_EQ(limit.Allow(t0 + c.at, c.kind), c.allowed) << c.kind;
  }
}

}  // namespace
}  // namespace orvane
