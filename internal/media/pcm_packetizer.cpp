#include "internal/media/pcm_packetizer.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "internal/media/errors.hpp"

namespace orvane::media {

Result<PcmPacketizer> PcmPacketizer::Create(const Format& f, PacketizerOptions options) {
  const int channels = f.channels > 0 ? f.channels : 1;
  options.payload_type = f.payload_type;
  if (f.codec == Codec::kG711) return PcmPacketizer(options, static_cast<std::size_t>(channels));
  if (f.codec == Codec::kLpcm && (f.bit_depth == 8 || f.bit_depth == 16 || f.bit_depth == 24))
    return PcmPacketizer(options, static_cast<std::size_t>(channels * f.bit_depth / 8));
  return Fail(ErrUnsupported, fmt::format("PCM packetiser for {}", CodecName(f)));
}

Result<std::span<const RtpPacket>> PcmPacketizer::Packetize(std::span<const std::uint8_t> samples,
                                                            std::uint32_t timestamp) {
  if (samples.size() % frame_bytes_ != 0)
    return Fail(ErrMalformed, fmt::format("{} bytes of samples for {}-byte sample frames", samples.size(), frame_bytes_));
  writer_.Begin();
  const std::size_t chunk = std::max<std::size_t>(writer_.max_payload() / frame_bytes_, 1) * frame_bytes_;
  for (std::size_t pos = 0; pos < samples.size(); pos += chunk) {
    const std::size_t n = std::min(chunk, samples.size() - pos);
    auto& p = writer_.Next(timestamp + static_cast<std::uint32_t>(pos / frame_bytes_), false);
    p.payload.assign(samples.begin() + pos, samples.begin() + pos + n);
  }
  return writer_.Batch();
}

}  // namespace orvane::media
