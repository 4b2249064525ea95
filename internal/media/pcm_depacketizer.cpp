/*
 * Works out how many bytes one sample frame takes and uses that size to check each RTP payload
 * before passing it on as one finished unit.
 */
#include "internal/media/pcm_depacketizer.hpp"

#include <fmt/format.h>

#include "internal/media/errors.hpp"

namespace orvane::media {

Result<std::size_t> PcmFrameBytes(const Format& f) {
  // A channel count of zero or less is taken as mono. The 64-bit product keeps a huge count from
  // overflowing before the limit below is tested.
  const std::uint64_t channels = f.channels > 0 ? static_cast<std::uint64_t>(f.channels) : 1;
  std::uint64_t bytes = 0;
  if (f.codec == Codec::kG711) bytes = channels;
  else if (f.codec == Codec::kLpcm && (f.bit_depth == 8 || f.bit_depth == 16 || f.bit_depth == 24))
    bytes = channels * static_cast<std::uint64_t>(f.bit_depth / 8);
  else return Fail(ErrUnsupported, fmt::format("{} is not PCM", CodecName(f)));
  if (bytes > 0xFFFF - kRtpHeaderBytes)
    return Fail(ErrUnsupported, fmt::format("{} channels: a sample frame does not fit an RTP packet", channels));
  return static_cast<std::size_t>(bytes);
}

Result<PcmDepacketizer> PcmDepacketizer::Create(const Format& f) {
  auto bytes = PcmFrameBytes(f);
  if (!bytes) return Fail(bytes.error(), "PCM depacketiser");
  return PcmDepacketizer(*bytes);
}

Status PcmDepacketizer::Push(const RtpPacket& packet) {
  const auto& p = packet.payload;
  // Zero is a multiple of any frame size, so the empty payload needs its own test.
  if (p.empty() || p.size() % frame_bytes_ != 0)
    return Fail(ErrMalformed, fmt::format("audio payload of {} bytes for {}-byte sample frames", p.size(), frame_bytes_));
  // Drops a unit left begun when an earlier Add failed.
  units_.Discard();
  units_.Begin(packet.timestamp);
  ORVANE_TRY(units_.Add(p));
  units_.Finish();
  return {};
}

}  // namespace orvane::media
