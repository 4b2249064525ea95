// JPEG images to RTP (RFC 2435, payload type 26): the scan data in
// fragments, the quantisation tables in-band (Q 255) in the first.
#pragma once

#include <span>

#include "internal/base/error.hpp"
#include "internal/media/packet_writer.hpp"

namespace orvane::media {

// One per outgoing stream, used by one task; not thread-safe. Only JPEGs
// RFC 2435 can describe are sent: baseline, 4:2:0 or 4:2:2 YCbCr, sizes in
// multiples of 8 up to 2040, 8-bit tables and the standard Huffman tables.
class MjpegPacketizer {
 public:
  explicit MjpegPacketizer(PacketizerOptions options = {}) : writer_(WithType(options)) {}
  // The packets of one image (borrowed), stamped `timestamp`, the marker
  // bit on the last. ErrUnsupported or ErrMalformed from ParseRtpJpeg.
  [[nodiscard]] Result<std::span<const RtpPacket>> Packetize(std::span<const std::uint8_t> jpeg,
                                                             std::uint32_t timestamp);
  const PacketWriter& writer() const { return writer_; }

 private:
  static PacketizerOptions WithType(PacketizerOptions o) {
    o.payload_type = 26;
    return o;
  }
  PacketWriter writer_;
};

}  // namespace orvane::media
