// Test helper: a Timer whose clocks run with the real ones but can be pushed
// forward, and which shows what its sleepers wait for, so a test can wait
// until a task sleeps and then jump past its deadline.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

#include "internal/ingest/timer.hpp"

namespace orvane::ingest::testing {

class FakeTimer final : public Timer {
 public:
  Time Now() override {
    std::lock_guard lock(mu_);
    return orvane::Now() + offset_ + wall_shift_;
  }
  SteadyTime Steady() override {
    std::lock_guard lock(mu_);
    return std::chrono::steady_clock::now() + offset_;
  }
  // Moves both clocks forward.
  void Advance(Duration d) {
    std::lock_guard lock(mu_);
    offset_ += d;
  }
  // Moves only the wall clock (a schedule window opening), by `d` in all.
  void ShiftWall(Duration d) {
    std::lock_guard lock(mu_);
    wall_shift_ = d;
  }

  // Waits (really, up to `limit`) until a task sleeps towards a deadline
  // `d` or more ahead of now; gives that remaining time, or nullopt.
  std::optional<Duration> AwaitSleeper(Duration at_least, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    std::unique_lock lock(mu_);
    for (;;) {
      const SteadyTime now = std::chrono::steady_clock::now() + offset_;
      for (const auto& [deadline, n] : sleepers_)
        if (n > 0 && deadline - now >= at_least) return deadline - now;
      if (sleeper_cv_.wait_until(lock, until) == std::cv_status::timeout) return std::nullopt;
    }
  }
  // The sleeper deadlines now pending, relative to now.
  std::vector<Duration> Sleepers() {
    std::lock_guard lock(mu_);
    const SteadyTime now = std::chrono::steady_clock::now() + offset_;
    std::vector<Duration> out;
    for (const auto& [deadline, n] : sleepers_)
      for (int i = 0; i < n; ++i) out.push_back(deadline - now);
    return out;
  }

 protected:
  void Sleep(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
             std::optional<SteadyTime> deadline) override {
    if (deadline) {
      std::lock_guard l(mu_);
      ++sleepers_[*deadline];
      sleeper_cv_.notify_all();
    }
    // Short real sleeps: the offset may jump at any moment.
    cv.wait_for(lock, std::chrono::milliseconds(2));
    if (deadline) {
      std::lock_guard l(mu_);
      if (--sleepers_[*deadline] == 0) sleepers_.erase(*deadline);
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable sleeper_cv_;
  Duration offset_{0};
  Duration wall_shift_{0};
  std::map<SteadyTime, int> sleepers_;
};

}  // namespace orvane::ingest::testing
