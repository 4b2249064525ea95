// Low-level ISO BMFF box plumbing shared by the header and fragment code:
// a big-endian writer that back-patches box sizes, and a bounds-checked
// reader that walks child boxes with their real header lengths.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"

namespace orvane::mp4 {

// Boxes bigger than this are refused before anything of that size is
// allocated: files may come from elsewhere (re-indexing, mirrors).
inline constexpr std::uint64_t kMaxBoxBytes = 256ull << 20;

// A four-character code as a number, "moof" → 0x6d6f6f66.
constexpr std::uint32_t FourCC(const char (&s)[5]) {
  return (std::uint32_t(std::uint8_t(s[0])) << 24) | (std::uint32_t(std::uint8_t(s[1])) << 16) |
         (std::uint32_t(std::uint8_t(s[2])) << 8) | std::uint32_t(std::uint8_t(s[3]));
}
std::string FourCCText(std::uint32_t type);

// Appends big-endian values to a byte string. Open boxes are closed in LIFO
// order; the size is filled in when the box ends, so no size is computed twice.
class BoxWriter {
 public:
  explicit BoxWriter(std::string& out) : out_(out) {}
  void U8(std::uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void U16(std::uint16_t v);
  void U24(std::uint32_t v);
  void U32(std::uint32_t v);
  void U64(std::uint64_t v);
  void Zeros(std::size_t n) { out_.append(n, '\0'); }
  void Bytes(std::string_view b) { out_.append(b); }
  void Bytes(const std::vector<std::uint8_t>& b) { out_.append(reinterpret_cast<const char*>(b.data()), b.size()); }
  void Begin(std::uint32_t type);                                          // plain box
  void BeginFull(std::uint32_t type, std::uint8_t version, std::uint32_t flags);  // full box
  void End();
  std::size_t Size() const { return out_.size(); }
  // Overwrites a 32-bit value written earlier at `pos`.
  void Patch32(std::size_t pos, std::uint32_t v);

 private:
  std::string& out_;
  std::vector<std::size_t> open_;
};

// A box found inside a byte range: its type, the whole size and the offset of
// its body relative to the range.
struct Box {
  std::uint32_t type = 0;
  std::uint64_t size = 0;        // header included
  std::size_t header_bytes = 0;  // 8, or 16 with a 64-bit size
  std::string_view body;
};

// Walks the boxes of a byte range. A box that does not fit what is left ends
// the walk with "box %q has invalid size %d"; too few bytes for a header give
// "truncated box header". A size of 0 (to the end of the range) is accepted.
class BoxReader {
 public:
  explicit BoxReader(std::string_view data) : data_(data) {}
  bool Done() const { return pos_ >= data_.size(); }
  Result<Box> Next();
  std::size_t Offset() const { return pos_; }

 private:
  std::string_view data_;
  std::size_t pos_ = 0;
};

// Reads big-endian fields from a box body; every read checks the bounds, and
// the first short read leaves ok() false for good.
class FieldReader {
 public:
  explicit FieldReader(std::string_view data) : data_(data) {}
  std::uint8_t U8();
  std::uint16_t U16();
  std::uint32_t U24();
  std::uint32_t U32();
  std::uint64_t U64();
  std::string_view Bytes(std::size_t n);
  void Skip(std::size_t n) { (void)Bytes(n); }
  bool ok() const { return ok_; }
  std::size_t Left() const { return data_.size() - pos_; }
  std::string_view Rest() const { return data_.substr(pos_); }

 private:
  std::string_view data_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

// Big-endian loads from raw bytes (the caller has checked the length).
inline std::uint32_t LoadU32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return (std::uint32_t(u[0]) << 24) | (std::uint32_t(u[1]) << 16) | (std::uint32_t(u[2]) << 8) | u[3];
}
inline std::uint64_t LoadU64(const char* p) { return (std::uint64_t(LoadU32(p)) << 32) | LoadU32(p + 4); }

}  // namespace orvane::mp4
