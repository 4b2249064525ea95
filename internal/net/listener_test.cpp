/*
 * Checks the answer text for plain HTTP requests on its own, then drives a swappable listener and
 * the TLS-or-redirect front over real loopback sockets. Listeners bind port 0 so the kernel picks
 * a free port, and each test reads it back through Addr(). Blocking accepts run in std::async
 * tasks while the test thread swaps, closes, cancels or connects; the future then hands back what
 * the accept returned. ConnectTo doubles as a probe: a negative result means that nothing accepts
 * connections at that address.
 */
#include "internal/net/listener.hpp"
#include "internal/base/address.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <poll.h>

#include <future>
#include <string>

#include "internal/net/conn.hpp"
#include "internal/net/runtime.hpp"

namespace orvane::net {
namespace {

using namespace std::chrono_literals;

// A blocking client socket to "ip:port", with a 10 s receive limit.
int ConnectTo(const std::string& address) {
  auto split = SplitHostPort(address);
  // An address that cannot be split gives -1, the same result as a refused connection.
  if (!split) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // std::stoi throws on a port that is not numeric, so callers pass addresses with a numeric port.
  a.sin_port = htons(static_cast<std::uint16_t>(std::stoi(split->port)));
  // The client socket is IPv4 only, so the IPv6 wildcard is replaced by a loopback address it can
  // reach.
  std::string host = split->host == "::" ? "127.0.0.1" : split->host;
  ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Without this limit a peer that neither answers nor closes would block ReadAll forever.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Collects bytes until the peer closes. A read error or the 10 s receive limit ends it too, and
// then it returns what has come so far.
std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

std::string PortOf(const std::string& addr) { return SplitHostPort(addr)->port; }

TEST(PlainHttpAnswer, RedirectsToTheSameHostAndPath) {
  // The one answer for each refused head: no body and a closed connection, without a hint of what
  // was wrong.
  const std::string kBad = "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
  struct Case {
    const char* name;
    std::string head;
    std::string location;  // empty: the 400 answer
  };
  const Case cases[] = {
      {"path and query", "GET /a/b?c=1 HTTP/1.1\r\nHost: 192.0.2.10:8443\r\n\r\n", "https://192.0.2.10:8443/a/b?c=1"},
      {"host without port", "GET / HTTP/1.0\r\nhost: nvr.local\r\nUser-Agent: x\r\n\r\n", "https://nvr.local/"},
      {"empty query kept", "GET /x? HTTP/1.1\r\nHost: h\r\n\r\n", "https://h/x?"},
      {"escapes kept, raw bytes escaped", "GET /a%20b/\xc3\xa9 HTTP/1.1\r\nHost: h\r\n\r\n", "https://h/a%20b/%C3%A9"},
      {"absolute form keeps only path and query", "GET http://evil.example/x?y=1 HTTP/1.1\r\nHost: h:8443\r\n\r\n",
       "https://h:8443/x?y=1"},
      {"absolute form without a path", "GET http://evil.example HTTP/1.1\r\nHost: h\r\n\r\n", "https://h/"},
      {"asterisk", "OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n", "https://h/"},
      {"IPv6 host", "GET /x HTTP/1.1\r\nHost: [fe80::1]:8443\r\n\r\n", "https://[fe80::1]:8443/x"},
      {"HTTP/1.0 without Host", "GET / HTTP/1.0\r\n\r\n", ""},
      {"host with a space", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", ""},
      {"host with a slash", "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", ""},
      {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", ""},
      {"bad escape", "GET /%zz HTTP/1.1\r\nHost: a\r\n\r\n", ""},
      {"not HTTP", "\x01\x02\x03\r\n\r\n", ""},
      {"no version", "GET /\r\nHost: a\r\n\r\n", ""},
  };
  // The `true` passed here goes with heads that end in their blank line; the call after the loop
  // covers the other value.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = PlainHttpAnswer(c.head, true);
    if (c.location.empty()) {
      EXPECT_EQ(got, kBad);
      continue;
    }
    const std::string body = "Use HTTPS: " + c.location + "\n";
    EXPECT_EQ(got, "HTTP/1.1 301 Moved Permanently\r\nLocation: " + c.location +
                       "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\nConnection: close\r\n\r\n" + body);
  }
  // With `false` and a head that lacks its closing blank line, even a good request line and Host
  // get the 400.
  EXPECT_EQ(PlainHttpAnswer("GET / HTTP/1.1\r\nHost: a\r\n", false), kBad);
}

TEST(SwapListener, ListensOnEveryAddressForAPortAlone) {
  auto ln = ListenSwap(":0");
  ASSERT_TRUE(ln) << ln.error().what();
  EXPECT_TRUE((*ln)->Addr().starts_with("[::]:")) << (*ln)->Addr();
  // An IPv4 client reaches the "[::]" socket only if that socket takes IPv4 connections too, which
  // is what this connect proves.
  const int c = ConnectTo("127.0.0.1:" + PortOf((*ln)->Addr()));
  ASSERT_GE(c, 0);
  // The kernel completes the connection from the listen backlog, so the client can connect before
  // anyone calls Accept.
  auto fd = (*ln)->Accept(Context());
  ASSERT_TRUE(fd);
  ::close(*fd);
  ::close(c);
}

// One listener goes through each kind of swap in turn, and every step starts from the address the
// step before left behind. Reordering the steps changes what the later expectations mean.
TEST(SwapListener, AcceptFollowsTheSocketAcrossSwaps) {
  auto ln = ListenSwap("127.0.0.1:0");
  ASSERT_TRUE(ln);
  SwapListener& l = **ln;
  const std::string port = PortOf(l.Addr());

  // A server blocked in Accept gets its next connection from the new socket.
  auto accepted = std::async(std::launch::async, [&] { return l.Accept(Context()); });
  // The task may or may not have reached Accept by now; in both orders it has to return the
  // connection made to the new address below.
  ASSERT_TRUE(l.Swap("127.0.0.2:" + port)) << "same port, another local address";
  EXPECT_EQ(l.Addr(), "127.0.0.2:" + port);
  // The old address must refuse at once, which shows that its socket is closed and not merely
  // ignored.
  EXPECT_LT(ConnectTo("127.0.0.1:" + port), 0);
  const int c = ConnectTo("127.0.0.2:" + port);
  ASSERT_GE(c, 0);
  auto fd = accepted.get();
  ASSERT_TRUE(fd) << fd.error().what();
  ::close(*fd);
  ::close(c);

  // The same port on an address this host does not have: the old socket comes back.
  auto err = l.Swap("192.0.2.10:" + port);
  ASSERT_FALSE(err);
  EXPECT_NE(err.error().what().find("192.0.2.10:" + port), std::string::npos) << err.error().what();
  EXPECT_EQ(l.Addr(), "127.0.0.2:" + port);
  // Addr() alone would not show that the socket is listening again, so a new connection is made
  // and accepted.
  const int c2 = ConnectTo("127.0.0.2:" + port);
  ASSERT_GE(c2, 0);
  fd = l.Accept(Context());
  ASSERT_TRUE(fd);
  ::close(*fd);
  ::close(c2);

  // A port another socket holds: nothing changes.
  auto other = ListenSwap("127.0.0.1:0");
  ASSERT_TRUE(other);
  // `other` is still open and holds this address and port, so the bind must fail and leave the
  // current socket in use.
  ASSERT_FALSE(l.Swap((*other)->Addr()));
  EXPECT_EQ(l.Addr(), "127.0.0.2:" + port);

  // Another port: the new socket first, then the old one closes.
  ASSERT_TRUE(l.Swap("127.0.0.1:0"));
  EXPECT_NE(l.Addr(), "127.0.0.2:" + port);
  // The earlier address has to stop answering once the swap has returned.
  EXPECT_LT(ConnectTo("127.0.0.2:" + port), 0);

  // After Close: accept fails at once, and so does a swap.
  auto blocked = std::async(std::launch::async, [&] { return l.Accept(Context()); });
  // Close must end the pending accept whether the task is already blocked or only starts
  // afterwards; otherwise blocked.get() would hang.
  ASSERT_TRUE(l.Close());
  auto closed = blocked.get();
  ASSERT_FALSE(closed);
  EXPECT_TRUE(Is(closed.error(), ErrListenerClosed));
  // The closed state is lasting: a later accept and a later swap report the same error, and the
  // swap does not reopen the listener.
  EXPECT_TRUE(Is(l.Accept(Context()).error(), ErrListenerClosed));
  EXPECT_TRUE(Is(l.Swap("127.0.0.1:0").error(), ErrListenerClosed));
}

TEST(SwapListener, AcceptEndsWithItsContext) {
  auto ln = ListenSwap("127.0.0.1:0");
  ASSERT_TRUE(ln);
  auto [ctx, cancel] = WithCancel(Background());
  // The init-capture gives the task its own copy of the context; the listener itself is captured
  // by reference and outlives the task.
  auto accepted = std::async(std::launch::async, [&, ctx = ctx] { return (*ln)->Accept(ctx); });
  // Cancelling may come before or during the accept, and both must give ErrCanceled. The listener
  // stays open, so only the context can end this call.
  cancel();
  auto r = accepted.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrCanceled));
}

// Puts a TlsOrRedirect front on a loopback SwapListener, with its connections run by a Runtime.
// The front uses the other two by reference, so it is created last and destroyed first.
class TlsOrRedirectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ln = ListenSwap("127.0.0.1:0");
    // A fatal failure here skips the test body but TearDown still runs; resetting the empty front_
    // is then harmless.
    ASSERT_TRUE(ln);
    inner_ = std::move(*ln);
    // The 300 ms limit keeps the silent-client case short, and 16384 bytes is just under the
    // 17000-byte header sent below.
    front_ = std::make_unique<TlsOrRedirect>(runtime_, *inner_,
                                             TlsOrRedirect::Options{.sniff_timeout = 300ms, .max_plain_head_bytes = 16384});
  }
  void TearDown() override {
    // The front goes while the I/O threads still run, and only then are they stopped, the order
    // Runtime asks of its users.
    front_.reset();
    runtime_.Stop();
  }
  Runtime runtime_;
  std::unique_ptr<SwapListener> inner_;
  std::unique_ptr<TlsOrRedirect> front_;
};

