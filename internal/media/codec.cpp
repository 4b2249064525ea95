/*
 * Answers questions about a codec by switching on its enumerator: its recording name, whether it
 * is video, and whether a payload opens a picture. The H.264 and H.265 payload rules are delegated
 * to their own functions.
 */
#include "internal/media/codec.hpp"

#include "internal/media/h264.hpp"
#include "internal/media/h265.hpp"

namespace orvane::media {

std::string_view CodecKind(Codec codec) {
  switch (codec) {
    case Codec::kH264: return "h264";
    case Codec::kH265: return "h265";
    case Codec::kMjpeg: return "mjpeg";
    case Codec::kMpeg4Audio: return "aac";
    case Codec::kOpus: return "opus";
    case Codec::kG711:
    case Codec::kLpcm: return "pcm";
    case Codec::kGeneric: break;
  }
  return "";
}

bool IsVideo(Codec codec) { return codec == Codec::kH264 || codec == Codec::kH265 || codec == Codec::kMjpeg; }

bool PayloadStartsFrame(Codec codec, std::span<const std::uint8_t> payload) {
  switch (codec) {
    case Codec::kH264: return H264PayloadStartsFrame(payload);
    case Codec::kH265: return H265PayloadStartsFrame(payload);
    // RFC 2435: type-specific byte, then the 24-bit fragment offset.
    case Codec::kMjpeg: return payload.size() >= 4 && payload[1] == 0 && payload[2] == 0 && payload[3] == 0;
    // Covers the generic format as well as audio, and does not look at the payload, so an empty
    // one also counts.
    default: return true;
  }
}

}  // namespace orvane::media
