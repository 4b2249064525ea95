// Programs run by tests and benchmarks: one-shot commands run to their end,
// and peers that run beside the test, their output read line by line.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"

namespace orvane::testing {

struct RunOptions {
  std::string_view input;     // standard input; empty: none
  bool merge_stderr = false;  // standard error into `out`, in the order written
  std::string cwd;            // the folder it runs in; empty: the test's
  // Killed (SIGKILL) when still running after this; zero: no limit.
  std::chrono::milliseconds timeout{0};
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

struct PeerOptions {
  // The output collected for WaitForLine, WaitForText and Output; the other
  // stream stays the test's own.
  enum class Collect { kStdout, kStderr, kBoth };
  Collect collect = Collect::kStdout;
  // kPipe: a pipe held open until the peer goes (openssl s_server stops at
  // the end of its input).
  enum class Stdin { kInherit, kNull, kPipe };
  Stdin input = Stdin::kInherit;
  std::string cwd;  // the folder it runs in; empty: the test's
};

// A peer program run as a child process; its output is collected by a reader
// thread, so a peer that writes much never blocks on a full pipe. Killed
// (SIGKILL) and reaped when the helper goes away. One test thread uses it.
class PeerProcess {
 public:
  // Starts `argv[0]` (found on PATH when it has no "/"). The peer is killed
  // when the thread that started it ends, even when the test is killed.
  static Result<PeerProcess> Start(const std::vector<std::string>& argv, PeerOptions options = {});
  PeerProcess(PeerProcess&& other) noexcept;
  PeerProcess& operator=(PeerProcess&&) = delete;
  ~PeerProcess();

  // Reads lines not read before until one starts with `prefix`; returns the
  // rest of it.
  Result<std::string> WaitForLine(std::string_view prefix, std::chrono::milliseconds timeout);
  // The first whole line of all the output so far (read or not) that holds
  // `text`, waiting for it up to `timeout`.
  Result<std::string> WaitForText(std::string_view text, std::chrono::milliseconds timeout);
  // Everything collected so far.
  std::string Output() const;
  // Waits for the program to exit; its exit status (128 + signal when killed).
  int Wait();
  // The same, waiting up to `timeout`; none while it still runs.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  // Sends a signal (SIGKILL, SIGSTOP, SIGCONT ...).
  void Signal(int sig);
  pid_t pid() const;

 private:
  struct State;  // shared with the reader thread
  explicit PeerProcess(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The first free TCP port that openssl s_server and friends can be told to use
// is not knowable in advance; these peers print theirs, and tests parse it.
Result<int> ParsePort(std::string_view text);

}  // namespace orvane::testing
