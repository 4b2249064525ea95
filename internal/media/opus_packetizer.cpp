/*
 * Wraps each Opus packet in a single RTP packet held by the writer. The returned span points into
 * the writer's pool, so the next successful call overwrites it.
 */
#include "internal/media/opus_packetizer.hpp"

#include <fmt/format.h>

#include "internal/media/errors.hpp"

namespace orvane::media {

Result<OpusPacketizer> OpusPacketizer::Create(const Format& f, PacketizerOptions options) {
  if (f.codec != Codec::kOpus) return Fail(ErrUnsupported, fmt::format("Opus packetiser for {}", CodecName(f)));
  // The format's payload type wins over the one in the options.
  options.payload_type = f.payload_type;
  return OpusPacketizer(options);
}

Result<std::span<const RtpPacket>> OpusPacketizer::Packetize(std::span<const std::uint8_t> packet,
                                                             std::uint32_t timestamp) {
  // Refusing before Begin leaves the previous batch and the sequence number untouched.
  if (packet.empty()) return Fail(ErrMalformed, "empty Opus packet");
  if (packet.size() > writer_.max_payload())
    return Fail(ErrTooLarge, fmt::format("Opus packet of {} bytes", packet.size()));
  writer_.Begin();
  writer_.Next(timestamp, false).payload.assign(packet.begin(), packet.end());
  return writer_.Batch();
}

}  // namespace orvane::media
