// AAC access units to RTP (RFC 3640 AAC-hbr): as many whole units per packet
// as fit, a unit larger than a packet in fragments.
#pragma once

#include <span>

#include "internal/base/error.hpp"
#include "internal/media/format.hpp"
#include "internal/media/packet_writer.hpp"

namespace orvane::media {

// One per outgoing stream, used by one task; not thread-safe.
class AacPacketizer {
 public:
  // ErrUnsupported unless the format is MPEG-4 audio with an
  // AudioSpecificConfig and AU-header lengths this packetiser writes
  // (size length 1 to 16, index lengths at most 8).
  [[nodiscard]] static Result<AacPacketizer> Create(const Format& format, PacketizerOptions options = {});

  // The packets for consecutive access units (borrowed for the call), the
  // first of which starts at `timestamp`; a packet's timestamp is that of
  // its first unit, each unit lasting one frame of samples. The marker bit
  // is set on every packet that ends a unit. ErrTooLarge for a unit whose
  // size does not fit the AU header.
  [[nodiscard]] Result<std::span<const RtpPacket>> Packetize(std::span<const std::span<const std::uint8_t>> units,
                                                             std::uint32_t timestamp);
  const PacketWriter& writer() const { return writer_; }

 private:
  AacPacketizer(const PacketizerOptions& options, int size_length, int index_length, int index_delta_length,
                int samples_per_unit)
      : writer_(options),
        size_length_(size_length),
        index_length_(index_length),
        index_delta_length_(index_delta_length),
        samples_per_unit_(samples_per_unit) {}
  void Flush(std::span<const std::span<const std::uint8_t>> units, std::uint32_t timestamp);

  PacketWriter writer_;
  int size_length_, index_length_, index_delta_length_, samples_per_unit_;
};

}  // namespace orvane::media
