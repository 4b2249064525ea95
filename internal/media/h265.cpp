/*
 * Reads the H.265 sequence parameter set, recognises random-access pictures and picture starts,
 * and derives decode times. ParseH265Sps strips the two-byte header and the emulation prevention
 * bytes, then reads the fields strictly in order, because a field's position depends on those
 * before it. The extractor takes only the reorder depth from that result and leaves the arithmetic
 * to its DtsWindow, which is started once, at a key frame.
 */
#include "internal/media/h265.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "internal/media/bit_reader.hpp"
#include "internal/media/byte_io.hpp"
#include "internal/media/errors.hpp"

namespace orvane::media {
namespace {

// Reads the 96 general bits, then steps over the sub-layer data. The caller has limited
// max_sub_layers_minus1 to 6, which keeps the two flag arrays in bounds.
Status ParseProfileTierLevel(BitReader& r, int max_sub_layers_minus1, H265Sps& s) {
  ORVANE_TRY_ASSIGN(std::uint32_t space, r.Read(2));
  ORVANE_TRY_ASSIGN(std::uint32_t tier, r.Read(1));
  ORVANE_TRY_ASSIGN(std::uint32_t profile, r.Read(5));
  ORVANE_TRY_ASSIGN(s.compatibility_flags, r.Read(32));
  ORVANE_TRY_ASSIGN(std::uint32_t constraints_high, r.Read(16));
  ORVANE_TRY_ASSIGN(std::uint32_t constraints_low, r.Read(32));
  ORVANE_TRY_ASSIGN(std::uint32_t level, r.Read(8));
  s.profile_space = static_cast<int>(space);
  s.constraint_flags = std::uint64_t{constraints_high} << 32 | constraints_low;
  s.tier = static_cast<int>(tier);
  s.profile_idc = static_cast<int>(profile);
  s.level_idc = static_cast<int>(level);
  bool profile_present[8] = {}, level_present[8] = {};
  // The flags of all sub-layers come before any of their data, so they are stored first and used
  // in the second loop.
  for (int i = 0; i < max_sub_layers_minus1; ++i) {
    ORVANE_TRY_ASSIGN(profile_present[i], r.ReadFlag());
    ORVANE_TRY_ASSIGN(level_present[i], r.ReadFlag());
  }
  // Flags and padding together fill 16 bits: with 2 sub-layers, 4 flag bits are followed by 2 * (8
  // - 2) = 12 bits of padding. With none, neither is present.
  if (max_sub_layers_minus1 > 0) ORVANE_TRY(r.Skip(2 * (8 - max_sub_layers_minus1)));
  for (int i = 0; i < max_sub_layers_minus1; ++i) {
    if (profile_present[i]) ORVANE_TRY(r.Skip(88));
    if (level_present[i]) ORVANE_TRY(r.Skip(8));
  }
  return {};
}

// Stops after the reorder depth, so whatever follows in the set is neither read nor checked.
Result<H265Sps> ParseSpsBody(BitReader& r) {
  H265Sps s;
  ORVANE_TRY(r.Skip(4));  // sps_video_parameter_set_id
  ORVANE_TRY_ASSIGN(std::uint32_t sub_layers, r.Read(3));
  if (sub_layers > 6) return Fail(ErrMalformed, fmt::format("sps_max_sub_layers_minus1 {}", sub_layers));
  s.max_sub_layers = static_cast<int>(sub_layers) + 1;
  ORVANE_TRY_ASSIGN(s.temporal_id_nesting, r.ReadFlag());
  ORVANE_TRY(ParseProfileTierLevel(r, static_cast<int>(sub_layers), s));
  ORVANE_TRY(r.ReadUe());  // sps_seq_parameter_set_id
  ORVANE_TRY_ASSIGN(std::uint32_t chroma, r.ReadUe());
  if (chroma > 3) return Fail(ErrMalformed, fmt::format("chroma_format_idc {}", chroma));
  s.chroma_format_idc = static_cast<int>(chroma);
  if (chroma == 3) ORVANE_TRY(r.Skip(1));
  ORVANE_TRY_ASSIGN(std::uint32_t w, r.ReadUe());
  ORVANE_TRY_ASSIGN(std::uint32_t h, r.ReadUe());
  if (w == 0 || h == 0 || w > 16888 || h > 16888) return Fail(ErrMalformed, fmt::format("picture of {}x{}", w, h));
  s.luma_width = static_cast<int>(w);
  s.luma_height = static_cast<int>(h);
  s.width = s.luma_width;
  s.height = s.luma_height;
  ORVANE_TRY_ASSIGN(bool window, r.ReadFlag());
  if (window) {
    std::uint32_t off[4];
    for (auto& o : off) {
      ORVANE_TRY_ASSIGN(o, r.ReadUe());
    }
    // SubWidthC and SubHeightC by chroma format (table 6-1).
    static constexpr int kSubWidth[] = {1, 2, 2, 1}, kSubHeight[] = {1, 2, 1, 1};
    // Offsets count chroma units and may be near 2^32, hence the 64-bit sums. For 4:2:0 with 1088
    // lines and a bottom offset of 4, the height is 1088 - 2 * 4 = 1080.
    const std::int64_t cw = s.luma_width - std::int64_t{kSubWidth[chroma]} * (std::int64_t{off[0]} + off[1]);
    const std::int64_t ch = s.luma_height - std::int64_t{kSubHeight[chroma]} * (std::int64_t{off[2]} + off[3]);
    if (cw <= 0 || ch <= 0)
      return Fail(ErrMalformed, fmt::format("conformance window {} {} {} {} of {}x{}", off[0], off[1], off[2], off[3],
                                            w, h));
    s.width = static_cast<int>(cw);
    s.height = static_cast<int>(ch);
  }
  ORVANE_TRY_ASSIGN(std::uint32_t depth_luma, r.ReadUe());
  ORVANE_TRY_ASSIGN(std::uint32_t depth_chroma, r.ReadUe());
  // 0..8 (7.4.3.2.1).
  if (depth_luma > 8 || depth_chroma > 8)
    return Fail(ErrMalformed, fmt::format("bit depth {} and {}", depth_luma + 8, depth_chroma + 8));
  s.bit_depth_luma = static_cast<int>(depth_luma) + 8;
  s.bit_depth_chroma = static_cast<int>(depth_chroma) + 8;
  ORVANE_TRY(r.ReadUe());  // log2_max_pic_order_cnt_lsb_minus4
  ORVANE_TRY_ASSIGN(bool all_layers, r.ReadFlag());
  // Without all_layers a single entry is present, for the highest sub-layer, and the loop runs
  // once. Otherwise later entries overwrite earlier ones, so the highest sub-layer's depth is kept
  // in both cases.
  for (std::uint32_t i = all_layers ? 0 : sub_layers; i <= sub_layers; ++i) {
    ORVANE_TRY(r.ReadUe());  // sps_max_dec_pic_buffering_minus1
    ORVANE_TRY_ASSIGN(std::uint32_t reorder, r.ReadUe());
    ORVANE_TRY(r.ReadUe());  // sps_max_latency_increase_plus1
    s.max_num_reorder_pics = static_cast<int>(std::min<std::uint32_t>(reorder, 16));
  }
  return s;
}

}  // namespace

Result<H265Sps> ParseH265Sps(Nal nal) {
  if (nal.size() < 4 || h265::Type(nal) != h265::kSps)
    return Fail(ErrMalformed, fmt::format("H.265 SPS {}", HexQuote(nal)));
  std::vector<std::uint8_t> rbsp;
  RemoveEmulationPrevention(nal.subspan(2), rbsp);
  BitReader r(rbsp);
  auto s = ParseSpsBody(r);
  if (!s) return Fail(s.error(), fmt::format("H.265 SPS {}", HexQuote(nal)));
  return s;
}

bool H265IsRandomAccess(std::span<const Nal> nals) {
  return std::any_of(nals.begin(), nals.end(), [](Nal n) {
    const int t = h265::Type(n);
    return !n.empty() && t >= h265::kIdrWRadl && t <= h265::kCra;
  });
}

// Byte 2 is the first slice byte, or in a fragment the FU header, which moves the slice byte to 3.
// For 62 01 93 80 the type is 49, a fragment; 0x93 has the start bit and type 19, and the top bit
// of 0x80 marks the first slice, so the result is true.
bool H265PayloadStartsFrame(std::span<const std::uint8_t> payload) {
  if (payload.size() < 3) return false;
  int type = (payload[0] >> 1) & 0x3f;
  std::uint8_t slice = payload[2];
  if (type == h265::kFragmentation) {
    if (!(payload[2] & 0x80) || payload.size() < 4) return false;
    type = payload[2] & 0x3f;
    slice = payload[3];
  }
  if (type <= 31) return slice & 0x80;  // first_slice_segment_in_pic_flag
  return (type >= 32 && type <= 40) || type == h265::kAggregation;
}

// An SPS that does not parse is no error here: depth_ keeps its initial value, and an SPS within
// the stream can still supply it.
H265DtsExtractor::H265DtsExtractor(Nal sps) {
  if (sps.empty()) return;
  if (auto s = ParseH265Sps(sps)) depth_ = s->max_num_reorder_pics;
}

Result<std::int64_t> H265DtsExtractor::Extract(std::span<const Nal> nals, std::int64_t pts) {
  for (Nal n : nals) {
    if (h265::Type(n) != h265::kSps) continue;
    if (auto s = ParseH265Sps(n)) {
      // A started window keeps the look-back it was given, so a deeper SPS fails here; an equal or
      // smaller depth is accepted and leaves the window as it is.
      if (window_.started() && s->max_num_reorder_pics > window_.depth())
        return Fail(ErrMalformed, "H.265 reorder depth grew within the stream");
      depth_ = s->max_num_reorder_pics;
    }
  }
  // Must come before the key frame and SPS checks, which apply only to the first picture.
  if (window_.started()) return window_.Next(pts);
  if (!H265IsRandomAccess(nals)) return Fail(ErrMalformed, "decode times must start at a key frame");
  if (depth_ < 0) return Fail(ErrMalformed, "decode times without an SPS");
  return window_.Start(depth_, 1, pts);
}

}  // namespace orvane::media
