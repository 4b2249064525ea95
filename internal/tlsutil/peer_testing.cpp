#include "internal/tlsutil/peer_testing.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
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

extern char** environ;

namespace orvane::tlsutil::peer {
namespace {

// Starts argv with stdin from a pipe and stdout+stderr into another.
pid_t Spawn(const std::vector<std::string>& argv, int& in_fd, int& out_fd, std::string& error) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
    error = "pipe failed";
    return -1;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, out[1], 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(in[0]);
  close(out[1]);
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    error = "cannot run " + argv[0] + " (is it installed and on PATH?): " + std::strerror(rc);
    return -1;
  }
  in_fd = in[1];
  out_fd = out[0];
  return pid;
}

}  // namespace

RunResult RunCommand(const std::vector<std::string>& argv, std::string_view input) {
  auto run = orvane::testing::Run(argv, {.input = input, .merge_stderr = true});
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

Background::Background(const std::vector<std::string>& argv, std::string_view ready_line) {
  pid_ = Spawn(argv, in_fd_, out_fd_, output_);
  if (pid_ < 0) return;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!ready_ && std::chrono::steady_clock::now() < deadline) {
    pollfd p{out_fd_, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[1024];
    const ssize_t n = read(out_fd_, buf, sizeof buf);
    if (n <= 0) break;
    output_.append(buf, static_cast<std::size_t>(n));
    ready_ = output_.find(ready_line) != std::string::npos;
  }
}

Background::~Background() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  if (in_fd_ >= 0) close(in_fd_);
  if (out_fd_ >= 0) close(out_fd_);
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
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  ERR_clear_error();
  if (SSL_connect(ssl) == 1) {
    h.ok = true;
    h.version = SSL_get_version(ssl);
    if (X509* peer = SSL_get1_peer_certificate(ssl)) {
      unsigned char* der = nullptr;
      const int n = i2d_X509(peer, &der);
      h.peer_fingerprint = Fingerprint(std::string_view(reinterpret_cast<char*>(der), static_cast<std::size_t>(n)));
      OPENSSL_free(der);
      X509_free(peer);
    }
    SSL_shutdown(ssl);
  } else {
    const unsigned long e = ERR_peek_last_error();
    h.error = e != 0 ? ERR_reason_error_string(e) : "handshake failed";
    h.pin_refused = PinRefused(ssl);
    ERR_clear_error();
  }
  SSL_free(ssl);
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

Server::~Server() {
  stop_ = true;
  thread_.join();
  close(listen_fd_);
}

}  // namespace orvane::tlsutil::peer
