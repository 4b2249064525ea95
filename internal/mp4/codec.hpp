// The codec settings a track is written from. The sample entries read what
// they need from the parameter sets and the AudioSpecificConfig with media's
// parsers, the same the recorder reports the picture size with.
#pragma once

#include <cstdint>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/media/codec.hpp"


namespace orvane::mp4 {

using Bytes = std::vector<std::uint8_t>;

// Parameter sets are NAL units without start code or length prefix.
struct H264 {
  static constexpr media::Codec kCodec = media::Codec::kH264;
  Bytes sps;
  Bytes pps;
};
struct H265 {
  static constexpr media::Codec kCodec = media::Codec::kH265;
  Bytes vps;
  Bytes sps;
  Bytes pps;
};
struct MJPEG {
  static constexpr media::Codec kCodec = media::Codec::kMjpeg;
  int width = 0;
  int height = 0;
};
struct AAC {
  static constexpr media::Codec kCodec = media::Codec::kMpeg4Audio;
  Bytes config;  // AudioSpecificConfig
};
struct Opus {
  static constexpr media::Codec kCodec = media::Codec::kOpus;
  int channels = 1;
};
// Linear PCM, 16-bit signed big-endian samples, channels interleaved.
struct LPCM {
  static constexpr media::Codec kCodec = media::Codec::kLpcm;
  int sample_rate = 8000;
  int channels = 1;
};

using Codec = std::variant<H264, H265, MJPEG, AAC, Opus, LPCM>;

// The codec of a track's settings; the kind ("h264" ... "pcm") and video or
// not come from media's table for it.
media::Codec CodecOf(const Codec& codec);
std::string_view CodecKind(const Codec& codec);
bool IsVideo(const Codec& codec);

}  // namespace orvane::mp4
