// Numbers as ONVIF configurations and options write them.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace orvane::control {

// A decimal number rounded half away from zero ("29.97" is 30); text that
// does not parse, is not finite or lies outside 32 bits is 0.
std::int64_t OnvifNumber(std::string_view text);
// The numbers above 0 of a blank-separated list, in order.
std::vector<std::int64_t> OnvifNumbers(std::string_view text);

}  // namespace orvane::control
