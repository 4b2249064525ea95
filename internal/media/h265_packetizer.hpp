// H.265 access units to RTP (RFC 7798 without DONL): NAL units that fit go
// as single NAL unit packets, larger ones as fragmentation units.
#pragma once

#include <span>

#include "internal/base/error.hpp"
#include "internal/media/nal.hpp"
#include "internal/media/packet_writer.hpp"

namespace orvane::media {

// One per outgoing stream, used by one task; not thread-safe.
class H265Packetizer {
 public:
  explicit H265Packetizer(const PacketizerOptions& options = {}) : writer_(options) {}
  // As H264Packetizer::Packetize; ErrMalformed for a unit shorter than its
  // two-byte header or with the forbidden bit.
  [[nodiscard]] Result<std::span<const RtpPacket>> Packetize(std::span<const Nal> nals, std::uint32_t timestamp);
  const PacketWriter& writer() const { return writer_; }

 private:
  PacketWriter writer_;
};

}  // namespace orvane::media
