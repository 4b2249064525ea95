/*
 * LogLine builds the whole line before it takes the mutex, then delivers it under the lock, so
 * lines from several threads do not mix. The limiters each have their own mutex and remember only
 * the last report let through.
 */
#include "internal/base/log.hpp"

#include <cstdio>
#include <ctime>

namespace orvane {
namespace {

std::mutex& LogMutex() {
  static std::mutex mu;
  return mu;
}
std::function<void(std::string_view)>& Sink() {
  static std::function<void(std::string_view)> sink;
  return sink;
}

}  // namespace

void LogLine(std::string_view message) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char prefix[32];
  std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line(prefix);
  line.append(message);
  std::lock_guard lock(LogMutex());
  if (Sink()) {
    // Runs with the mutex held, so a sink must not call LogLine or SetLogSink itself.
    Sink()(line);
    return;
  }
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void SetLogSink(std::function<void(std::string_view line)> sink) {
  std::lock_guard lock(LogMutex());
  Sink() = std::move(sink);
}

bool RateLimit::AllowAt(Duration now) {
  std::lock_guard lock(mu_);
  // A refused call leaves last_ alone, so steady calls cannot postpone the next report.
  if (seen_ && now - last_ < every_) return false;
  seen_ = true;
  last_ = now;
  return true;
}

bool SameKindLimit::Allow(Time now, std::string_view kind) {
  std::lock_guard lock(mu_);
  if (seen_ && kind == last_kind_ && now - last_ < every_) return false;
  seen_ = true;
  last_ = now;
  last_kind_ = kind;
  return true;
}

}  // namespace orvane
