#include "internal/media/codec.hpp"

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

}  // namespace
}  // namespace orvane::media
