/*
 * Turns bytes into base64 or hexadecimal text and back. The base64 functions share Alphabet and
 * IsPadded, so one loop in each direction serves the four forms. Decoding is strict and stops at
 * the first fault it meets, returning an error instead of partial output.
 */
#include "internal/base/bytes.hpp"

#include <array>

#include "internal/base/text.hpp"

namespace orvane {
namespace {

bool IsURL(Base64 kind) { return kind == Base64::kURL || kind == Base64::kRawURL; }
bool IsPadded(Base64 kind) { return kind == Base64::kStd || kind == Base64::kURL; }

const char* Alphabet(Base64 kind) {
  return IsURL(kind) ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                     : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

// Gives -1 for a character that is no hex digit, which HexDecode tests before it combines two
// digits.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string Base64Encode(std::string_view data, Base64 kind) {
  const char* abc = Alphabet(kind);
  std::string out;
  // Four characters for each group of three bytes, rounded up: 4 bytes reserve 6 / 3 * 4 = 8. The
  // unpadded forms may use less.
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Without the cast, a byte of 0x80 or more could be negative where char is signed and would
  // spoil the bits of its neighbours.
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(data[k]); };
  for (; i + 3 <= data.size(); i += 3) {
    // "foo" becomes 0x666F6F, whose six-bit groups 25, 38, 61 and 47 give "Zm9v".
    const unsigned v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out.push_back(abc[(v >> 18) & 63]);
    out.push_back(abc[(v >> 12) & 63]);
    out.push_back(abc[(v >> 6) & 63]);
    out.push_back(abc[v & 63]);
  }
  const std::size_t rest = data.size() - i;
  if (rest > 0) {
    // Missing bytes count as zero bits. A lone "f" gives 25 and 32, hence "Zg", plus "==" in the
    // padded forms.
    const unsigned v = (byte(i) << 16) | (rest == 2 ? byte(i + 1) << 8 : 0);
    out.push_back(abc[(v >> 18) & 63]);
    out.push_back(abc[(v >> 12) & 63]);
    if (rest == 2) out.push_back(abc[(v >> 6) & 63]);
    if (IsPadded(kind)) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view text, Base64 kind) {
  std::array<int, 256> value;
  // Characters outside the alphabet keep -1. That includes "=", so padding anywhere but in the
  // last two places is refused.
  value.fill(-1);
  const char* abc = Alphabet(kind);
  for (int k = 0; k < 64; ++k) value[static_cast<unsigned char>(abc[k])] = k;
  auto bad = [&](std::size_t at) {
    return Fail(NewError("illegal base64 data at input byte " + std::to_string(at)));
  };
  std::size_t len = text.size();
  if (IsPadded(kind)) {
    if (len % 4 != 0) return bad(len - len % 4);
    if (len >= 1 && text[len - 1] == '=') --len;
    if (len >= 1 && text[len - 1] == '=') --len;
  } else if (len % 4 == 1) {
    return bad(len - 1);
  }
  std::string out;
  out.reserve(len * 3 / 4);
  unsigned acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < len; ++i) {
    const int v = value[static_cast<unsigned char>(text[i])];
    if (v < 0) return bad(i);
    // Bits already written out drop off the top of the unsigned value, which is harmless because
    // only the low ones are read.
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // Leftover bits must be zero, as a canonical encoder writes them.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return bad(len - 1);
  if (len % 4 == 1) return bad(len - 1);
  return out;
}

std::string HexEncode(std::string_view data, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (char c : data) {
    const auto b = static_cast<unsigned char>(c);
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

Result<std::string> HexDecode(std::string_view text) {
  if (text.size() % 2 != 0) return Fail("encoding/hex: odd length hex string");
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = HexValue(text[i]);
    const int lo = HexValue(text[i + 1]);
    // Names the first bad character of the pair.
    if (hi < 0 || lo < 0) return Fail("encoding/hex: invalid byte " + Quote(text.substr(hi < 0 ? i : i + 1, 1)));
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

}  // namespace orvane
