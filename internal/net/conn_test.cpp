/*
 * Drives Conn, Dial and DialUnix over real sockets instead of mocks. The plain tests dial a
 * listener on loopback or on a Unix path, then use raw recv and send on the accepted descriptor to
 * play the remote side. Dialing before accepting works on a single thread because the kernel
 * completes the connection in the listen backlog. The TLS tests run against an openssl s_server
 * child process, whose fixture makes two certificates, starts the server and reads its port from
 * the output before a test body runs. Tests that need a blocked call to end early use a second
 * thread.
 */
#include "internal/net/conn.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/bytes.hpp"
#include "internal/base/crypto.hpp"
#include "internal/base/file.hpp"
#include "internal/testing/process.hpp"

namespace orvane::net {
namespace {

using namespace std::chrono_literals;

// A listening socket on loopback (IPv4, IPv6 or a Unix path) whose accepted
// connections the test drives by hand.
class Listener {
 public:
  // Never reports failure itself: the outcome of bind and listen gathers in ok_, which a test
  // asserts before it dials.
  explicit Listener(int family = AF_INET) {
    fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (family == AF_INET6) {
      // Zeroed, so the port is 0 and the kernel picks a free one; test runs side by side do not
      // collide.
      sockaddr_in6 addr{};
      addr.sin6_family = AF_INET6;
      addr.sin6_addr = in6addr_loopback;
      ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    } else {
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    // From listen on, clients can connect without a pending Accept; up to the backlog they wait in
    // the kernel.
    ok_ = ok_ && ::listen(fd_, 8) == 0;
    sockaddr_storage bound{};
    // In: the room in bound. Out: the size of the address. sockaddr_storage is large enough for
    // either family.
    socklen_t len = sizeof bound;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &len);
    // The kernel reports its chosen port in network byte order, and the field sits in a
    // family-specific struct.
    port_ = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                     : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  }
  // The Unix form has no port, so port() stays 0 and the test dials the path instead.
  explicit Listener(const std::string& unix_path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Bounded and always terminated: a path longer than sun_path is cut, so test paths have to be
    // short.
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", unix_path.c_str());
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 8) == 0;
  }
  // Closes the accepted ends too, so a test must not close a descriptor it got from Accept. The
  // object must not be copied either, as each copy would close the same descriptors.
  ~Listener() {
    for (int fd : accepted_) ::close(fd);
    ::close(fd_);
  }
  bool ok() const { return ok_; }
  int port() const { return port_; }
  // Blocks until a client has connected. The listener keeps ownership of the returned descriptor.
  int Accept() {
    const int fd = ::accept(fd_, nullptr, nullptr);
    accepted_.push_back(fd);
    return fd;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  bool ok_ = false;
  std::vector<int> accepted_;
};

std::string Local(int port) { return "127.0.0.1:" + std::to_string(port); }

TEST(IsIPAddress, TakesLiteralsOnly) {
  EXPECT_TRUE(IsIPAddress("10.0.0.1"));
  EXPECT_TRUE(IsIPAddress("fe80::1"));
  // A zone suffix, needed to pick the interface for link-local addresses, still counts as a
  // literal.
  EXPECT_TRUE(IsIPAddress("fe80::1%eth0"));
  EXPECT_FALSE(IsIPAddress("camera.local"));
  // Brackets belong to the host:port notation, not to the address, so callers strip them first.
  EXPECT_FALSE(IsIPAddress("[::1]"));
}

TEST(Conn, ReadsWritesAndCountsOverTcpAndIPv6) {
  for (int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
    Listener listener(family);
    ASSERT_TRUE(listener.ok());
    // IPv6 needs the brackets to part its own colons from the port, as in "[::1]:40000".
    const std::string address = family == AF_INET ? Local(listener.port()) : "[::1]:" + std::to_string(listener.port());
    auto conn = Dial(Background(), address, {.timeout = 2s});
    ASSERT_TRUE(conn.has_value()) << conn.error().what();
    EXPECT_EQ((*conn)->RemoteAddress(), address);
    const int peer = listener.Accept();
    ASSERT_TRUE((*conn)->Write(Background(), std::string_view("ping")).has_value());
    char got[4];
    // MSG_WAITALL because a stream may hand over "ping" in pieces; a plain recv could return fewer
    // than 4 bytes.
    ASSERT_EQ(::recv(peer, got, sizeof got, MSG_WAITALL), 4);
    EXPECT_EQ(std::string_view(got, 4), "ping");
    // The half-close that follows queues the end of stream behind these five bytes, so the loop
    // below gets the data first and then ErrEOF.
    ASSERT_EQ(::send(peer, "pong!", 5, 0), 5);
    ::shutdown(peer, SHUT_WR);
    std::string received;
    std::uint8_t buf[16];
    for (;;) {
      auto n = (*conn)->Read(Background(), buf);
      // The end of the stream arrives as an error, not as a count of 0.
      if (!n) {
        EXPECT_TRUE(Is(n.error(), ErrEOF)) << n.error().what();
        break;
      }
      received.append(reinterpret_cast<char*>(buf), *n);
    }
    EXPECT_EQ(received, "pong!");
    // Counts the receiving direction only: 5 for "pong!", without the 4 bytes of "ping" written
    // earlier.
    EXPECT_EQ((*conn)->BytesReceived(), 5u);
  }
}

TEST(Conn, BlockedReadEndsOnTimeoutCancelInterruptAndClose) {
  Listener listener;
  ASSERT_TRUE(listener.ok());
  auto dialed = Dial(Background(), Local(listener.port()));
  ASSERT_TRUE(dialed.has_value()) << dialed.error().what();
  // All cases below share this connection, so their order matters: each must leave it usable for
  // the next, and Close has to come last.
  Conn& conn = **dialed;
  const int peer = listener.Accept();
  std::uint8_t buf[16];

  // The peer sends nothing at this point, so the read can end only through the timeout.
  conn.SetReadTimeout(50ms);
  auto timed_out = conn.Read(Background(), buf);
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_TRUE(Is(timed_out.error(), ErrTimeout)) << timed_out.error().what();
  // One error matches both: a caller may test for the timeout itself or just for the wider network
  // class.
  EXPECT_TRUE(Is(timed_out.error(), ErrNetwork));
  // An empty duration takes the timeout off again; otherwise it could end the reads below before
  // their own cause does.
  conn.SetReadTimeout({});

  {  // a context cancelled by another thread
    auto [ctx, cancel] = WithCancel(Background());
    // Declared after ctx and cancel, so it is destroyed, and thereby joined, before the cancel
    // function it refers to.
    std::jthread canceller([&] {
      std::this_thread::sleep_for(20ms);
      cancel();
    });
    auto n = conn.Read(ctx, buf);
    ASSERT_FALSE(n.has_value());
    EXPECT_TRUE(Is(n.error(), ErrCanceled)) << n.error().what();
  }
  {  // a context deadline, with no timeout on the connection
    auto [ctx, cancel] = WithTimeout(Background(), 30ms);
    auto n = conn.Read(ctx, buf);
    ASSERT_FALSE(n.has_value());
    // Either error is accepted, since the deadline may surface as the context's error or as a
    // timeout of the wait.
    EXPECT_TRUE(Is(n.error(), ErrDeadlineExceeded) || Is(n.error(), ErrTimeout)) << n.error().what();
  }
  {  // Interrupt wakes the reader once and leaves the connection usable
    std::jthread interrupter([&] {
      std::this_thread::sleep_for(20ms);
      conn.Interrupt();
    });
    auto n = conn.Read(Background(), buf);
    ASSERT_FALSE(n.has_value());
    EXPECT_TRUE(Is(n.error(), ErrInterrupted)) << n.error().what();
    // Joined before the next read, so no Interrupt call is still running when that read starts.
    interrupter.join();
    ASSERT_EQ(::send(peer, "x", 1, 0), 1);
    // Returns the one byte just sent, which shows that the earlier interrupt was used up and does
    // not fail a second read.
    auto again = conn.Read(Background(), buf);
    ASSERT_TRUE(again.has_value()) << again.error().what();
    EXPECT_EQ(*again, 1u);
  }
  {  // Close from another thread; later calls fail too
    std::jthread closer([&] {
      std::this_thread::sleep_for(20ms);
      conn.Close();
    });
    auto n = conn.Read(Background(), buf);
    ASSERT_FALSE(n.has_value());
    EXPECT_TRUE(Is(n.error(), ErrClosed)) << n.error().what();
    // Waits until Close has returned, so the write below meets a connection that is fully closed.
    closer.join();
    EXPECT_TRUE(Is(conn.Write(Background(), std::string_view("x")).error(), ErrClosed));
  }
}

TEST(Conn, BlockedWriteEndsOnTimeout) {
  Listener listener;
  ASSERT_TRUE(listener.ok());
  auto conn = Dial(Background(), Local(listener.port()));
  ASSERT_TRUE(conn.has_value()) << conn.error().what();
  listener.Accept();  // never reads: the send buffers fill up
  (*conn)->SetWriteTimeout(100ms);
  // Chunks of 1 MiB, at most 256 of them: the 256 MiB bound ends the loop even if writes never
  // block, and the assertion then fails instead of the test hanging.
  const std::string chunk(1 << 20, 'x');
  // Starts out as success, which lets the loop condition run the first write.
  Status st;
  for (int i = 0; i < 256 && st.has_value(); ++i) st = (*conn)->Write(Background(), chunk);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(Is(st.error(), ErrTimeout)) << st.error().what();
}

TEST(Dial, RefusedCancelledAndUnresolvable) {
  int port;
  {
    Listener listener;  // closed again: nothing listens on its port now
    port = listener.port();
  }
  auto refused = Dial(Background(), Local(port));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(Is(refused.error(), ErrConnectionRefused)) << refused.error().what();
  EXPECT_NE(refused.error().what().find("connection refused"), std::string::npos);

  auto [ctx, cancel] = WithCancel(Background());
  // Cancelled before the dial starts. The .invalid domain is reserved and never resolves, so
  // ErrCanceled shows that the context wins over a lookup failure.
  cancel();
  auto cancelled = Dial(ctx, "camera.invalid:554");
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_TRUE(Is(cancelled.error(), ErrCanceled)) << cancelled.error().what();

  // An address without a port is refused with an error whose text names the missing part.
  auto missing_port = Dial(Background(), "127.0.0.1");
  ASSERT_FALSE(missing_port.has_value());
  EXPECT_NE(missing_port.error().what().find("missing port"), std::string::npos);
}

TEST(DialUnix, ConnectsToASocketPath) {
  // The process id keeps the directories of concurrent runs apart.
  const auto dir = std::filesystem::temp_directory_path() / ("orvane-net-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "helper.sock").string();
  {
    // Scoped so the listener is gone before the directory is removed. Closing a Unix socket leaves
    // its path on disk; remove_all deletes it, and the last dial then finds no such path.
    Listener listener(path);
    ASSERT_TRUE(listener.ok());
    auto conn = DialUnix(Background(), path, 1s);
    ASSERT_TRUE(conn.has_value()) << conn.error().what();
    const int peer = listener.Accept();
    ASSERT_EQ(::send(peer, "{}\n", 3, 0), 3);
    std::uint8_t buf[8];
    auto n = (*conn)->Read(Background(), buf);
    ASSERT_TRUE(n.has_value()) << n.error().what();
    EXPECT_EQ(std::string_view(reinterpret_cast<char*>(buf), *n), "{}\n");
  }
  std::filesystem::remove_all(dir);
  auto missing = DialUnix(Background(), path);
  EXPECT_FALSE(missing.has_value());
}

// TLS against OpenSSL's own test server: the certificate check sees what the
// server sent, SNI picks the server's second certificate, and a refused check
// fails the handshake with the check's own error.
class TlsPeer : public ::testing::Test {
 protected:
  // The order is fixed: s_server loads the certificate and key files when it starts, so both pairs
  // must exist first. A failed assertion here keeps the test body from running.
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("orvane-tls-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    // Self-signed pairs with different names, so the server sends a chain of one certificate and a
    // test can tell which one it got.
    for (const char* name : {"main", "sni"}) {
      auto made = testing::PeerProcess::Start({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                               "ec_paramgen_curve:P-256", "-nodes", "-days", "1", "-subj",
                                               std::string("/CN=") + name, "-keyout", Path(name, "key"), "-out",
                                               Path(name, "crt")});
      ASSERT_TRUE(made.has_value()) << made.error().what();
      (void)made->WaitForLine("never", 10s);  // until it exits and closes its output
    }
    // Port 0 lets the system choose, and the ACCEPT line then tells the real port. The -servername
    // and -cert2 options switch certificates when the client names camera.local; -www answers a
    // GET with a status page.
    auto server = testing::PeerProcess::Start({"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert",
                                               Path("main", "crt"), "-key", Path("main", "key"), "-servername",
                                               "camera.local", "-cert2", Path("sni", "crt"), "-key2",
                                               Path("sni", "key"), "-www"});
    ASSERT_TRUE(server.has_value()) << server.error().what();
    server_.emplace(std::move(*server));
    // The line also serves as the ready signal: a dial made before it could be refused.
    auto line = server_->WaitForLine("ACCEPT ", 10s);
    ASSERT_TRUE(line.has_value()) << line.error().what();
    auto port = testing::ParsePort(*line);
    ASSERT_TRUE(port.has_value()) << port.error().what();
    port_ = *port;
  }
  void TearDown() override {
    // The server goes before the directory that holds its certificate and key files.
    server_.reset();
    std::filesystem::remove_all(dir_);
  }
  std::string Path(std::string_view name, std::string_view ext) const {
    return (dir_ / (std::string(name) + "." + std::string(ext))).string();
  }
  // The SHA-256 of a certificate file's DER form, as the check compares it.
  std::string Sha256Of(std::string_view name) const {
    // PEM is base64 text between "-----" marker lines. Dropping the markers and joining the rest
    // gives one base64 string, which decodes to the DER bytes.
    auto pem = ReadFile(Path(name, "crt"));
    EXPECT_TRUE(pem.has_value());
    std::string body;
    std::istringstream in(*pem);
    for (std::string line; std::getline(in, line);)
      if (!line.starts_with("-----")) body += line;
    auto der = Base64Decode(body);
    EXPECT_TRUE(der.has_value());
    return crypto::Sha256(*der);
  }

  std::filesystem::path dir_;
  std::optional<testing::PeerProcess> server_;
  int port_ = 0;
};

TEST_F(TlsPeer, ChecksThePeerAndSendsSni) {
  struct Case {
    const char* name;
    std::string address;
    std::string server_name;
    std::string expect_cert;
  };
  // Both cases dial the same loopback address; only server_name differs, so a changed certificate
  // can come only from SNI.
  const Case cases[] = {
      {"IP address: no SNI, the main certificate", Local(port_), "", "main"},
      {"SNI names the second certificate", Local(port_), "camera.local", "sni"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh for each case and filled only by the callback, so a size of 1 below also proves that
    // the check ran.
    std::vector<std::string> seen;
    TlsConfig config;
    config.server_name = c.server_name;
    // Returning an empty Status accepts the peer. The captured vector has to outlive the dial that
    // calls this.
    config.verify_peer = [&](const std::vector<std::string>& chain) -> Status {
      seen = chain;
      return {};
    };
    auto conn = Dial(Background(), c.address, {.timeout = 5s, .tls = &config});
    ASSERT_TRUE(conn.has_value()) << conn.error().what();
    EXPECT_TRUE((*conn)->IsTls());
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(crypto::Sha256(seen[0]), Sha256Of(c.expect_cert));
    ASSERT_TRUE((*conn)->Write(Background(), std::string_view("GET / HTTP/1.0\r\n\r\n")).has_value());
    std::uint8_t buf[64];
    (*conn)->SetReadTimeout(5s);
    auto n = (*conn)->Read(Background(), buf);
    ASSERT_TRUE(n.has_value()) << n.error().what();
    EXPECT_TRUE(std::string_view(reinterpret_cast<char*>(buf), *n).starts_with("HTTP/1.0 200"));
    // Only a lower bound: this one read need not return all that the connection has received by
    // then.
    EXPECT_GE((*conn)->BytesReceived(), *n);
  }
}

TEST_F(TlsPeer, RefusedCheckFailsTheHandshakeWithItsError) {
  // Compared by identity through the wrapping. The check's own error must come out, and not as
  // ErrNetwork, so callers can tell a refused certificate from a broken link.
  const Error mismatch = NewError("camera certificate does not match the pinned fingerprint");
  TlsConfig config;
  config.verify_peer = [&](const std::vector<std::string>&) -> Status { return Fail(mismatch); };
  auto conn = Dial(Background(), Local(port_), {.timeout = 5s, .tls = &config});
  ASSERT_FALSE(conn.has_value());
  EXPECT_TRUE(Is(conn.error(), mismatch)) << conn.error().what();
  EXPECT_FALSE(Is(conn.error(), ErrNetwork));

  TlsConfig too_new;
  too_new.min_version = TlsVersion::k13;
  auto plain = Listener();  // speaks no TLS: the handshake meets an EOF
  // Needs its own thread, because Dial below blocks in the handshake until this side accepts and
  // shuts the connection down.
  std::jthread accept_and_close([&] { ::shutdown(plain.Accept(), SHUT_RDWR); });
  auto eof = Dial(Background(), Local(plain.port()), {.timeout = 5s, .tls = &too_new});
  ASSERT_FALSE(eof.has_value());
  EXPECT_TRUE(Is(eof.error(), ErrNetwork)) << eof.error().what();
}

}  // namespace
}  // namespace orvane::net

namespace orvane::net {
namespace {

// Old cameras speak only TLS 1.0: refused by default, reached when the caller
// lowers the minimum (the camera HTTPS settings do).
TEST_F(TlsPeer, OldProtocolsOnlyWhenAskedFor) {
  // A second server next to the fixture's, using its main certificate. OpenSSL's higher security
  // levels rule out TLS 1.0, so level 0 is needed for it to be offered at all.
  auto old = testing::PeerProcess::Start({"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", Path("main", "crt"),
                                          "-key", Path("main", "key"), "-tls1", "-cipher", "DEFAULT@SECLEVEL=0", "-www"});
  ASSERT_TRUE(old.has_value()) << old.error().what();
  auto line = old->WaitForLine("ACCEPT ", 10s);
  ASSERT_TRUE(line.has_value()) << line.error().what();
  const std::string address = Local(testing::ParsePort(*line).value());

  // Default settings: the minimum version alone has to make this handshake fail, and it fails as a
  // network error.
  TlsConfig modern;
  auto refused = Dial(Background(), address, {.timeout = 5s, .tls = &modern});
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(Is(refused.error(), ErrNetwork)) << refused.error().what();

  TlsConfig legacy;
  // The only change from the refused attempt, so the success below is due to the lowered minimum.
  legacy.min_version = TlsVersion::k10;
  auto conn = Dial(Background(), address, {.timeout = 5s, .tls = &legacy});
  ASSERT_TRUE(conn.has_value()) << conn.error().what();
  ASSERT_TRUE((*conn)->Write(Background(), std::string_view("GET / HTTP/1.0\r\n\r\n")).has_value());
  std::uint8_t buf[64];
  (*conn)->SetReadTimeout(5s);
  auto n = (*conn)->Read(Background(), buf);
  ASSERT_TRUE(n.has_value()) << n.error().what();
  EXPECT_TRUE(std::string_view(reinterpret_cast<char*>(buf), *n).starts_with("HTTP/1.0 200"));
}

}  // namespace
}  // namespace orvane::net
