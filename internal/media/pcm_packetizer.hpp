// Audio samples to RTP for sample-based formats (RFC 3551): G.711 and
// linear PCM. Samples are split at whole sample frames, each packet stamped
// with the time of its first sample.
#pragma once

#include <span>

#include "internal/base/error.hpp"
#include "internal/media/format.hpp"
#include "internal/media/packet_writer.hpp"

namespace orvane::media {

// One per outgoing stream, used by one task; not thread-safe.
class PcmPacketizer {
 public:
  // ErrUnsupported unless the format is G.711 or LPCM (8, 16 or 24 bits).
  [[nodiscard]] static Result<PcmPacketizer> Create(const Format& format, PacketizerOptions options = {});
  // The packets of one run of samples (borrowed for the call), in the
  // format's own coding, starting at `timestamp` in sample units; no marker.
  // ErrMalformed when the bytes are not whole sample frames.
  [[nodiscard]] Result<std::span<const RtpPacket>> Packetize(std::span<const std::uint8_t> samples,
                                                             std::uint32_t timestamp);
  const PacketWriter& writer() const { return writer_; }

 private:
  PcmPacketizer(const PacketizerOptions& options, std::size_t frame_bytes)
      : writer_(options), frame_bytes_(frame_bytes) {}
  PacketWriter writer_;
  std::size_t frame_bytes_;
};

}  // namespace orvane::media
