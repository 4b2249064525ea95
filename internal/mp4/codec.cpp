#include "internal/mp4/codec.hpp"

#include <fmt/format.h>

namespace orvane::mp4 {
namespace {

// Reads bits of an RBSP: the emulation-prevention bytes (00 00 03) are removed
// first. Every read past the end sets the failure flag instead of reading.
class BitReader {
 public:
  // `nal`: unescape a NAL unit's payload; otherwise read the bytes as they are.
  BitReader(std::span<const std::uint8_t> data, bool nal) {
    rbsp_.reserve(data.size());
    int zeros = 0;
    for (std::uint8_t b : data) {
      if (nal && zeros >= 2 && b == 3) {
        zeros = 0;
        continue;
      }
      zeros = b == 0 ? zeros + 1 : 0;
      rbsp_.push_back(b);
    }
  }
  std::uint32_t Bits(int n) {
    std::uint32_t v = 0;
    for (int i = 0; i < n; i++) v = (v << 1) | Bit();
    return v;
  }
  std::uint32_t Bit() {
    if (pos_ >= rbsp_.size() * 8) {
      ok_ = false;
      return 0;
    }
    const std::uint32_t b = (rbsp_[pos_ / 8] >> (7 - pos_ % 8)) & 1;
    pos_++;
    return b;
  }
  void Skip(std::size_t n) {
    for (std::size_t i = 0; i < n && ok_; i++) Bit();
  }
  // Exp-Golomb; values that need more than 31 leading zeros are malformed.
  std::uint32_t UE() {
    int zeros = 0;
    while (ok_ && Bit() == 0) {
      if (++zeros > 31) {
        ok_ = false;
        return 0;
      }
    }
    if (!ok_) return 0;
    const std::uint64_t v = (std::uint64_t(1) << zeros) - 1 + Bits(zeros);
    return v > 0xFFFFFFFEu ? (ok_ = false, 0u) : static_cast<std::uint32_t>(v);
  }
  std::int32_t SE() {
    const std::uint32_t k = UE();
    return (k & 1) ? static_cast<std::int32_t>((k + 1) / 2) : -static_cast<std::int32_t>(k / 2);
  }
  bool ok() const { return ok_; }

