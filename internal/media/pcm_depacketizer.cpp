#include "internal/media/pcm_depacketizer.hpp"

#include <fmt/format.h>

#include "internal/media/errors.hpp"

namespace orvane::media {

Result<PcmDepacketizer> PcmDepacketizer::Create(const Format& f) {
  const int channels = f.channels > 0 ? f.channels : 1;
  if (f.codec == Codec::kG711) return PcmDepacketizer(static_cast<std::size_t>(channels));
  if (f.codec == Codec::kLpcm && (f.bit_depth == 8 || f.bit_depth == 16 || f.bit_depth == 24))
    return PcmDepacketizer(static_cast<std::size_t>(channels * f.bit_depth / 8));
  return Fail(ErrUnsupported, fmt::format("PCM depacketiser for {}", CodecName(f)));
}

Status PcmDepacketizer::Push(const RtpPacket& packet) {
  const auto& p = packet.payload;
  if (p.empty() || p.size() % frame_bytes_ != 0)
    return Fail(ErrMalformed, fmt::format("audio payload of {} bytes for {}-byte sample frames", p.size(), frame_bytes_));
  units_.Discard();
  units_.Begin(packet.timestamp);
  ORVANE_TRY(units_.Add(p));
  units_.Finish();
  return {};
}

}  // namespace orvane::media
