// The codec settings a track is written from. The sample entries read what
// they need from the parameter sets and the AudioSpecificConfig with media's
// parsers, the same the recorder reports the picture size with.
#pragma once

#include <cstdint>
#include <string_view>
#include <variant>
#include <vector>


namespace orvane::mp4 {

using Bytes = std::vector<std::uint8_t>;

// Parameter sets are NAL units without start code or length prefix.
struct H264 {
  Bytes sps;
  Bytes pps;
};
struct H265 {
  Bytes vps;
  Bytes sps;
  Bytes pps;
};
struct MJPEG {
  int width = 0;
  int height = 0;
};
struct AAC {
  Bytes config;  // AudioSpecificConfig
};
struct Opus {
  int channels = 1;
};
// Linear PCM, 16-bit signed big-endian samples, channels interleaved.
struct LPCM {
  int sample_rate = 8000;
  int channels = 1;
};

using Codec = std::variant<H264, H265, MJPEG, AAC, Opus, LPCM>;

// The track kind: "h264", "h265", "mjpeg", "aac", "opus" or "pcm".
std::string_view CodecKind(const Codec& codec);
bool IsVideo(const Codec& codec);

}  // namespace orvane::mp4