 private:
  std::vector<std::uint8_t> rbsp_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

// False for a delta outside -128..127 (H.264 7.4.2.1.1.1): larger ones are not
// a scaling list, and would overflow the running sum.
bool SkipScalingList(BitReader& r, int size) {
  int last = 8, next = 8;
  for (int j = 0; j < size && r.ok(); j++) {
    if (next != 0) {
      const std::int32_t delta = r.SE();
      if (delta < -128 || delta > 127) return false;
      next = (last + delta + 256) % 256;
    }
    last = next == 0 ? last : next;
  }
  return true;
}

// Picture sizes beyond this are not from a camera; they also keep the sample
// entry's 16-bit width and height exact.
constexpr std::uint32_t kMaxDimension = 16384;

}  // namespace

std::string_view CodecKind(const Codec& codec) {
  static constexpr std::string_view kKinds[] = {"h264", "h265", "mjpeg", "aac", "opus", "pcm"};
  return kKinds[codec.index()];
}

bool IsVideo(const Codec& codec) {
  return std::holds_alternative<H264>(codec) || std::holds_alternative<H265>(codec) ||
         std::holds_alternative<MJPEG>(codec);
}

Result<H264Info> ParseH264SPS(std::span<const std::uint8_t> sps) {
  if (sps.size() < 4 || (sps[0] & 0x1f) != 7) return Fail("not an H.264 SPS");
  H264Info info;
  info.profile = sps[1];
  info.constraints = sps[2];
  info.level = sps[3];
  BitReader r(sps.subspan(4), true);
  r.UE();  // seq_parameter_set_id
  bool separate_planes = false;
  switch (info.profile) {
    case 100: case 110: case 122: case 244: case 44: case 83: case 86: case 118: case 128: case 138:
    case 139: case 134: case 135: {
      info.chroma_format = r.UE();
      if (info.chroma_format > 3) return Fail(fmt::format("H.264 SPS: chroma format {}", info.chroma_format));
      if (info.chroma_format == 3) separate_planes = r.Bit();
      info.bit_depth_luma = r.UE() + 8;
      info.bit_depth_chroma = r.UE() + 8;
      r.Bit();  // qpprime_y_zero_transform_bypass_flag
      if (r.Bit()) {
        const int lists = info.chroma_format != 3 ? 8 : 12;
        for (int i = 0; i < lists && r.ok(); i++)
          if (r.Bit() && !SkipScalingList(r, i < 6 ? 16 : 64)) return Fail("H.264 SPS: scaling list out of range");
      }
      break;
    }
    default:
      break;
  }
  r.UE();  // log2_max_frame_num_minus4
  const std::uint32_t poc_type = r.UE();
  if (poc_type == 0) {
    r.UE();
  } else if (poc_type == 1) {
    r.Bit();
    r.SE();
    r.SE();
    const std::uint32_t cycle = r.UE();
    if (cycle > 255) return Fail("H.264 SPS: bad pic order count cycle");
    for (std::uint32_t i = 0; i < cycle && r.ok(); i++) r.SE();
  }
  r.UE();   // max_num_ref_frames
  r.Bit();  // gaps_in_frame_num_value_allowed_flag
  const std::uint32_t width_mbs = r.UE() + 1;
  const std::uint32_t height_units = r.UE() + 1;
  const std::uint32_t frame_mbs_only = r.Bit();
  if (!frame_mbs_only) r.Bit();
  r.Bit();  // direct_8x8_inference_flag
  std::uint32_t crop[4] = {0, 0, 0, 0};
  if (r.Bit())
    for (auto& c : crop) c = r.UE();
  if (!r.ok()) return Fail("H.264 SPS: truncated");
  const std::uint32_t chroma_type = separate_planes ? 0 : info.chroma_format;
  const std::uint32_t sub_w = chroma_type == 1 || chroma_type == 2 ? 2 : 1;
  const std::uint32_t sub_h = chroma_type == 1 ? 2 : 1;
  const std::uint32_t unit_x = chroma_type == 0 ? 1 : sub_w;
  const std::uint32_t unit_y = (chroma_type == 0 ? 1 : sub_h) * (2 - frame_mbs_only);
  const std::uint64_t w = std::uint64_t(width_mbs) * 16;
  const std::uint64_t h = std::uint64_t(height_units) * 16 * (2 - frame_mbs_only);
  const std::uint64_t cut_w = std::uint64_t(unit_x) * (std::uint64_t(crop[0]) + crop[1]);
  const std::uint64_t cut_h = std::uint64_t(unit_y) * (std::uint64_t(crop[2]) + crop[3]);
  if (w > kMaxDimension || h > kMaxDimension || cut_w >= w || cut_h >= h)
    return Fail(fmt::format("H.264 SPS: bad picture size {}x{}", w, h));
  info.width = static_cast<int>(w - cut_w);
  info.height = static_cast<int>(h - cut_h);
  return info;
}

Result<H265Info> ParseH265SPS(std::span<const std::uint8_t> sps) {
  if (sps.size() < 3 || ((sps[0] >> 1) & 0x3f) != 33) return Fail("not an H.265 SPS");
  H265Info info;
  BitReader r(sps.subspan(2), true);
  r.Bits(4);  // sps_video_parameter_set_id
  info.max_sub_layers = r.Bits(3) + 1;
  info.temporal_id_nesting = r.Bit();
  info.profile_space = static_cast<std::uint8_t>(r.Bits(2));
  info.tier = r.Bit();
  info.profile = static_cast<std::uint8_t>(r.Bits(5));
  info.compatibility = r.Bits(32);
  info.constraints = (std::uint64_t(r.Bits(16)) << 32) | r.Bits(32);
  info.level = static_cast<std::uint8_t>(r.Bits(8));
  const std::uint32_t sub_layers = info.max_sub_layers - 1;
  bool profile_present[8] = {}, level_present[8] = {};
  for (std::uint32_t i = 0; i < sub_layers; i++) {
    profile_present[i] = r.Bit();
    level_present[i] = r.Bit();
  }
  if (sub_layers > 0)
    for (std::uint32_t i = sub_layers; i < 8; i++) r.Bits(2);
  for (std::uint32_t i = 0; i < sub_layers; i++) {
    if (profile_present[i]) r.Skip(88);
    if (level_present[i]) r.Skip(8);
  }
  r.UE();  // sps_seq_parameter_set_id
  info.chroma_format = r.UE();
  if (info.chroma_format > 3) return Fail(fmt::format("H.265 SPS: chroma format {}", info.chroma_format));
  bool separate_planes = false;
  if (info.chroma_format == 3) separate_planes = r.Bit();
  const std::uint32_t w = r.UE();
  const std::uint32_t h = r.UE();
  std::uint32_t win[4] = {0, 0, 0, 0};
  if (r.Bit())
    for (auto& c : win) c = r.UE();
  info.bit_depth_luma = r.UE() + 8;
  info.bit_depth_chroma = r.UE() + 8;
  if (!r.ok()) return Fail("H.265 SPS: truncated");
  const std::uint32_t chroma_type = separate_planes ? 0 : info.chroma_format;
  const std::uint64_t sub_w = chroma_type == 1 || chroma_type == 2 ? 2 : 1;
  const std::uint64_t sub_h = chroma_type == 1 ? 2 : 1;
  const std::uint64_t cut_w = sub_w * (std::uint64_t(win[0]) + win[1]);
  const std::uint64_t cut_h = sub_h * (std::uint64_t(win[2]) + win[3]);
  if (w == 0 || h == 0 || w > kMaxDimension || h > kMaxDimension || cut_w >= w || cut_h >= h)
    return Fail(fmt::format("H.265 SPS: bad picture size {}x{}", w, h));
  info.width = static_cast<int>(w - cut_w);
  info.height = static_cast<int>(h - cut_h);
  return info;
}

Result<AACInfo> ParseAudioSpecificConfig(std::span<const std::uint8_t> config) {
  static constexpr int kRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                   22050, 16000, 12000, 11025, 8000,  7350};
  BitReader r(config, false);
  AACInfo info;
  info.object_type = static_cast<int>(r.Bits(5));
  if (info.object_type == 31) info.object_type = 32 + static_cast<int>(r.Bits(6));
  const std::uint32_t index = r.Bits(4);
  if (index == 15) {
    info.sample_rate = static_cast<int>(r.Bits(24));
  } else if (index < std::size(kRates)) {
    info.sample_rate = kRates[index];
  } else {
    return Fail(fmt::format("AudioSpecificConfig: sample rate index {}", index));
  }
  info.channels = static_cast<int>(r.Bits(4));
  if (!r.ok()) return Fail("AudioSpecificConfig: truncated");
  if (info.sample_rate == 0) return Fail("AudioSpecificConfig: sample rate 0");
  return info;
}

}  // namespace orvane::mp4
