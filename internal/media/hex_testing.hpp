// Test helper: bytes written as hex in a case table. Test-only.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/bytes.hpp"

namespace orvane::media::testing {

// The bytes of `hex`; text that is not hex fails the running test.
inline std::vector<std::uint8_t> FromHex(std::string_view hex) {
  auto s = HexDecode(hex);
  EXPECT_TRUE(s.has_value()) << hex;
  return s ? std::vector<std::uint8_t>(s->begin(), s->end()) : std::vector<std::uint8_t>{};
}

}  // namespace orvane::media::testing
