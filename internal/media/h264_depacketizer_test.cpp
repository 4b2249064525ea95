/*
 * Exercises the depacketizer with hand-written payloads and with packets made by H264Packetizer,
 * checking the units that come out, the kind of error and how often it is reported. The byte
 * patterns recur: a first byte of 0x65 is an IDR slice, 0x41 another slice, 0x7c or 0x1c an FU-A
 * and 0x78 or 0x18 a STAP-A. In an FU-A the second byte holds the start bit 0x80 and the end bit
 * 0x40. Timestamps group packets into pictures, and sequence numbers that skip stand for loss.
 */
#include "internal/media/h264_depacketizer.hpp"

#include <gtest/gtest.h>

#include "internal/media/errors.hpp"
#include "internal/media/h264_packetizer.hpp"

namespace orvane::media {
namespace {

using Bytes = std::vector<std::uint8_t>;

RtpPacket Packet(std::uint16_t seq, std::uint32_t ts, bool marker, Bytes payload) {
  RtpPacket p;
  p.payload_type = 96;
  p.sequence_number = seq;
  p.timestamp = ts;
  p.marker = marker;
  p.payload = std::move(payload);
  return p;
}

std::vector<Bytes> Units(const AccessUnit& au) {
  std::vector<Bytes> out;
  for (auto u : au.units) out.emplace_back(u.begin(), u.end());
  return out;
}

// Size must be at least 1, as the header is written without a check. The body steps by 7 modulo
// 256, so neighbouring bytes differ and a dropped or misplaced fragment shows up in the
// comparison.
Bytes Nal(std::uint8_t header, std::size_t size, std::uint8_t seed) {
  Bytes n(size);
  n[0] = header;
  for (std::size_t i = 1; i < size; ++i) n[i] = static_cast<std::uint8_t>(seed + i * 7);
  return n;
}

TEST(H264Depacketizer, RejectsMalformedPayloads) {
  struct Case {
    const char* name;
    std::vector<Bytes> payloads;  // the last must fail
  };
  const Case cases[] = {
      {"empty payload", {{}}},
      {"forbidden bit set", {{0x85, 0x00}}},
      {"FU-A with both start and end", {{0x1c, 0xc5, 0x01}}},
      {"FU-A middle without a start", {{0x1c, 0x05, 0x01}}},
      {"FU-A without data", {{0x1c, 0x85}}},
      {"STAP-A length past the end", {{0x18, 0x00, 0x09, 0x65}}},
      {"STAP-A with a zero length", {{0x18, 0x00, 0x00, 0x00, 0x01, 0x65}}},
      {"FU-B in non-interleaved mode", {{0x1d, 0x85, 0x00, 0x01, 0x02}}},
      {"single NAL inside an FU-A", {{0x1c, 0x85, 0x01}, {0x41, 0x02}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    H264Depacketizer d;
    Status last;
    std::uint16_t seq = 0;
    // Only the last status is kept, so a case can first bring the depacketizer into a state, such
    // as an open FU-A, and then send the payload that must fail.
    for (const auto& p : c.payloads) last = d.Push(Packet(seq++, 0, false, p));
    ASSERT_FALSE(last.has_value());
    EXPECT_TRUE(Is(last.error(), ErrMalformed)) << last.error().what();
    AccessUnit au;
    EXPECT_FALSE(d.Pull(au));
  }
}

TEST(H264Depacketizer, ReadsSingleStapAndFuPackets) {
  H264Depacketizer d;
  // STAP-A with SPS and PPS, then an IDR in three FU-A fragments.
  ASSERT_TRUE(d.Push(Packet(65534, 1000, false, {0x78, 0, 3, 0x67, 0x42, 0x00, 0, 2, 0x68, 0xce})).has_value());
  // Sequence numbers run 65534, 65535, 0, 1, so the 16-bit wrap falls inside the fragmented unit
  // and must not be taken for loss.
  ASSERT_TRUE(d.Push(Packet(65535, 1000, false, {0x7c, 0x85, 1, 2})).has_value());
  ASSERT_TRUE(d.Push(Packet(0, 1000, false, {0x7c, 0x05, 3})).has_value());
  AccessUnit au;
  EXPECT_FALSE(d.Pull(au));
  ASSERT_TRUE(d.Push(Packet(1, 1000, true, {0x7c, 0x45, 4, 5})).has_value());
  ASSERT_TRUE(d.Pull(au));
  EXPECT_EQ(au.rtp_timestamp, 1000u);
  EXPECT_EQ(Units(au), (std::vector<Bytes>{{0x67, 0x42, 0x00}, {0x68, 0xce}, {0x65, 1, 2, 3, 4, 5}}));
  // In the buffer a four-byte big-endian length stands before each unit; the last is 6 because the
  // rebuilt header byte counts along with the five data bytes.
  EXPECT_EQ(au.data, (Bytes{0, 0, 0, 3, 0x67, 0x42, 0x00, 0, 0, 0, 2, 0x68, 0xce, 0, 0, 0, 6, 0x65, 1, 2, 3, 4, 5}));
  // A single NAL unit packet.
  ASSERT_TRUE(d.Push(Packet(2, 4000, true, {0x41, 0x9a, 0x10})).has_value());
  ASSERT_TRUE(d.Pull(au));
  EXPECT_EQ(Units(au), (std::vector<Bytes>{{0x41, 0x9a, 0x10}}));
  EXPECT_FALSE(d.Pull(au));
}

TEST(H264Depacketizer, EndsUnitsAtTimestampChangeWithoutMarker) {
  H264Depacketizer d;
  ASSERT_TRUE(d.Push(Packet(1, 0, false, {0x65, 0x88, 1})).has_value());
  // The new timestamp ends the picture at 0, though no marker was seen. It is deliberately not
  // pulled yet, so that two finished units wait at once.
  ASSERT_TRUE(d.Push(Packet(2, 3000, false, {0x41, 0x9a, 2})).has_value());
  // A marker now finishes the second unit too: two come out, in order.
  ASSERT_TRUE(d.Push(Packet(3, 3000, true, {0x41, 0x40, 3})).has_value());
  AccessUnit au;
  ASSERT_TRUE(d.Pull(au));
  EXPECT_EQ(au.rtp_timestamp, 0u);
  EXPECT_EQ(Units(au), (std::vector<Bytes>{{0x65, 0x88, 1}}));
  ASSERT_TRUE(d.Pull(au));
  EXPECT_EQ(au.rtp_timestamp, 3000u);
  EXPECT_EQ(au.units.size(), 2u);
}

TEST(H264Depacketizer, ReportsABrokenFrameAfterLossInsideAFragmentedUnit) {
  const Bytes idr = Nal(0x65, 5000, 1), next = Nal(0x41, 3000, 2);
  PacketizerOptions options;
  options.max_payload_bytes = 1000;
  // Starts near the top of the 16-bit range, so the sequence numbers also wrap during the test.
  options.initial_sequence = 65530;
  H264Packetizer p(options);
  H264Depacketizer d;
  auto first = p.Packetize(std::vector<media::Nal>{idr}, 0);
  ASSERT_TRUE(first.has_value());
  // Each fragment carries 1000 - 2 = 998 bytes, and the 4999 bytes after the NAL header need five
  // full fragments and a sixth with 9 bytes.
  ASSERT_EQ(first->size(), 6u);
  // The packets are copied because the span from Packetize is valid only until the next call,
  // which follows at once.
  std::vector<RtpPacket> pkts(first->begin(), first->end());
  auto second = p.Packetize(std::vector<media::Nal>{next}, 3000);
  ASSERT_TRUE(second.has_value());
  pkts.insert(pkts.end(), second->begin(), second->end());

  std::vector<Status> results;
  for (std::size_t i = 0; i < pkts.size(); ++i)
    if (i != 2) results.push_back(d.Push(pkts[i]));  // the third fragment is lost
  AccessUnit au;
  int broken = 0;
  for (const Status& s : results)
    if (!s) {
      EXPECT_TRUE(Is(s.error(), ErrBrokenFrame)) << s.error().what();
      ++broken;
    }
  EXPECT_EQ(broken, 1);  // reported once, the rest of the unit dropped quietly
  ASSERT_TRUE(d.Pull(au));  // the next picture comes through whole
  EXPECT_EQ(au.rtp_timestamp, 3000u);
  EXPECT_EQ(Units(au), (std::vector<Bytes>{next}));
  EXPECT_FALSE(d.Pull(au));
}

TEST(H264Depacketizer, LossBeforeAPictureThatStartsCleanlyKeepsIt) {
  H264Depacketizer d;
  ASSERT_TRUE(d.Push(Packet(1, 0, true, {0x65, 0x88, 1})).has_value());
  AccessUnit au;
  ASSERT_TRUE(d.Pull(au));
  // Packets 2 and 3 (a whole picture) are lost; 4 begins a picture.
  ASSERT_TRUE(d.Push(Packet(4, 6000, true, {0x41, 0x9a, 2})).has_value());
  ASSERT_TRUE(d.Pull(au));
  EXPECT_EQ(au.rtp_timestamp, 6000u);
  // Packet 6 is a later slice of a picture whose first slice was lost.
  auto s = d.Push(Packet(6, 9000, true, {0x41, 0x40, 3}));
  // The second byte 0x40 begins with the bits 010, which read as first_mb_in_slice 1. The payload
  // therefore cannot begin a picture, and the gap at packet 5 must be reported; 0x9a above has its
  // top bit set, which reads as 0.
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(Is(s.error(), ErrBrokenFrame));
  EXPECT_FALSE(d.Pull(au));
}

TEST(H264Depacketizer, RoundTripsThroughThePacketizer) {
  struct Case {
    const char* name;
    std::vector<Bytes> nals;
  };
  const Case cases[] = {
      {"small units", {Nal(0x67, 20, 1), Nal(0x68, 4, 2), Nal(0x65, 900, 3)}},
      {"one unit over many packets", {Nal(0x65, 100000, 4)}},
      {"exactly the packet size", {Nal(0x41, 1400, 5), Nal(0x41, 1401, 6)}},
  };
  // Both objects live across the cases, so sequence numbers continue and anything left over from
  // one access unit would spoil the next.
  H264Packetizer p;
  H264Depacketizer d;
  AccessUnit au;
  std::uint32_t ts = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<media::Nal> in(c.nals.begin(), c.nals.end());
    auto pkts = p.Packetize(in, ts);
    ASSERT_TRUE(pkts.has_value());
    for (std::size_t i = 0; i < pkts->size(); ++i) {
      const RtpPacket& pk = (*pkts)[i];
      EXPECT_LE(pk.payload.size(), 1400u);
      EXPECT_EQ(pk.timestamp, ts);
      EXPECT_EQ(pk.marker, i + 1 == pkts->size());
      // Through the wire form, as a peer would see it.
      std::vector<std::uint8_t> wire;
      pk.MarshalTo(wire);
      RtpPacket back;
      ASSERT_TRUE(back.Unmarshal(wire).has_value());
      ASSERT_TRUE(d.Push(back).has_value());
    }
    ASSERT_TRUE(d.Pull(au));
    EXPECT_EQ(Units(au), c.nals);
    ts += 3000;
  }
}

TEST(H264Depacketizer, BoundsTheAccessUnit) {
  H264Depacketizer d;
  // One fragment adds 59998 bytes after its two header bytes. The end bit is never set, so the
  // unit keeps growing, to about 24 MB if all 401 packets were taken; the loop stops at the first
  // failure.
  Bytes frag(60000, 0x11);
  frag[0] = 0x7c;
  frag[1] = 0x85;
  Status s;
  std::uint16_t seq = 0;
  s = d.Push(Packet(seq++, 0, false, frag));
  frag[1] = 0x05;
  for (int i = 0; i < 400 && s; ++i) s = d.Push(Packet(seq++, 0, false, frag));
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(Is(s.error(), ErrTooLarge)) << s.error().what();
}

TEST(H264Depacketizer, CreateRefusesInterleavedMode) {
  Format f;
  f.rtpmap = "H264/90000";
  f.fmtp = "packetization-mode=2";
  ResolveFormat(f);
  auto d = H264Depacketizer::Create(f);
  ASSERT_FALSE(d.has_value());
  EXPECT_TRUE(Is(d.error(), ErrUnsupported));
  f.fmtp = "packetization-mode=1";
  // Create looks at the resolved codec and packetization mode, not at the fmtp text, so the format
  // is resolved again after the edit.
  ResolveFormat(f);
  EXPECT_TRUE(H264Depacketizer::Create(f).has_value());
}

}  // namespace
}  // namespace orvane::media
