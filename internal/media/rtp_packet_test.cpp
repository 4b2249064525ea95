/*
 * Tests packet parsing and marshalling against byte strings written out by hand, then the
 * arithmetic on 16-bit sequence numbers. Parsing is checked on a known packet, on broken ones that
 * must fail with ErrMalformed, and on the output of MarshalTo, which ties both directions
 * together. The tests share no state; where one reuses a packet or a tracker, that reuse is part
 * of what it checks.
 */
#include "internal/media/rtp_packet.hpp"

#include <gtest/gtest.h>

#include "internal/media/errors.hpp"

namespace orvane::media {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The second byte packs two fields: 0xe0 is the marker bit 0x80 plus payload type 0x60, which is
// 96. The first byte, 0x80, is version 2 with no padding, extension or CSRCs, so the payload
// starts right after the 12 fixed bytes.
TEST(RtpPacket, ParsesHeaderFieldsOfARealPacket) {
  // H.264 FU-A start from a GStreamer rtph264pay stream.
  const Bytes wire = {0x80, 0xe0, 0x1c, 0x0e, 0x6b, 0x3a, 0x53, 0x8e, 0x3a, 0x5f, 0x0c, 0x41, 0x7c, 0x85, 0x88};
  RtpPacket p;
  ASSERT_TRUE(p.Unmarshal(wire).has_value());
  EXPECT_EQ(p.payload_type, 96);
  EXPECT_TRUE(p.marker);
  EXPECT_EQ(p.sequence_number, 0x1c0e);
  EXPECT_EQ(p.timestamp, 0x6b3a538eu);
  EXPECT_EQ(p.ssrc, 0x3a5f0c41u);
  EXPECT_EQ(p.payload, (Bytes{0x7c, 0x85, 0x88}));
}

TEST(RtpPacket, RoundTripsEveryHeaderFeature) {
  struct Case {
    const char* name;
    RtpPacket packet;
  };
  RtpPacket plain;
  plain.payload_type = 0;
  // The highest values of both fields, so that a truncated write or read would show.
  plain.sequence_number = 65535;
  plain.timestamp = 0xffffffff;
  plain.payload = {1, 2, 3};
  RtpPacket csrcs = plain;
  // 15 is the most the four-bit CSRC count can hold.
  csrcs.csrc_count = 15;
  for (int i = 0; i < 15; ++i) csrcs.csrc[i] = 0x01020300u + i;
  RtpPacket ext = plain;
  ext.has_extension = true;
  ext.extension_profile = 0xbede;
  // The wire counts extension data in 32-bit words, hence a multiple of four bytes.
  ext.extension = {0x10, 0xaa, 0, 0};
  RtpPacket padded = plain;
  padded.padding_bytes = 7;
  padded.marker = true;
  RtpPacket empty_ext = plain;
  empty_ext.has_extension = true;
  const Case cases[] = {
      {"plain", plain}, {"15 CSRCs", csrcs}, {"extension", ext}, {"padding", padded}, {"empty extension", empty_ext}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes wire;
    c.packet.MarshalTo(wire);
    EXPECT_EQ(wire.size(), c.packet.MarshalSize());
    RtpPacket back;
    ASSERT_TRUE(back.Unmarshal(wire).has_value());
    EXPECT_EQ(back.payload_type, c.packet.payload_type);
    EXPECT_EQ(back.marker, c.packet.marker);
    EXPECT_EQ(back.sequence_number, c.packet.sequence_number);
    EXPECT_EQ(back.timestamp, c.packet.timestamp);
    EXPECT_EQ(back.csrc_count, c.packet.csrc_count);
    EXPECT_EQ(back.csrc, c.packet.csrc);
    EXPECT_EQ(back.has_extension, c.packet.has_extension);
    EXPECT_EQ(back.extension, c.packet.extension);
    EXPECT_EQ(back.padding_bytes, c.packet.padding_bytes);
    EXPECT_EQ(back.payload, c.packet.payload);
  }
}

// Several of these packets end before something their header promises. 0x82 announces two CSRCs, 8
// bytes, and 4 follow; the extension past the end claims 2 words and carries 1; a padding count of
// 3 exceeds the 2 bytes left after the header.
TEST(RtpPacket, RejectsMalformedPackets) {
  struct Case {
    const char* name;
    Bytes wire;
  };
  const Case cases[] = {
      {"short header", {0x80, 0x60, 0, 1, 0, 0, 0, 0, 0, 0, 0}},
      {"version 1", {0x40, 0x60, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"CSRC list past the end", {0x82, 0x60, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4}},
      {"extension header cut", {0x90, 0x60, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0xbe, 0xde}},
      {"extension past the end", {0x90, 0x60, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0xbe, 0xde, 0, 2, 1, 2, 3, 4}},
      {"padding count 0", {0xa0, 0x60, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 5, 0}},
      {"padding past the payload", {0xa0, 0x60, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 5, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RtpPacket p;
    auto s = p.Unmarshal(c.wire);
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(Is(s.error(), ErrMalformed)) << s.error().what();
  }
}

// These bytes are both too short and version 1, so the input must be quoted whichever check fails
// first.
TEST(RtpPacket, ErrorQuotesTheBytesInHex) {
  RtpPacket p;
  auto s = p.Unmarshal(Bytes{0x40, 0xab, 0xcd});
  ASSERT_FALSE(s.has_value());
  EXPECT_NE(s.error().what().find("40abcd"), std::string::npos) << s.error().what();
}

TEST(RtpPacket, ReusesItsBuffersOnceWarm) {
  RtpPacket big;
  big.payload.assign(1400, 7);
  Bytes wire_big, wire_small;
  big.MarshalTo(wire_big);
  big.payload.assign(10, 1);
  big.MarshalTo(wire_small);
  RtpPacket p;
  ASSERT_TRUE(p.Unmarshal(wire_big).has_value());
  // The same address after the smaller packet shows that the payload went into the existing
  // allocation.
  const auto* data = p.payload.data();
  ASSERT_TRUE(p.Unmarshal(wire_small).has_value());
  EXPECT_EQ(p.payload.data(), data);
  EXPECT_EQ(p.payload.size(), 10u);
}

// The result is second minus first as a signed distance: from 65530 to 4 it is 4 + 65536 - 65530 =
// 10, and the reverse is -10.
TEST(Sequence, DeltaWrapsModulo65536) {
  EXPECT_EQ(SequenceDelta(65535, 0), 1);
  EXPECT_EQ(SequenceDelta(65530, 4), 10);
  EXPECT_EQ(SequenceDelta(4, 65530), -10);
  EXPECT_EQ(SequenceDelta(100, 100), 0);
}

TEST(Sequence, TrackerCountsLostPackets) {
  SequenceTracker t;
  // The first number after construction or Reset has no predecessor, so it reports no loss.
  EXPECT_EQ(t.Observe(65534), 0u);
  EXPECT_EQ(t.Observe(65535), 0u);
  EXPECT_EQ(t.Observe(0), 0u);
  // Numbers 1 and 2 are missing between 0 and 3.
  EXPECT_EQ(t.Observe(3), 2u);
  EXPECT_EQ(t.Observe(3), 1u);  // a duplicate is not trusted
  t.Reset();
  EXPECT_EQ(t.Observe(9000), 0u);
}

}  // namespace
}  // namespace orvane::media
