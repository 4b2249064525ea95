// The failed-attempt limiter: counts failures per key ("ip:" + address,
// "user:" + lower-case name) and locks a key from its sixth failure on, for
// 1 s doubled with each further failure, at most 15 minutes. Counts live in
// memory only. One Limiter lives as long as the service; thread-safe.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/time.hpp"

namespace orvane::auth {

class Limiter {
 public:
  explicit Limiter(Clock now = Now);

  // (true, 0) unless the key is locked; then (false, the time left).
  std::pair<bool, Duration> Allowed(std::string_view key);
  // Counts one failure of the key now, locking it from the sixth on. Also
  // forgets, at most once a minute, keys idle for an hour and not locked.
  void Fail(std::string_view key);
  // Forgets the key: its count starts again from 0.
  void Succeed(std::string_view key);

 private:
  struct Entry {
    int failures = 0;
    Time until{};  // locked before this; zero: never locked
    Time last{};   // the last failure
  };
  void SweepLocked(Time now);

  Clock now_;
  std::mutex mu_;
  std::map<std::string, Entry, std::less<>> entries_;  // guarded by mu_
  std::optional<Time> last_sweep_;                     // guarded by mu_; none before the first
};

}  // namespace orvane::auth
