/*
 * Turns certificate bytes or typed text into one canonical form; both ways end in Colons, so the
 * results can be compared as plain strings.
 */
#include "internal/tlsutil/fingerprint.hpp"

#include "internal/base/bytes.hpp"
#include "internal/base/crypto.hpp"
#include "internal/base/text.hpp"

namespace orvane::tlsutil {
namespace {

std::string Colons(std::string_view digest) {
  const std::string hex = HexEncode(digest, /*upper=*/true);
  std::string out;
  // Three characters a byte, one too many as no colon leads: 32 bytes reserve 96 and use 95.
  out.reserve(hex.size() / 2 * 3);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    if (i > 0) out.push_back(':');
    out.append(hex, i, 2);
  }
  return out;
}

}  // namespace

std::string Fingerprint(std::string_view der) { return Colons(crypto::Sha256(der)); }

Result<std::string> NormalizeFingerprint(std::string_view text) {
  std::string digits;
  for (const char c : TrimSpace(text))
    if (c != ':' && c != ' ' && c != '-') digits.push_back(c);
  auto raw = HexDecode(digits);
  if (!raw || raw->size() != 32) return Fail("fingerprint must be a SHA-256 hex digest");
  return Colons(*raw);
}

}  // namespace orvane::tlsutil
