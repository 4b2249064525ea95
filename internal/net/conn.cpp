/*
 * Opens TCP, TLS and Unix-domain client connections on non-blocking sockets and gives them calls
 * that block only as long as a context and a timeout allow. A dial resolves the host, connects,
 * and runs the TLS handshake if asked, with one deadline spanning the three stages. The blocking
 * read, write and handshake loops try the operation first and, when the kernel or OpenSSL would
 * block, wait in a shared poll on the socket and an eventfd. Cancelling the context, interrupting
 * and closing write to that eventfd, and the waiter then looks at the flags and the context to
 * learn why it woke. The socket and eventfd stay open until the destructor.
 */
#include "internal/net/conn.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>

#include <utility>

#include <fmt/core.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "internal/base/address.hpp"

namespace orvane::net {

// The OpenSSL half of a connection. The lock covers single SSL calls and is not held while a
// caller polls, so a reader waiting for data does not keep a writer out. The handshake uses the
// SSL object without the lock, because Dial has not yet handed the connection to its caller.
struct Conn::Tls {
  std::mutex mu;  // an SSL object is never driven by two threads at once
  // One counted reference, whether the context was created here or came from the caller, so the
  // destructor gives back one either way.
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  // One SSL_read or SSL_write under the lock: its result, and for a result
  // of zero or less the error that explains it, read in the same hold.
  template <class Call>
  std::pair<int, int> Step(Call call) {
    std::lock_guard lock(mu);
    // SSL_get_error also looks at this thread's error queue and at errno, so leftovers from an
    // earlier call could make a plain "would block" look like a failure.
    ERR_clear_error();
    errno = 0;
    const int n = call(ssl);
    return {n, n > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl, n)};
  }
  ~Tls() {
    // SSL_set_fd does not give OpenSSL ownership of the socket, so SSL_free leaves it open for
    // Conn's destructor to close.
    if (ssl) SSL_free(ssl);
    if (ctx) SSL_CTX_free(ctx);
  }
};

