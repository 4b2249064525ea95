#include "internal/media/h264.hpp"

#include <gtest/gtest.h>

#include "internal/media/errors.hpp"
#include "internal/media/hex_testing.hpp"

namespace orvane::media {
namespace {

using Bytes = std::vector<std::uint8_t>;

using testing::FromHex;

TEST(H264Sps, ReadsSizeProfileAndLevel) {
  struct Case {
    const char* name;
    const char* hex;
    int width, height, profile, level, reorder, chroma, bit_depth;
  };
  const Case cases[] = {
      // x264, 1920x1080 High: coded as 1088 lines with 8 cropped.
      {"x264 1080p High", "67640028acd940780227e5c05a808080a0000003002000000791e30632c0", 1920, 1080, 100, 40, 2, 1, 8},
      // x264, 1920x1080 High 4:4:4 at 10 bits (chroma format 3 changes the crop unit).
      {"x264 1080p High 4:4:4", "67f4002890d9b280f0044fc4e02d40404050000003001000000303c8f1831960", 1920, 1080,
       244, 40, 2, 3, 10},
      // A Main profile 1080p SPS without VUI, as many cameras send: the
      // reorder depth falls back to the level's DPB size (4), bounded by the
      // one reference frame.
      {"camera Main 1080p", "674d4029ed00f0044fca80", 1920, 1080, 77, 41, 1, 1, 8},
      // Baseline 640x480 from a cheap camera: no reordering possible.
      {"baseline 640x480", "6742c01eda0280f640", 640, 480, 66, 30, 0, 1, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sps = ParseH264Sps(FromHex(c.hex));
    ASSERT_TRUE(sps.has_value()) << sps.error().what();
    EXPECT_EQ(sps->width, c.width);
    EXPECT_EQ(sps->height, c.height);
    EXPECT_EQ(sps->profile_idc, c.profile);
    EXPECT_EQ(sps->level_idc, c.level);
    EXPECT_EQ(sps->ReorderDepth(), c.reorder);
    EXPECT_EQ(sps->chroma_format_idc, c.chroma);
    EXPECT_EQ(sps->bit_depth_luma, c.bit_depth);
    EXPECT_EQ(sps->bit_depth_chroma, c.bit_depth);
  }
}

TEST(H264Sps, RejectsWhatIsNotAnSps) {
  // Nothing, a PPS, an IDR slice, cut in the header, cut in the chroma fields.
  for (const char* hex : {"", "68ebecb22c", "65888400", "6764", "67640028ac", "6764001fac"}) {
    SCOPED_TRACE(hex);
    auto sps = ParseH264Sps(FromHex(hex));
    ASSERT_FALSE(sps.has_value());
    EXPECT_TRUE(Is(sps.error(), ErrMalformed)) << sps.error().what();
  }
}

// A High profile 64x48 SPS whose first scaling list starts with one delta.
TEST(H264Sps, ScalingListDeltasStayInRange) {
  struct Case {
    const char* delta;
    const char* hex;
    bool ok;
  };
  const Case cases[] = {
      {"+3", "6764001fad9bfff80e8479", true},
      {"+127", "6764001fad80fefffe03a11e40", true},
      {"-128", "6764001fad80407fff80e84790", true},
      {"+128", "6764001fad80403fff80e84790", false},
      {"-129", "6764001fad8040ffff80e84790", false},
      // Found by fuzzing: the running sum of the list overflowed an int.
      {"+2147483647", "6764001fad8000000300fffffffefffe03a11e40", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.delta);
    auto sps = ParseH264Sps(FromHex(c.hex));
    if (!c.ok) {
      ASSERT_FALSE(sps.has_value());
      EXPECT_TRUE(Is(sps.error(), ErrMalformed)) << sps.error().what();
      continue;
    }
    ASSERT_TRUE(sps.has_value()) << sps.error().what();
    EXPECT_EQ(sps->width, 64);
    EXPECT_EQ(sps->height, 48);
  }
}

TEST(H264, RandomAccessMeansAnIdrSlice) {
  const Bytes sps = {0x67, 1}, idr = {0x65, 0x88}, slice = {0x41, 0x9a};
  EXPECT_TRUE(H264IsRandomAccess(std::vector<Nal>{sps, idr}));
  EXPECT_FALSE(H264IsRandomAccess(std::vector<Nal>{sps, slice}));
  EXPECT_FALSE(H264IsRandomAccess(std::vector<Nal>{}));
}

TEST(H264, PayloadStartsFrame) {
  struct Case {
    Bytes payload;
    bool starts;
  };
  const Case cases[] = {
      {{0x65, 0x88}, true},         // IDR, first_mb_in_slice 0
      {{0x41, 0x40}, false},        // a later slice of the picture
      {{0x7c, 0x85, 0x88}, true},   // FU-A start of an IDR
      {{0x7c, 0x05, 0x88}, false},  // FU-A middle
      {{0x7c, 0x85}, false},        // FU-A start without the slice byte
      {{0x78, 0x00}, true},         // STAP-A
      {{0x67, 0x64}, true},         // SPS
      {{0x09, 0x10}, true},         // access unit delimiter
      {{0x65}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(HexEncode(std::string_view(reinterpret_cast<const char*>(c.payload.data()), c.payload.size())));
    EXPECT_EQ(H264PayloadStartsFrame(c.payload), c.starts);
  }
}

TEST(H264DtsExtractor, DecodeTimesRiseStrictlyWithBFrames) {
  const Bytes sps = FromHex("67640028acd940780227e5c05a808080a0000003002000000791e30632c0");  // reorder depth 2
  const Bytes idr = {0x65, 0x88}, slice = {0x41, 0x9a};
  // Decode order I0 P3 B1 B2 P6 B4 B5 (frame numbers; 3000 ticks a frame), then a new GOP.
  const int order[] = {0, 3, 1, 2, 6, 4, 5, 9, 7, 8, 10, 13, 11, 12};
  H264DtsExtractor x;
  std::int64_t last = INT64_MIN;
  for (int i : order) {
    SCOPED_TRACE(i);
    const std::int64_t pts = 90000 + i * 3000;
    const bool key = i == 0 || i == 10;
    std::vector<Nal> au;
    if (key) au = {sps, idr};
    else au = {slice};
    auto dts = x.Extract(au, pts);
    ASSERT_TRUE(dts.has_value()) << dts.error().what();
    EXPECT_LE(*dts, pts);
    EXPECT_GT(*dts, last);
    last = *dts;
  }
}

TEST(H264DtsExtractor, FailsOnBadStarts) {
  const Bytes sps = FromHex("67640028acd940780227e5c05a808080a0000003002000000791e30632c0");
  const Bytes idr = {0x65, 0x88}, slice = {0x41, 0x9a};
  {
    H264DtsExtractor x(sps);
    auto d = x.Extract(std::vector<Nal>{slice}, 0);
    EXPECT_FALSE(d.has_value());  // not a key frame
  }
  {
    H264DtsExtractor x;
    auto d = x.Extract(std::vector<Nal>{idr}, 0);
    EXPECT_FALSE(d.has_value());  // no SPS anywhere
  }
  {
    // A baseline SPS says no reordering; a B-frame pattern then fails
    // instead of giving a decode time after its presentation time.
    H264DtsExtractor x(FromHex("6742c01eda0280f640"));
    ASSERT_TRUE(x.Extract(std::vector<Nal>{idr}, 0).has_value());
    ASSERT_TRUE(x.Extract(std::vector<Nal>{slice}, 9000).has_value());
    auto d = x.Extract(std::vector<Nal>{slice}, 3000);
    ASSERT_FALSE(d.has_value());
    EXPECT_TRUE(Is(d.error(), ErrMalformed)) << d.error().what();
  }
}

}  // namespace
}  // namespace orvane::media
