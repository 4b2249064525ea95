// RTCP sender and receiver reports (RFC 3550 sections 6.4.1, 6.4.2) and the
// NTP time format they carry. Other RTCP packet types in a compound packet
// (SDES, BYE, APP, feedback) are skipped by the parser.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/base/time.hpp"

namespace orvane::media {

struct ReceptionReport {
  std::uint32_t ssrc = 0;               // the source reported on
  std::uint8_t fraction_lost = 0;       // fixed point, /256
  std::int32_t cumulative_lost = 0;     // 24-bit signed
  std::uint32_t highest_sequence = 0;   // extended highest sequence number received
  std::uint32_t jitter = 0;             // interarrival jitter, clock units
  std::uint32_t last_sr = 0;            // middle 32 bits of the last SR's NTP time
  std::uint32_t delay_since_last_sr = 0;  // units of 1/65536 s
};

struct SenderReport {
  std::uint32_t ssrc = 0;
  std::uint64_t ntp_time = 0;  // 32.32 fixed point seconds since 1900
  std::uint32_t rtp_time = 0;  // the RTP timestamp of the same instant
  std::uint32_t packet_count = 0;
  std::uint32_t octet_count = 0;
  std::vector<ReceptionReport> reports;  // at most 31
};

struct ReceiverReport {
  std::uint32_t ssrc = 0;
  std::vector<ReceptionReport> reports;  // at most 31
};

struct RtcpCompound {
  std::vector<SenderReport> sender_reports;
  std::vector<ReceiverReport> receiver_reports;
};

// Parses a compound RTCP packet (borrowed for the call). ErrMalformed when a
// packet's header or length does not fit.
[[nodiscard]] Result<RtcpCompound> ParseRtcp(std::span<const std::uint8_t> data);
// Append the wire form; only the first 31 reception reports are written.
void MarshalSenderReport(const SenderReport& sr, std::vector<std::uint8_t>& out);
void MarshalReceiverReport(const ReceiverReport& rr, std::vector<std::uint8_t>& out);

// Wall-clock time to and from the 64-bit NTP format (era 0, 1900 to 2036).
std::uint64_t NtpFromTime(Time t);
Time TimeFromNtp(std::uint64_t ntp);

}  // namespace orvane::media
