// Test helpers of ingest: captured log lines, and waiting for a condition
// with a limit instead of sleeping.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/log.hpp"

namespace orvane::ingest::testing {

// Captures every log line while it lives.
class LogCapture {
 public:
  LogCapture() {
    SetLogSink([this](std::string_view line) {
      {
        std::lock_guard lock(mu_);
        lines_.emplace_back(line.substr(line.size() >= 20 ? 20 : 0));  // without the time stamp
      }
      cv_.notify_all();
    });
  }
  ~LogCapture() { SetLogSink({}); }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Lines that contain `part`.
  std::vector<std::string> Matching(std::string_view part) {
    std::vector<std::string> out;
    for (auto& l : Lines())
      if (l.find(part) != std::string::npos) out.push_back(l);
    return out;
  }
  // Waits up to `limit` until `n` lines contain `part`.
  bool WaitFor(std::string_view part, std::size_t n = 1, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      std::size_t k = 0;
      for (auto& l : lines_)
        if (l.find(part) != std::string::npos) ++k;
      return k >= n;
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// Polls `done` every 5 ms for up to `limit`.
inline bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

}  // namespace orvane::ingest::testing
