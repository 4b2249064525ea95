// Test helper: a peer program run as a child process, its standard output
// read line by line, killed and reaped when the helper goes away.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "internal/base/error.hpp"

namespace orvane::net::testing {

class PeerProcess {
 public:
  // Starts `argv[0]` (found on PATH when it has no "/") with standard output
  // on a pipe and standard error inherited.
  static Result<PeerProcess> Start(const std::vector<std::string>& argv);
  PeerProcess(PeerProcess&& other) noexcept;
  PeerProcess& operator=(PeerProcess&&) = delete;
  ~PeerProcess();

  // Reads lines until one starts with `prefix`; returns the rest of it.
  Result<std::string> WaitForLine(std::string_view prefix, std::chrono::milliseconds timeout);
  // Waits for the program to exit; its exit status (128 + signal when killed).
  int Wait();
  // Sends a signal (SIGKILL, SIGSTOP, SIGCONT ...).
  void Signal(int sig);
  pid_t pid() const { return pid_; }

 private:
  PeerProcess(pid_t pid, int out_fd) : pid_(pid), out_fd_(out_fd) {}
  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::string pending_;
};

// The first free TCP port that openssl s_server and friends can be told to use
// is not knowable in advance; these peers print theirs, and tests parse it.
Result<int> ParsePort(std::string_view text);

}  // namespace orvane::net::testing
