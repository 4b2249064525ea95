/*
 * Writes and reads length-prefixed, big-endian boxes over byte strings. When writing, Begin notes
 * where a box starts and leaves a zero size, the body is appended, and End fills the size in, so
 * each Begin or BeginFull needs its own End. When reading, BoxReader hands out boxes one after
 * another as views into the caller's bytes. FieldReader takes a body apart and remembers a
 * failure, so a caller can read a run of fields and test ok() once at the end.
 */
#include "internal/mp4/box.hpp"

#include <cassert>

#include <fmt/format.h>

#include "internal/base/text.hpp"

namespace orvane::mp4 {

std::string FourCCText(std::uint32_t type) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; i++) s[static_cast<std::size_t>(i)] = static_cast<char>(type >> (24 - 8 * i));
  return s;
}

void BoxWriter::U16(std::uint16_t v) {
  U8(static_cast<std::uint8_t>(v >> 8));
  U8(static_cast<std::uint8_t>(v));
}

void BoxWriter::U24(std::uint32_t v) {
  U8(static_cast<std::uint8_t>(v >> 16));
  U16(static_cast<std::uint16_t>(v));
}

void BoxWriter::U32(std::uint32_t v) {
  const char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  out_.append(b, 4);
}

void BoxWriter::U64(std::uint64_t v) {
  U32(static_cast<std::uint32_t>(v >> 32));
  U32(static_cast<std::uint32_t>(v));
}

void BoxWriter::Begin(std::uint32_t type) {
  // An offset stays valid when out_ reallocates, which a pointer to the size field would not.
  open_.push_back(out_.size());
  U32(0);
  U32(type);
}

void BoxWriter::BeginFull(std::uint32_t type, std::uint8_t version, std::uint32_t flags) {
  Begin(type);
  U8(version);
  U24(flags);
}

void BoxWriter::End() {
  assert(!open_.empty());
  const std::size_t start = open_.back();
  open_.pop_back();
  // Header boxes stay far below 4 GiB; fragments size their mdat themselves.
  Patch32(start, static_cast<std::uint32_t>(out_.size() - start));
}

void BoxWriter::Patch32(std::size_t pos, std::uint32_t v) {
  out_[pos] = static_cast<char>(v >> 24);
  out_[pos + 1] = static_cast<char>(v >> 16);
  out_[pos + 2] = static_cast<char>(v >> 8);
  out_[pos + 3] = static_cast<char>(v);
}

// A failed call leaves pos_ where it was, so a loop on Done() must stop at the first error or it
// would never end.
Result<Box> BoxReader::Next() {
  const std::size_t left = data_.size() - pos_;
  if (left < 8) return Fail("truncated box header");
  const char* p = data_.data() + pos_;
  Box box;
  box.type = LoadU32(p + 4);
  std::uint64_t size = LoadU32(p);
  box.header_bytes = 8;
  if (size == 1) {
    if (left < 16) return Fail("truncated box header");
    size = LoadU64(p + 8);
    box.header_bytes = 16;
  } else if (size == 0) {
    size = left;  // runs to the end of the enclosing range
  }
  // The lower bound keeps the body length below from wrapping and makes each successful call
  // advance by at least 8 bytes.
  if (size < box.header_bytes || size > left)
    return Fail(fmt::format("box {} has invalid size {}", Quote(FourCCText(box.type)), size));
  box.size = size;
  box.body = data_.substr(pos_ + box.header_bytes, static_cast<std::size_t>(size) - box.header_bytes);
  pos_ += static_cast<std::size_t>(size);
  return box;
}

std::uint8_t FieldReader::U8() {
  const auto b = Bytes(1);
  return b.empty() ? 0 : static_cast<std::uint8_t>(b[0]);
}

std::uint16_t FieldReader::U16() {
  const auto b = Bytes(2);
  if (b.empty()) return 0;
  return static_cast<std::uint16_t>((std::uint8_t(b[0]) << 8) | std::uint8_t(b[1]));
}

std::uint32_t FieldReader::U24() {
  const auto b = Bytes(3);
  if (b.empty()) return 0;
  return (std::uint32_t(std::uint8_t(b[0])) << 16) | (std::uint32_t(std::uint8_t(b[1])) << 8) | std::uint8_t(b[2]);
}

std::uint32_t FieldReader::U32() {
  const auto b = Bytes(4);
  return b.empty() ? 0 : LoadU32(b.data());
}

std::uint64_t FieldReader::U64() {
  const auto b = Bytes(8);
  return b.empty() ? 0 : LoadU64(b.data());
}

std::string_view FieldReader::Bytes(std::size_t n) {
  // Comparing n with what is left cannot overflow, as pos_ + n could. A failed read consumes
  // nothing, and the integer readers turn its empty view into 0.
  if (!ok_ || n > data_.size() - pos_) {
    ok_ = false;
    return {};
  }
  const auto b = data_.substr(pos_, n);
  pos_ += n;
  return b;
}

}  // namespace orvane::mp4
