/*
 * Runs a peer program with its standard output on a pipe and picks out the lines a test waits for.
 * Start spawns the child and gives its pid and the pipe's read end to a PeerProcess, which owns
 * both. WaitForLine buffers output in pending_ across calls, and the destructor kills and reaps
 * the child.
 */
#include "internal/net/test_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

extern char** environ;

namespace orvane::net::testing {

Result<PeerProcess> PeerProcess::Start(const std::vector<std::string>& argv) {
  int pipe_fds[2];
  // Close-on-exec keeps both pipe ends out of the child; the dup2 action gives it a standard
  // output without that flag.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return Fail(std::string("pipe: ") + std::strerror(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  std::vector<char*> args;
  // The pointers refer to the strings in `argv`, which must not be empty.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  // The parent's write end is closed by now, so the pipe reports its end when the child's side
  // closes. posix_spawnp returns its error instead of setting errno.
  if (rc != 0) {
    ::close(pipe_fds[0]);
    return Fail("start " + argv[0] + ": " + std::strerror(rc) + " (is it installed and on PATH?)");
  }
  return PeerProcess(pid, pipe_fds[0]);
}

PeerProcess::PeerProcess(PeerProcess&& other) noexcept
    : pid_(other.pid_), out_fd_(other.out_fd_), pending_(std::move(other.pending_)) {
  // The moved-from object must not kill the child or close the pipe.
  other.pid_ = -1;
  other.out_fd_ = -1;
}

PeerProcess::~PeerProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status;
    // Retried when a signal interrupts it, so no zombie is left.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (out_fd_ >= 0) ::close(out_fd_);
}

void PeerProcess::Signal(int sig) {
  if (pid_ > 0) ::kill(pid_, sig);
}

Result<std::string> PeerProcess::WaitForLine(std::string_view prefix, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Lines that do not match are dropped. With "a\nport 5\nx" pending and the prefix "port ",
    // this returns "5" and keeps "x" for the next call.
    for (auto nl = pending_.find('\n'); nl != std::string::npos; nl = pending_.find('\n')) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      if (line.starts_with(prefix)) return line.substr(prefix.size());
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Fail("no line starting with \"" + std::string(prefix) + "\" from the peer in time");
    pollfd fd{out_fd_, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the deadline check above.
    if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(out_fd_, buf, sizeof buf);
    if (n <= 0) return Fail("the peer closed its output before printing \"" + std::string(prefix) + "\"");
    pending_.append(buf, static_cast<std::size_t>(n));
  }
}

Result<int> ParsePort(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon != std::string_view::npos) text = text.substr(colon + 1);
  while (!text.empty() && (text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  int port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size() || port <= 0) return Fail("no port in the peer's output");
  return port;
}

}  // namespace orvane::net::testing
