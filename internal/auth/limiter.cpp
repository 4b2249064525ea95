/*
 * Keeps a failure count per key in a map and turns it into a lock time. Fail raises the count and
 * sets the lock, Succeed erases the entry, and Allowed only compares the lock's end with the
 * clock. SweepLocked relies on its caller, Fail, holding the mutex.
 */
#include "internal/auth/limiter.hpp"

#include <algorithm>
#include <chrono>

namespace orvane::auth {
namespace {

using namespace std::chrono_literals;

constexpr int kFreeFailures = 5;
constexpr int kMaxShift = 20;
constexpr Duration kMaxLock = 15min;
constexpr Duration kSweepEvery = 60s;
constexpr Duration kIdleDrop = 1h;

}  // namespace

Limiter::Limiter(Clock now) : now_(std::move(now)) {}

std::pair<bool, Duration> Limiter::Allowed(std::string_view key) {
  const Time now = now_();
  std::lock_guard lock(mu_);
  const auto it = entries_.find(key);
  if (it != entries_.end() && it->second.until > now) return {false, it->second.until - now};
  return {true, Duration::zero()};
}

void Limiter::Fail(std::string_view key) {
  const Time now = now_();
  std::lock_guard lock(mu_);
  // Runs before the lookup, since erasing afterwards could leave the iterator dangling.
  SweepLocked(now);
  auto it = entries_.find(key);
  if (it == entries_.end()) it = entries_.emplace(std::string(key), Entry{}).first;
  Entry& e = it->second;
  e.failures++;
  e.last = now;
  if (e.failures > kFreeFailures) {
    // Failure 6 shifts by 0 (1 s), failure 15 by 9 (512 s); failure 16 gives 1024 s, cut to 900 s.
    // The cap keeps the shift within 64 bits.
    const int shift = std::min(e.failures - kFreeFailures - 1, kMaxShift);
    e.until = now + std::min<Duration>(Duration(1s) * (std::int64_t{1} << shift), kMaxLock);
  }
}

void Limiter::Succeed(std::string_view key) {
  std::lock_guard lock(mu_);
  if (const auto it = entries_.find(key); it != entries_.end()) entries_.erase(it);
}

void Limiter::SweepLocked(Time now) {
  if (last_sweep_ && now - *last_sweep_ < kSweepEvery) return;
  last_sweep_ = now;
  std::erase_if(entries_, [now](const auto& kv) { return now - kv.second.last > kIdleDrop && kv.second.until <= now; });
}

}  // namespace orvane::auth
