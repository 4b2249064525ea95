/*
 * Turns SIGINT and SIGTERM into the cancelling of a context, through one thread that waits for
 * them.
 */
#include "cmd/orvane-nvr/signals.hpp"

#include <pthread.h>

namespace orvane::cli {

SignalScope::SignalScope() {
  sigemptyset(&set_);
  sigaddset(&set_, SIGINT);
  sigaddset(&set_, SIGTERM);
  // Blocked before the thread starts, because it inherits this mask and sigwait needs the signals
  // blocked.
  pthread_sigmask(SIG_BLOCK, &set_, nullptr);
  auto [ctx, cancel] = WithCancel(Background());
  ctx_ = ctx;
  cancel_ = cancel;
  thread_ = std::thread([this] {
    int sig = 0;
    while (sigwait(&set_, &sig) == 0 && !stopping_.load()) cancel_();
  });
}

void SignalScope::Stop() {
  if (!thread_.joinable()) return;
  // Set before the wake-up signal, so the thread leaves its loop without cancelling the context.
  stopping_.store(true);
  pthread_kill(thread_.native_handle(), SIGTERM);
  thread_.join();
}

}  // namespace orvane::cli
