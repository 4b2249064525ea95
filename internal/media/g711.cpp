/*
 * Converts G.711 samples by arithmetic instead of lookup tables. The two buffer functions run the
 * single-sample ones over a span and append to the output, with linear samples high byte first.
 */
#include "internal/media/g711.hpp"

namespace orvane::media {
namespace {
constexpr int kMulawBias = 0x84;
constexpr int kMulawClip = 32635;
}  // namespace

// The byte is stored inverted. 0xFF becomes u = 0 and gives 0; 0x00 becomes u = 0xFF and gives 132
// - (252 << 7) = -32124.
std::int16_t MulawToLinear(std::uint8_t sample) {
  const int u = ~sample & 0xff;
  int t = ((u & 0x0f) << 3) + kMulawBias;
  t <<= (u & 0x70) >> 4;
  return static_cast<std::int16_t>(u & 0x80 ? kMulawBias - t : t - kMulawBias);
}

std::int16_t AlawToLinear(std::uint8_t sample) {
  const int a = sample ^ 0x55;
  int t = (a & 0x0f) << 4;
  const int segment = (a & 0x70) >> 4;
  if (segment == 0) {
    t += 8;
  } else {
    t += 0x108;
    t <<= segment - 1;
  }
  return static_cast<std::int16_t>(a & 0x80 ? t : -t);
}

std::uint8_t LinearToMulaw(std::int16_t sample) {
  int pcm = sample;
  const int sign = pcm < 0 ? 0x80 : 0;
  if (sign) pcm = -pcm;
  if (pcm > kMulawClip) pcm = kMulawClip;
  // The clip keeps this sum within 32767, and the bias sets at least bit 7, so the search below
  // finds a leading bit between 14 and 7. Sample 0 gives 132, exponent 0, mantissa 0 and the byte
  // 0xFF.
  pcm += kMulawBias;
  int exponent = 7;
  for (int mask = 0x4000; (pcm & mask) == 0 && exponent > 0; --exponent, mask >>= 1) {
  }
  const int mantissa = (pcm >> (exponent + 3)) & 0x0f;
  return static_cast<std::uint8_t>(~(sign | exponent << 4 | mantissa));
}

void ExpandG711(std::span<const std::uint8_t> samples, bool mu_law, std::vector<std::uint8_t>& out) {
  out.reserve(out.size() + samples.size() * 2);
  for (std::uint8_t s : samples) {
    const auto v = static_cast<std::uint16_t>(mu_law ? MulawToLinear(s) : AlawToLinear(s));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
  }
}

void CompressMulaw(std::span<const std::uint8_t> samples_be16, std::vector<std::uint8_t>& out) {
  out.reserve(out.size() + samples_be16.size() / 2);
  for (std::size_t i = 0; i + 1 < samples_be16.size(); i += 2)
    out.push_back(LinearToMulaw(static_cast<std::int16_t>(samples_be16[i] << 8 | samples_be16[i + 1])));
}

}  // namespace orvane::media
