/*
 * Moves bytes between descriptors or memory and their users, with one buffer serving line reads,
 * plain reads and counted copies. ReadLine and small reads take bytes from the buffer and call
 * Fill when they need more. CopyN empties the buffer first and then reads the source directly, so
 * the order of bytes is kept. All three share begin_, end_ and ended_.
 */
#include "internal/base/bufio.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "internal/base/file.hpp"

namespace orvane {

Result<std::size_t> FdSource::Read(std::span<char> buf) {
  for (;;) {
    const ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    // A signal that interrupts the call is no failure, so the read is tried again.
    if (errno != EINTR) return Fail(ErrnoError("read", "fd " + std::to_string(fd_), errno));
  }
}

Status FdSink::Write(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("write", "fd " + std::to_string(fd_), errno));
    }
    // write may take fewer bytes than offered; the loop goes on with the remainder.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<std::size_t> StringSource::Read(std::span<char> buf) {
  const std::size_t n = std::min({buf.size(), data_.size(), chunk_});
  std::memcpy(buf.data(), data_.data(), n);
  data_.remove_prefix(n);
  return n;
}

BufferedReader::BufferedReader(ByteSource& source, std::size_t size)
    : source_(source), size_(size), buf_(new char[size]) {}

Status BufferedReader::Fill() {
  if (begin_ > 0) {  // keep the unread bytes at the front, so a line can use the whole buffer
    std::memmove(buf_.get(), buf_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  // Callers must leave free space: a full buffer would ask for 0 bytes, and the 0 that comes back
  // would be taken for the end of input.
  ORVANE_TRY_ASSIGN(const std::size_t n, source_.Read(std::span(buf_.get() + end_, size_ - end_)));
  if (n == 0) ended_ = true;
  end_ += n;
  return {};
}

Result<std::string_view> BufferedReader::ReadLine() {
  std::size_t searched = 0;  // bytes after begin_ known to hold no line feed
  for (;;) {
    // Computed anew on each pass, since Fill may move the unread bytes to the front.
    const char* start = buf_.get() + begin_;
    if (const void* lf = std::memchr(start + searched, '\n', end_ - begin_ - searched)) {
      const std::size_t len = static_cast<const char*>(lf) - start + 1;
      begin_ += len;
      return std::string_view(start, len);
    }
    searched = end_ - begin_;
    // Checked before Fill, which needs room. With 8 bytes of buffer, 7 characters and a line feed
    // fit, while 8 characters without one fail here.
    if (searched == size_) return Fail(ErrLineTooLong);
    if (ended_) return Fail(searched == 0 ? ErrEndOfInput : ErrUnexpectedEOF);
    ORVANE_TRY(Fill());
  }
}

Result<std::size_t> BufferedReader::Read(std::span<char> buf) {
  if (buf.empty()) return 0;
  if (begin_ == end_) {
    if (ended_) return 0;
    if (buf.size() >= size_) return source_.Read(buf);
    begin_ = end_ = 0;
    ORVANE_TRY(Fill());
  }
  const std::size_t n = std::min(buf.size(), end_ - begin_);
  std::memcpy(buf.data(), buf_.get() + begin_, n);
  begin_ += n;
  return n;
}

Result<std::uint64_t> BufferedReader::CopyN(ByteSink& sink, std::uint64_t n) {
  std::uint64_t copied = 0;
  if (begin_ < end_) {
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n, end_ - begin_));
    ORVANE_TRY(sink.Write(std::string_view(buf_.get() + begin_, take)));
    begin_ += take;
    copied += take;
  }
  if (copied == n || ended_) return copied;
  // The rest goes around the small buffer, in large blocks.
  const std::size_t block = static_cast<std::size_t>(std::min<std::uint64_t>(kBlockSize, n - copied));
  std::unique_ptr<char[]> big(new char[block]);
  while (copied < n) {
    // Capped at what is still owed, so bytes after the copied part stay in the source for the next
    // read.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(block, n - copied));
    ORVANE_TRY_ASSIGN(const std::size_t got, source_.Read(std::span(big.get(), want)));
    if (got == 0) {
      ended_ = true;
      break;
    }
    ORVANE_TRY(sink.Write(std::string_view(big.get(), got)));
    copied += got;
  }
  return copied;
}

}  // namespace orvane
