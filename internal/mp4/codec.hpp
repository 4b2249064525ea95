// The codec settings a track is written from, and the few fields of H.264 and
// H.265 parameter sets and the AAC AudioSpecificConfig that the sample entries
// need (picture size, profile, sample rate, channels).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/base/error.hpp"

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

struct H264Info {
  std::uint8_t profile = 0;      // profile_idc
  std::uint8_t constraints = 0;  // constraint_set flags byte
  std::uint8_t level = 0;
  std::uint32_t chroma_format = 1;
  std::uint32_t bit_depth_luma = 8;
  std::uint32_t bit_depth_chroma = 8;
  int width = 0;  // after cropping
  int height = 0;
};
Result<H264Info> ParseH264SPS(std::span<const std::uint8_t> sps);

struct H265Info {
  std::uint8_t profile_space = 0;
  bool tier = false;
  std::uint8_t profile = 0;
  std::uint32_t compatibility = 0;
  std::uint64_t constraints = 0;  // the 48 constraint bits
  std::uint8_t level = 0;
  std::uint32_t max_sub_layers = 1;
  bool temporal_id_nesting = false;
  std::uint32_t chroma_format = 1;
  std::uint32_t bit_depth_luma = 8;
  std::uint32_t bit_depth_chroma = 8;
  int width = 0;  // after the conformance window
  int height = 0;
};
Result<H265Info> ParseH265SPS(std::span<const std::uint8_t> sps);

struct AACInfo {
  int object_type = 0;
  int sample_rate = 0;
  int channels = 0;
};
Result<AACInfo> ParseAudioSpecificConfig(std::span<const std::uint8_t> config);

}  // namespace orvane::mp4
