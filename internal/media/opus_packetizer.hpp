// Opus packets to RTP (RFC 7587).
#pragma once

#include <span>

#include "internal/base/error.hpp"
#include "internal/media/format.hpp"
#include "internal/media/packet_writer.hpp"

namespace orvane::media {

// One RTP packet per Opus packet, no marker. One per outgoing stream, used
// by one task; not thread-safe.
class OpusPacketizer {
 public:
  [[nodiscard]] static Result<OpusPacketizer> Create(const Format& format, PacketizerOptions options = {});
  // ErrTooLarge for an Opus packet over the maximum payload (RFC 7587 does
  // not fragment), ErrMalformed for an empty one.
  [[nodiscard]] Result<std::span<const RtpPacket>> Packetize(std::span<const std::uint8_t> packet,
                                                             std::uint32_t timestamp);
  const PacketWriter& writer() const { return writer_; }

 private:
  explicit OpusPacketizer(const PacketizerOptions& options) : writer_(options) {}
  PacketWriter writer_;
};

}  // namespace orvane::media
