/*
 * Checks the codec names, the video flag and the choice of frame-start rule with one table per
 * test, comparing each row's expected values with the functions' results.
 */
#include "internal/media/codec.hpp"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace orvane::media {
namespace {

TEST(Codec, KindsAsRecordingsNameThem) {
  struct Case {
    Codec codec;
    std::string_view kind;
    bool video;
  };
  const Case cases[] = {
      {Codec::kH264, "h264", true},       {Codec::kH265, "h265", true},  {Codec::kMjpeg, "mjpeg", true},
      {Codec::kMpeg4Audio, "aac", false}, {Codec::kOpus, "opus", false},
      {Codec::kG711, "pcm", false},  // recorded as linear PCM
      {Codec::kLpcm, "pcm", false},       {Codec::kGeneric, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    EXPECT_EQ(CodecKind(c.codec), c.kind);
    EXPECT_EQ(IsVideo(c.codec), c.video);
  }
}

// The H.264 and H.265 rules have their own tables; this one checks the choice
// by codec and the JPEG fragment offset.
TEST(Codec, PayloadStartsFrame) {
  using Bytes = std::vector<std::uint8_t>;
  struct Case {
    const char* name;
    Codec codec;
    Bytes payload;
    bool starts;
  };
  // Each H.264 and H.265 pair differs in the last byte only, where the top bit marks the first
  // slice: 0x88 and 0xaf have it set, 0x08 and 0x2f do not. The JPEG offset sits in bytes 1 to 3,
  // and 0x000578 is 1400. The cut JPEG header is all zeros, so only the length check can refuse
  // it, while the empty G.711 payload still counts as a start.
  const Case cases[] = {
      {"H.264 IDR, first slice", Codec::kH264, {0x65, 0x88}, true},
      {"H.264 IDR, later slice", Codec::kH264, {0x65, 0x08}, false},
      {"H.265 IDR, first slice", Codec::kH265, {0x26, 0x01, 0xaf}, true},
      {"H.265 IDR, later slice", Codec::kH265, {0x26, 0x01, 0x2f}, false},
      {"JPEG at offset 0", Codec::kMjpeg, {0x00, 0x00, 0x00, 0x00, 0x01}, true},
      {"JPEG at offset 1400", Codec::kMjpeg, {0x00, 0x00, 0x05, 0x78, 0x01}, false},
      {"JPEG header cut", Codec::kMjpeg, {0x00, 0x00, 0x00}, false},
      {"AAC", Codec::kMpeg4Audio, {0x00}, true},
      {"G.711", Codec::kG711, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PayloadStartsFrame(c.codec, c.payload), c.starts);
  }
}

}  // namespace
}  // namespace orvane::media
