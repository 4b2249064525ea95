// A scope that ends on an interrupt or a terminate signal, for the commands
// that run until one comes (serve) or stop early on one (camera-probe).
#pragma once

#include <signal.h>

#include <atomic>
#include <thread>

#include "internal/base/context.hpp"

namespace orvane::cli {

// Made before any other thread exists, so every thread inherits the blocked
// signals and only this one takes them.
class SignalScope {
 public:
  SignalScope();
  ~SignalScope() { Stop(); }
  SignalScope(const SignalScope&) = delete;
  SignalScope& operator=(const SignalScope&) = delete;
  const Context& ctx() const { return ctx_; }
  // Stops listening for the signals (they stay blocked).
  void Stop();

 private:
  sigset_t set_{};
  Context ctx_;
  CancelFunc cancel_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace orvane::cli
