// Durations to time-scale ticks and back, truncating toward zero at each step
// the same way everywhere, so that a time written as ticks reads back to the
// same nanosecond wherever the file is read.
#pragma once

#include <cstdint>

#include "internal/base/time.hpp"

namespace orvane::segment {

inline std::int64_t Ticks(Duration d, std::uint32_t scale) {
  const std::int64_t ns = d.count();
  const std::int64_t s = scale;
  return s * (ns / 1'000'000'000) + (s * (ns % 1'000'000'000)) / 1'000'000'000;
}

// A scale of 0 cannot time anything; it gives 0 rather than a division by zero
// (headers with such a track are refused when read).
inline Duration TicksToDuration(std::int64_t ticks, std::uint32_t scale) {
  if (scale == 0) return Duration(0);
  const std::int64_t s = scale;
  return Duration((ticks / s) * 1'000'000'000 + ((ticks % s) * 1'000'000'000) / s);
}

}  // namespace orvane::segment