TEST_F(TlsOrRedirectTest, PlainHttpIsAnsweredAndTlsPassesUntouched) {
  const int plain = ConnectTo(front_->Addr());
  const std::string req = "GET /a/b?c=1 HTTP/1.1\r\nHost: 192.0.2.10:8443\r\n\r\n";
  ASSERT_EQ(::write(plain, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  // ReadAll returns promptly only because the front closes the connection after its answer.
  const std::string answer = ReadAll(plain);
  ::close(plain);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 301 Moved Permanently\r\nLocation: https://192.0.2.10:8443/a/b?c=1\r\n"))
      << answer;

  // A head over the limit.
  const int big = ConnectTo(front_->Addr());
  // The head is 16 + 3 + 17000 + 13 = 17032 bytes, over the 16384 limit. The write's result is
  // ignored because the front may answer before it has taken the whole head.
  const std::string huge = "GET / HTTP/1.1\r\nX: " + std::string(17000, 'a') + "\r\nHost: h\r\n\r\n";
  (void)::write(big, huge.data(), huge.size());
  EXPECT_EQ(ReadAll(big), "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
  ::close(big);

  // Silence is closed without an answer once the sniffing time is up.
  const int silent = ConnectTo(front_->Addr());
  EXPECT_EQ(ReadAll(silent), "");
  ::close(silent);

  // A first byte of 0x16 passes, and the byte is still there for the TLS server.
  const int tls = ConnectTo(front_->Addr());
  // 0x16 is the TLS record type for a handshake. Seven bytes are sent, and they need not form a
  // real handshake because the test reads them back raw.
  const std::string hello = "\x16\x03\x01rest";
  ASSERT_EQ(::write(tls, hello.data(), hello.size()), static_cast<ssize_t>(hello.size()));
  // The three connections before this one must not be handed out: the first accept has to yield
  // the TLS client, or the bytes compared below would differ.
  auto fd = front_->Accept(Context());
  ASSERT_TRUE(fd) << fd.error().what();
  char buf[16] = {};
  timeval tv{10, 0};
  ::setsockopt(*fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string got;
  // The bytes may arrive in pieces. Polling before each read lets the loop work whether or not the
  // accepted descriptor blocks.
  while (got.size() < hello.size()) {
    pollfd p{*fd, POLLIN, 0};
    ::poll(&p, 1, 10000);
    const ssize_t n = ::read(*fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(got, hello);
  ::close(*fd);
  ::close(tls);
}

TEST_F(TlsOrRedirectTest, ClosingEndsAccept) {
  // The task waits on the front while the close happens on the inner listener, so the error has to
  // travel from one to the other to end it.
  auto accepted = std::async(std::launch::async, [&] { return front_->Accept(Context()); });
  // The inner listener failing for good closes the front as well.
  ASSERT_TRUE(inner_->Close());
  auto r = accepted.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrListenerClosed));
  EXPECT_TRUE(front_->Close());  // once only: later calls report nothing
}

}  // namespace
}  // namespace orvane::net
