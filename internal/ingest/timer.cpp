#include "internal/ingest/timer.hpp"

namespace orvane::ingest {

Timer::Woke Timer::Wait(const Context& ctx, Signal* wake, std::optional<SteadyTime> deadline) {
  Signal local;  // a wait without wake-ups still needs something to sleep on
  Signal& s = wake != nullptr ? *wake : local;
  // Taking the signal's lock before notifying means a cancellation either
  // shows in the Done() check below or arrives while we sleep: never lost.
  auto reg = ctx.OnCancel([&s] {
    std::lock_guard lock(s.mu_);
    s.cv_.notify_all();
  });
  std::unique_lock lock(s.mu_);
  for (;;) {
    if (ctx.Done()) return Woke::kDone;
    if (wake != nullptr && s.pending_) {
      s.pending_ = false;
      return Woke::kWakeUp;
    }
    if (deadline && Steady() >= *deadline) return Woke::kDeadline;
    Sleep(lock, s.cv_, deadline);
  }
}

RealTimer& SystemTimer() {
  static RealTimer timer;
  return timer;
}

}  // namespace orvane::ingest
