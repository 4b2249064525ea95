/*
 * Reads picture size, profile, reorder depth and timing from an H.264 SPS, recognises key frames
 * and the packets that open a frame, and derives decode times. ParseH264Sps unescapes the NAL and
 * walks its bits in order; fields nobody needs must still be consumed at their exact length, or
 * all later ones would be misread. H264DtsExtractor takes depth and frame duration from the SPS,
 * starts its DtsWindow at a key frame and then passes it each picture in decode order.
 */
#include "internal/media/h264.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "internal/media/bit_reader.hpp"
#include "internal/media/byte_io.hpp"
#include "internal/media/errors.hpp"

namespace orvane::media {
namespace {

// Only moves the reader past the list. Once next becomes 0, the remaining entries repeat the last
// value and have no bits in the stream: with last = 8, a delta of -8 gives 256 % 256 = 0 and ends
// the reading.
Status SkipScalingList(BitReader& r, int size) {
  int last = 8, next = 8;
  for (int j = 0; j < size; ++j) {
    if (next != 0) {
      ORVANE_TRY_ASSIGN(std::int32_t delta, r.ReadSe());
      // -128..127 (H.264 7.4.2.1.1.1); larger ones would overflow the running sum.
      if (delta < -128 || delta > 127) return Fail(ErrMalformed, "H.264 SPS: scaling list delta out of range");
      next = (last + delta + 256) % 256;
    }
    last = next == 0 ? last : next;
  }
  return {};
}

Status SkipHrd(BitReader& r) {
  ORVANE_TRY_ASSIGN(std::uint32_t cpb_cnt, r.ReadUe());
  // The count is coded minus one, hence the <= in the loop; this bound limits it to 32 rounds.
  if (cpb_cnt > 31) return Fail(ErrMalformed, fmt::format("cpb_cnt_minus1 {}", cpb_cnt));
  ORVANE_TRY(r.Skip(8));
  for (std::uint32_t i = 0; i <= cpb_cnt; ++i) {
    ORVANE_TRY(r.ReadUe());
    ORVANE_TRY(r.ReadUe());
    ORVANE_TRY(r.Skip(1));
  }
  return r.Skip(20);
}

Status ParseVui(BitReader& r, H264Sps& s) {
  ORVANE_TRY_ASSIGN(bool aspect, r.ReadFlag());
  if (aspect) {
    ORVANE_TRY_ASSIGN(std::uint32_t idc, r.Read(8));
    // 255 means an explicit aspect ratio, sent as two 16-bit numbers.
    if (idc == 255) ORVANE_TRY(r.Skip(32));
  }
  ORVANE_TRY_ASSIGN(bool overscan, r.ReadFlag());
  if (overscan) ORVANE_TRY(r.Skip(1));
  ORVANE_TRY_ASSIGN(bool signal, r.ReadFlag());
  if (signal) {
    ORVANE_TRY(r.Skip(4));
    ORVANE_TRY_ASSIGN(bool colour, r.ReadFlag());
    if (colour) ORVANE_TRY(r.Skip(24));
  }
  ORVANE_TRY_ASSIGN(bool chroma_loc, r.ReadFlag());
  if (chroma_loc) {
    ORVANE_TRY(r.ReadUe());
    ORVANE_TRY(r.ReadUe());
  }
  ORVANE_TRY_ASSIGN(bool timing, r.ReadFlag());
  if (timing) {
    ORVANE_TRY_ASSIGN(s.num_units_in_tick, r.Read(32));
    ORVANE_TRY_ASSIGN(s.time_scale, r.Read(32));
    ORVANE_TRY(r.Skip(1));
  }
  ORVANE_TRY_ASSIGN(bool nal_hrd, r.ReadFlag());
  if (nal_hrd) ORVANE_TRY(SkipHrd(r));
  ORVANE_TRY_ASSIGN(bool vcl_hrd, r.ReadFlag());
  if (vcl_hrd) ORVANE_TRY(SkipHrd(r));
  // One low-delay flag follows if either HRD block was present, not one for each.
  if (nal_hrd || vcl_hrd) ORVANE_TRY(r.Skip(1));
  ORVANE_TRY(r.Skip(1));  // pic_struct_present_flag
  ORVANE_TRY_ASSIGN(bool restriction, r.ReadFlag());
  if (restriction) {
    ORVANE_TRY(r.Skip(1));
    for (int i = 0; i < 4; ++i) ORVANE_TRY(r.ReadUe());
    ORVANE_TRY_ASSIGN(std::uint32_t reorder, r.ReadUe());
    ORVANE_TRY_ASSIGN(std::uint32_t buffering, r.ReadUe());
    // Sixteen frames is the most an H.264 decoder holds, and the cap also makes the cast to int
    // fit.
    s.max_num_reorder_frames = static_cast<int>(std::min<std::uint32_t>(reorder, 16));
    s.max_dec_frame_buffering = static_cast<int>(std::min<std::uint32_t>(buffering, 16));
  }
  return {};
}

Result<H264Sps> ParseSpsBody(BitReader& r) {
  H264Sps s;
  ORVANE_TRY_ASSIGN(std::uint32_t profile, r.Read(8));
  ORVANE_TRY_ASSIGN(std::uint32_t constraints, r.Read(8));
  ORVANE_TRY_ASSIGN(std::uint32_t level, r.Read(8));
  s.profile_idc = static_cast<int>(profile);
  s.constraint_flags = static_cast<int>(constraints);
  s.level_idc = static_cast<int>(level);
  ORVANE_TRY(r.ReadUe());  // seq_parameter_set_id
  bool separate_colour_planes = false;
  // Only these profiles carry the chroma format, bit depths and scaling lists. Reading them for
  // another profile would shift every field that follows.
  switch (s.profile_idc) {
    case 100: case 110: case 122: case 244: case 44: case 83: case 86:
    case 118: case 128: case 138: case 139: case 134: case 135: {
      ORVANE_TRY_ASSIGN(std::uint32_t chroma, r.ReadUe());
      if (chroma > 3) return Fail(ErrMalformed, fmt::format("chroma_format_idc {}", chroma));
      s.chroma_format_idc = static_cast<int>(chroma);
      if (chroma == 3) {
        ORVANE_TRY_ASSIGN(separate_colour_planes, r.ReadFlag());
      }
      ORVANE_TRY_ASSIGN(std::uint32_t depth_luma, r.ReadUe());
      ORVANE_TRY_ASSIGN(std::uint32_t depth_chroma, r.ReadUe());
      // 0..6 (7.4.2.1.1); the sample entry has three bits for each.
      if (depth_luma > 6 || depth_chroma > 6)
        return Fail(ErrMalformed, fmt::format("bit depth {} and {}", depth_luma + 8, depth_chroma + 8));
      s.bit_depth_luma = static_cast<int>(depth_luma) + 8;
      s.bit_depth_chroma = static_cast<int>(depth_chroma) + 8;
      ORVANE_TRY(r.Skip(1));
      ORVANE_TRY_ASSIGN(bool scaling, r.ReadFlag());
      if (scaling) {
        // The first six lists are 4x4 with 16 entries, the others 8x8 with 64. 4:4:4 has six 8x8
        // lists instead of two.
        for (int i = 0; i < (chroma != 3 ? 8 : 12); ++i) {
          ORVANE_TRY_ASSIGN(bool present, r.ReadFlag());
          if (present) ORVANE_TRY(SkipScalingList(r, i < 6 ? 16 : 64));
        }
      }
      break;
    }
    default: break;
  }
  ORVANE_TRY(r.ReadUe());  // log2_max_frame_num_minus4
  ORVANE_TRY_ASSIGN(std::uint32_t poc_type, r.ReadUe());
  if (poc_type > 2) return Fail(ErrMalformed, fmt::format("pic_order_cnt_type {}", poc_type));
  s.pic_order_cnt_type = static_cast<int>(poc_type);
  if (poc_type == 0) {
    ORVANE_TRY(r.ReadUe());
  } else if (poc_type == 1) {
    ORVANE_TRY(r.Skip(1));
    ORVANE_TRY(r.ReadSe());
    ORVANE_TRY(r.ReadSe());
    ORVANE_TRY_ASSIGN(std::uint32_t cycle, r.ReadUe());
    if (cycle > 255) return Fail(ErrMalformed, fmt::format("num_ref_frames_in_pic_order_cnt_cycle {}", cycle));
    for (std::uint32_t i = 0; i < cycle; ++i) ORVANE_TRY(r.ReadSe());
  }
  ORVANE_TRY_ASSIGN(std::uint32_t refs, r.ReadUe());
  s.max_num_ref_frames = static_cast<int>(std::min<std::uint32_t>(refs, 16));
  ORVANE_TRY(r.Skip(1));
  ORVANE_TRY_ASSIGN(std::uint32_t width_mbs, r.ReadUe());
  ORVANE_TRY_ASSIGN(std::uint32_t height_units, r.ReadUe());
  // At most 1024 units each way, which keeps the int products below far from overflow.
  if (width_mbs > 1023 || height_units > 1023)
    return Fail(ErrMalformed, fmt::format("picture of {}x{} macroblocks", width_mbs + 1, height_units + 1));
  ORVANE_TRY_ASSIGN(s.frame_mbs_only, r.ReadFlag());
  if (!s.frame_mbs_only) ORVANE_TRY(r.Skip(1));
  ORVANE_TRY(r.Skip(1));  // direct_8x8_inference_flag
  // When fields are allowed, height is coded in units of two macroblock rows: 34 units give 34 *
  // 16 * 2 = 1088 lines.
  const int frame_factor = s.frame_mbs_only ? 1 : 2;
  int width = static_cast<int>(width_mbs + 1) * 16;
  int height = static_cast<int>(height_units + 1) * 16 * frame_factor;
  ORVANE_TRY_ASSIGN(bool cropping, r.ReadFlag());
  if (cropping) {
    std::uint32_t crop[4];
    for (auto& c : crop) {
      ORVANE_TRY_ASSIGN(c, r.ReadUe());
    }
    // Crop offsets count chroma samples, or luma samples when the planes are separate or there is
    // no chroma. For progressive 4:2:0, 1088 lines with a bottom crop of 4 give 1088 - 2 * 4 =
    // 1080.
    const int chroma_array = separate_colour_planes ? 0 : s.chroma_format_idc;
    const int sub_w = chroma_array == 1 || chroma_array == 2 ? 2 : 1;
    const int sub_h = chroma_array == 1 ? 2 : 1;
    const std::int64_t unit_x = chroma_array == 0 ? 1 : sub_w;
    const std::int64_t unit_y = (chroma_array == 0 ? 1 : sub_h) * frame_factor;
    // Done in 64 bits, since the offsets come unbounded from the stream and their sum could wrap
    // in 32.
    const std::int64_t w = width - unit_x * (std::int64_t{crop[0]} + crop[1]);
    const std::int64_t h = height - unit_y * (std::int64_t{crop[2]} + crop[3]);
    if (w <= 0 || h <= 0)
      return Fail(ErrMalformed, fmt::format("cropping {} {} {} {} of a {}x{} picture", crop[0], crop[1], crop[2],
                                            crop[3], width, height));
    width = static_cast<int>(w);
    height = static_cast<int>(h);
  }
  s.width = width;
  s.height = height;
  ORVANE_TRY_ASSIGN(bool vui, r.ReadFlag());
  if (vui) {
    // Parsed into a copy, so a failure halfway leaves no half-read timing or reorder values in the
    // result. The VUI comes last, so nothing after it needs the reader's position.
    H264Sps with_vui = s;
    // Cameras do send cut or wrong VUI; the picture size above is what matters.
    if (ParseVui(r, with_vui)) s = with_vui;
  }
  return s;
}

// MaxDpbMbs of table A-1 by level_idc (level 1b as 9 or 11 with constraint_set3).
int MaxDpbMbs(int level) {
  switch (level) {
    case 9: case 10: return 396;
    case 11: return 900;
    case 12: case 13: case 20: return 2376;
    case 21: return 4752;
    case 22: case 30: return 8100;
    case 31: return 18000;
    case 32: return 20480;
    case 40: case 41: return 32768;
    case 42: return 34816;
    case 50: return 110400;
    case 51: case 52: return 184320;
    // Levels above 5.2 and unknown ones get the largest size, so the bound errs towards a deeper
    // reorder.
    default: return 696320;
  }
}

}  // namespace

int H264Sps::ReorderDepth() const {
  if (max_num_reorder_frames >= 0) return max_num_reorder_frames;
  // Baseline streams have no B slices; picture order type 2 means output order is decode order.
  if (profile_idc == 66 || pic_order_cnt_type == 2) return 0;
  // The level's DPB size (E.2.1) bounds the depth, but a small picture at a
  // high level would give 16 frames, half a second of decode-time lag. Only
  // reference pictures wait for reordering in what encoders make, so the
  // SPS's reference count bounds it too.
  const int mbs = ((width + 15) / 16) * ((height + 15) / 16);
  // 1920x1080 is 120 * 68 = 8160 macroblocks; at level 4.0, 32768 / 8160 gives 4 frames. With one
  // reference frame the result is 1, and with none it is 0.
  const int dpb = mbs <= 0 ? 16 : std::clamp(MaxDpbMbs(level_idc) / mbs, 1, 16);
  return std::min(dpb, max_num_ref_frames);
}

Result<H264Sps> ParseH264Sps(Nal nal) {
  if (nal.size() < 4 || h264::Type(nal) != h264::kSps)
    return Fail(ErrMalformed, fmt::format("H.264 SPS {}", HexQuote(nal)));
  std::vector<std::uint8_t> rbsp;
  // The escape bytes (the 03 in 00 00 03) must go before any bits are read, since they are not
  // part of the fields.
  RemoveEmulationPrevention(nal.subspan(1), rbsp);
  BitReader r(rbsp);
  auto s = ParseSpsBody(r);
  if (!s) return Fail(s.error(), fmt::format("H.264 SPS {}", HexQuote(nal)));
  return s;
}

bool H264IsRandomAccess(std::span<const Nal> nals) {
  // Only an IDR slice counts; a recovery point marked by an SEI message does not.
  return std::any_of(nals.begin(), nals.end(), [](Nal n) { return h264::Type(n) == h264::kIdr; });
}

bool H264PayloadStartsFrame(std::span<const std::uint8_t> payload) {
  if (payload.size() < 2) return false;
  int type = payload[0] & 0x1f;
  std::uint8_t slice = payload[1];
  // In a fragment the second byte holds the start bit and the real NAL type, and the slice data
  // begins at the third. 7C 85 88 is a starting fragment of type 5 whose slice byte has its top
  // bit set, so it starts a frame.
  if (type == h264::kFuA) {
    if (!(payload[1] & 0x80) || payload.size() < 3) return false;
    type = payload[1] & 0x1f;
    slice = payload[2];
  }
  if (type >= 1 && type <= 5) return slice & 0x80;  // first_mb_in_slice is ue(v) 0: a single 1 bit
  // SEI, parameter sets and the access unit delimiter precede the first slice. An aggregation
  // packet is taken as a start without looking inside.
  return (type >= 6 && type <= 9) || type == h264::kStapA;
}

H264DtsExtractor::H264DtsExtractor(Nal sps) {
  if (sps.empty()) return;
  if (auto s = ParseH264Sps(sps)) {
    depth_ = s->ReorderDepth();
    // A zero in either field means no usable timing and would also divide by zero. With 1 and 50
    // the step is 90000 * 2 / 50 = 3600 ticks, or 25 frames a second.
    if (s->num_units_in_tick && s->time_scale)  // 90 kHz, a frame being two field ticks
      step_ = std::max<std::int64_t>(1, std::int64_t{90000} * 2 * s->num_units_in_tick / s->time_scale);
  }
}

// An in-band SPS is applied before the picture it comes with, so a key frame can bring its own
// depth. An SPS that cannot be parsed is passed over and the earlier values stay.
Result<std::int64_t> H264DtsExtractor::Extract(std::span<const Nal> nals, std::int64_t pts) {
  for (Nal n : nals) {
    if (h264::Type(n) != h264::kSps) continue;
    if (auto s = ParseH264Sps(n)) {
      const int depth = s->ReorderDepth();
      // The window's size is fixed at Start and cannot hold a deeper order. A smaller depth is
      // accepted, and the window keeps its size.
      if (window_.started() && depth > window_.depth())
        return Fail(ErrMalformed, "H.264 reorder depth grew within the stream");
      depth_ = depth;
      if (s->num_units_in_tick && s->time_scale)
        step_ = std::max<std::int64_t>(1, std::int64_t{90000} * 2 * s->num_units_in_tick / s->time_scale);
    }
  }
  if (window_.started()) return window_.Next(pts);
  if (!H264IsRandomAccess(nals)) return Fail(ErrMalformed, "decode times must start at a key frame");
  if (depth_ < 0) return Fail(ErrMalformed, "decode times without an SPS");
  // With depth 2, step 3600 and pts 9000 the window holds 1800, 5400 and 9000, and the first
  // decode time is 1800.
  return window_.Start(depth_, step_, pts);
}

}  // namespace orvane::media
