// Certificate fingerprints: the one form in which certificates are shown to
// users, stored as camera pins and compared.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.hpp"

namespace orvane::tlsutil {

// The SHA-256 of a DER certificate as 32 upper-case hex pairs joined by ":"
// (95 characters), e.g. "AB:01:...:FF".
std::string Fingerprint(std::string_view der);

// A fingerprint as a user typed it (either case; ":", " " and "-" anywhere;
// white space around) in the form of Fingerprint, or
// "fingerprint must be a SHA-256 hex digest".
[[nodiscard]] Result<std::string> NormalizeFingerprint(std::string_view text);

}  // namespace orvane::tlsutil
