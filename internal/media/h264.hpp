// H.264 (ITU-T H.264) bitstream helpers: NAL types, the sequence parameter
// set, the random-access test and decode-time extraction.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/media/dts_window.hpp"
#include "internal/media/nal.hpp"

namespace orvane::media {

namespace h264 {
enum NalType : std::uint8_t {
  kSlice = 1,
  kIdr = 5,
  kSei = 6,
  kSps = 7,
  kPps = 8,
  kAud = 9,
  kStapA = 24,
  kFuA = 28,
};
inline std::uint8_t Type(Nal nal) { return nal.empty() ? 0 : nal[0] & 0x1f; }
}  // namespace h264

// The fields of a sequence parameter set (7.3.2.1.1) this system uses.
struct H264Sps {
  int profile_idc = 0;
  int constraint_flags = 0;  // constraint_set0..5 flags, as the byte
  int level_idc = 0;
  int chroma_format_idc = 1;
  int bit_depth_luma = 8;  // bits per sample, 8 to 14
  int bit_depth_chroma = 8;
  int pic_order_cnt_type = 0;
  bool frame_mbs_only = true;
  int width = 0;   // pixels, after the frame cropping
  int height = 0;  // pixels, after the frame cropping (1080, not 1088)
  int max_num_ref_frames = 0;
  // VUI (Annex E); absent fields stay at their defaults.
  std::uint32_t num_units_in_tick = 0;  // 0: no timing info
  std::uint32_t time_scale = 0;
  int max_num_reorder_frames = -1;  // -1: no bitstream_restriction
  int max_dec_frame_buffering = -1;
  // Frames a decoder may hold back before output: the VUI's value, else 0
  // when the stream cannot reorder (baseline, picture order type 2), else the
  // level's DPB size (the inference of E.2.1) bounded by max_num_ref_frames.
  int ReorderDepth() const;
};

// Parses an SPS NAL unit (with its one-byte header). A VUI that is cut short
// is ignored; anything else that does not read is ErrMalformed.
[[nodiscard]] Result<H264Sps> ParseH264Sps(Nal nal);

// True when the access unit holds an IDR slice.
bool H264IsRandomAccess(std::span<const Nal> nals);

// Whether an RTP payload (RFC 6184) begins a new picture: an aggregation
// packet, a parameter set, SEI or delimiter, or the first slice of a picture
// (first_mb_in_slice 0), whole or as the first FU-A fragment.
bool H264PayloadStartsFrame(std::span<const std::uint8_t> payload);

// Computes decode times for a stream whose pictures arrive in decode order
// with presentation times: the decode time of a picture is the smallest
// presentation time not yet used, among the pictures seen so far, with the
// reorder depth of the SPS as the look-back. Decode times never pass their
// presentation time and rise strictly.
// One per video track, created at a key frame; not thread-safe.
class H264DtsExtractor {
 public:
  explicit H264DtsExtractor(Nal sps = {});
  // `pts` in 90 kHz ticks (or any clock, consistently). The first unit must
  // be a key frame, and an SPS must be known (from the constructor or the
  // unit). Fails when the stream reorders deeper than its SPS says; the
  // caller then makes a new extractor at the next key frame.
  [[nodiscard]] Result<std::int64_t> Extract(std::span<const Nal> nals, std::int64_t pts);

 private:
  int depth_ = -1;         // from the SPS; -1 unknown
  std::int64_t step_ = 1;  // frame duration guess for the first pictures, in ticks
  DtsWindow window_;
};

}  // namespace orvane::media
