#include "internal/mp4/codec.hpp"

namespace orvane::mp4 {
std::string_view CodecKind(const Codec& codec) {
  static constexpr std::string_view kKinds[] = {"h264", "h265", "mjpeg", "aac", "opus", "pcm"};
  return kKinds[codec.index()];
}

bool IsVideo(const Codec& codec) {
  return std::holds_alternative<H264>(codec) || std::holds_alternative<H265>(codec) ||
         std::holds_alternative<MJPEG>(codec);
}

}  // namespace orvane::mp4
