// Time as the stream tasks see it: the wall clock (schedules, events), a
// steady clock (delays, lingering connections) and interruptible waits that
// end early on a wake-up or the end of a Context. Injected so tests can jump
// time forward instead of sleeping through 15 s lingers and 30 s backoffs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "internal/base/context.hpp"
#include "internal/base/time.hpp"

namespace orvane::ingest {

// A wake-up signal holding at most one pending wake-up: a second Wake before
// the first was taken is dropped. Any thread.
class Signal {
 public:
  void Wake() {
    {
      std::lock_guard lock(mu_);
      pending_ = true;
    }
    cv_.notify_all();
  }

 private:
  friend class Timer;
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;
};

class Timer {
 public:
  enum class Woke { kDone, kWakeUp, kDeadline };

  virtual ~Timer() = default;
  virtual Time Now() = 0;            // wall clock
  virtual SteadyTime Steady() = 0;  // for delays

  // Blocks until `ctx` is done, `wake` (may be null) holds a wake-up (which is
  // taken), or Steady() reaches `deadline` (none: no deadline), checked in
  // that order.
  Woke Wait(const Context& ctx, Signal* wake, std::optional<SteadyTime> deadline);

 protected:
  // One bounded sleep on `cv` with `lock` held; may return early.
  virtual void Sleep(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                     std::optional<SteadyTime> deadline) = 0;
};

// The process's clocks. One shared instance is enough.
class RealTimer final : public Timer {
 public:
  Time Now() override { return orvane::Now(); }
  SteadyTime Steady() override { return std::chrono::steady_clock::now(); }

 protected:
  void Sleep(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
             std::optional<SteadyTime> deadline) override {
    if (deadline) cv.wait_until(lock, *deadline);
    else cv.wait(lock);
  }
};

RealTimer& SystemTimer();

}  // namespace orvane::ingest
