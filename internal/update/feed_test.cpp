/*
 * Runs FeedGet against a small loopback server that sends exact bytes, to check body framing, cut
 * answers and refused addresses. Each case starts its own OneAnswer, fetches from it and reads to
 * the end or to the first error. Errors from the header and from the body land in the same
 * variable, so one set of checks covers both.
 */
#include "internal/update/feed.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

namespace orvane::update {
namespace {

// A plain HTTP peer on loopback that answers one request with fixed bytes
// and closes: the shapes of answer that nginx and s_server never send.
class OneAnswer {
 public:
  // Binds to port 0, so the system picks a free port, and getsockname reads back which one. The
  // socket listens before the thread starts, so a client can connect as soon as the constructor
  // returns.
  explicit OneAnswer(std::string answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 1);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::jthread([this] {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      std::string request;
      // The whole request is read before answering: closing a socket with unread input can reset
      // the connection and lose the answer on its way.
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      [[maybe_unused]] auto w = ::write(c, answer_.data(), answer_.size());
      ::close(c);
    });
  }
  ~OneAnswer() {
    ::shutdown(fd_, SHUT_RDWR);
    // Assigning an empty jthread joins the old one. The shutdown before it wakes an accept that no
    // client reached, and the descriptor is closed only once the thread can no longer use it.
    thread_ = {};
    ::close(fd_);
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/latest.bin"; }

 private:
  std::string answer_;
  int fd_ = -1;
  int port_ = 0;
  std::jthread thread_;
};

TEST(FeedGet, ReadsEveryBodyFramingAndRefusesCutOnes) {
  struct Case {
    const char* name;
    std::string answer;
    std::string body;   // when it reads
    std::string error;  // a part of the error otherwise
  };
  // In the chunked case the size 5 covers "hel" and its CRLF, so that line break belongs to the
  // body and is not framing. With the 2 bytes of "lo" the body is 7 bytes long.
  const Case cases[] = {
      {"content length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", "hello", ""},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel\r\n\r\n2\r\nlo\r\n0\r\n\r\n", "hel\r\nlo",
       ""},
      {"until the connection ends", "HTTP/1.0 200 ok\r\n\r\nhello", "hello", ""},
      {"content length cut short", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nhello", "",
       "unexpected EOF in the body"},
      {"chunked cut inside a size line", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n1", "",
       "unexpected EOF in the body"},
      {"chunked without its last chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", "",
       "unexpected EOF in the body"},
      {"not HTTP", "SSH-2.0-OpenSSH_9.2\r\n\r\n", "", "malformed HTTP response"},
      {"no header at all", "", "", "EOF before the response header"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OneAnswer peer(c.answer);
    auto r = FeedGet(Background(), {.url = peer.URL()});
    std::string body;
    // Starts out as success and is replaced by the first failure, whether FeedGet or Read reports
    // it.
    orvane::Status read;
    if (r) {
      EXPECT_EQ((*r)->status, 200);
      char buf[3];  // small reads: every piece of the framing crosses a boundary
      for (;;) {
        // A cut body still delivers what arrived: with a length of 100 and 5 bytes sent, the reads
        // give "hello" before the error. The body is therefore only compared when success is
        // expected.
        auto n = (*r)->Read(buf);
        if (!n) {
          read = Fail(n.error());
          break;
        }
        if (*n == 0) break;
        body.append(buf, *n);
      }
    } else {
      read = Fail(r.error());
    }
    if (c.error.empty()) {
      ASSERT_TRUE(read.has_value()) << read.error().what();
      EXPECT_EQ(body, c.body);
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_NE(read.error().what().find(c.error), std::string::npos) << read.error().what();
      // The prefix holds for header and body errors alike, so a caller can tell which address
      // failed.
      EXPECT_TRUE(read.error().what().starts_with("Get \"" + peer.URL() + "\": ")) << read.error().what();
    }
  }
}

TEST(FeedGet, RefusesAddressesItCannotFetch) {
  // In order: another scheme, no scheme, user information, no host, and an unclosed IPv6 bracket.
  // The "parse" prefix shows that each is refused before a connection is tried.
  for (const char* url : {"ftp://example.com/x", "example.com/x", "https://user@example.com/x", "https:///x",
                          "https://[::1/x"}) {
    SCOPED_TRACE(url);
    auto r = FeedGet(Background(), {.url = url});
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().what().starts_with("parse \"")) << r.error().what();
  }
}

}  // namespace
}  // namespace orvane::update
