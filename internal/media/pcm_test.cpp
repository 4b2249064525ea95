/*
 * Tests the audio paths: G.711 conversion against fixed values, then PCM and Opus sent through a
 * packetiser and back through the matching depacketiser. The PCM cases run from tables of formats
 * and rtpmap texts, so a new format needs only a new row.
 */
#include <gtest/gtest.h>

#include "internal/media/errors.hpp"
#include "internal/media/g711.hpp"
#include "internal/media/opus_depacketizer.hpp"
#include "internal/media/opus_packetizer.hpp"
#include "internal/media/pcm_depacketizer.hpp"
#include "internal/media/pcm_packetizer.hpp"

namespace orvane::media {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(G711, ExpandsToTheStandardValues) {
  // Reference points of the G.711 tables.
  EXPECT_EQ(MulawToLinear(0xff), 0);
  // µ-law has two codes for zero, 0x7f and 0xff.
  EXPECT_EQ(MulawToLinear(0x7f), 0);
  EXPECT_EQ(MulawToLinear(0x00), -32124);
  EXPECT_EQ(MulawToLinear(0x80), 32124);
  EXPECT_EQ(MulawToLinear(0xf0), 120);
  EXPECT_EQ(AlawToLinear(0xd5), 8);
  EXPECT_EQ(AlawToLinear(0x55), -8);
  EXPECT_EQ(AlawToLinear(0xaa), 32256);
  EXPECT_EQ(AlawToLinear(0x2a), -32256);
  // Every µ-law code survives expansion and compression (0x7f and 0xff are both zero).
  for (int c = 0; c < 256; ++c) {
    // 0x7f expands to 0, which compresses to 0xff, so this one code cannot come back as itself.
    if (c == 0x7f) continue;
    EXPECT_EQ(LinearToMulaw(MulawToLinear(static_cast<std::uint8_t>(c))), c) << c;
  }
  // Input beyond the largest µ-law value, 32124 either way, is held at the end codes.
  EXPECT_EQ(LinearToMulaw(-32768), 0x00);
  EXPECT_EQ(LinearToMulaw(32767), 0x80);
  Bytes be16;
  ExpandG711(Bytes{0x80, 0xff}, true, be16);
  // 32124 is 0x7d7c, written high byte first.
  EXPECT_EQ(be16, (Bytes{0x7d, 0x7c, 0x00, 0x00}));
  Bytes mu;
  CompressMulaw(be16, mu);
  EXPECT_EQ(mu, (Bytes{0x80, 0xff}));
}

TEST(PcmPacketizer, SplitsAtSampleFramesWithRisingTimestamps) {
  struct Case {
    const char* name;
    Format format;
    std::size_t frame_bytes;
  };
  // Frame sizes of 1 to 4 bytes; the 3-byte one does not divide the 1000-byte limit, so its
  // packets must stop at 999.
  const Case cases[] = {
      {"PCMU mono", G711Format(true), 1},
      {"PCMA stereo", G711Format(false, 16000, 2, 98), 2},
      {"L16 stereo", LpcmFormat(99, 16, 48000, 2), 4},
      {"L24 mono", LpcmFormat(99, 24, 48000, 1), 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PacketizerOptions o;
    o.max_payload_bytes = 1000;
    auto p = PcmPacketizer::Create(c.format, o);
    ASSERT_TRUE(p.has_value());
    auto d = PcmDepacketizer::Create(c.format);
    ASSERT_TRUE(d.has_value());
    // 700 frames make 700 bytes of mono PCMU, which fit one packet, but 2800 of stereo L16, which
    // need three: 1000, 1000 and 800.
    Bytes samples(c.frame_bytes * 700);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::uint8_t>(i);
    auto pkts = p->Packetize(samples, 100);
    ASSERT_TRUE(pkts.has_value());
    Bytes back;
    std::uint32_t want_ts = 100;
    AccessUnit au;
    for (const RtpPacket& pk : *pkts) {
      EXPECT_EQ(pk.payload_type, c.format.payload_type);
      EXPECT_EQ(pk.payload.size() % c.frame_bytes, 0u);
      EXPECT_LE(pk.payload.size(), 1000u);
      EXPECT_EQ(pk.timestamp, want_ts);
      // Each stamp must advance by the frames in the packet before it: stereo L16 gives 100, 350
      // and 600.
      want_ts += static_cast<std::uint32_t>(pk.payload.size() / c.frame_bytes);
      ASSERT_TRUE(d->Push(pk).has_value());
      // Pulled after each push, since PcmDepacketizer::Push discards before it begins the next
      // unit.
      ASSERT_TRUE(d->Pull(au));
      back.insert(back.end(), au.units[0].begin(), au.units[0].end());
    }
    EXPECT_EQ(back, samples);
    // With 1-byte frames no length is partial, so only wider frames can show the refusal.
    if (c.frame_bytes > 1) {
      EXPECT_FALSE(p->Packetize(Bytes(c.frame_bytes + 1), 0).has_value());
    }
  }
}

TEST(PcmDepacketizer, RejectsPartialSampleFrames) {
  auto d = PcmDepacketizer::Create(LpcmFormat(99, 16, 8000, 2));
  RtpPacket p;
  // Six bytes are one and a half of the 4-byte stereo L16 frames.
  p.payload = {1, 2, 3, 4, 5, 6};
  auto s = d->Push(p);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(Is(s.error(), ErrMalformed));
  p.payload.clear();
  EXPECT_FALSE(d->Push(p).has_value());
  EXPECT_FALSE(PcmDepacketizer::Create(OpusFormat(111, 2)).has_value());
}

// Channel counts come from the camera's rtpmap; a sample frame that no RTP
// packet can hold is refused (the last row overflowed an int when found by fuzzing).
TEST(PcmDepacketizer, FrameSizeFromTheRtpmap) {
  struct Case {
    const char* rtpmap;
    std::size_t frame_bytes;  // 0: refused
  };
  // The limit is 65535 less the 12-byte RTP header, 65523. 21841 channels of 3 bytes meet it
  // exactly, one channel more gives 65526, and 65524 channels of PCMU are one byte over.
  const Case cases[] = {
      {"PCMU/8000", 1},         {"PCMA/8000/2", 2},     {"L8/8000/3", 3},           {"L16/44100/2", 4},
      {"L24/48000/6", 18},      {"L24/48000/21841", 65523}, {"L24/48000/21842", 0}, {"PCMU/8000/65524", 0},
      {"L24/48000/000000000000240538201", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rtpmap);
    Format f;
    f.payload_type = 96;
    f.rtpmap = c.rtpmap;
    ResolveFormat(f);
    auto d = PcmDepacketizer::Create(f);
    // Both sides take the frame size from PcmFrameBytes, so they must accept and refuse the same
    // formats.
    auto p = PcmPacketizer::Create(f);
    if (c.frame_bytes == 0) {
      ASSERT_FALSE(d.has_value());
      EXPECT_TRUE(Is(d.error(), ErrUnsupported)) << d.error().what();
      EXPECT_FALSE(p.has_value());
      // A refused format has no depacketiser to ask for its frame size.
      continue;
    }
    ASSERT_TRUE(d.has_value()) << d.error().what();
    EXPECT_EQ(d->frame_bytes(), c.frame_bytes);
    EXPECT_TRUE(p.has_value());
  }
}

TEST(Opus, OnePacketPerOpusPacket) {
  const Format f = OpusFormat(111, 2);
  auto p = OpusPacketizer::Create(f);
  auto d = OpusDepacketizer::Create(f);
  ASSERT_TRUE(p.has_value());
  ASSERT_TRUE(d.has_value());
  // Arbitrary bytes will do, as neither side looks inside the Opus packet.
  const Bytes opus = {0xfc, 0xff, 0xfe, 1, 2, 3};
  auto pkts = p->Packetize(opus, 960);
  ASSERT_TRUE(pkts.has_value());
  ASSERT_EQ(pkts->size(), 1u);
  EXPECT_EQ((*pkts)[0].payload_type, 111);
  EXPECT_EQ((*pkts)[0].timestamp, 960u);
  ASSERT_TRUE(d->Push((*pkts)[0]).has_value());
  AccessUnit au;
  ASSERT_TRUE(d->Pull(au));
  EXPECT_EQ(Bytes(au.units[0].begin(), au.units[0].end()), opus);
  // One byte over the default maximum payload of 1400.
  EXPECT_FALSE(p->Packetize(Bytes(1401, 1), 0).has_value());
  EXPECT_FALSE(p->Packetize(Bytes(), 0).has_value());
  // A default RtpPacket has an empty payload, which Push refuses.
  RtpPacket empty;
  EXPECT_FALSE(d->Push(empty).has_value());
}

}  // namespace
}  // namespace orvane::media
