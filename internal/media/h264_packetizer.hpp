// H.264 access units to RTP (RFC 6184 packetization mode 1): NAL units that
// fit go as single NAL unit packets, larger ones as FU-A fragments.
#pragma once

#include <span>

#include "internal/base/error.hpp"
#include "internal/media/nal.hpp"
#include "internal/media/packet_writer.hpp"

namespace orvane::media {

// One per outgoing stream, used by one task; not thread-safe.
class H264Packetizer {
 public:
  explicit H264Packetizer(const PacketizerOptions& options = {}) : writer_(options) {}
  // The packets of one access unit (NAL units borrowed for the call), every
  // one stamped `timestamp`, the marker bit on the last. They stay valid
  // until the next call. ErrMalformed for a NAL unit with the forbidden bit.
  [[nodiscard]] Result<std::span<const RtpPacket>> Packetize(std::span<const Nal> nals, std::uint32_t timestamp);
  const PacketWriter& writer() const { return writer_; }

 private:
  PacketWriter writer_;
};

}  // namespace orvane::media
