// Byte streams read through one fixed buffer: line reads that fail when a
// line does not fit, and exact-length copies that move the bulk in large
// blocks. Update files, the system helper's request lines and the installer
// all read through this one reader, so a header is read the same way
// everywhere and a reader stands on the first body byte after it.
//
//   FdSource file(fd);
//   BufferedReader r(file);                    // 4096 bytes
//   ORVANE_TRY_ASSIGN(std::string_view line, r.ReadLine());
//   ORVANE_TRY_ASSIGN(std::uint64_t n, r.CopyN(sink, size));   // n < size: the input ended
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"

namespace orvane {

// The input ended before anything of a line was read.
inline const Error ErrEndOfInput = NewError("EOF");
// The input ended inside a line (before its line feed).
inline const Error ErrUnexpectedEOF = NewError("unexpected EOF");
// A line did not fit the reader's buffer.
inline const Error ErrLineTooLong = NewError("line too long");

// Where bytes come from. Read blocks until at least one byte is there and
// returns how many it put into `buf`; 0 means the input has ended.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  [[nodiscard]] virtual Result<std::size_t> Read(std::span<char> buf) = 0;
};

// Where bytes go: Write takes all of `data` or fails.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  [[nodiscard]] virtual Status Write(std::string_view data) = 0;
};

// A file descriptor, borrowed (the caller closes it).
class FdSource final : public ByteSource {
 public:
  explicit FdSource(int fd) : fd_(fd) {}
  Result<std::size_t> Read(std::span<char> buf) override;

 private:
  int fd_;
};
class FdSink final : public ByteSink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  Status Write(std::string_view data) override;

 private:
  int fd_;
};

// Bytes held in memory (borrowed), handed out in pieces of at most `chunk`
// bytes, so that tests see the short reads a socket gives.
class StringSource final : public ByteSource {
 public:
  explicit StringSource(std::string_view data, std::size_t chunk = SIZE_MAX) : data_(data), chunk_(chunk) {}
  Result<std::size_t> Read(std::span<char> buf) override;

 private:
  std::string_view data_;
  std::size_t chunk_;
};

// Reads `source` (borrowed) through a buffer of a fixed size. Not
// thread-safe; one reader at a time.
class BufferedReader final : public ByteSource {
 public:
  static constexpr std::size_t kDefaultSize = 4096;
  // Large reads and copies go around the buffer in blocks of this size.
  static constexpr std::size_t kBlockSize = 1 << 20;

  explicit BufferedReader(ByteSource& source, std::size_t size = kDefaultSize);
  std::size_t Size() const { return size_; }
  // Bytes read from the source but not yet handed out.
  std::size_t Buffered() const { return end_ - begin_; }

  // One line, its line feed included. The view stays valid until the next
  // call. ErrEndOfInput when the input had ended before the line began,
  // ErrUnexpectedEOF when it ends inside the line, ErrLineTooLong when the
  // line (with its line feed) is longer than the buffer; read failures come
  // unchanged.
  [[nodiscard]] Result<std::string_view> ReadLine();
  // Buffered bytes first; a read with an empty buffer into a large `buf`
  // goes straight to the source.
  [[nodiscard]] Result<std::size_t> Read(std::span<char> buf) override;
  // Copies exactly `n` bytes to `sink` and returns how many it copied, which
  // is less than `n` only when the input ended first. Reads no further than
  // `n`. Read and write failures come unchanged.
  [[nodiscard]] Result<std::uint64_t> CopyN(ByteSink& sink, std::uint64_t n);

 private:
  Status Fill();  // reads more into the free space after end_; false at the end of input

  ByteSource& source_;
  std::size_t size_;
  std::unique_ptr<char[]> buf_;
  std::size_t begin_ = 0, end_ = 0;  // the unread bytes are buf_[begin_, end_)
  bool ended_ = false;               // the source returned 0
};

}  // namespace orvane
