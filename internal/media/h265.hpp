// H.265 (ITU-T H.265) bitstream helpers: NAL types, the sequence parameter
// set, the random-access test and decode-time extraction.
#pragma once

#include <cstdint>
#include <span>

#include "internal/base/error.hpp"
#include "internal/media/dts_window.hpp"
#include "internal/media/nal.hpp"

namespace orvane::media {

namespace h265 {
enum NalType : std::uint8_t {
  kIdrWRadl = 19,
  kIdrNLp = 20,
  kCra = 21,
  kVps = 32,
  kSps = 33,
  kPps = 34,
  kAud = 35,
  kAggregation = 48,
  kFragmentation = 49,
  kPaci = 50,
};
inline std::uint8_t Type(Nal nal) { return nal.empty() ? 0 : (nal[0] >> 1) & 0x3f; }
}  // namespace h265

// The fields of a sequence parameter set (7.3.2.2) this system uses.
struct H265Sps {
  int max_sub_layers = 1;            // sps_max_sub_layers_minus1 + 1
  bool temporal_id_nesting = false;  // sps_temporal_id_nesting_flag
  int profile_space = 0;             // general_profile_space
  int profile_idc = 0;               // general_profile_idc
  int tier = 0;                      // general_tier_flag
  std::uint32_t compatibility_flags = 0;  // general_profile_compatibility_flag[32], first in the high bit
  std::uint64_t constraint_flags = 0;     // the 48 bits after them, in the low bits
  int level_idc = 0;                 // general_level_idc (30 × the level)
  int chroma_format_idc = 1;
  int bit_depth_luma = 8;  // bits per sample, 8 to 16
  int bit_depth_chroma = 8;
  int luma_width = 0, luma_height = 0;  // pic_width/height_in_luma_samples
  int width = 0, height = 0;            // after the conformance window
  int max_num_reorder_pics = 0;         // of the highest temporal sub-layer
};

// Parses an SPS NAL unit (with its two-byte header). ErrMalformed when it
// does not read.
[[nodiscard]] Result<H265Sps> ParseH265Sps(Nal nal);

// True when the access unit holds an IDR or CRA picture (types 19 to 21).
bool H265IsRandomAccess(std::span<const Nal> nals);

// Whether an RTP payload (RFC 7798) begins a new picture: an aggregation
// packet, a parameter set, SEI, delimiter or other non-VCL unit, or the first
// slice segment of a picture, whole or as the first FU fragment.
bool H265PayloadStartsFrame(std::span<const std::uint8_t> payload);

// Decode times for H.265, by the rule of DtsWindow with the SPS's
// sps_max_num_reorder_pics as the depth. One per video track, created at a
// key frame; not thread-safe.
class H265DtsExtractor {
 public:
  explicit H265DtsExtractor(Nal sps = {});
  // See H264DtsExtractor::Extract.
  [[nodiscard]] Result<std::int64_t> Extract(std::span<const Nal> nals, std::int64_t pts);

 private:
  int depth_ = -1;
  DtsWindow window_;
};

}  // namespace orvane::media
