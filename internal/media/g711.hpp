// G.711 (ITU-T G.711) companding: µ-law and A-law expansion to 16-bit linear
// samples, and µ-law compression for playing recordings back.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace orvane::media {

std::int16_t MulawToLinear(std::uint8_t sample);
std::int16_t AlawToLinear(std::uint8_t sample);
std::uint8_t LinearToMulaw(std::int16_t sample);

// Expands 8-bit G.711 samples to 16-bit big-endian linear samples, appended to `out`.
void ExpandG711(std::span<const std::uint8_t> samples, bool mu_law, std::vector<std::uint8_t>& out);
// Compresses 16-bit big-endian linear samples to µ-law, appended to `out`; a
// trailing odd byte is ignored.
void CompressMulaw(std::span<const std::uint8_t> samples_be16, std::vector<std::uint8_t>& out);

}  // namespace orvane::media
