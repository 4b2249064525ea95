#include "internal/mp4/codec.hpp"

#include <gtest/gtest.h>

#include "internal/base/bytes.hpp"
#include "internal/base/file.hpp"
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
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    auto h264 = testing::SplitH264(Encode("libx264", "h264", c.size, {"-pix_fmt", "yuv420p"}));
    ASSERT_TRUE(h264.has_value()) << h264.error().what();
    auto info = ParseH264SPS(std::get<H264>(h264->codec).sps);
    ASSERT_TRUE(info.has_value()) << info.error().what();
    EXPECT_EQ(info->width, c.width);
    EXPECT_EQ(info->height, c.height);
    EXPECT_EQ(info->profile, 100);  // libx264 picks High for yuv420p
    EXPECT_EQ(info->chroma_format, 1u);

    auto h265 = testing::SplitH265(Encode("libx265", "hevc", c.size, {"-pix_fmt", "yuv420p", "-x265-params", "log-level=error"}));
    ASSERT_TRUE(h265.has_value()) << h265.error().what();
    auto info5 = ParseH265SPS(std::get<H265>(h265->codec).sps);
    ASSERT_TRUE(info5.has_value()) << info5.error().what();
    EXPECT_EQ(info5->width, c.width);
    EXPECT_EQ(info5->height, c.height);
    EXPECT_EQ(info5->profile, 1);  // Main
  }
}

TEST(SPS, RefusesWhatIsNotAParameterSet) {
  const Bytes not_sps = {0x65, 0x88, 0x84, 0x00};  // an IDR slice
  EXPECT_FALSE(ParseH264SPS(not_sps).has_value());
  EXPECT_FALSE(ParseH265SPS(not_sps).has_value());
  const Bytes cut = {0x67, 0x64, 0x00, 0x1f, 0xac};  // High profile, cut in the chroma fields
  EXPECT_FALSE(ParseH264SPS(cut).has_value());
  EXPECT_FALSE(ParseH264SPS({}).has_value());
}

// A High profile 64x48 SPS whose first scaling list starts with one delta.
TEST(SPS, ScalingListDeltasStayInRange) {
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
    const auto text = HexDecode(c.hex);
    ASSERT_TRUE(text.has_value());
    const Bytes sps(text->begin(), text->end());
    auto info = ParseH264SPS(sps);
    if (!c.ok) {
      EXPECT_FALSE(info.has_value());
      continue;
    }
    ASSERT_TRUE(info.has_value()) << info.error().what();
    EXPECT_EQ(info->width, 64);
    EXPECT_EQ(info->height, 48);
  }
}

TEST(AudioSpecificConfig, ReadsRateAndChannels) {
  struct Case {
    Bytes config;
    int object_type, rate, channels;
    bool ok;
  };
  const Case cases[] = {
      {{0x12, 0x10}, 2, 44100, 2, true},                    // AAC-LC 44.1 kHz stereo
      {{0x11, 0x88}, 2, 48000, 1, true},                    // AAC-LC 48 kHz mono
      {{0x15, 0x88}, 2, 8000, 1, true},                     // 8 kHz, as cameras send
      {{0x17, 0x80, 0x1f, 0x40, 0x08}, 2, 16000, 1, true},  // explicit 24-bit rate
      {{0x16, 0x88}, 2, 0, 0, false},                       // rate index 13 is reserved
      {{0x12}, 0, 0, 0, false},                             // cut
  };
  for (const Case& c : cases) {
    auto info = ParseAudioSpecificConfig(c.config);
    ASSERT_EQ(info.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(info->object_type, c.object_type);
    EXPECT_EQ(info->sample_rate, c.rate);
    EXPECT_EQ(info->channels, c.channels);
  }
}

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
