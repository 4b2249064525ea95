// Captures the process log while it lives, so a test can assert on lines and
// wait for them. One at a time: it replaces the log's sink.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::testing {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();  // restores standard error
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every line so far, without the time stamp.
  std::vector<std::string> Lines();
  // The lines that contain `part`.
  std::vector<std::string> Matching(std::string_view part);
  // Waits up to `limit` until `n` lines contain `part`.
  bool WaitFor(std::string_view part, std::size_t n = 1, std::chrono::milliseconds limit = std::chrono::seconds(20));

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

}  // namespace orvane::testing
