// RTP to Opus packets (RFC 7587): each RTP payload is one Opus packet.
#pragma once

#include "internal/base/error.hpp"
#include "internal/media/access_unit.hpp"
#include "internal/media/format.hpp"
#include "internal/media/packet_writer.hpp"
#include "internal/media/rtp_packet.hpp"
#include "internal/media/unit_builder.hpp"

namespace orvane::media {

// One per stream, used by one task; not thread-safe. Packets stand alone,
// so a loss breaks no later frame.
class OpusDepacketizer {
 public:
  [[nodiscard]] static Result<OpusDepacketizer> Create(const Format& format);  // ErrUnsupported unless Opus
  // ErrMalformed for an empty payload.
  [[nodiscard]] Status Push(const RtpPacket& packet);
  bool Pull(AccessUnit& out) { return units_.Pull(out); }
  void Reset() { units_.Reset(); }

 private:
  OpusDepacketizer() = default;
  UnitBuilder units_{false};
};

// Opus packets to RTP: one packet per Opus packet, no marker.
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
