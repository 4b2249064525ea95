// A big-endian bit reader over borrowed bytes, with the Exp-Golomb codes of
// H.264/H.265 (ue(v), se(v)). Reads past the end fail with ErrMalformed.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "internal/base/error.hpp"

namespace orvane::media {

class BitReader {
 public:
  explicit BitReader(std::span<const std::uint8_t> data) : data_(data) {}
  // Up to 32 bits, most significant first.
  [[nodiscard]] Result<std::uint32_t> Read(int bits);
  [[nodiscard]] Result<bool> ReadFlag();
  [[nodiscard]] Status Skip(std::size_t bits);
  // Unsigned Exp-Golomb; values above 2^32 - 2 are malformed.
  [[nodiscard]] Result<std::uint32_t> ReadUe();
  [[nodiscard]] Result<std::int32_t> ReadSe();
  std::size_t BitsLeft() const { return data_.size() * 8 - pos_; }
  std::size_t Position() const { return pos_; }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;  // in bits
};

// Writes bits most significant first; used to build AudioSpecificConfig and
// JPEG headers.
class BitWriter {
 public:
  explicit BitWriter(std::vector<std::uint8_t>& out) : out_(out) {}
  void Write(std::uint32_t value, int bits);
  void Flush();  // pads the last byte with zero bits
 private:
  std::vector<std::uint8_t>& out_;
  std::uint32_t acc_ = 0;
  int n_ = 0;
};

// Removes the emulation-prevention bytes (00 00 03 → 00 00) of an H.264/H.265
// NAL unit into `out` (cleared first), giving the raw byte sequence payload.
void RemoveEmulationPrevention(std::span<const std::uint8_t> nal, std::vector<std::uint8_t>& out);

}  // namespace orvane::media
