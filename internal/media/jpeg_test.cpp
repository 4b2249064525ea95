/*
 * Tests the JPEG readers directly and the header writer through the MJPEG packetiser and
 * depacketiser. A real image goes through packets and is parsed again, so both directions have to
 * agree on tables, type and scan bytes. Hand-built payloads cover tables derived from Q and the
 * refusals. The real-image tests need the sample file from the source tree.
 */
#include "internal/media/jpeg.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include "internal/base/file.hpp"
#include "internal/media/errors.hpp"
#include "internal/media/mjpeg_depacketizer.hpp"
#include "internal/media/mjpeg_packetizer.hpp"

namespace orvane::media {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A 64x48 4:2:0 JPEG from GStreamer's jpegenc (libjpeg, standard Huffman tables).
Bytes TestJpeg() {
  // Without the variable the path is relative to the working directory, so the tests must then run
  // from the source root.
  const char* dir = std::getenv("ORVANE_SOURCE_DIR");
  auto data = ReadFile(std::string(dir ? dir : ".") + "/internal/media/testdata/smpte_64x48.jpg");
  // ASSERT_TRUE cannot be used in a function that returns a value. On a failed read the empty
  // result makes the caller's own assertion stop the test.
  EXPECT_TRUE(data.has_value());
  return data ? Bytes(data->begin(), data->end()) : Bytes{};
}

TEST(JpegSize, ReadsTheFrameHeader) {
  const Bytes jpeg = TestJpeg();
  auto size = ReadJpegSize(jpeg);
  ASSERT_TRUE(size.has_value());
  EXPECT_EQ(size->width, 64);
  EXPECT_EQ(size->height, 48);
  struct Case {
    const char* name;
    Bytes data;
    bool found;
  };
  // The fill-byte case walks i from 2 to 3 over the extra 0xff, then to 5 over the restart marker,
  // and reads height 16 and width 32 there. The segment past the end claims 0x4000 bytes, so the
  // jump leaves the data and no size is found.
  const Case cases[] = {
      {"not a JPEG", {0x89, 'P', 'N', 'G', 0, 0, 0, 0}, false},
      {"scan before any frame header", {0xff, 0xd8, 0xff, 0xda, 0, 4, 0, 0}, false},
      {"fill bytes and a restart marker first", {0xff, 0xd8, 0xff, 0xff, 0xd0, 0xff, 0xc0, 0, 11, 8, 0, 16, 0, 32, 3}, true},
      {"zero width", {0xff, 0xd8, 0xff, 0xc0, 0, 11, 8, 0, 16, 0, 0, 3}, false},
      {"cut in the frame header", {0xff, 0xd8, 0xff, 0xc0, 0, 11, 8, 0}, false},
      {"segment past the end", {0xff, 0xd8, 0xff, 0xe0, 0x40, 0, 0, 0}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReadJpegSize(c.data).has_value(), c.found);
  }
}

TEST(RtpJpeg, RoundTripsARealImageThroughPacketsAndHeaders) {
  const Bytes jpeg = TestJpeg();
  auto parsed = ParseRtpJpeg(jpeg);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().what();
  EXPECT_EQ(parsed->type, 1);
  EXPECT_EQ(parsed->width, 64);
  EXPECT_EQ(parsed->height, 48);
  // Two tables of 64 bytes.
  ASSERT_EQ(parsed->tables.size(), 128u);

  PacketizerOptions o;
  // A small limit forces the image into several packets; more than two are needed so that a middle
  // one can be dropped below.
  o.max_payload_bytes = 300;
  MjpegPacketizer p(o);
  MjpegDepacketizer d;
  auto pkts = p.Packetize(jpeg, 9000);
  ASSERT_TRUE(pkts.has_value()) << pkts.error().what();
  ASSERT_GT(pkts->size(), 2u);
  for (const RtpPacket& pk : *pkts) {
    EXPECT_EQ(pk.payload_type, 26);
    EXPECT_LE(pk.payload.size(), 300u);
    ASSERT_TRUE(d.Push(pk).has_value());
  }
  AccessUnit au;
  ASSERT_TRUE(d.Pull(au));
  ASSERT_EQ(au.units.size(), 1u);
  // The rebuilt image carries the same tables and scan data.
  auto back = ParseRtpJpeg(au.units[0]);
  // The headers are rebuilt, so the comparison covers the parsed parts and not the whole files
  // byte for byte.
  ASSERT_TRUE(back.has_value()) << back.error().what();
  EXPECT_EQ(back->tables, parsed->tables);
  EXPECT_EQ(Bytes(back->scan.begin(), back->scan.end()), Bytes(parsed->scan.begin(), parsed->scan.end()));
  EXPECT_EQ(back->type, 1);
  auto size = ReadJpegSize(au.units[0]);
  ASSERT_TRUE(size.has_value());
  EXPECT_EQ(size->width, 64);

  // A lost middle packet drops the frame once; the next frame comes through.
  auto again = p.Packetize(jpeg, 12000);
  std::vector<RtpPacket> pk2(again->begin(), again->end());
  int broken = 0;
  for (std::size_t i = 0; i < pk2.size(); ++i) {
    // Packet 0 opens the frame and packet 2 reveals the gap, which gives the one error. Later
    // packets of that timestamp are ignored quietly, so `broken` stays at 1 and nothing can be
    // pulled.
    if (i == 1) continue;
    if (auto s = d.Push(pk2[i]); !s) {
      EXPECT_TRUE(Is(s.error(), ErrBrokenFrame)) << s.error().what();
      ++broken;
    }
  }
  EXPECT_EQ(broken, 1);
  EXPECT_FALSE(d.Pull(au));
  // The same packetiser and depacketiser carry on, so this also checks that skipping ends when the
  // timestamp changes.
  auto third = p.Packetize(jpeg, 15000);
  for (const RtpPacket& pk : *third) ASSERT_TRUE(d.Push(pk).has_value());
  ASSERT_TRUE(d.Pull(au));
  EXPECT_EQ(au.rtp_timestamp, 15000u);
}

TEST(RtpJpeg, RebuildsTablesFromQ) {
  // One packet, type 0 (4:2:2), Q 50, 16x8 pixels, a tiny scan.
  RtpPacket pk;
  // The marker closes the frame; without it Pull would have nothing to return.
  pk.marker = true;
  // Bytes 1 to 3 are the zero fragment offset, then type 0, Q 50, width 2 * 8 = 16 and height 1 *
  // 8 = 8. The last two bytes are the scan.
  pk.payload = {0, 0, 0, 0, 0, 50, 2, 1, 0x12, 0x34};
  MjpegDepacketizer d;
  ASSERT_TRUE(d.Push(pk).has_value());
  AccessUnit au;
  ASSERT_TRUE(d.Pull(au));
  auto j = ParseRtpJpeg(au.units[0]);
  ASSERT_TRUE(j.has_value()) << j.error().what();
  EXPECT_EQ(j->type, 0);
  EXPECT_EQ(j->width, 16);
  EXPECT_EQ(j->height, 8);
  // Index 0 is the first luma value and index 64 the first chroma value.
  EXPECT_EQ(j->tables[0], 16);   // Q 50 is the standard table itself
  EXPECT_EQ(j->tables[64], 17);
  EXPECT_EQ(Bytes(j->scan.begin(), j->scan.end()), (Bytes{0x12, 0x34}));
}

TEST(RtpJpeg, RejectsMalformedPayloads) {
  struct Case {
    const char* name;
    Bytes payload;
    const Error* want;
  };
  // "Q 255 without tables" announces a table length of 0, and Q 255 has no cached tables to fall
  // back on. "Tables past the end" announces 128 bytes with one left.
  const Case cases[] = {
      {"short header", {0, 0, 0, 0, 1, 50}, &ErrMalformed},
      {"fragment without a start", {0, 0, 0, 9, 1, 50, 2, 2, 1}, &ErrMalformed},
      {"Q 255 without tables", {0, 0, 0, 0, 1, 255, 2, 2, 0, 0, 0, 0, 1}, &ErrMalformed},
      {"tables past the end", {0, 0, 0, 0, 1, 255, 2, 2, 0, 0, 0, 128, 1}, &ErrMalformed},
      {"unknown type", {0, 0, 0, 0, 7, 50, 2, 2, 1}, &ErrUnsupported},
      {"zero width", {0, 0, 0, 0, 1, 50, 0, 2, 1}, &ErrUnsupported},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new depacketiser per case keeps skipping and open frames from one payload out of the next.
    MjpegDepacketizer d;
    RtpPacket pk;
    pk.payload = c.payload;
    auto s = d.Push(pk);
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(Is(s.error(), *c.want)) << s.error().what();
  }
}

}  // namespace
}  // namespace orvane::media
