/*
 * Formats the start of a byte string as lowercase hex, two digits per byte, marking the cut when
 * bytes were left out.
 */
#include "internal/media/byte_io.hpp"

#include <algorithm>

namespace orvane::media {

std::string HexQuote(std::span<const std::uint8_t> data, std::size_t max) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  const std::size_t n = std::min(data.size(), max);
  // Three spare bytes for the ellipsis in UTF-8.
  out.reserve(n * 2 + 3);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 15]);
  }
  if (data.size() > n) out += "…";
  return out;
}

}  // namespace orvane::media