namespace {

// strerror in the lower case our messages use ("connection reset by peer").
std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

// Gives a refused connection its own error value, so callers can tell it from other transport
// failures; both kinds wrap ErrNetwork.
Error SocketError(std::string_view op, int err) {
  if (err == ECONNREFUSED) return WrapAs(ErrConnectionRefused, fmt::format("{}: connection refused", op));
  return WrapAs(ErrNetwork, fmt::format("{}: {}", op, ErrnoText(err)));
}

// Takes the oldest queued error, usually the root cause, and drops the rest so they cannot be
// blamed on a later call on this thread.
std::string OpenSSLText() {
  const unsigned long code = ERR_get_error();
  if (code == 0) return "unknown TLS error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

// Must run on the same thread directly after the failed SSL call, since it reads that call's errno
// and error queue.
Error TlsError(std::string_view op, int ssl_error) {
  if (ssl_error == SSL_ERROR_SYSCALL) {
    // Saved before anything else can overwrite it. The SSL call started with errno at zero, so
    // zero here means that no system call failed and the stream simply ended, which is reported as
    // ErrEOF.
    const int err = errno;
    ERR_clear_error();
    if (err == 0) return Wrap(ErrEOF, op);
    return SocketError(op, err);
  }
  return WrapAs(ErrNetwork, fmt::format("{}: {}", op, OpenSSLText()));
}

int ToOpenSSLVersion(TlsVersion v) {
  switch (v) {
    case TlsVersion::k10: return TLS1_VERSION;
    case TlsVersion::k11: return TLS1_1_VERSION;
    case TlsVersion::k12: return TLS1_2_VERSION;
    case TlsVersion::k13: return TLS1_3_VERSION;
  }
  // Reached only for a value outside the enumerators, since the switch returns for each of them.
  return TLS1_2_VERSION;
}

// What the certificate callback needs: the caller's check and a slot for its verdict.
struct PeerCheck {
  // Borrowed from the handshake's caller. The struct itself lives on the handshake's stack, so the
  // callback must not run after that function returns.
  const TlsConfig* config = nullptr;
  std::optional<Error> failure;
};

// Replaces OpenSSL's built-in verification: 1 accepts the certificate and 0 fails the handshake.
// The optional chain check runs first, so verify_peer sees only chains that passed it. The reason
// for a refusal goes into the PeerCheck, because OpenSSL itself would report just a generic
// failure.
int VerifyPeerCallback(X509_STORE_CTX* store, void* arg) {
  auto* check = static_cast<PeerCheck*>(arg);
  if (check->config->verify_chain && X509_verify_cert(store) != 1) {
    check->failure = WrapAs(ErrNetwork, fmt::format("tls: certificate verify failed: {}",
                                                    X509_verify_cert_error_string(X509_STORE_CTX_get_error(store))));
    return 0;
  }
  if (!check->config->verify_peer) return 1;
  std::vector<std::string> chain;
  auto append = [&chain](X509* cert) {
    // With a null pointer i2d_X509 allocates the buffer, which is why it is freed here after the
    // bytes are copied. On failure it stays null, and OPENSSL_free accepts null.
    unsigned char* der = nullptr;
    const int len = i2d_X509(cert, &der);
    if (len > 0) chain.emplace_back(reinterpret_cast<const char*>(der), static_cast<std::size_t>(len));
    OPENSSL_free(der);
  };
  // In a client handshake the untrusted list is what the server sent, leaf included and first. The
  // leaf alone is used only when that list is missing or empty.
  if (STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(store); sent && sk_X509_num(sent) > 0) {
    for (int i = 0; i < sk_X509_num(sent); ++i) append(sk_X509_value(sent, i));
  } else if (X509* leaf = X509_STORE_CTX_get0_cert(store)) {
    append(leaf);
  }
  if (auto ok = check->config->verify_peer(chain); !ok) {
    check->failure = ok.error();
    // Records a reason in the store, from which OpenSSL picks the alert it sends to the peer.
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  return 1;
}

}  // namespace

// Takes ownership of the socket. A constructor cannot report that eventfd failed, so Connect
// checks wake_fd_ right after building the object.
Conn::Conn(int fd, std::string remote) : fd_(fd), remote_(std::move(remote)) {
  wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

Conn::~Conn() {
  // The SSL object refers to the socket, so it goes before the descriptor is closed.
  tls_.reset();
  if (fd_ >= 0) ::close(fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

bool Conn::IsTls() const { return tls_ != nullptr; }

void Conn::Wake() {
  // An eventfd takes writes of exactly eight bytes and adds the value to its counter. The result
  // can be ignored: a write refused because the counter is full leaves it readable, which is what
  // a waiter needs.
  const std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
}

void Conn::Interrupt() {
  // The flag is set before the wake, so a waiter roused by the eventfd finds it. In the other
  // order it could drain the wake, see no reason for it and go back to sleep.
  interrupt_pending_.store(true, std::memory_order_release);
  Wake();
}

void Conn::Close() {
  closed_.store(true, std::memory_order_release);
  Wake();  // never drained once closed, so every waiter wakes
}

// Picks the earlier of the context's deadline and now plus the timeout. With 30 s left on the
// context and a 10 s timeout the result is 10 s from now; with a timeout of zero it is the
// context's 30 s. With neither, the result is empty and the wait is unbounded.
std::optional<SteadyTime> Conn::CallDeadline(const Context& ctx, std::int64_t timeout_ns) const {
  std::optional<SteadyTime> deadline = ctx.Deadline();
  if (timeout_ns > 0) {
    const auto own = std::chrono::steady_clock::now() + std::chrono::nanoseconds(timeout_ns);
    if (!deadline || own < *deadline) deadline = own;
  }
  return deadline;
}

// Returns success when the socket has any event, which only means that the operation is worth
// retrying. Each round checks for close, cancel, interrupt and deadline in that order before it
// polls.
Status Conn::WaitReady(const Context& ctx, WaitFor what, std::optional<SteadyTime> deadline) {
  // A cancelled context only wakes the poll; it is not an Interrupt, so a
  // wake that arrives after this call returned cannot end a later one.
  auto registration = ctx.OnCancel([this] { Wake(); });
  for (;;) {
    if (closed_.load(std::memory_order_acquire)) return Fail(ErrClosed);
    if (ctx.Done()) return std::unexpected(ctx.Err().error());
    // The exchange uses the flag up, so one Interrupt ends one wait. If it came while nobody was
    // blocked, this returns before polling and leaves the eventfd at 1; the next wait then wakes
    // at once, drains it, finds no reason and polls again.
    if (interrupt_pending_.exchange(false, std::memory_order_acq_rel)) return Fail(ErrInterrupted);
    int timeout_ms = -1;
    if (deadline) {
      const auto left = *deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::nanoseconds::zero()) {
        // The deadline may be the context's own, so the context is asked once more and its error
        // is preferred to ErrTimeout.
        if (ctx.Done()) return std::unexpected(ctx.Err().error());
        return Fail(ErrTimeout);
      }
      // Rounded up: waking a little late beats spinning on a zero timeout.
      timeout_ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    }
    pollfd fds[2] = {{fd_, static_cast<short>(what == WaitFor::kRead ? POLLIN : POLLOUT), 0},
                     {wake_fd_, POLLIN, 0}};
    const int n = ::poll(fds, 2, timeout_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SocketError("poll", errno));
    }
    if (fds[1].revents != 0) {
      if (closed_.load(std::memory_order_acquire)) return Fail(ErrClosed);
      std::uint64_t count;
      [[maybe_unused]] auto r = ::read(wake_fd_, &count, sizeof count);
      continue;  // the checks at the top say why it woke (or that it was stale)
    }
    // Error and hang-up events count as ready too: the caller's next system call then reports the
    // actual error. When poll times out both revents are zero, and the deadline check at the top
    // ends the call.
    if (fds[0].revents != 0) return {};
  }
}

Result<std::size_t> Conn::Read(const Context& ctx, std::span<std::uint8_t> buf) {
  // An empty buffer is answered here because recv would return 0 for it, which further down means
  // end of stream.
  if (buf.empty()) return 0;
  // Fixed once per call, so repeated waits share one limit and do not each start a new one.
  const auto deadline = CallDeadline(ctx, read_timeout_ns_.load(std::memory_order_relaxed));
  for (;;) {
    if (closed_.load(std::memory_order_acquire)) return Fail(ErrClosed);
    if (tls_) {
      const auto [n, ssl_error] = tls_->Step([&](SSL* ssl) {
        // SSL_read takes an int length, so a larger buffer is offered as 1 GiB; reading less than
        // the buffer holds is allowed anyway.
        return SSL_read(ssl, buf.data(), static_cast<int>(std::min<std::size_t>(buf.size(), 1 << 30)));
      });
      if (n > 0) {
        bytes_received_.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
        return static_cast<std::size_t>(n);
      }
      if (ssl_error == SSL_ERROR_WANT_READ || ssl_error == SSL_ERROR_WANT_WRITE) {
        // The direction comes from OpenSSL, not from the method: a read may first have to send
        // protocol data, and a write may first have to receive some.
        auto ready = WaitReady(ctx, ssl_error == SSL_ERROR_WANT_READ ? WaitFor::kRead : WaitFor::kWrite, deadline);
        if (!ready) return Fail(ready.error(), "read");
        continue;
      }
      // The peer ended the TLS session in an orderly way with a close notification.
      if (ssl_error == SSL_ERROR_ZERO_RETURN) return Fail(ErrEOF);
      return Fail(TlsError("read", ssl_error));
    }
    const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n > 0) {
      bytes_received_.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
      return static_cast<std::size_t>(n);
    }
    if (n == 0) return Fail(ErrEOF);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(SocketError("read", errno));
    auto ready = WaitReady(ctx, WaitFor::kRead, deadline);
    if (!ready) return Fail(ready.error(), "read");
  }
}

// Follows the same steps as Read but turns "would block" into 0, which an end of stream cannot be
// confused with because that comes back as ErrEOF.
Result<std::size_t> Conn::TryRead(std::span<std::uint8_t> buf) {
  if (buf.empty()) return 0;
  for (;;) {
    if (closed_.load(std::memory_order_acquire)) return Fail(ErrClosed);
    if (tls_) {
      const auto [n, ssl_error] =
          tls_->Step([&](SSL* ssl) { return SSL_read(ssl, buf.data(), static_cast<int>(std::min<std::size_t>(buf.size(), 1 << 30))); });
      if (n > 0) {
        bytes_received_.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
        return static_cast<std::size_t>(n);
      }
      if (ssl_error == SSL_ERROR_WANT_READ || ssl_error == SSL_ERROR_WANT_WRITE) return 0;
      if (ssl_error == SSL_ERROR_ZERO_RETURN) return Fail(ErrEOF);
      return Fail(TlsError("read", ssl_error));
    }
    const ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n > 0) {
      bytes_received_.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
      return static_cast<std::size_t>(n);
    }
    if (n == 0) return Fail(ErrEOF);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return Fail(SocketError("read", errno));
  }
}

// Makes one successful write at most and leaves the rest to the caller. On TLS, 0 can also mean
// that OpenSSL is waiting for incoming data, not for room in the socket.
Result<std::size_t> Conn::TryWrite(std::span<const std::uint8_t> data) {
  if (data.empty()) return 0;
  for (;;) {
    if (closed_.load(std::memory_order_acquire)) return Fail(ErrClosed);
    if (tls_) {
      const auto [n, ssl_error] = tls_->Step([&](SSL* ssl) {
        return SSL_write(ssl, data.data(), static_cast<int>(std::min<std::size_t>(data.size(), 1 << 30)));
      });
      if (n > 0) return static_cast<std::size_t>(n);
      if (ssl_error == SSL_ERROR_WANT_READ || ssl_error == SSL_ERROR_WANT_WRITE) return 0;
      return Fail(TlsError("write", ssl_error));
    }
    const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return Fail(SocketError("write", errno));
  }
}

bool Conn::Readable() {
  if (closed_.load(std::memory_order_acquire)) return false;
  if (tls_) {
    // Takes the lock directly because Step is made for calls that return an SSL result code.
    std::lock_guard lock(tls_->mu);
    // SSL_pending counts decrypted bytes, while SSL_has_pending also covers records read from the
    // socket but not yet processed. Poll on the socket can see neither.
    if (SSL_pending(tls_->ssl) > 0 || SSL_has_pending(tls_->ssl) == 1) return true;
  }
  pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

// Loops until the span is empty, cutting off what each step accepted. An error can come after part
// of the data has gone out, and the Status does not say how much.
Status Conn::Write(const Context& ctx, std::span<const std::uint8_t> data) {
  const auto deadline = CallDeadline(ctx, write_timeout_ns_.load(std::memory_order_relaxed));
  while (!data.empty()) {
    if (closed_.load(std::memory_order_acquire)) return Fail(ErrClosed);
    if (tls_) {
      const auto [n, ssl_error] = tls_->Step([&](SSL* ssl) {
        return SSL_write(ssl, data.data(), static_cast<int>(std::min<std::size_t>(data.size(), 1 << 30)));
      });
      if (n > 0) {
        data = data.subspan(static_cast<std::size_t>(n));
        continue;
      }
      if (ssl_error == SSL_ERROR_WANT_READ || ssl_error == SSL_ERROR_WANT_WRITE) {
        auto ready = WaitReady(ctx, ssl_error == SSL_ERROR_WANT_READ ? WaitFor::kRead : WaitFor::kWrite, deadline);
        if (!ready) return Fail(ready.error(), "write");
        continue;
      }
      return Fail(TlsError("write", ssl_error));
    }
    // MSG_NOSIGNAL makes a peer that has hung up an EPIPE error here instead of a SIGPIPE signal.
    const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      data = data.subspan(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(SocketError("write", errno));
    auto ready = WaitReady(ctx, WaitFor::kWrite, deadline);
    if (!ready) return Fail(ready.error(), "write");
  }
  return {};
}

// Sets up the context, then the SSL object, then drives SSL_connect. On failure tls_ stays partly
// set up, and Dial destroys the connection.
Status Conn::Handshake(const Context& ctx, const TlsConfig& config, std::string_view host,
                       std::optional<SteadyTime> deadline) {
  // OpenSSL writes with write(2), not send(MSG_NOSIGNAL): a peer that hangs up
  // would kill the whole process with SIGPIPE instead of failing one write.
  static std::once_flag ignore_sigpipe;
  std::call_once(ignore_sigpipe, [] { std::signal(SIGPIPE, SIG_IGN); });
  tls_ = std::make_unique<Tls>();
  if (config.context != nullptr) return HandshakeWith(ctx, config.context, host, deadline);
  tls_->ctx = SSL_CTX_new(TLS_client_method());
  if (!tls_->ctx) return Fail(WrapAs(ErrNetwork, "tls: " + OpenSSLText()));
  SSL_CTX_set_min_proto_version(tls_->ctx, ToOpenSSLVersion(config.min_version));
  // OpenSSL 3 refuses TLS 1.0 and 1.1 (and their SHA-1 signatures) above
  // security level 0; a caller that allows them means it.
  if (config.min_version < TlsVersion::k12) SSL_CTX_set_security_level(tls_->ctx, 0);
  if (!config.cipher_list.empty() && SSL_CTX_set_cipher_list(tls_->ctx, config.cipher_list.c_str()) != 1)
    return Fail("tls: cipher list: " + OpenSSLText());
  SSL_CTX_set_options(tls_->ctx, SSL_OP_NO_RENEGOTIATION);
  // Partial writes let SSL_write return after a single record: of 100,000 bytes it may report
  // 16,384, and Write goes on with the other 83,616. The moving-buffer mode lets a retry pass the
  // same bytes from another address.
  SSL_CTX_set_mode(tls_->ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // Chain verification is replaced by the caller's check (cameras sign their own certificates).
  PeerCheck check{.config = &config, .failure = std::nullopt};
  // In this mode a 0 from the callback aborts the handshake; with SSL_VERIFY_NONE a client would
  // carry on regardless.
  SSL_CTX_set_verify(tls_->ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(tls_->ctx, VerifyPeerCallback, &check);
  tls_->ssl = SSL_new(tls_->ctx);
  if (!tls_->ssl || SSL_set_fd(tls_->ssl, fd_) != 1) return Fail(WrapAs(ErrNetwork, "tls: " + OpenSSLText()));
  const std::string sni = !config.server_name.empty() ? config.server_name
                          : IsIPAddress(host)          ? std::string()
                                                       : std::string(host);
  if (!sni.empty()) SSL_set_tlsext_host_name(tls_->ssl, sni.c_str());
  if (config.verify_chain) {
    if (SSL_CTX_set_default_verify_paths(tls_->ctx) != 1) return Fail("tls: trust store: " + OpenSSLText());
    // Unlike the name sent to the server, the one to be matched may be an IP address, which is
    // then compared with the certificate's address entries.
    const std::string name = !config.server_name.empty() ? config.server_name : std::string(host);
    X509_VERIFY_PARAM* param = SSL_get0_param(tls_->ssl);
    const int set = IsIPAddress(name) ? X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str())
                                      : X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
    if (set != 1) return Fail("tls: host name: " + OpenSSLText());
  }
  for (;;) {
    ERR_clear_error();
    errno = 0;
    const int r = SSL_connect(tls_->ssl);
    if (r == 1) break;
    const int ssl_error = SSL_get_error(tls_->ssl, r);
    // Tested before the SSL error, so the caller gets the verdict of its own check and not
    // OpenSSL's generic verification message.
    if (check.failure) {
      ERR_clear_error();
      return Fail(*check.failure);
    }
    if (ssl_error == SSL_ERROR_WANT_READ || ssl_error == SSL_ERROR_WANT_WRITE) {
      auto ready = WaitReady(ctx, ssl_error == SSL_ERROR_WANT_READ ? WaitFor::kRead : WaitFor::kWrite, deadline);
      if (!ready) return std::unexpected(ready.error());
      continue;
    }
    return Fail(TlsError("handshake", ssl_error));
  }
  // `check` lives on this stack frame only; no renegotiation may need it later.
  SSL_set_verify(tls_->ssl, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_cert_verify_callback(tls_->ctx, nullptr, nullptr);
  return {};
}

Status Conn::HandshakeWith(const Context& ctx, ssl_ctx_st* context, std::string_view host,
                           std::optional<SteadyTime> deadline) {
  // The destructor of Tls frees one reference; without this extra one it would release the
  // caller's.
  SSL_CTX_up_ref(context);
  tls_->ctx = context;
  tls_->ssl = SSL_new(tls_->ctx);
  if (!tls_->ssl || SSL_set_fd(tls_->ssl, fd_) != 1) return Fail(WrapAs(ErrNetwork, "tls: " + OpenSSLText()));
  if (!IsIPAddress(host)) SSL_set_tlsext_host_name(tls_->ssl, std::string(host).c_str());
  for (;;) {
    ERR_clear_error();
    errno = 0;
    const int r = SSL_connect(tls_->ssl);
    if (r == 1) return {};
    const int ssl_error = SSL_get_error(tls_->ssl, r);
    if (ssl_error == SSL_ERROR_WANT_READ || ssl_error == SSL_ERROR_WANT_WRITE) {
      auto ready = WaitReady(ctx, ssl_error == SSL_ERROR_WANT_READ ? WaitFor::kRead : WaitFor::kWrite, deadline);
      if (!ready) return std::unexpected(ready.error());
      continue;
    }
    return Fail(TlsError("handshake", ssl_error));
  }
}

// Builds connections; a friend of Conn so that dialing can use its waits.
class Dialer {
 public:
  // Creates the socket, starts the connect and waits for its outcome. Conn owns the descriptor
  // from the moment it exists, so the later early returns close it too.
  static Result<std::unique_ptr<Conn>> Connect(const Context& ctx, int family, const sockaddr* addr,
                                               socklen_t addr_len, const std::string& remote,
                                               std::optional<SteadyTime> deadline) {
    const int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return Fail(SocketError("socket", errno));
    std::unique_ptr<Conn> conn(new Conn(fd, remote));
    if (conn->wake_fd_ < 0) return Fail(SocketError("eventfd", errno));
    if (family != AF_UNIX) {
      // Turns off Nagle's algorithm so that small requests are not held back; Unix sockets have no
      // such option.
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    const std::string op = fmt::format("dial {} {}", family == AF_UNIX ? "unix" : "tcp", remote);
    if (::connect(fd, addr, addr_len) != 0) {
      if (errno != EINPROGRESS && errno != EAGAIN && errno != EINTR) return Fail(SocketError(op, errno));
      if (auto ready = conn->WaitReady(ctx, Conn::WaitFor::kWrite, deadline); !ready)
        return Fail(ready.error(), op);
      // For TCP, becoming writable only says that the attempt has ended. SO_ERROR holds how it
      // ended: 0 for connected, otherwise the errno of the failure.
      int err = 0;
      socklen_t len = sizeof err;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      if (err != 0) return Fail(SocketError(op, err));
    }
    return conn;
  }

  static Status Handshake(Conn& conn, const Context& ctx, const TlsConfig& config, std::string_view host,
                          std::optional<SteadyTime> deadline) {
    return conn.Handshake(ctx, config, host, deadline);
  }
};

namespace {

// getaddrinfo without blocking past the context: the asynchronous glibc form,
// polled, and cancelled (or waited out) when the context ends.
Result<addrinfo*> Resolve(const Context& ctx, const std::string& host, const std::string& port,
                          std::optional<SteadyTime> deadline) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo would list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  if (IsIPAddress(host)) {
    // Literals are parsed without a name lookup, so the plain call is enough. This also replaces
    // AI_ADDRCONFIG, which would otherwise filter by the address families configured on this
    // machine.
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* result = nullptr;
    if (const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &result); rc != 0)
      return Fail(WrapAs(ErrNetwork, fmt::format("lookup {}: {}", host, ::gai_strerror(rc))));
    return result;
  }
  gaicb request{};
  request.ar_name = host.c_str();
  request.ar_service = port.c_str();
  request.ar_request = &hints;
  gaicb* list[1] = {&request};
  if (const int rc = ::getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr); rc != 0)
    return Fail(WrapAs(ErrNetwork, fmt::format("lookup {}: {}", host, ::gai_strerror(rc))));
  // Set once, when the context or deadline ends, and cancelling is tried only at that point. If
  // the resolver refuses, later rounds just wait in 20 ms steps, and the lookup counts as stopped
  // even if it then succeeds.
  std::optional<Error> stopped;
  for (;;) {
    const int state = ::gai_error(&request);
    if (state != EAI_INPROGRESS) break;
    if (!stopped) {
      if (ctx.Done()) stopped = ctx.Err().error();
      else if (deadline && std::chrono::steady_clock::now() >= *deadline) stopped = ErrTimeout;
      if (stopped && ::gai_cancel(&request) == EAI_CANCELED) break;
    }
    // The request must outlive the resolver's use of it: after a refused
    // cancel, wait for it to finish.
    const timespec step{0, 20'000'000};
    ::gai_suspend(list, 1, &step);
  }
  if (stopped) {
    if (request.ar_result) ::freeaddrinfo(request.ar_result);
    return Fail(*stopped, fmt::format("lookup {}", host));
  }
  if (const int rc = ::gai_error(&request); rc != 0) {
    if (request.ar_result) ::freeaddrinfo(request.ar_result);
    return Fail(WrapAs(ErrNetwork, fmt::format("lookup {}: {}", host, ::gai_strerror(rc))));
  }
  // The caller owns the list and must release it with freeaddrinfo.
  return request.ar_result;
}

}  // namespace

Result<std::unique_ptr<Conn>> Dial(const Context& ctx, std::string_view address, const DialOptions& options) {
  ORVANE_TRY_ASSIGN(HostPort host_port, SplitHostPort(address));
  const auto& [host, port] = host_port;
  // One deadline covers lookup, connects and handshake: with a 10 s timeout, a lookup of 3 s
  // leaves 7 s for the rest.
  std::optional<SteadyTime> deadline = ctx.Deadline();
  if (options.timeout > Duration::zero()) {
    const auto own = std::chrono::steady_clock::now() + options.timeout;
    if (!deadline || own < *deadline) deadline = own;
  }
  ORVANE_TRY_ASSIGN(addrinfo * addrs, Resolve(ctx, host, port, deadline));
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> free_addrs(addrs, ::freeaddrinfo);
  const std::string remote = JoinHostPort(host, port);
  std::optional<Error> first_error;
  for (addrinfo* ai = addrs; ai; ai = ai->ai_next) {
    auto conn = Dialer::Connect(ctx, ai->ai_family, ai->ai_addr, ai->ai_addrlen, remote, deadline);
    if (!conn) {
      // Keeps the error of the first address that failed; it is returned if no later one connects.
      if (!first_error) first_error = conn.error();
      if (ctx.Done()) break;
      continue;
    }
    if (options.tls) {
      // A failed handshake ends the dial without trying further addresses, because this peer did
      // answer.
      if (auto st = Dialer::Handshake(**conn, ctx, *options.tls, host, deadline); !st)
        return Fail(st.error(), fmt::format("tls {}", remote));
    }
    return conn;
  }
  if (!first_error) return Fail(WrapAs(ErrNetwork, fmt::format("dial tcp {}: no addresses", remote)));
  return Fail(*first_error);
}

Result<std::unique_ptr<Conn>> DialUnix(const Context& ctx, std::string_view path, Duration timeout) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path needs room for its terminating zero, which the zeroed struct supplies. Linux has 108
  // bytes here, so 107 characters fit and 108 are refused.
  if (path.empty() || path.size() >= sizeof addr.sun_path)
    return Fail(WrapAs(ErrNetwork, fmt::format("dial unix {}: invalid socket path", path)));
  std::memcpy(addr.sun_path, path.data(), path.size());
  std::optional<SteadyTime> deadline = ctx.Deadline();
  if (timeout > Duration::zero()) {
    const auto own = std::chrono::steady_clock::now() + timeout;
    if (!deadline || own < *deadline) deadline = own;
  }
  return Dialer::Connect(ctx, AF_UNIX, reinterpret_cast<const sockaddr*>(&addr), sizeof addr, std::string(path),
                         deadline);
}

bool IsIPAddress(std::string_view host) {
  // Also makes the zero-terminated copy that inet_pton needs. "fe80::1%eth0" is tested as
  // "fe80::1" and gives true, while "[::1]" gives false because of its brackets.
  const std::string text(host.substr(0, host.find('%')));  // an IPv6 zone does not count
  unsigned char buf[sizeof(in6_addr)];
  if (::inet_pton(AF_INET, text.c_str(), buf) == 1) return true;
  return ::inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

}  // namespace orvane::net
