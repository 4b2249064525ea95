/*
 * Checks the AudioSpecificConfig parser and writer and the ADTS frame splitter against fixed byte
 * strings. Configs are parsed, compared field by field and, where the encoding is the one the
 * writer picks, written back to the same bytes. The ADTS tests split a stream of two frames and
 * then break one header field at a time.
 */
#include "internal/media/aac.hpp"

#include <gtest/gtest.h>

#include "internal/media/errors.hpp"

namespace orvane::media {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(AudioSpecificConfig, ParsesAndWritesKnownConfigs) {
  struct Case {
    const char* name;
    Bytes bytes;
    int object_type, sample_rate, channel_count, extension_rate;
    bool round_trips;
  };
  // 0x12 0x10 reads as 00010 0100 0010: object type 2, rate index 4 (44100 Hz), channel
  // configuration 2. Index 15 announces an explicit 24-bit rate, as in the 12345 Hz case. The
  // HE-AAC case has object type 5, then the core rate, the channels, the extension rate and the
  // core object type 2. An extension rate of 0 means there is none.
  const Case cases[] = {
      {"LC 16 kHz mono", {0x14, 0x08}, 2, 16000, 1, 0, true},
      {"LC 48 kHz stereo", {0x11, 0x90}, 2, 48000, 2, 0, true},
      {"LC 48 kHz mono", {0x11, 0x88}, 2, 48000, 1, 0, true},
      {"LC 8 kHz mono, as cameras send", {0x15, 0x88}, 2, 8000, 1, 0, true},
      {"LC 44.1 kHz stereo", {0x12, 0x10}, 2, 44100, 2, 0, true},
      {"LC explicit 12345 Hz", {0x17, 0x80, 0x18, 0x1c, 0x88}, 2, 12345, 1, 0, true},
      // A rate that has an index, written explicitly: written back as the index.
      {"LC explicit 16 kHz", {0x17, 0x80, 0x1f, 0x40, 0x08}, 2, 16000, 1, 0, false},
      {"HE-AAC explicit SBR", {0x2b, 0x92, 0x08, 0x00}, 5, 22050, 2, 44100, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto asc = ParseAudioSpecificConfig(c.bytes);
    ASSERT_TRUE(asc.has_value()) << asc.error().what();
    EXPECT_EQ(asc->object_type, c.object_type);
    EXPECT_EQ(asc->sample_rate, c.sample_rate);
    EXPECT_EQ(asc->channel_count, c.channel_count);
    EXPECT_EQ(asc->extension_sample_rate, c.extension_rate);
    EXPECT_EQ(asc->channel_config, c.channel_count);  // configs 1 and 2 are those counts
    if (c.round_trips) {
      EXPECT_EQ(MarshalAudioSpecificConfig(*asc), c.bytes);
    }
  }
  for (const Bytes& bad : {Bytes{}, Bytes{0x12}, Bytes{0x16, 0x88}}) {  // empty, cut, index 13 unknown
    auto asc = ParseAudioSpecificConfig(bad);
    ASSERT_FALSE(asc.has_value());
    EXPECT_TRUE(Is(asc.error(), ErrMalformed)) << asc.error().what();
  }
}

TEST(Adts, SplitsFramesWithAndWithoutCrc) {
  AudioSpecificConfig c{.object_type = 2, .sample_rate = 44100, .channel_config = 2, .channel_count = 2};
  Bytes stream;
  ASSERT_TRUE(AppendAdts(c, Bytes{1, 2, 3}, stream).has_value());
  // A frame with CRC: protection_absent 0, two CRC bytes after the header.
  Bytes crc_frame = {0xff, 0xf0, 0x50, 0x80, 0x01, 0x7f, 0xfc, 0xaa, 0xbb, 9, 8};
  // The frame length has 13 bits spread over three header bytes; here 0x01 and the top three bits
  // of 0x7f give 1 * 8 + 3 = 11, that is 7 header, 2 CRC and 2 data bytes.
  stream.insert(stream.end(), crc_frame.begin(), crc_frame.end());
  std::vector<AdtsPacket> out;
  ASSERT_TRUE(ParseAdts(stream, out).has_value());
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].object_type, 2);
  EXPECT_EQ(out[0].sample_rate, 44100);
  EXPECT_EQ(out[0].channel_config, 2);
  EXPECT_EQ(Bytes(out[0].au.begin(), out[0].au.end()), (Bytes{1, 2, 3}));
  EXPECT_EQ(Bytes(out[1].au.begin(), out[1].au.end()), (Bytes{9, 8}));
  // The header's config describes the stream as an RTP format would.
  EXPECT_EQ(MarshalAudioSpecificConfig(out[0].Config()), (Bytes{0x12, 0x10}));
}

TEST(Adts, RejectsBrokenStreams) {
  struct Case {
    const char* name;
    Bytes data;
    const Error* want;
  };
  // The length cases declare 16 and 0 bytes where 7 are present. The last case has a valid length
  // of 7, so only its block count is refused: the low two bits of 0xfd hold the number of blocks
  // minus one.
  const Case cases[] = {
      {"bad sync word", {0xff, 0xe1, 0x50, 0x80, 0x01, 0x1f, 0xfc}, &ErrMalformed},
      {"cut header", {0xff, 0xf1, 0x50}, &ErrMalformed},
      {"length past the end", {0xff, 0xf1, 0x50, 0x80, 0x02, 0x1f, 0xfc}, &ErrMalformed},
      {"length below the header", {0xff, 0xf1, 0x50, 0x80, 0x00, 0x1f, 0xfc}, &ErrMalformed},
      {"two raw data blocks", {0xff, 0xf1, 0x50, 0x80, 0x00, 0xff, 0xfd}, &ErrUnsupported},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<AdtsPacket> out;
    auto s = ParseAdts(c.data, out);
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(Is(s.error(), *c.want)) << s.error().what();
  }
}

}  // namespace
}  // namespace orvane::media
