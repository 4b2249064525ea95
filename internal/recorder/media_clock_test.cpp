/*
 * Feeds MediaClock with the computed arrivals of a simulated drifting camera and checks the times
 * it maps back. Frames go through Observe in order, and At is then read for the same media time.
 * The tests cover which drift rates are corrected, how long a history the first fit needs, and
 * which backward jumps discard it. No real time passes, so results are repeatable.
 */
#include "internal/recorder/media_clock.hpp"

#include <chrono>
#include <cstdlib>

#include <gtest/gtest.h>

namespace orvane::recorder {
namespace {

using namespace std::chrono_literals;

const Time kOrigin = FromUnixNanos(1'750'000'000'000'000'000);

// A camera sending 25 frames a second whose clock runs `drift` slow against
// ours, with a few milliseconds of network jitter.
struct Camera {
  double drift;
  Duration media_start{};
  Duration Media(int frame) const { return media_start + frame * 40ms; }
  Time Arrival(int frame) const {
    // With a drift of 0.02, frame 25 has media time 1 s and arrives after 1.02 s plus 4 * 3 ms, or
    // 1.032 s. The jitter only adds delay, up to 18 ms, as the clock's fit assumes.
    const auto ns = static_cast<std::int64_t>(static_cast<double>(Duration(frame * 40ms).count()) * (1 + drift));
    return kOrigin + Duration(ns) + (frame % 7) * 3ms;
  }
};

TEST(MediaClock, CorrectsOnlyBelievableDrift) {
  struct Case {
    double drift;
    // Drift under 1 % does not start a correction and drift over 10 % is rejected, so 0.005 and
    // 0.15 must leave times untouched.
    bool corrects;
  } cases[] = {{0.005, false}, {0.02, true}, {-0.02, true}, {0.15, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.drift);
    Camera cam{c.drift};
    MediaClock clock;
    Duration prev{};
    bool seen_correcting = false;
    for (int f = 0; f < 25 * 180; ++f) {
      const Duration m = cam.Media(f);
      clock.Observe(m, cam.Arrival(f), cam.Media(0), cam.Arrival(0));
      const Duration out = clock.At(m);
      if (!c.corrects) {
        ASSERT_EQ(out, m) << "frame " << f;
        continue;
      }
      if (f > 0) {
        // Continuous: a frame step never jumps, even when the mapping changes.
        const Duration step = out - prev;
        // The clock clamps its scale to 0.9 to 1.1 times the fitted slope: 40 ms * 0.98 * 0.9 is
        // about 35.3 ms, and 40 ms * 1.02 * 1.1 about 44.9 ms.
        ASSERT_GT(step, 35ms) << "frame " << f;
        ASSERT_LT(step, 45ms) << "frame " << f;
      }
      if (clock.correcting()) seen_correcting = true;
      ASSERT_EQ(clock.correcting(), seen_correcting) << "a started correction goes on";
      prev = out;
    }
    EXPECT_EQ(clock.correcting(), c.corrects);
    if (c.corrects) {
      // After three minutes the corrected time follows our clock, not the camera's.
      const int last = 25 * 180 - 1;
      const Duration ours = cam.Arrival(last) - cam.Arrival(0);
      // The last frame, 4499, carries 15 ms of jitter itself, which the tolerance has to absorb.
      EXPECT_LT(std::abs((clock.At(cam.Media(last)) - ours).count()), Duration(60ms).count());
      EXPECT_NEAR(clock.scale(), 1 + c.drift, 0.002);
    }
  }
}

TEST(MediaClock, NoFitBeforeTwentySecondsOfBuckets) {
  Camera cam{0.05};
  MediaClock clock;
  for (int f = 0; f < 25 * 20; ++f) clock.Observe(cam.Media(f), cam.Arrival(f), cam.Media(0), cam.Arrival(0));
  EXPECT_FALSE(clock.correcting()) << "buckets 0 to 3 span 15 s";
  // Frame 500 has media time 20 s and opens bucket 4; with frame 0 kept in bucket 0 the span is
  // exactly the minimum.
  clock.Observe(cam.Media(500), cam.Arrival(500), cam.Media(0), cam.Arrival(0));
  EXPECT_TRUE(clock.correcting()) << "the bucket at 20 s makes the span";
}

TEST(MediaClock, JumpBackRestarts) {
  Camera cam{0.02, 100s};
  MediaClock clock;
  int f = 0;
  for (; f < 25 * 60; ++f) clock.Observe(cam.Media(f), cam.Arrival(f), cam.Media(0), cam.Arrival(0));
  ASSERT_TRUE(clock.correcting());
  // The newest bucket starts at 55 s, so a restart needs a time below 45 s from the origin. This
  // one is at 30 s.
  const Duration back = cam.Media(f) - 30s;
  clock.Observe(back, cam.Arrival(f), cam.Media(0), cam.Arrival(0));
  EXPECT_FALSE(clock.correcting());
  EXPECT_EQ(clock.At(back), back);
  EXPECT_EQ(clock.At(back + 1s), back + 1s);
  // A small step back (a reordered or late frame) is not a restart.
  MediaClock steady;
  for (f = 0; f < 25 * 60; ++f) steady.Observe(cam.Media(f), cam.Arrival(f), cam.Media(0), cam.Arrival(0));
  // At 52 s this is above that limit; it falls in an older bucket and is ignored.
  steady.Observe(cam.Media(f) - 8s, cam.Arrival(f), cam.Media(0), cam.Arrival(0));
  EXPECT_TRUE(steady.correcting());
}

}  // namespace
}  // namespace orvane::recorder
