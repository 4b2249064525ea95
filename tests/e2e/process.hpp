// Running the built program as the end-to-end tests need it: one-shot
// commands to their end with both outputs captured, and the service in the
// background with its log read line by line. The processes themselves are
// orvane_testing's.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "internal/testing/process.hpp"
#include "internal/testing/temp_dir.hpp"

namespace orvane::e2e {

struct Output {
  int status = -1;  // exit status, 128 + signal when killed
  std::string out;
  std::string err;
};

// Runs `argv` in `cwd` to its end.
Output RunProgram(const std::vector<std::string>& argv, const std::string& cwd);

// A background process with standard error (or, for peers that report on
// it, standard output) collected. Killed (SIGKILL) and reaped when destroyed
// if still running.
class Background {
 public:
  enum class Read { kStderr, kStdout };
  Background(const std::vector<std::string>& argv, const std::string& cwd, Read read = Read::kStderr);
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  // The first log line containing `text` (whole, with its date), waiting up
  // to `limit`; none when it did not come or the process ended first.
  std::optional<std::string> WaitForLine(const std::string& text, std::chrono::milliseconds limit);
  std::string Log();
  void Signal(int sig);
  // Waits up to `limit` for the exit status; none when still running.
  std::optional<int> Wait(std::chrono::milliseconds limit);
  pid_t pid() const { return process_ ? process_->pid() : -1; }

 private:
  std::optional<testing::PeerProcess> process_;  // none when it did not start
};

// The temporary folder of one test, removed afterwards.
using testing::TempDir;

// "HTTPS on 127.0.0.1:43211" → 43211 (the port after `label` and " on host:").
int PortAfter(const std::string& line, const std::string& label);

// The non-empty lines of `text` (a command's output, a file).
std::vector<std::string> Lines(const std::string& text);

}  // namespace orvane::e2e
