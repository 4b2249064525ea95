/*
 * Carries Opus packets in and out of RTP one to one. Push turns a payload into a finished unit
 * that Pull hands out, and Packetize copies a packet into a batch of one.
 */
#include "internal/media/opus_depacketizer.hpp"

#include <fmt/format.h>

#include "internal/media/errors.hpp"

namespace orvane::media {

Result<OpusDepacketizer> OpusDepacketizer::Create(const Format& f) {
  if (f.codec != Codec::kOpus) return Fail(ErrUnsupported, fmt::format("Opus depacketiser for {}", CodecName(f)));
  return OpusDepacketizer();
}

Status OpusDepacketizer::Push(const RtpPacket& packet) {
  if (packet.payload.empty())
    return Fail(ErrMalformed, fmt::format("empty Opus payload at sequence number {}", packet.sequence_number));
  // An Add that fails returns before Finish, so a unit begun by an earlier call may remain; it is
  // dropped before the next begins.
  units_.Discard();
  units_.Begin(packet.timestamp);
  ORVANE_TRY(units_.Add(packet.payload));
  units_.Finish();
  return {};
}

Result<OpusPacketizer> OpusPacketizer::Create(const Format& f, PacketizerOptions options) {
  if (f.codec != Codec::kOpus) return Fail(ErrUnsupported, fmt::format("Opus packetiser for {}", CodecName(f)));
  // The stream's negotiated number replaces whatever type the caller's options held.
  options.payload_type = f.payload_type;
  return OpusPacketizer(options);
}

Result<std::span<const RtpPacket>> OpusPacketizer::Packetize(std::span<const std::uint8_t> packet,
                                                             std::uint32_t timestamp) {
  if (packet.empty()) return Fail(ErrMalformed, "empty Opus packet");
  // Both checks come before Begin, so a refused packet spends no sequence number.
  if (packet.size() > writer_.max_payload())
    return Fail(ErrTooLarge, fmt::format("Opus packet of {} bytes", packet.size()));
  writer_.Begin();
  writer_.Next(timestamp, false).payload.assign(packet.begin(), packet.end());
  return writer_.Batch();
}

}  // namespace orvane::media
