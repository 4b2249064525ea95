#include "internal/tlsutil/peer_testing.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "internal/testing/process.hpp"
#include "internal/tlsutil/config.hpp"
#include "internal/tlsutil/fingerprint.hpp"

namespace orvane::tlsutil::peer {

RunResult RunCommand(const std::vector<std::string>& argv, std::string_view input) {
  auto run = orvane::testing::Run(argv, {.input = input, .merge_stderr = true});
  // -1 becomes 127, the shell's status for a command not found; the text then comes from `err`,
  // not from the merged `out`.
  if (run.exit_code == -1) return {.status = 127, .output = std::move(run.err)};
  return {.status = run.exit_code, .output = std::move(run.out)};
}

int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

int HeldClosedPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Without a port of its own to hold, this falls back to a number that is merely free for now.
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (fd >= 0) close(fd);
    return FreePort();
  }
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);  // fd is kept open on purpose
}

Result<orvane::testing::PeerProcess> StartSServer(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"openssl", "s_server"};
  argv.insert(argv.end(), args.begin(), args.end());
  using orvane::testing::PeerOptions;
  auto p = orvane::testing::PeerProcess::Start(
      argv, {.collect = PeerOptions::Collect::kBoth, .input = PeerOptions::Stdin::kPipe});
  if (!p) return std::unexpected(p.error());
  // Waiting for the text means a caller can connect at once; on failure the collected output goes
  // into the error.
  if (auto ready = p->WaitForText("ACCEPT", std::chrono::seconds(10)); !ready)
    return Fail(std::string(ready.error().what()) + "; it wrote: " + p->Output());
  return p;
}

Handshake Connect(ssl_ctx_st* ctx, int port) {
  Handshake h;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    h.error = std::string("connect: ") + std::strerror(errno);
    close(fd);
    return h;
  }
  // Bounds each single read at 10 s, not the handshake as a whole.
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  ERR_clear_error();
  // Under TLS 1.3 the client side finishes before the server has judged a client certificate, so
  // `ok` does not show that the server accepted one.
  if (SSL_connect(ssl) == 1) {
    h.ok = true;
    h.version = SSL_get_version(ssl);
    // get1 hands over a reference, which X509_free below gives back.
    if (X509* peer = SSL_get1_peer_certificate(ssl)) {
      unsigned char* der = nullptr;
      const int n = i2d_X509(peer, &der);
      h.peer_fingerprint = Fingerprint(std::string_view(reinterpret_cast<char*>(der), static_cast<std::size_t>(n)));
      OPENSSL_free(der);
      X509_free(peer);
    }
    SSL_shutdown(ssl);
  } else {
    // Peeking keeps the queue as it was while PinRefused looks at `ssl`, which must happen before
    // SSL_free.
    const unsigned long e = ERR_peek_last_error();
    h.error = e != 0 ? ERR_reason_error_string(e) : "handshake failed";
    h.pin_refused = PinRefused(ssl);
    ERR_clear_error();
  }
  SSL_free(ssl);
  // SSL_set_fd does not pass on ownership of the descriptor, so SSL_free leaves it open.
  close(fd);
  return h;
}

Server::Server(ssl_ctx_st* ctx) : ctx_(ctx) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(listen_fd_, 16);
  socklen_t len = sizeof a;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] {
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      // The 50 ms limit lets an idle loop notice stop_. Connections are served one after another,
      // so a silent client delays the next one and the destructor.
      if (poll(&p, 1, 50) <= 0) continue;
      const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      timeval tv{5, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) == 1) {
        SSL_write(ssl, "hello\n", 6);
        SSL_shutdown(ssl);
      }
      ERR_clear_error();
      SSL_free(ssl);
      close(fd);
    }
  });
}

// The thread must have ended before the descriptor is closed, or it could poll a number already
// reused. `ctx` is not freed here and has to outlive the server.
Server::~Server() {
  stop_ = true;
  thread_.join();
  close(listen_fd_);
}

RawClient::RawClient(int port, int receive_buffer) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Set before connect, because the TCP window scale is agreed on while connecting.
  if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  timeval tv{60, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  // A fresh client context does not verify the peer, so a self-signed certificate is accepted.
  ctx_ = SSL_CTX_new(TLS_client_method());
  ssl_ = SSL_new(ctx_);
  ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && SSL_set_fd(ssl_, fd_) == 1 &&
        SSL_connect(ssl_) == 1;
  ERR_clear_error();
}

// No SSL_shutdown here: the server sees the connection end without a close_notify.
RawClient::~RawClient() {
  SSL_free(ssl_);
  SSL_CTX_free(ctx_);
  ::close(fd_);
}

bool RawClient::Send(std::string_view bytes) {
  return ok_ && SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
}

bool RawClient::Answered() const {
  const int flags = ::fcntl(fd_, F_GETFL);
  ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
  char c;
  // Peeking works through session tickets but leaves an answer byte in place for ReadAll. The
  // socket is non-blocking only for this call; ReadAll relies on it blocking again.
  const int n = SSL_peek(ssl_, &c, 1);
  const int err = n > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_, n);
  ::fcntl(fd_, F_SETFL, flags);
  ERR_clear_error();
  return n > 0 || (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE);
}

std::string RawClient::ReadAll() {
  std::string out;
  char buf[16384];
  for (;;) {
    const int n = SSL_read(ssl_, buf, sizeof buf);
    // A close, an error and the receive timeout all end the loop alike, with what came before
    // kept.
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ERR_clear_error();
  return out;
}

}  // namespace orvane::tlsutil::peer
