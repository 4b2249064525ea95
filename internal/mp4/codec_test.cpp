/*
 * Checks the SPS parsers against streams that ffmpeg has just encoded, and the names given to each
 * codec kind. Encode runs the tool in a temporary directory and returns the raw stream, which
 * SplitH264 or SplitH265 turns into codec settings holding the SPS to parse. The picture tests
 * therefore need an ffmpeg with libx264 and libx265.
 */
#include "internal/mp4/codec.hpp"

#include <gtest/gtest.h>

#include "internal/base/file.hpp"
#include "internal/media/h264.hpp"
#include "internal/media/h265.hpp"
#include "internal/mp4/stream_testing.hpp"
#include "internal/testing/temp_dir.hpp"

namespace orvane::mp4 {
namespace {

// Encodes one second of test picture and returns its elementary stream.
std::string Encode(const std::string& encoder, const std::string& format, const std::string& size,
                   const std::vector<std::string>& extra = {}) {
  orvane::testing::TempDir tmp_dir;
  const std::string dir = tmp_dir.path();
  const std::string out = dir + "/v." + format;
  std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=" + size + ":rate=5",
                                   "-t", "1", "-c:v", encoder};
  // ffmpeg applies options to the output named after them, so the extra ones must go in before the
  // output path.
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.insert(argv.end(), {"-f", format, out});
  auto r = testing::Run(argv);
  EXPECT_TRUE(r.has_value()) << r.error().what();
  auto data = ReadFile(out);
  EXPECT_TRUE(data.has_value());
  return data ? *data : "";
}

TEST(SPS, ReadsPictureSizeOfRealStreams) {
  struct Case {
    const char* size;
    int width, height;
  };
  // Sizes that are not multiples of 16 exercise the cropping rectangle.
  const Case cases[] = {{"320x240", 320, 240}, {"1920x1080", 1920, 1080}, {"642x362", 642, 362}};
  // 1080 lines are coded in H.264 as 68 macroblock rows, 1088 lines, so the expected height comes
  // out only if the parser takes off the 8 cropped ones.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    auto h264 = testing::SplitH264(Encode("libx264", "h264", c.size, {"-pix_fmt", "yuv420p"}));
    ASSERT_TRUE(h264.has_value()) << h264.error().what();
    auto info = media::ParseH264Sps(std::get<H264>(h264->codec).sps);
    ASSERT_TRUE(info.has_value()) << info.error().what();
    EXPECT_EQ(info->width, c.width);
    EXPECT_EQ(info->height, c.height);
    EXPECT_EQ(info->profile_idc, 100);  // libx264 picks High for yuv420p
    // 1 stands for 4:2:0, which follows from the yuv420p passed to the encoder.
    EXPECT_EQ(info->chroma_format_idc, 1);

    auto h265 = testing::SplitH265(Encode("libx265", "hevc", c.size, {"-pix_fmt", "yuv420p", "-x265-params", "log-level=error"}));
    ASSERT_TRUE(h265.has_value()) << h265.error().what();
    auto info5 = media::ParseH265Sps(std::get<H265>(h265->codec).sps);
    ASSERT_TRUE(info5.has_value()) << info5.error().what();
    EXPECT_EQ(info5->width, c.width);
    EXPECT_EQ(info5->height, c.height);
    EXPECT_EQ(info5->profile_idc, 1);  // Main
  }
}

// Default-constructed settings are enough here, since the kind depends on the variant's
// alternative and not on the parameter sets.
TEST(Codec, KindNames) {
  EXPECT_EQ(CodecKind(H264{}), "h264");
  EXPECT_EQ(CodecKind(H265{}), "h265");
  EXPECT_EQ(CodecKind(MJPEG{}), "mjpeg");
  EXPECT_EQ(CodecKind(AAC{}), "aac");
  EXPECT_EQ(CodecKind(Opus{}), "opus");
  EXPECT_EQ(CodecKind(LPCM{}), "pcm");
  EXPECT_TRUE(IsVideo(MJPEG{}));
  EXPECT_FALSE(IsVideo(LPCM{}));
}

}  // namespace
}  // namespace orvane::mp4
