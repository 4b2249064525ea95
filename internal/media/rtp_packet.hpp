// RTP packets (RFC 3550 section 5.1): version 2, CSRC list, one header
// extension, padding and the marker bit.
//
//   RtpPacket p;                       // long-lived: its buffers are reused
//   if (auto s = p.Unmarshal(bytes); !s) ...;   // ErrMalformed
//   p.MarshalTo(out);                  // appends the wire form
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "internal/base/error.hpp"

namespace orvane::media {

inline constexpr std::size_t kRtpHeaderBytes = 12;

// One RTP packet, owning its payload. Unmarshal reuses the vectors' capacity,
// so a packet object kept per stream costs no allocation per packet once warm.
// Not thread-safe; a plain value.
struct RtpPacket {
  std::uint8_t payload_type = 0;  // 7 bits
  bool marker = false;
  std::uint16_t sequence_number = 0;
  std::uint32_t timestamp = 0;  // in the format's clock units
  std::uint32_t ssrc = 0;
  std::uint8_t csrc_count = 0;  // 0..15, entries of csrc in use
  std::array<std::uint32_t, 15> csrc{};
  bool has_extension = false;
  std::uint16_t extension_profile = 0;
  std::vector<std::uint8_t> extension;  // the extension body, without its 4-byte header
  // Reading: how many padding bytes the packet had (removed from payload).
  // Writing: how many to add (0 for none); the last one holds the count.
  std::uint8_t padding_bytes = 0;
  std::vector<std::uint8_t> payload;

  // Parses `data` (borrowed for the call) into this packet. Fails with
  // ErrMalformed quoting the offending bytes; the packet is then unspecified.
  [[nodiscard]] Status Unmarshal(std::span<const std::uint8_t> data);
  // Size of the wire form, header extension padded to whole 32-bit words.
  std::size_t MarshalSize() const;
  // Appends the wire form to `out`.
  void MarshalTo(std::vector<std::uint8_t>& out) const;
};

// How far `to` lies after `from` in RTP sequence-number space (modulo 2^16):
// 1 for the next packet, 0 for a duplicate, negative for an older packet.
inline int SequenceDelta(std::uint16_t from, std::uint16_t to) {
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(to - from));
}

// Tracks the sequence numbers of one RTP stream and tells, for each packet,
// how many packets went missing just before it. Owned by one depacketiser.
class SequenceTracker {
 public:
  // Returns the number of packets lost before this one (0 when it follows
  // directly, or for the first packet). A packet that is not newer than the
  // last one (duplicate or reordered late) counts as a loss of 1, since the
  // unit it belonged to can no longer be trusted.
  std::uint32_t Observe(std::uint16_t seq) {
    if (!started_) {
      started_ = true;
      last_ = seq;
      return 0;
    }
    const int d = SequenceDelta(last_, seq);
    last_ = seq;
    if (d == 1) return 0;
    return d > 1 ? static_cast<std::uint32_t>(d - 1) : 1;
  }
  void Reset() { started_ = false; }

 private:
  bool started_ = false;
  std::uint16_t last_ = 0;
};

}  // namespace orvane::media
