// Connections with deadlines: TCP, TLS (OpenSSL) and Unix-domain stream
// sockets for the plain blocking client code of the protocols toward cameras
// and the local helper.
//
//   auto conn = net::Dial(ctx, "192.168.1.20:554", {.timeout = 10s});
//   if (!conn) return Fail(conn.error(), "connect");
//   (*conn)->SetReadTimeout(10s);
//   auto n = (*conn)->Read(ctx, buf);   // returns at once when ctx is cancelled
//
// Every blocking call takes a Context and waits at most until the earlier of
// the context's deadline and the call's own timeout. Transport failures wrap
// ErrNetwork, so callers can tell "the peer is not there" from "the peer said
// no".
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/time.hpp"

namespace orvane::net {

// Every transport failure (refused, reset, timed out, closed, TLS alert) wraps this.
inline const Error ErrNetwork = NewError("network error");
inline const Error ErrTimeout = WrapAs(ErrNetwork, "i/o timeout");
inline const Error ErrClosed = WrapAs(ErrNetwork, "use of closed network connection");
inline const Error ErrEOF = WrapAs(ErrNetwork, "EOF");  // the peer closed its side
inline const Error ErrConnectionRefused = WrapAs(ErrNetwork, "connection refused");
// A blocked call woken by Interrupt; the connection stays usable.
inline const Error ErrInterrupted = WrapAs(ErrNetwork, "interrupted");

enum class TlsVersion { k10, k11, k12, k13 };

}  // namespace orvane::net

struct ssl_ctx_st;

namespace orvane::net {

// Client TLS settings. Chain and host name verification are off: the peers
// are cameras with self-signed certificates, checked by `verify_peer` instead.
struct TlsConfig {
  TlsVersion min_version = TlsVersion::k12;
  // SNI; when empty, Dial sends the host name it dials (never an IP address).
  std::string server_name;
  // OpenSSL cipher list for TLS 1.2 and below; empty: OpenSSL's default.
  std::string cipher_list;
  // Runs during the handshake with the DER certificates the peer sent, leaf
  // first. An error fails the handshake and is what Dial returns (not wrapped
  // in ErrNetwork: the peer answered, we refused it).
  std::function<Status(const std::vector<std::string>& der_chain)> verify_peer;
  // For public services (the update feed) rather than cameras: the chain must
  // lead to a certificate authority of the system's trust store (OpenSSL's
  // default paths; SSL_CERT_FILE and SSL_CERT_DIR are honoured) and the leaf
  // must name the host dialled (or `server_name`). Checked before `verify_peer`.
  bool verify_chain = false;
  // When set, the handshake uses this OpenSSL context as it is (its versions,
  // suites and checks; the fields above are ignored). Each connection takes
  // its own reference; the caller keeps the context alive while dialing.
  ssl_ctx_st* context = nullptr;
};

// One open connection. One reader and one writer may use it at the same time
// (a TLS connection serialises them internally); Interrupt, Close and the
// counters may be called from any thread. Destroy it only after every call on
// it has returned.
class Conn {
 public:
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Reads at least one byte into `buf`; ErrEOF when the peer has closed.
  [[nodiscard]] Result<std::size_t> Read(const Context& ctx, std::span<std::uint8_t> buf);
  // Writes all of `data`.
  [[nodiscard]] Status Write(const Context& ctx, std::span<const std::uint8_t> data);
  [[nodiscard]] Status Write(const Context& ctx, std::string_view data) {
    return Write(ctx, std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
  }
  // For an event loop that waits for many connections at once: Read and
  // Write that never wait. TryRead returns 0 when nothing can be read now
  // (for TLS: no whole record yet); call it again until it does, since
  // decrypted bytes the loop cannot see may wait in the TLS layer. TryWrite
  // returns how much it took, 0 when the socket is full; after a short TLS
  // write, pass the rest of the same bytes again.
  [[nodiscard]] Result<std::size_t> TryRead(std::span<std::uint8_t> buf);
  [[nodiscard]] Result<std::size_t> TryWrite(std::span<const std::uint8_t> data);
  // The socket, for registering with an event loop; the connection keeps it.
  int NativeHandle() const { return fd_; }
  // Whether a Read would return at once: decrypted or undecrypted bytes wait
  // in the TLS layer, or bytes wait in the socket. Never blocks. A short Read
  // says little on TLS, which hands out at most one record per call.
  bool Readable();
  // Per-call limits, from the start of each Read or Write; zero: none.
  void SetReadTimeout(Duration d) { read_timeout_ns_.store(d.count(), std::memory_order_relaxed); }
  void SetWriteTimeout(Duration d) { write_timeout_ns_.store(d.count(), std::memory_order_relaxed); }

  // Wakes a Read or Write blocked at this moment (or, when none is, the next
  // one to block), which returns ErrInterrupted.
  void Interrupt();
  // Every blocked and later call fails with ErrClosed; the socket itself is
  // released by the destructor, so a call still running never sees a reused fd.
  void Close();
  bool Closed() const { return closed_.load(std::memory_order_acquire); }

  // Bytes handed to Read's callers so far (decrypted bytes for TLS).
  std::uint64_t BytesReceived() const { return bytes_received_.load(std::memory_order_relaxed); }
  const std::string& RemoteAddress() const { return remote_; }
  bool IsTls() const;

 private:
  struct Tls;  // OpenSSL state; defined in conn.cpp
  Conn(int fd, std::string remote);
  friend class Dialer;

  enum class WaitFor { kRead, kWrite };
  void Wake();
  Status WaitReady(const Context& ctx, WaitFor what, std::optional<SteadyTime> deadline);
  std::optional<SteadyTime> CallDeadline(const Context& ctx, std::int64_t timeout_ns) const;
  Status Handshake(const Context& ctx, const TlsConfig& config, std::string_view host,
                   std::optional<SteadyTime> deadline);
  Status HandshakeWith(const Context& ctx, ssl_ctx_st* context, std::string_view host,
                       std::optional<SteadyTime> deadline);

  int fd_ = -1;
  int wake_fd_ = -1;  // an eventfd: Interrupt and Close make it readable
  std::string remote_;
  std::unique_ptr<Tls> tls_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> interrupt_pending_{false};
  std::atomic<std::uint64_t> bytes_received_{0};
  std::atomic<std::int64_t> read_timeout_ns_{0};
  std::atomic<std::int64_t> write_timeout_ns_{0};
};

struct DialOptions {
  Duration timeout{};              // for connecting and the TLS handshake; zero: none
  const TlsConfig* tls = nullptr;  // borrowed for the call; null: plain TCP
};

// Connects to "host:port" ("[v6]:port" for IPv6 literals), trying each address
// of a host name in turn; with `tls` also completes the handshake.
[[nodiscard]] Result<std::unique_ptr<Conn>> Dial(const Context& ctx, std::string_view address,
                                                 const DialOptions& options = {});
// Connects to a Unix-domain stream socket.
[[nodiscard]] Result<std::unique_ptr<Conn>> DialUnix(const Context& ctx, std::string_view path,
                                                     Duration timeout = {});

// True for IPv4 and IPv6 address literals (no brackets).
bool IsIPAddress(std::string_view host);

}  // namespace orvane::net
