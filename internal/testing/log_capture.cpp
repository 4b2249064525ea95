/*
 * Collects the process log's lines in memory through a replaced sink. The sink adds each line
 * under the mutex and wakes the waiters; WaitFor recounts on each wake.
 */
#include "internal/testing/log_capture.hpp"

#include "internal/base/log.hpp"

namespace orvane::testing {

LogCapture::LogCapture() {
  SetLogSink([this](std::string_view line) {
    {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line.substr(line.size() >= 20 ? 20 : 0));  // without "YYYY/MM/DD HH:MM:SS "
    }
    cv_.notify_all();
  });
}

// The sink holds `this`, so it has to go before the members do.
LogCapture::~LogCapture() { SetLogSink({}); }

std::vector<std::string> LogCapture::Lines() {
  std::lock_guard lock(mu_);
  return lines_;
}

std::vector<std::string> LogCapture::Matching(std::string_view part) {
  std::vector<std::string> out;
  for (auto& l : Lines())
    if (l.find(part) != std::string::npos) out.push_back(l);
  return out;
}

bool LogCapture::WaitFor(std::string_view part, std::size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] {
    // Counts from the first line, so lines logged before the call count too.
    std::size_t k = 0;
    for (auto& l : lines_)
      if (l.find(part) != std::string::npos) ++k;
    return k >= n;
  });
}

}  // namespace orvane::testing
