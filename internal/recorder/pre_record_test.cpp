#include "internal/recorder/pre_record.hpp"

#include <chrono>

#include <gtest/gtest.h>

namespace orvane::recorder {
namespace {

using namespace std::chrono_literals;

Sample Video(Duration dts, bool key, std::size_t bytes = 100) {
  return Sample{.video = true, .key = key, .dts = dts, .pts = dts, .at = {}, .payload = std::vector<std::uint8_t>(bytes)};
}
Sample Audio(Duration at) { return Sample{.video = false, .key = true, .dts = {}, .pts = {}, .at = at, .payload = {1, 2}}; }

std::size_t PayloadBytes(const PreRecord& p) {
  std::size_t n = 0;
  for (const Sample& s : p.samples()) n += s.payload.size();
  return n;
}

TEST(PreRecord, HoldsTheWindowFromAKeyFrame) {
  // 10 s window, a key frame every 4 s at 25 fps, audio every 20 ms.
  PreRecord pre;
  pre.Keep(Audio(0ms), false, 10s);
  EXPECT_TRUE(pre.empty()) << "an empty buffer takes only a video key frame";
  pre.Keep(Video(0ms, false), false, 10s);
  EXPECT_TRUE(pre.empty());
  for (int f = 25; f < 25 * 60; ++f) {
    const Duration t = f * 40ms;
    pre.Keep(Audio(t), false, 10s);
    pre.Keep(Audio(t + 20ms), false, 10s);
    pre.Keep(Video(t, f % 100 == 0), false, 10s);
    if (pre.empty()) continue;
    const Sample& first = pre.samples().front();
    ASSERT_TRUE(first.video && first.key) << "frame " << f;
    ASSERT_EQ(pre.bytes(), PayloadBytes(pre));
    if (f >= 25 * 15) {
      const Duration held = t - first.dts;
      ASSERT_GE(held, 10s) << "frame " << f;
      ASSERT_LT(held, 14s) << "frame " << f;
    }
  }
}

TEST(PreRecord, KeyFrameWithNewParametersStartsOver) {
  PreRecord pre;
  pre.Keep(Video(0s, true), false, 10s);
  pre.Keep(Video(1s, false), false, 10s);
  pre.Keep(Video(2s, true), true, 10s);
  ASSERT_EQ(pre.samples().size(), 1u);
  EXPECT_EQ(pre.samples().front().dts, 2s);
  pre.Keep(Video(3s, false), false, 0s);
  EXPECT_TRUE(pre.empty()) << "no window, no buffer";
  EXPECT_EQ(pre.bytes(), 0u);
}

TEST(PreRecord, BoundedAt64MiB) {
  constexpr std::size_t kMiB = 1 << 20;
  // A stream with a single key frame: nothing to cut at, so past 64 MiB it is
  // emptied and waits for the next key frame.
  PreRecord pre;
  pre.Keep(Video(0ms, true, kMiB), false, 3600s);
  int f = 1;
  for (; pre.bytes() <= 64 * kMiB - kMiB; ++f) pre.Keep(Video(f * 40ms, false, kMiB), false, 3600s);
  EXPECT_EQ(pre.bytes(), 64 * kMiB);
  pre.Keep(Video(f++ * 40ms, false, kMiB), false, 3600s);
  EXPECT_TRUE(pre.empty());
  EXPECT_EQ(pre.bytes(), 0u);
  pre.Keep(Video(f++ * 40ms, false, kMiB), false, 3600s);
  EXPECT_TRUE(pre.empty());
  pre.Keep(Video(f++ * 40ms, true, kMiB), false, 3600s);
  EXPECT_EQ(pre.samples().size(), 1u);

  // With key frames inside a long window, it keeps from the oldest key frame
  // whose cut brings it back under the cap.
  PreRecord gop;
  for (f = 0; f < 70; ++f) gop.Keep(Video(f * 40ms, f % 10 == 0, kMiB), false, 3600s);
  EXPECT_LE(gop.bytes(), 64 * kMiB);
  EXPECT_TRUE(gop.samples().front().key);
  EXPECT_EQ(gop.samples().front().dts, 10 * 40ms) << "trimmed at the first key frame after the first";
  EXPECT_EQ(gop.bytes(), PayloadBytes(gop));
}

}  // namespace
}  // namespace orvane::recorder
