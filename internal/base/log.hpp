// The process logger: one line per message on standard error, prefixed with
// the local "YYYY/MM/DD HH:MM:SS ", no levels. Areas prefix their own lines
// ("storage: ", "camera \"door\" main: ").
//   Log("storage: moved {} files", n);
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/core.h>

#include "internal/base/time.hpp"

namespace orvane {

void LogLine(std::string_view message);

template <class... Args>
void Log(fmt::format_string<Args...> format, Args&&... args) {
  LogLine(fmt::format(format, std::forward<Args>(args)...));
}

// Replaces where whole lines (prefix included, no line feed) go; an empty
// function restores standard error. For tests.
void SetLogSink(std::function<void(std::string_view line)> sink);

// Lets a report through at most once per `every`: the first one, then the
// first one `every` or more after the last let through. Per-event errors
// (bad packets, lost packets) go through one, so a broken peer cannot flood
// the log; the caller counts what it held back and reports the count with
// the next line. Thread-safe. One limiter reads one clock: the wall clock
// (Time) or the steady one, never both.
class RateLimit {
 public:
  explicit RateLimit(Duration every) : every_(every) {}
  bool Allow(Time now) { return AllowAt(now.time_since_epoch()); }
  bool Allow(std::chrono::steady_clock::time_point now) { return AllowAt(now.time_since_epoch()); }

 private:
  bool AllowAt(Duration now);
  std::mutex mu_;
  Duration every_;
  Duration last_{};
  bool seen_ = false;
};

// Lets a report through unless it is of the same kind as the last one let
// through less than `every` ago. Thread-safe.
class SameKindLimit {
 public:
  explicit SameKindLimit(Duration every) : every_(every) {}
  bool Allow(Time now, std::string_view kind);

 private:
  std::mutex mu_;
  Duration every_;
  Time last_{};
  std::string last_kind_;
  bool seen_ = false;
};

}  // namespace orvane
