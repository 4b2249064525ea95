// Running the built program as the end-to-end tests need it: one-shot
// commands to their end with both outputs captured, and the service in the
// background with its log read line by line.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace orvane::e2e {

struct Output {
  int status = -1;  // exit status, 128 + signal when killed
  std::string out;
  std::string err;
};

// Runs `argv` in `cwd` to its end.
Output RunProgram(const std::vector<std::string>& argv, const std::string& cwd);

// A background process with standard error (or, for peers that report on
// it, standard output) collected by a reader thread. Killed (SIGKILL) and
// reaped when destroyed if still running.
class Background {
 public:
  enum class Read { kStderr, kStdout };
  Background(const std::vector<std::string>& argv, const std::string& cwd, Read read = Read::kStderr);
  ~Background();
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  // The first log line containing `text` (whole, with its date), waiting up
  // to `limit`; none when it did not come or the process ended first.
  std::optional<std::string> WaitForLine(const std::string& text, std::chrono::milliseconds limit);
  std::string Log();
  void Signal(int sig);
  // Waits up to `limit` for the exit status; none when still running.
  std::optional<int> Wait(std::chrono::milliseconds limit);
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::mutex mu_;
  std::string log_;
  bool eof_ = false;
  std::thread reader_;
};

// The temporary folder of one test, removed afterwards.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// "HTTPS on 127.0.0.1:43211" → 43211 (the port after `label` and " on host:").
int PortAfter(const std::string& line, const std::string& label);

}  // namespace orvane::e2e
