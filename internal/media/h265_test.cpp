/*
 * Checks the H.265 helpers on small hand-written inputs: reading an SPS, finding key frames and
 * picture starts, deriving decode times, and carrying NAL units over RTP and back. The
 * depacketiser is fed packets built by hand for the malformed and aggregated cases, and the
 * packetiser's own output for the round trip, which is then replayed with one packet missing.
 */
#include "internal/media/h265.hpp"

#include <gtest/gtest.h>

#include "internal/media/errors.hpp"
#include "internal/media/hex_testing.hpp"
#include "internal/media/h265_depacketizer.hpp"
#include "internal/media/h265_packetizer.hpp"

namespace orvane::media {
namespace {

using Bytes = std::vector<std::uint8_t>;

using testing::FromHex;

// x265's SPS for 1280x720 and for 1366x766 (coded as 1368x768 with a
// conformance window), both with two B-frames of reordering.
constexpr const char* kSps720 =
    "42010101600000030090000003000003005da00280802d165959a4932bffc00040005a808080820000030002000003003c10";
constexpr const char* kSps1366 =
    "420101016000000300900000030000030078a002ac80301d565959a4932bffc00040005a808080820000030002000003003c10";

TEST(H265Sps, ReadsSizeAfterTheConformanceWindow) {
  struct Case {
    const char* hex;
    int width, height, luma_width, luma_height;
  };
  // The second stream tells coded size from shown size: 1368x768 is coded and the window takes off
  // 2 columns and 2 rows. Equal sizes, as in the first, would not notice a parser that ignores the
  // window.
  for (const Case& c : {Case{kSps720, 1280, 720, 1280, 720}, Case{kSps1366, 1366, 766, 1368, 768}}) {
    SCOPED_TRACE(c.hex);
    auto sps = ParseH265Sps(FromHex(c.hex));
    ASSERT_TRUE(sps.has_value()) << sps.error().what();
    EXPECT_EQ(sps->width, c.width);
    EXPECT_EQ(sps->height, c.height);
    EXPECT_EQ(sps->luma_width, c.luma_width);
    EXPECT_EQ(sps->luma_height, c.luma_height);
    EXPECT_EQ(sps->profile_idc, 1);
    EXPECT_EQ(sps->max_num_reorder_pics, 2);
    // What an hvcC repeats.
    EXPECT_EQ(sps->max_sub_layers, 1);
    EXPECT_TRUE(sps->temporal_id_nesting);
    EXPECT_EQ(sps->profile_space, 0);
    EXPECT_EQ(sps->tier, 0);
    // The first flag sits in the high bit, so 0x60000000 means flags 1 and 2 are set.
    EXPECT_EQ(sps->compatibility_flags, 0x60000000u);
    EXPECT_EQ(sps->constraint_flags, 0x900000000000u);
    EXPECT_EQ(sps->chroma_format_idc, 1);
    EXPECT_EQ(sps->bit_depth_luma, 8);
    EXPECT_EQ(sps->bit_depth_chroma, 8);
  }
  // Nothing, a PPS, an H.264 IDR slice, cut early, cut in the profile.
  for (const char* bad : {"", "4401c172b46240", "65888400", "420101", "42010101600000030090"}) {
    auto sps = ParseH265Sps(FromHex(bad));
    ASSERT_FALSE(sps.has_value());
    EXPECT_TRUE(Is(sps.error(), ErrMalformed));
  }
}

TEST(H265, RandomAccessAndFrameStarts) {
  // The type is bits 1 to 6 of the first byte: 0x26 is 19 (IDR), 0x2a is 21 (CRA), 0x02 is 1 (an
  // ordinary trailing picture).
  const Bytes idr = {0x26, 0x01, 0xaf}, cra = {0x2a, 0x01, 0xaf}, trail = {0x02, 0x01, 0xd0};
  EXPECT_TRUE(H265IsRandomAccess(std::vector<Nal>{idr}));
  EXPECT_TRUE(H265IsRandomAccess(std::vector<Nal>{trail, cra}));
  EXPECT_FALSE(H265IsRandomAccess(std::vector<Nal>{trail}));
  struct Case {
    Bytes payload;
    bool starts;
  };
  // For a whole slice the high bit of the third byte says it is the first of its picture: set in
  // 0xaf, clear in 0x50. In a fragment the third byte is the FU header, whose high bit is the
  // start bit (0x93 against 0x13), and the slice flag follows it. A bare two-byte header starts
  // nothing.
  const Case cases[] = {
      {{0x26, 0x01, 0xaf}, true},         // IDR, first slice segment
      {{0x02, 0x01, 0x50}, false},        // a later slice segment
      {{0x62, 0x01, 0x93, 0xaf}, true},   // FU start of an IDR
      {{0x62, 0x01, 0x13, 0xaf}, false},  // FU middle
      {{0x60, 0x01, 0x00, 0x18}, true},   // aggregation packet
      {{0x40, 0x01, 0x0c}, true},         // VPS
      {{0x40, 0x01}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(H265PayloadStartsFrame(c.payload), c.starts);
}

TEST(H265DtsExtractor, DecodeTimesRiseStrictlyWithBFrames) {
  const Bytes sps = FromHex(kSps720), idr = {0x26, 0x01, 0xaf}, trail = {0x02, 0x01, 0xd0};
  // Display positions in decode order. Picture 1 is decoded after 4 and 2, both shown later, which
  // is the reordering of two that the SPS declares. Its pts of 3600 is the tightest bound early
  // on: four strictly rising decode times must fit at or below it.
  const int order[] = {0, 4, 2, 1, 3, 8, 6, 5, 7, 9};
  // The access units below hold slices alone, so the SPS has to be given here.
  H265DtsExtractor x(sps);
  std::int64_t last = INT64_MIN;
  for (int i : order) {
    const std::int64_t pts = i * 3600;
    std::vector<Nal> au = {i == 0 ? Nal(idr) : Nal(trail)};
    auto dts = x.Extract(au, pts);
    ASSERT_TRUE(dts.has_value()) << dts.error().what();
    EXPECT_LE(*dts, pts);
    EXPECT_GT(*dts, last);
    last = *dts;
  }
}

RtpPacket Packet(std::uint16_t seq, std::uint32_t ts, bool marker, Bytes payload) {
  RtpPacket p;
  p.sequence_number = seq;
  p.timestamp = ts;
  p.marker = marker;
  p.payload = std::move(payload);
  return p;
}

TEST(H265Depacketizer, RejectsMalformedPayloads) {
  struct Case {
    const char* name;
    std::vector<Bytes> payloads;
  };
  // Each payload breaks one rule. 0xd3 is type 19 with both the start and end bits; 0x82 has the
  // forbidden top bit. The last case needs two packets: 0x93 opens a fragmentation unit, then a
  // whole unit of type 1 arrives before it ends.
  const Case cases[] = {
      {"short payload", {{0x02, 0x01}}},
      {"forbidden bit", {{0x82, 0x01, 0x00}}},
      {"FU with start and end", {{0x62, 0x01, 0xd3, 0x00}}},
      {"FU middle without a start", {{0x62, 0x01, 0x13, 0x00}}},
      {"aggregated unit past the end", {{0x60, 0x01, 0x00, 0x09, 0x02, 0x01}}},
      {"aggregated unit shorter than its header", {{0x60, 0x01, 0x00, 0x01, 0x02}}},
      {"single unit inside an FU", {{0x62, 0x01, 0x93, 0x01}, {0x02, 0x01, 0xd0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    H265Depacketizer d;
    Status last;
    std::uint16_t seq = 0;
    // Consecutive sequence numbers rule out a loss, so the error must come from the payload
    // itself. The status of the last push is the one judged.
    for (const auto& p : c.payloads) last = d.Push(Packet(seq++, 0, false, p));
    ASSERT_FALSE(last.has_value());
    EXPECT_TRUE(Is(last.error(), ErrMalformed)) << last.error().what();
  }
}

TEST(H265Depacketizer, ReadsAggregationPackets) {
  H265Depacketizer d;
  // VPS, SPS, PPS in one aggregation packet, then an IDR.
  ASSERT_TRUE(d.Push(Packet(7, 90, false, {0x60, 0x01, 0, 3, 0x40, 0x01, 0x0c, 0, 3, 0x42, 0x01, 0x01, 0, 2, 0x44, 0x01}))
                  .has_value());
  // Same timestamp as the aggregation packet, so both belong to one access unit; the marker ends
  // it, and Pull can return it without a further packet.
  ASSERT_TRUE(d.Push(Packet(8, 90, true, {0x26, 0x01, 0xaf, 0x55})).has_value());
  AccessUnit au;
  ASSERT_TRUE(d.Pull(au));
  ASSERT_EQ(au.units.size(), 4u);
  EXPECT_EQ(Bytes(au.units[3].begin(), au.units[3].end()), (Bytes{0x26, 0x01, 0xaf, 0x55}));
}

TEST(H265Depacketizer, RoundTripsAndDropsAUnitWithALostFragment) {
  Bytes big(20000);
  big[0] = 0x26;
  big[1] = 0x01;
  // Neighbouring bytes differ by 13 modulo 256, so a fragment left out or put back in the wrong
  // place shows up in the comparison.
  for (std::size_t i = 2; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 13);
  const Bytes small = {0x02, 0x01, 0xd0, 0x11};
  H265Packetizer p;
  H265Depacketizer d;
  AccessUnit au;
  std::vector<RtpPacket> all;
  for (std::uint32_t ts : {0u, 3000u, 6000u}) {
    auto pk = p.Packetize(std::vector<Nal>{ts == 3000 ? Nal(small) : Nal(big)}, ts);
    ASSERT_TRUE(pk.has_value());
    EXPECT_TRUE(pk->back().marker);
    all.insert(all.end(), pk->begin(), pk->end());
  }
  // Whole: three units come back.
  std::vector<Bytes> got;
  for (const auto& pk : all) {
    ASSERT_TRUE(d.Push(pk).has_value());
    while (d.Pull(au)) got.emplace_back(au.units.at(0).begin(), au.units.at(0).end());
  }
  EXPECT_EQ(got, (std::vector<Bytes>{big, small, big}));
  // A middle fragment of the first unit lost: it is reported, the rest come back.
  d.Reset();
  got.clear();
  int broken = 0;
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (i == 5) continue;
    if (auto s = d.Push(all[i]); !s) {
      EXPECT_TRUE(Is(s.error(), ErrBrokenFrame)) << s.error().what();
      ++broken;
    }
    while (d.Pull(au)) got.emplace_back(au.units.at(0).begin(), au.units.at(0).end());
  }
  // Later fragments of the damaged unit still arrive after the gap, and they must not raise a
  // second error.
  EXPECT_EQ(broken, 1);
  EXPECT_EQ(got, (std::vector<Bytes>{small, big}));
}

TEST(H265Depacketizer, CreateRefusesDonl) {
  Format f;
  f.rtpmap = "H265/90000";
  f.fmtp = "sprop-max-don-diff=2";
  // Fills the codec and max_don_diff from the two strings above; Create looks at those fields.
  ResolveFormat(f);
  auto d = H265Depacketizer::Create(f);
  ASSERT_FALSE(d.has_value());
  EXPECT_TRUE(Is(d.error(), ErrUnsupported));
}

}  // namespace
}  // namespace orvane::media
