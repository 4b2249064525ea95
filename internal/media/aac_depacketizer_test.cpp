/*
 * Checks AAC depacketising with hand-written payloads and with packets from AacPacketizer, and the
 * packetiser's own refusals. The hand-written bytes pin down the header layout and the error
 * kinds, while the round trips show that both directions agree on fragments, timestamps and
 * markers. The helpers build a format, a packet and a unit with predictable contents.
 */
#include "internal/media/aac_depacketizer.hpp"

#include <gtest/gtest.h>

#include "internal/media/aac_packetizer.hpp"
#include "internal/media/errors.hpp"

namespace orvane::media {
namespace {

using Bytes = std::vector<std::uint8_t>;

Format AacFormat() {
  return Mpeg4AudioFormat(97, AudioSpecificConfig{.object_type = 2, .sample_rate = 48000, .channel_config = 2,
                                                  .channel_count = 2});
}

RtpPacket Packet(std::uint16_t seq, std::uint32_t ts, bool marker, Bytes payload) {
  RtpPacket p;
  p.sequence_number = seq;
  p.timestamp = ts;
  p.marker = marker;
  p.payload = std::move(payload);
  return p;
}

// Byte i is seed + 3i modulo 256, so the contents depend on the position and a lost or misplaced
// piece shows up in the comparison.
Bytes Unit(std::size_t size, std::uint8_t seed) {
  Bytes u(size);
  for (std::size_t i = 0; i < size; ++i) u[i] = static_cast<std::uint8_t>(seed + i * 3);
  return u;
}

// The header 0x0018 is 0000000000011 000 in binary, size 3 and index 0, and 0x0010 gives size 2 in
// the same way. The five data bytes are therefore split after the third.
TEST(AacDepacketizer, ReadsSeveralUnitsOfOnePacket) {
  auto d = AacDepacketizer::Create(AacFormat());
  ASSERT_TRUE(d.has_value());
  // AU-headers-length 32 bits: sizes 3 and 2 with 13-bit size, 3-bit index.
  ASSERT_TRUE(d->Push(Packet(1, 1024, true, {0x00, 0x20, 0x00, 0x18, 0x00, 0x10, 1, 2, 3, 4, 5})).has_value());
  AccessUnit au;
  ASSERT_TRUE(d->Pull(au));
  EXPECT_EQ(au.rtp_timestamp, 1024u);
  ASSERT_EQ(au.units.size(), 2u);
  EXPECT_EQ(Bytes(au.units[0].begin(), au.units[0].end()), (Bytes{1, 2, 3}));
  EXPECT_EQ(Bytes(au.units[1].begin(), au.units[1].end()), (Bytes{4, 5}));
}

TEST(AacDepacketizer, RejectsMalformedPackets) {
  struct Case {
    const char* name;
    Bytes payload;
    const Error* want;
  };
  // "header cut mid-way" declares 10 bits where one header takes 16. "unit past the data"
  // announces 5 bytes (0x0028 >> 3) and brings 2, so it is read as a fragment and fails because
  // the marker ends it early. "interleaved" has 1 in the three index bits of 0x0019.
  const Case cases[] = {
      {"short", {0x00}, &ErrMalformed},
      {"no headers", {0x00, 0x00, 1}, &ErrMalformed},
      {"headers past the end", {0x00, 0x40, 0x00, 0x18}, &ErrMalformed},
      {"header cut mid-way", {0x00, 0x0a, 0x00, 0x18, 1}, &ErrMalformed},
      {"unit past the data", {0x00, 0x10, 0x00, 0x28, 1, 2}, &ErrMalformed},
      {"interleaved", {0x00, 0x10, 0x00, 0x19, 1}, &ErrUnsupported},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new depacketiser for each case, so that no open fragment or sequence number carries over.
    auto d = AacDepacketizer::Create(AacFormat());
    auto s = d->Push(Packet(1, 0, true, c.payload));
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(Is(s.error(), *c.want)) << s.error().what();
  }
}

TEST(AacDepacketizer, RoundTripsWholeAndFragmentedUnits) {
  const std::vector<Bytes> units = {Unit(300, 1), Unit(400, 2), Unit(500, 3), Unit(4000, 4), Unit(10, 5)};
  auto p = AacPacketizer::Create(AacFormat());
  ASSERT_TRUE(p.has_value());
  auto d = AacDepacketizer::Create(AacFormat());
  std::vector<std::span<const std::uint8_t>> in(units.begin(), units.end());
  auto pkts = p->Packetize(in, 5000);
  ASSERT_TRUE(pkts.has_value());
  // 300+400+500 fit in one packet, 4000 takes three fragments, 10 its own packet.
  ASSERT_EQ(pkts->size(), 5u);
  // A packet's timestamp counts the units before its first one, 1024 samples each: the 4000-byte
  // unit is the fourth, hence 3 * 1024 on all of its fragments.
  const std::uint32_t want_ts[] = {5000, 5000 + 3 * 1024, 5000 + 3 * 1024, 5000 + 3 * 1024, 5000 + 4 * 1024};
  const bool want_marker[] = {true, false, false, true, true};
  std::vector<Bytes> got;
  std::vector<std::uint32_t> got_ts;
  AccessUnit au;
  for (std::size_t i = 0; i < pkts->size(); ++i) {
    EXPECT_EQ((*pkts)[i].timestamp, want_ts[i]);
    EXPECT_EQ((*pkts)[i].marker, want_marker[i]);
    EXPECT_LE((*pkts)[i].payload.size(), 1400u);
    ASSERT_TRUE(d->Push((*pkts)[i]).has_value());
    // The first two fragments complete nothing, so Pull yields nothing after them and five packets
    // give three timestamps.
    while (d->Pull(au)) {
      // Copied, because the spans point into `au.data` and `au` is filled again by the next Pull.
      for (auto u : au.units) got.emplace_back(u.begin(), u.end());
      got_ts.push_back(au.rtp_timestamp);
    }
  }
  EXPECT_EQ(got, units);
  EXPECT_EQ(got_ts, (std::vector<std::uint32_t>{5000, 5000 + 3 * 1024, 5000 + 4 * 1024}));
}

// The third fragment reveals the gap and also carries the marker, so its Push reports the one
// error and ends the skipping. The 20-byte unit in the next packet then arrives intact.
TEST(AacDepacketizer, DropsAFragmentedUnitThatLostAPacket) {
  const std::vector<Bytes> units = {Unit(4000, 1), Unit(20, 2)};
  auto p = AacPacketizer::Create(AacFormat());
  auto d = AacDepacketizer::Create(AacFormat());
  std::vector<std::span<const std::uint8_t>> in(units.begin(), units.end());
  auto pkts = p->Packetize(in, 0);
  ASSERT_TRUE(pkts.has_value());
  ASSERT_EQ(pkts->size(), 4u);
  AccessUnit au;
  std::vector<Bytes> got;
  int broken = 0;
  for (std::size_t i = 0; i < pkts->size(); ++i) {
    if (i == 1) continue;  // the middle fragment
    if (auto s = d->Push((*pkts)[i]); !s) {
      EXPECT_TRUE(Is(s.error(), ErrBrokenFrame)) << s.error().what();
      ++broken;
    }
    while (d->Pull(au))
      for (auto u : au.units) got.emplace_back(u.begin(), u.end());
  }
  EXPECT_EQ(broken, 1);
  EXPECT_EQ(got, (std::vector<Bytes>{units[1]}));
}

TEST(AacPacketizer, RefusesUnitsTheSizeFieldCannotHold) {
  auto p = AacPacketizer::Create(AacFormat());
  // 8192 is 2^13, the first size that 13 bits cannot hold; 8191 is the largest that fits.
  const Bytes big(8192);
  std::vector<std::span<const std::uint8_t>> in = {big};
  auto r = p->Packetize(in, 0);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrTooLarge));
  Format no_config = AacFormat();
  no_config.audio_config.reset();
  EXPECT_FALSE(AacPacketizer::Create(no_config).has_value());
}

}  // namespace
}  // namespace orvane::media
