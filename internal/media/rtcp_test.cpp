/*
 * Checks RTCP reports by marshalling and parsing them back, by feeding hand-written broken
 * packets, and by converting times in both directions. The round trip joins both report types in
 * one buffer, as a compound packet does.
 */
#include "internal/media/rtcp.hpp"

#include <gtest/gtest.h>

#include "internal/media/errors.hpp"

namespace orvane::media {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(Rtcp, SenderAndReceiverReportsRoundTripInACompoundPacket) {
  // The loss counts, -3 here and 0x7fffff below, cover the sign extension and the largest positive
  // 24-bit value.
  SenderReport sr{.ssrc = 0x11223344,
                  .ntp_time = 0xe1b2c3d4'80000000ull,
                  .rtp_time = 90000,
                  .packet_count = 12,
                  .octet_count = 3400,
                  .reports = {{.ssrc = 5, .fraction_lost = 25, .cumulative_lost = -3, .highest_sequence = 70000,
                               .jitter = 17, .last_sr = 0xb2c3d480, .delay_since_last_sr = 65536}}};
  ReceiverReport rr{.ssrc = 9, .reports = {{.ssrc = 0x11223344, .cumulative_lost = 0x7fffff}}};
  Bytes wire;
  MarshalSenderReport(sr, wire);
  MarshalReceiverReport(rr, wire);
  // An SDES packet between them is skipped.
  const Bytes sdes = {0x81, 202, 0, 2, 0, 0, 0, 9, 0, 0, 0, 0};
  // 52 is the size of the sender report: 4 bytes of header, 24 of sender fields and one 24-byte
  // block. The inserted packet's length field of 2 makes it 12 bytes, which the parser must skip
  // exactly to find the receiver report.
  wire.insert(wire.begin() + 52, sdes.begin(), sdes.end());
  auto c = ParseRtcp(wire);
  ASSERT_TRUE(c.has_value()) << c.error().what();
  ASSERT_EQ(c->sender_reports.size(), 1u);
  ASSERT_EQ(c->receiver_reports.size(), 1u);
  const SenderReport& s = c->sender_reports[0];
  EXPECT_EQ(s.ssrc, sr.ssrc);
  EXPECT_EQ(s.ntp_time, sr.ntp_time);
  EXPECT_EQ(s.rtp_time, sr.rtp_time);
  EXPECT_EQ(s.packet_count, 12u);
  EXPECT_EQ(s.octet_count, 3400u);
  ASSERT_EQ(s.reports.size(), 1u);
  EXPECT_EQ(s.reports[0].cumulative_lost, -3);
  EXPECT_EQ(s.reports[0].fraction_lost, 25);
  EXPECT_EQ(s.reports[0].highest_sequence, 70000u);
  EXPECT_EQ(s.reports[0].delay_since_last_sr, 65536u);
  EXPECT_EQ(c->receiver_reports[0].reports[0].cumulative_lost, 0x7fffff);
}

TEST(Rtcp, RejectsMalformedPackets) {
  struct Case {
    const char* name;
    Bytes wire;
  };
  // Each input breaks one rule. The fifth, for instance, announces one block, which needs 32
  // bytes, but its length field covers 8; the last counts 9 padding bytes where 4 follow the
  // header.
  const Case cases[] = {
      {"empty", {}},
      {"short header", {0x80, 200}},
      {"version 0", {0x00, 201, 0, 1, 0, 0, 0, 1}},
      {"length past the end", {0x80, 201, 0, 5, 0, 0, 0, 1}},
      {"report blocks past the length", {0x81, 201, 0, 1, 0, 0, 0, 1}},
      {"padding over the packet", {0xa0, 201, 0, 1, 0, 0, 0, 9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseRtcp(c.wire);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(Is(r.error(), ErrMalformed)) << r.error().what();
  }
}

TEST(Rtcp, NtpTimeConvertsBothWays) {
  // 2026-01-01T00:00:00.5Z
  const Time t = FromUnixNanos(1767225600'500000000);
  const std::uint64_t ntp = NtpFromTime(t);
  EXPECT_EQ(ntp >> 32, 1767225600u + 2208988800u);
  // Half a second is exactly half of 2^32.
  EXPECT_EQ(ntp & 0xffffffff, 0x80000000u);
  EXPECT_EQ(TimeFromNtp(ntp), t);
  // 123456789 ns has no exact 32-bit binary fraction, so this holds only if the way back rounds to
  // nearest.
  EXPECT_EQ(TimeFromNtp(NtpFromTime(FromUnixNanos(1767225600'123456789))), FromUnixNanos(1767225600'123456789));
}

}  // namespace
}  // namespace orvane::media
