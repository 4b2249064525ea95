/*
 * Reads and writes bit fields most significant bit first, and strips emulation-prevention bytes.
 * The Exp-Golomb readers are built on Read, so its bounds check covers them too. A read that runs
 * out of data inside such a code leaves the position after the bits already consumed.
 */
#include "internal/media/bit_reader.hpp"

#include <fmt/format.h>

#include "internal/media/errors.hpp"

namespace orvane::media {

Result<std::uint32_t> BitReader::Read(int bits) {
  if (bits < 0 || bits > 32) return Fail(ErrMalformed, fmt::format("read of {} bits", bits));
  if (BitsLeft() < static_cast<std::size_t>(bits))
    return Fail(ErrMalformed, fmt::format("bitstream ends after {} bits, {} more wanted", pos_, bits));
  std::uint64_t v = 0;
  // `pos_ >> 3` picks the byte and 7 - (pos_ & 7) the bit, so bit 0 is the top bit of the first
  // byte.
  for (int i = 0; i < bits; ++i, ++pos_) v = v << 1 | ((data_[pos_ >> 3] >> (7 - (pos_ & 7))) & 1);
  return static_cast<std::uint32_t>(v);
}

Result<bool> BitReader::ReadFlag() {
  auto v = Read(1);
  if (!v) return std::unexpected(v.error());
  return *v != 0;
}

Status BitReader::Skip(std::size_t bits) {
  if (BitsLeft() < bits)
    return Fail(ErrMalformed, fmt::format("bitstream ends after {} bits, {} more wanted", pos_, bits));
  pos_ += bits;
  return {};
}

// Counts the zeros before the first 1, then reads that many more bits: 00101 has two zeros and the
// rest 01, giving 3 + 1 = 4.
Result<std::uint32_t> BitReader::ReadUe() {
  int zeros = 0;
  for (;;) {
    auto b = Read(1);
    if (!b) return std::unexpected(b.error());
    if (*b) break;
    if (++zeros > 31) return Fail(ErrMalformed, fmt::format("Exp-Golomb code over 32 bits at bit {}", pos_));
  }
  if (zeros == 0) return 0u;
  auto rest = Read(zeros);
  if (!rest) return std::unexpected(rest.error());
  const std::uint64_t v = (std::uint64_t{1} << zeros) - 1 + *rest;
  if (v > 0xfffffffe) return Fail(ErrMalformed, "Exp-Golomb value over 2^32 - 2");
  return static_cast<std::uint32_t>(v);
}

Result<std::int32_t> BitReader::ReadSe() {
  auto v = ReadUe();
  if (!v) return std::unexpected(v.error());
  // Odd codes are positive, even ones zero or negative: 1, 2, 3, 4 become 1, -1, 2, -2. The 64-bit
  // type keeps k + 1 from overflowing.
  const std::int64_t k = *v;
  return static_cast<std::int32_t>(k & 1 ? (k + 1) / 2 : -(k / 2));
}

void BitWriter::Write(std::uint32_t value, int bits) {
  for (int i = bits - 1; i >= 0; --i) {
    acc_ = acc_ << 1 | ((value >> i) & 1);
    if (++n_ == 8) {
      out_.push_back(static_cast<std::uint8_t>(acc_));
      acc_ = 0;
      n_ = 0;
    }
  }
}

// Does nothing on a byte boundary, so no extra zero byte appears.
void BitWriter::Flush() {
  if (n_ > 0) Write(0, 8 - n_);
}

void RemoveEmulationPrevention(std::span<const std::uint8_t> nal, std::vector<std::uint8_t>& out) {
  out.clear();
  out.reserve(nal.size());
  int zeros = 0;
  for (std::uint8_t b : nal) {
    if (zeros >= 2 && b == 3) {
      // The count restarts after a removed 3, so 00 00 03 03 keeps its second 3.
      zeros = 0;
      continue;
    }
    zeros = b == 0 ? zeros + 1 : 0;
    out.push_back(b);
  }
}

}  // namespace orvane::media
