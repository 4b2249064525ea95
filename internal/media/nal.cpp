/*
 * Converts between lists of NAL units and the two byte layouts that carry them. Both splitters
 * clear the output list and fill it with spans into the input, so that buffer must outlive the
 * list. Both appenders copy the units onto the end of a byte vector and keep what it already held.
 */
#include "internal/media/nal.hpp"

#include <fmt/format.h>

#include "internal/media/byte_io.hpp"
#include "internal/media/errors.hpp"

namespace orvane::media {
namespace {

// Position of the next 00 00 01 at or after `from`, or data.size().
std::size_t FindStartCode(std::span<const std::uint8_t> data, std::size_t from) {
  // Testing i + 2 against the size, not i against size - 2, keeps inputs under three bytes from
  // wrapping the unsigned subtraction.
  for (std::size_t i = from; i + 2 < data.size(); ++i) {
    if (data[i + 2] > 1) {
      i += 2;  // none of i, i+1, i+2 can start a code ending in this byte
      continue;
    }
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) return i;
  }
  return data.size();
}

}  // namespace

Status SplitAnnexB(std::span<const std::uint8_t> data, std::vector<Nal>& out) {
  out.clear();
  std::size_t zeros = 0;
  while (zeros < data.size() && data[zeros] == 0) ++zeros;
  // Two or more zeros and then a 1 are needed, so 00 00 01 and 00 00 00 01 both pass; all zeros
  // fail.
  if (zeros < 2 || zeros >= data.size() || data[zeros] != 1)
    return Fail(ErrMalformed, fmt::format("Annex-B stream without a start code ({})", HexQuote(data)));
  std::size_t start = zeros + 1;
  for (;;) {
    const std::size_t next = FindStartCode(data, start);
    std::size_t end = next;
    while (end > start && data[end - 1] == 0) --end;  // trailing_zero_8bits and a 4-byte code's first zero
    if (end > start) out.push_back(data.subspan(start, end - start));
    if (next == data.size()) break;
    // FindStartCode returns the first of the three bytes 00 00 01, so the next unit begins 3
    // further on.
    start = next + 3;
  }
  return {};
}

void AppendAnnexB(std::span<const Nal> nals, std::vector<std::uint8_t>& out) {
  for (const Nal& n : nals) {
    PutBe32(out, 1);
    out.insert(out.end(), n.begin(), n.end());
  }
}

Status SplitLengthPrefixed(std::span<const std::uint8_t> data, std::vector<Nal>& out, int length_bytes) {
  out.clear();
  if (length_bytes != 1 && length_bytes != 2 && length_bytes != 4)
    return Fail(ErrUnsupported, fmt::format("NAL length of {} bytes", length_bytes));
  std::size_t pos = 0;
  while (pos < data.size()) {
    if (data.size() - pos < static_cast<std::size_t>(length_bytes))
      return Fail(ErrMalformed, fmt::format("NAL length cut at byte {} ({})", pos, HexQuote(data.subspan(pos))));
    std::size_t n = 0;
    // Big-endian: the bytes 00 00 01 02 give 258.
    for (int i = 0; i < length_bytes; ++i) n = n << 8 | data[pos + i];
    pos += length_bytes;
    // Compared with what is left rather than as pos + n, which a huge length could overflow.
    if (n > data.size() - pos)
      return Fail(ErrMalformed, fmt::format("NAL of {} bytes at byte {} with {} left", n, pos - length_bytes,
                                            data.size() - pos));
    // A zero length yields an empty unit here, whereas SplitAnnexB drops empty ones.
    out.push_back(data.subspan(pos, n));
    pos += n;
  }
  return {};
}

Status AppendLengthPrefixed(std::span<const Nal> nals, std::vector<std::uint8_t>& out) {
  for (const Nal& n : nals) {
    // Units ahead of the oversized one have already been appended when this fails.
    if (n.size() > 0xffffffffu) return Fail(ErrTooLarge, fmt::format("NAL of {} bytes", n.size()));
    PutBe32(out, static_cast<std::uint32_t>(n.size()));
    out.insert(out.end(), n.begin(), n.end());
  }
  return {};
}

}  // namespace orvane::media
