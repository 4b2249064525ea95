// Numbers as ONVIF configurations and options write them, and stream addresses.
#pragma once

#include <cstdint>
#include <string_view>
#include <string>
#include <vector>

#include "internal/base/context.hpp"

namespace orvane::control {

// A decimal number rounded half away from zero ("29.97" is 30); text that
// does not parse, is not finite or lies outside 32 bits is 0.
std::int64_t OnvifNumber(std::string_view text);
// The numbers above 0 of a blank-separated list, in order.
std::vector<std::int64_t> OnvifNumbers(std::string_view text);

// The bit rates of the shared ladder (kbit/s) from `min` to `max`, both included.
std::vector<std::int64_t> BitrateLadder(std::int64_t min, std::int64_t max);
// The key intervals offered where a camera gives a key-frame range: 1, 2, 3, 4, 5, 6, 8 and 10 s.
std::vector<std::int64_t> KeyIntervalChoices();

class OnvifClient;
// The request path and query of a profile's RTSP address, or empty.
std::string OnvifStreamURI(const Context& ctx, const OnvifClient& c, bool media2, const std::string& profile);

}  // namespace orvane::control
