// The RTP side every packetiser shares: payload type, SSRC, the running
// sequence number and a pool of packets reused from one call to the next.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "internal/media/rtp_packet.hpp"

namespace orvane::media {

// Settings common to every packetiser; the defaults suit RTSP over TCP and UDP.
struct PacketizerOptions {
  std::uint8_t payload_type = 96;
  std::size_t max_payload_bytes = 1400;         // keeps a packet under a 1500-byte MTU with IP, UDP and RTP
  std::optional<std::uint32_t> ssrc;            // random when absent
  std::optional<std::uint16_t> initial_sequence;  // random when absent
};

class PacketWriter {
 public:
  explicit PacketWriter(const PacketizerOptions& options);
  std::uint32_t ssrc() const { return ssrc_; }
  std::uint16_t next_sequence() const { return sequence_; }
  std::size_t max_payload() const { return max_payload_; }
  std::uint8_t payload_type() const { return payload_type_; }

  void Begin() { used_ = 0; }  // a new batch; the previous one's packets are reused
  // The next packet of the batch, header filled, payload empty.
  RtpPacket& Next(std::uint32_t timestamp, bool marker);
  std::span<const RtpPacket> Batch() const { return {pool_.data(), used_}; }
  void MarkLast() {  // the marker bit on the batch's last packet
    if (used_ > 0) pool_[used_ - 1].marker = true;
  }
  // Forgets the batch (an error while building it) without spending sequence numbers.
  void Abandon();

 private:
  std::uint8_t payload_type_;
  std::size_t max_payload_;
  std::uint32_t ssrc_;
  std::uint16_t sequence_;
  std::vector<RtpPacket> pool_;
  std::size_t used_ = 0;
};

}  // namespace orvane::media
