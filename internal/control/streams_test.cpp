/*
 * Checks the stream-settings model on plain values, with no camera and no network: selectable
 * values and their order, resolving and refusing a wanted change, finding a stream by name,
 * key-frame distances, codec names and the caps on lists. The resolve and lookup tests start from
 * the stream Current() builds, already passed through WithCurrent. Refusals are compared word for
 * word, so changing a message means changing its case here.
 */
#include "internal/control/streams.hpp"

#include <gtest/gtest.h>

#include "internal/control/control.hpp"

namespace orvane::control {
namespace {

// The braces fill StreamMode by position, so the arguments must keep the order of its members. Bit
// rates and key intervals left out become empty lists.
StreamMode M(std::int64_t w, std::int64_t h, std::vector<std::string> codecs, std::vector<std::int64_t> fps,
             std::vector<std::int64_t> kbps = {}, std::vector<std::int64_t> keys = {}) {
  return {w, h, std::move(codecs), std::move(fps), std::move(kbps), std::move(keys)};
}

TEST(StreamVideo, WithCurrentMakesTheCurrentValuesSelectable) {
  StreamVideo s{.Stream = "main", .Codec = "h264", .Width = 1280, .Height = 720, .FrameRate = 25, .BitRate = 3000,
                .KeyInterval = 2,
                .Modes = {M(1280, 720, {"h265"}, {15, 20}, {1000, 4000}, {1, 4}),
                          M(1920, 1080, {"h264"}, {30, 15}, {2000, 6000}),  // 25 and 3000 lie inside
                          M(640, 360, {"h264"}, {20}, {512, 1024})}};       // neither lies inside
  s.WithCurrent();
  ASSERT_EQ(s.Modes.size(), 3u);
  // Largest area first.
  EXPECT_EQ(s.Modes[0].Width, 1920);
  // The current 25 fps lies between 15 and 30, so it joins the list of a size that is not the
  // current one. Frame rates run downwards, bit rates upwards.
  EXPECT_EQ(s.Modes[0].FrameRates, (std::vector<std::int64_t>{30, 25, 15}));
  EXPECT_EQ(s.Modes[0].BitRates, (std::vector<std::int64_t>{2000, 3000, 6000}));
  EXPECT_EQ(s.Modes[1].Width, 1280);
  // The current size takes the current values even from outside its lists: 25 fps is added
  // although the listed rates end at 20.
  EXPECT_EQ(s.Modes[1].Codecs, (std::vector<std::string>{"h264", "h265"}));
  EXPECT_EQ(s.Modes[1].FrameRates, (std::vector<std::int64_t>{25, 20, 15}));
  EXPECT_EQ(s.Modes[1].BitRates, (std::vector<std::int64_t>{1000, 3000, 4000}));
  EXPECT_EQ(s.Modes[1].KeyIntervals, (std::vector<std::int64_t>{1, 2, 4}));
  // Here 25 fps is above the only rate and 3000 kbit/s above the highest, 1024, so neither is
  // added: another size never gains a value beyond its own range.
  EXPECT_EQ(s.Modes[2].FrameRates, (std::vector<std::int64_t>{20}));
  EXPECT_EQ(s.Modes[2].BitRates, (std::vector<std::int64_t>{512, 1024}));

  // A current size no mode lists is added, and orders by area.
  StreamVideo t{.Stream = "sub", .Codec = "h264", .Width = 2560, .Height = 1440, .FrameRate = 15,
                .Modes = {M(1920, 1080, {"h264"}, {15})}};
  t.WithCurrent();
  ASSERT_EQ(t.Modes.size(), 2u);
  EXPECT_EQ(t.Modes[0].Width, 2560);
  EXPECT_EQ(t.Modes[0].Codecs, (std::vector<std::string>{"h264"}));
  EXPECT_EQ(t.Modes[0].FrameRates, (std::vector<std::int64_t>{15}));
}

StreamVideo Current() {
  StreamVideo s{.Stream = "main", .Codec = "h264", .Width = 1920, .Height = 1080, .FrameRate = 25, .BitRate = 4096,
                .KeyInterval = 2, .KeyFramesMin = 1, .KeyFramesMax = 100,
                .Modes = {M(1920, 1080, {"h265", "h264"}, {30, 25, 20, 15}, {2048, 4096, 8192}, {1, 2, 4, 5}),
                          M(640, 360, {"h264"}, {20, 10}, {256, 512}, {2})}};
  s.WithCurrent();
  return s;
}

TEST(StreamVideo, ResolveAndCheck) {
  struct Case {
    const char* name;
    StreamVideo wanted;
    StreamVideo want;    // the resolved fields compared
    std::string error;   // empty: accepted
  };
  // The size 640×360 offers 20 and 10 fps and 256 and 512 kbit/s, so the current 25 and 4096
  // become 20 and 512. A value asked for by name is not moved to a neighbour: 24 fps is refused
  // although 25 is listed. Key intervals must also fit the frame bounds: 4 s at 25 fps is exactly
  // the allowed 100 frames, 5 s is 125.
  const Case cases[] = {
      {"only the stream name keeps everything", {.Stream = "main"},
       {.Codec = "h264", .Width = 1920, .Height = 1080, .FrameRate = 25, .BitRate = 4096}, ""},
      {"another size takes its nearest values", {.Stream = "main", .Width = 640, .Height = 360},
       {.Codec = "h264", .Width = 640, .Height = 360, .FrameRate = 20, .BitRate = 512}, ""},
      {"a size the camera lacks", {.Stream = "main", .Width = 1000, .Height = 1000}, {},
       "the camera's main stream can't be 1000×1000"},
      {"a codec the size lacks", {.Stream = "main", .Codec = "h265", .Width = 640, .Height = 360}, {},
       "at 640×360 the camera's main stream is h264, not h265"},
      {"a frame rate the size lacks", {.Stream = "main", .FrameRate = 24}, {},
       "at 1920×1080 the camera's main stream can't run at 24 fps"},
      {"a bit rate the size lacks", {.Stream = "main", .BitRate = 3000}, {},
       "at 1920×1080 the camera's main stream can't use 3000 kbit/s"},
      {"a key interval that is not whole", {.Stream = "main", .KeyInterval = 1.5}, {},
       "at 1920×1080 the camera's main stream can't have key frames 1.5 s apart"},
      {"a key interval past the frame bounds", {.Stream = "main", .KeyInterval = 5}, {},
       "key frames 5 s apart at 25 fps are 125 frames apart; the camera's main stream allows 1–100"},
      {"a listed key interval inside the bounds", {.Stream = "main", .KeyInterval = 4},
       {.Codec = "h264", .Width = 1920, .Height = 1080, .FrameRate = 25, .BitRate = 4096, .KeyInterval = 4}, ""},
  };
  const StreamVideo cur = Current();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [r, err] = cur.Resolve(c.wanted);
    if (!c.error.empty()) {
      ASSERT_TRUE(err);
      EXPECT_EQ(RejectedReason(*err), c.error);
      continue;
    }
    EXPECT_FALSE(err) << err->what();
    EXPECT_EQ(r.Stream, "main");
    EXPECT_EQ(r.Codec, c.want.Codec);
    EXPECT_EQ(r.Width, c.want.Width);
    EXPECT_EQ(r.Height, c.want.Height);
    EXPECT_EQ(r.FrameRate, c.want.FrameRate);
    EXPECT_EQ(r.BitRate, c.want.BitRate);
    // Cases that ask for no interval expect 0 here, not the current 2 s.
    EXPECT_EQ(r.KeyInterval, c.want.KeyInterval);
  }
  // Without frame bounds the same key interval passes.
  StreamVideo unbounded = Current();
  // A maximum of 0 switches the bounds off, so the 125 frames refused above now pass.
  unbounded.KeyFramesMax = 0;
  EXPECT_FALSE(unbounded.Resolve({.Stream = "main", .KeyInterval = 5}).second);
  // Codecs h265 and h264 offered, h264 current: h264 stays.
  EXPECT_EQ(cur.Resolve({.Stream = "main", .Width = 1920, .Height = 1080}).first.Codec, "h264");
}

TEST(StreamVideo, StreamNamedRefusesAnUnknownStream) {
  auto named = StreamNamed({Current()}, {.Stream = "sub"});
  ASSERT_TRUE(named.error);
  EXPECT_TRUE(Is(*named.error, ErrUnsupported));
  EXPECT_EQ(named.resolved.Stream, "sub");
  auto main = StreamNamed({Current()}, {.Stream = "main"});
  EXPECT_FALSE(main.error);
  EXPECT_EQ(main.current.Width, 1920);
}

TEST(StreamVideo, KeyFrames) {
  struct Case {
    std::int64_t old_distance, old_rate;
    StreamVideo resolved;
    std::int64_t want;
  };
  // Without a wanted interval the distance keeps its duration: 50 frames at 25 fps last 2 s, which
  // is 30 frames at 15 fps. Half a frame, from 0.02 s at 25 fps or from 1 frame at 30 fps halved
  // to 15, still gives 1. The huge interval ends at a fixed ceiling instead of overflowing the
  // integer.
  const Case cases[] = {
      {50, 25, {.FrameRate = 15}, 30},
      {50, 25, {.FrameRate = 15, .KeyInterval = 2}, 30},
      {50, 25, {.FrameRate = 25, .KeyInterval = 0.02}, 1},  // under 2 frames
      {1, 30, {.FrameRate = 15}, 1},
      {50, 0, {.FrameRate = 15}, 50},                       // old rate unknown: unchanged
      {50, 25, {.FrameRate = 25, .KeyInterval = 1e300}, 1000000000000000},
  };
  for (const Case& c : cases) EXPECT_EQ(KeyFrames(c.old_distance, c.old_rate, c.resolved), c.want);
}

TEST(StreamVideo, CodecName) {
  EXPECT_EQ(CodecName("H.264"), "h264");
  EXPECT_EQ(CodecName("AVC"), "h264");
  EXPECT_EQ(CodecName("HEVC"), "h265");
  EXPECT_EQ(CodecName("H.265"), "h265");
  EXPECT_EQ(CodecName("MJPEG"), "");
}

TEST(ModeList, CapsModesAndValues) {
  ModeList list;
  for (int i = 1; i <= 100000; ++i) {
    // Widths run from 1 to 300, so 44 sizes find no room among 256 modes. Add returns null for
    // those, which is why the pointer is tested before it is used.
    StreamMode* m = list.Add(i % 300 + 1, 1);  // 300 distinct sizes, each listed many times
    if (m) ModeList::Append(m->FrameRates, i);
  }
  auto modes = list.Take();
  EXPECT_EQ(modes.size(), kMaxModes);
  for (const auto& m : modes) EXPECT_LE(m.FrameRates.size(), kMaxListValues);
}

}  // namespace
}  // namespace orvane::control
