// A peer program run as a child process, its standard output
// read line by line, killed and reaped when the helper goes away.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"

namespace orvane::testing {

struct RunOptions {
  std::string_view input;     // standard input; empty: none
  bool merge_stderr = false;  // standard error into `out`, in the order written
};
struct RunResult {
  int exit_code = -1;  // 128 + signal when killed; -1 when it could not start (`err` says why)
  std::string out;     // standard output
  std::string err;     // standard error
};
// Runs `argv[0]` (found on PATH when it has no "/") with an argument vector,
// no shell, and waits for it to exit.
RunResult Run(const std::vector<std::string>& argv, const RunOptions& options = {});
// The full path of `program` on PATH, or "" when it is not installed.
std::string FindOnPath(const std::string& program);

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

}  // namespace orvane::testing
