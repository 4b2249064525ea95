#include "internal/auth/limiter.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace orvane::auth {
namespace {

using namespace std::chrono_literals;

// A clock the test moves by hand.
struct FakeClock {
  Time now = FromUnixNanos(1'700'000'000'000'000'000);
  Clock fn() {
    return [this] { return now; };
  }
};

TEST(Limiter, LocksFromTheSixthFailureDoublingToTheCap) {
  struct Step {
    int failure;     // the n-th failure
    Duration lock;   // the lock it sets; zero: none
  };
  const Step steps[] = {{1, 0s},  {5, 0s},    {6, 1s},    {7, 2s},    {8, 4s},      {9, 8s},
                        {15, 512s}, {16, 15min}, {17, 15min}, {40, 15min}};
  FakeClock clock;
  Limiter limiter(clock.fn());
  int done = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.failure);
    while (done < s.failure) {
      limiter.Fail("ip:192.0.2.1");
      ++done;
    }
    const auto [allowed, wait] = limiter.Allowed("ip:192.0.2.1");
    if (s.lock == 0s) {
      EXPECT_TRUE(allowed);
      EXPECT_EQ(wait, 0s);
      continue;
    }
    EXPECT_FALSE(allowed);
    EXPECT_EQ(wait, s.lock);
    clock.now += s.lock - 1ns;
    EXPECT_FALSE(limiter.Allowed("ip:192.0.2.1").first) << "still locked a moment before the end";
    clock.now += 1ns;
    EXPECT_TRUE(limiter.Allowed("ip:192.0.2.1").first) << "free at the end of the lock";
  }
  EXPECT_TRUE(limiter.Allowed("ip:192.0.2.2").first) << "other keys are not touched";
}

TEST(Limiter, SucceedStartsTheCountAgain) {
  FakeClock clock;
  Limiter limiter(clock.fn());
  for (int i = 0; i < 6; ++i) limiter.Fail("user:admin");
  EXPECT_FALSE(limiter.Allowed("user:admin").first);
  limiter.Succeed("user:admin");
  EXPECT_TRUE(limiter.Allowed("user:admin").first);
  for (int i = 0; i < 5; ++i) limiter.Fail("user:admin");
  EXPECT_TRUE(limiter.Allowed("user:admin").first) << "five new failures are free again";
}

TEST(Limiter, SweepsIdleKeysAtMostOnceAMinuteInsideFail) {
  const auto fail_n = [](Limiter& l, const char* key, int n) {
    for (int i = 0; i < n; ++i) l.Fail(key);
  };
  {
    // Idle for more than an hour: a failure of another key sweeps it away,
    // so its next failure counts from 1.
    FakeClock clock;
    Limiter limiter(clock.fn());
    fail_n(limiter, "ip:a", 5);
    clock.now += 1h + 10s;
    limiter.Fail("ip:b");
    limiter.Fail("ip:a");
    EXPECT_TRUE(limiter.Allowed("ip:a").first);
  }
  {
    // The last sweep was 40 s ago: no sweep, the old count stays and the
    // next failure is the sixth.
    FakeClock clock;
    Limiter limiter(clock.fn());
    fail_n(limiter, "ip:a", 5);  // the first of these sweeps
    clock.now += 3570s;          // idle 59.5 minutes: kept by this sweep
    limiter.Fail("ip:b");
    clock.now += 40s;  // idle more than an hour now, but the sweep ran 40 s ago
    limiter.Fail("ip:a");
    EXPECT_FALSE(limiter.Allowed("ip:a").first);
  }
  {
    // Allowed never sweeps.
    FakeClock clock;
    Limiter limiter(clock.fn());
    fail_n(limiter, "ip:a", 5);
    clock.now += 2h;
    EXPECT_TRUE(limiter.Allowed("ip:a").first);
    clock.now += 1s;
    limiter.Fail("ip:a");  // sweeps first (the entry was idle), then counts 1
    EXPECT_TRUE(limiter.Allowed("ip:a").first);
  }
}

}  // namespace
}  // namespace orvane::auth
