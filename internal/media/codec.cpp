#include "internal/media/codec.hpp"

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

}  // namespace orvane::media
