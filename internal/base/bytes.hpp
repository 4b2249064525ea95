// Byte texts: base64 in its four forms and hexadecimal. Bytes travel as
// std::string (or string_view) here; no terminator is assumed.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.hpp"

namespace orvane {

enum class Base64 {
  kStd,     // "+/" with "=" padding
  kURL,     // "-_" with "=" padding
  kRawStd,  // "+/" without padding
  kRawURL,  // "-_" without padding
};

std::string Base64Encode(std::string_view data, Base64 kind = Base64::kStd);
// Strict: the alphabet and padding of `kind` only, no line breaks.
Result<std::string> Base64Decode(std::string_view text, Base64 kind = Base64::kStd);

std::string HexEncode(std::string_view data, bool upper = false);
Result<std::string> HexDecode(std::string_view text);  // either letter case

}  // namespace orvane
