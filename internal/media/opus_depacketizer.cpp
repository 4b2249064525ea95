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
  units_.Discard();
  units_.Begin(packet.timestamp);
  ORVANE_TRY(units_.Add(packet.payload));
  units_.Finish();
  return {};
}

}  // namespace orvane::media
