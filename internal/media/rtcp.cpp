/*
 * Translates RTCP sender and receiver reports to and from their wire form, and wall-clock time to
 * and from NTP time. ParseRtcp walks a compound packet by each header's length, decodes the two
 * report types and steps over the others; one malformed packet fails the whole call. The marshal
 * functions append a header, the fixed fields and then the report blocks, so successive calls on
 * one vector build a compound packet.
 */
#include "internal/media/rtcp.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "internal/media/byte_io.hpp"
#include "internal/media/errors.hpp"

namespace orvane::media {
namespace {

constexpr std::uint8_t kTypeSenderReport = 200;
constexpr std::uint8_t kTypeReceiverReport = 201;
constexpr std::size_t kReportBlockBytes = 24;
constexpr std::int64_t kNtpUnixOffsetSeconds = 2208988800;  // 1900-01-01 to 1970-01-01

// Reads 24 bytes from p without a check; ParseRtcp has compared the block count with the packet's
// size before calling.
ReceptionReport ParseBlock(const std::uint8_t* p) {
  ReceptionReport r;
  r.ssrc = Be32(p);
  r.fraction_lost = p[4];
  std::uint32_t lost = Be24(p + 5);
  // For example 0xfffffd becomes 0xfffffffd, which is -3.
  if (lost & 0x800000) lost |= 0xff000000;  // sign-extend the 24-bit count
  r.cumulative_lost = static_cast<std::int32_t>(lost);
  r.highest_sequence = Be32(p + 8);
  r.jitter = Be32(p + 12);
  r.last_sr = Be32(p + 16);
  r.delay_since_last_sr = Be32(p + 20);
  return r;
}

void PutBlock(const ReceptionReport& r, std::vector<std::uint8_t>& out) {
  PutBe32(out, r.ssrc);
  out.push_back(r.fraction_lost);
  // Clamped before masking so that a count out of range saturates: 0x800000 would otherwise read
  // back as -0x800000.
  const std::int32_t lost = std::clamp<std::int32_t>(r.cumulative_lost, -0x800000, 0x7fffff);
  PutBe24(out, static_cast<std::uint32_t>(lost) & 0xffffff);
  PutBe32(out, r.highest_sequence);
  PutBe32(out, r.jitter);
  PutBe32(out, r.last_sr);
  PutBe32(out, r.delay_since_last_sr);
}

// count must fit in five bits, or it would spill into the padding bit. body_bytes leaves out this
// 4-byte header, and the length field holds 32-bit words minus one: a sender report with one block
// has 48 body bytes, so 52 / 4 - 1 = 12.
void PutHeader(std::vector<std::uint8_t>& out, std::size_t count, std::uint8_t type, std::size_t body_bytes) {
  out.push_back(static_cast<std::uint8_t>(0x80 | count));
  out.push_back(type);
  PutBe16(out, static_cast<std::uint32_t>((body_bytes + 4) / 4 - 1));
}

}  // namespace

Result<RtcpCompound> ParseRtcp(std::span<const std::uint8_t> data) {
  RtcpCompound out;
  // Needs its own check, since the loop below would not run and an empty result would count as
  // success.
  if (data.empty()) return Fail(ErrMalformed, "empty RTCP packet");
  std::size_t pos = 0;
  while (pos < data.size()) {
    const auto rest = data.subspan(pos);
    if (rest.size() < 4) return Fail(ErrMalformed, fmt::format("RTCP header cut short ({})", HexQuote(rest)));
    if (rest[0] >> 6 != 2)
      return Fail(ErrMalformed, fmt::format("RTCP version {} in first byte {:#04x}", rest[0] >> 6, rest[0]));
    const std::size_t count = rest[0] & 0x1f;
    const std::uint8_t type = rest[1];
    // The field is words minus one, so length is at least 4 and each pass moves forward.
    const std::size_t length = (static_cast<std::size_t>(Be16(&rest[2])) + 1) * 4;
    if (length > rest.size())
      return Fail(ErrMalformed, fmt::format("RTCP packet type {} of {} bytes past the end of {} ({})", type, length,
                                            rest.size(), HexQuote(rest)));
    std::size_t body = length;
    if (rest[0] & 0x20) {  // padding: the last byte counts it
      const std::size_t n = rest[length - 1];
      // The count includes itself, so 0 is invalid, and it may not reach into the 4-byte header.
      if (n == 0 || n > length - 4)
        return Fail(ErrMalformed, fmt::format("RTCP padding count {:#04x} in {} bytes", n, length));
      body -= n;
    }
    const std::uint8_t* p = rest.data();
    if (type == kTypeSenderReport) {
      // 28 is the header plus 24 bytes of sender fields. Padding cannot stand in for blocks,
      // because body excludes it; extra bytes after the last block are accepted and ignored.
      if (body < 28 + count * kReportBlockBytes)
        return Fail(ErrMalformed, fmt::format("RTCP sender report of {} bytes with {} blocks ({})", body, count,
                                              HexQuote(rest)));
      SenderReport sr;
      sr.ssrc = Be32(p + 4);
      sr.ntp_time = static_cast<std::uint64_t>(Be32(p + 8)) << 32 | Be32(p + 12);
      sr.rtp_time = Be32(p + 16);
      sr.packet_count = Be32(p + 20);
      sr.octet_count = Be32(p + 24);
      for (std::size_t i = 0; i < count; ++i) sr.reports.push_back(ParseBlock(p + 28 + i * kReportBlockBytes));
      out.sender_reports.push_back(std::move(sr));
    } else if (type == kTypeReceiverReport) {
      // 8 is the header plus the sender's SSRC.
      if (body < 8 + count * kReportBlockBytes)
        return Fail(ErrMalformed, fmt::format("RTCP receiver report of {} bytes with {} blocks ({})", body, count,
                                              HexQuote(rest)));
      ReceiverReport rr;
      rr.ssrc = Be32(p + 4);
      for (std::size_t i = 0; i < count; ++i) rr.reports.push_back(ParseBlock(p + 8 + i * kReportBlockBytes));
      out.receiver_reports.push_back(std::move(rr));
    }
    // Moves by the full length, padding included, to land on the next header.
    pos += length;
  }
  return out;
}

void MarshalSenderReport(const SenderReport& sr, std::vector<std::uint8_t>& out) {
  // The header's count field has five bits, so 31 is its maximum.
  const std::size_t n = std::min<std::size_t>(sr.reports.size(), 31);
  PutHeader(out, n, kTypeSenderReport, 24 + n * kReportBlockBytes);
  PutBe32(out, sr.ssrc);
  PutBe32(out, static_cast<std::uint32_t>(sr.ntp_time >> 32));
  PutBe32(out, static_cast<std::uint32_t>(sr.ntp_time));
  PutBe32(out, sr.rtp_time);
  PutBe32(out, sr.packet_count);
  PutBe32(out, sr.octet_count);
  for (std::size_t i = 0; i < n; ++i) PutBlock(sr.reports[i], out);
}

void MarshalReceiverReport(const ReceiverReport& rr, std::vector<std::uint8_t>& out) {
  const std::size_t n = std::min<std::size_t>(rr.reports.size(), 31);
  PutHeader(out, n, kTypeReceiverReport, 4 + n * kReportBlockBytes);
  PutBe32(out, rr.ssrc);
  for (std::size_t i = 0; i < n; ++i) PutBlock(rr.reports[i], out);
}

std::uint64_t NtpFromTime(Time t) {
  const std::int64_t ns = UnixNanos(t);
  const std::int64_t secs = ns / 1'000'000'000 + kNtpUnixOffsetSeconds;
  const std::int64_t rem = ns % 1'000'000'000;
  // rem is below 2^30, so the shift stays within 64 bits. Half a second gives 0x80000000; the
  // division rounds down.
  const std::uint64_t frac = (static_cast<std::uint64_t>(rem) << 32) / 1'000'000'000;
  return static_cast<std::uint64_t>(secs) << 32 | frac;
}

Time TimeFromNtp(std::uint64_t ntp) {
  const std::int64_t secs = static_cast<std::int64_t>(ntp >> 32) - kNtpUnixOffsetSeconds;
  const std::uint64_t frac = ntp & 0xffffffff;
  // Adding half a unit rounds to the nearest nanosecond. A fraction step is about 0.23 ns, so this
  // undoes the rounding down in NtpFromTime. A result of a full 1'000'000'000 simply carries into
  // the seconds in the sum below.
  const std::int64_t ns = static_cast<std::int64_t>((frac * 1'000'000'000 + (1ull << 31)) >> 32);
  return FromUnixNanos(secs * 1'000'000'000 + ns);
}

}  // namespace orvane::media
