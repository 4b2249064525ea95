/*
 * Splits a run of samples into RTP packets that each hold whole sample frames, with the frame size
 * taken from PcmFrameBytes, as in the depacketiser. An empty run passes the size check and gives
 * an empty batch.
 */
#include "internal/media/pcm_packetizer.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "internal/media/errors.hpp"
#include "internal/media/pcm_depacketizer.hpp"

namespace orvane::media {

Result<PcmPacketizer> PcmPacketizer::Create(const Format& f, PacketizerOptions options) {
  options.payload_type = f.payload_type;
  auto bytes = PcmFrameBytes(f);
  if (!bytes) return Fail(bytes.error(), "PCM packetiser");
  return PcmPacketizer(options, *bytes);
}

Result<std::span<const RtpPacket>> PcmPacketizer::Packetize(std::span<const std::uint8_t> samples,
                                                            std::uint32_t timestamp) {
  if (samples.size() % frame_bytes_ != 0)
    return Fail(ErrMalformed, fmt::format("{} bytes of samples for {}-byte sample frames", samples.size(), frame_bytes_));
  writer_.Begin();
  // Rounds the limit down to whole frames: 1000 bytes with 3-byte frames gives 333 * 3 = 999. At
  // least one frame is sent, even if it exceeds the limit.
  const std::size_t chunk = std::max<std::size_t>(writer_.max_payload() / frame_bytes_, 1) * frame_bytes_;
  for (std::size_t pos = 0; pos < samples.size(); pos += chunk) {
    const std::size_t n = std::min(chunk, samples.size() - pos);
    // The clock counts sample frames, not bytes, and wraps at 32 bits.
    auto& p = writer_.Next(timestamp + static_cast<std::uint32_t>(pos / frame_bytes_), false);
    p.payload.assign(samples.begin() + pos, samples.begin() + pos + n);
  }
  return writer_.Batch();
}

}  // namespace orvane::media
