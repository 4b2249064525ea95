// Runs a function when the scope ends, unless cancelled: cleanup on early returns.
//   ScopeGuard remove([&] { std::remove(tmp.c_str()); });
//   ... if every step worked: remove.Cancel();
#pragma once

#include <utility>

namespace orvane {

template <class F>
class ScopeGuard {
 public:
  explicit ScopeGuard(F fn) : fn_(std::move(fn)) {}
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;
  ~ScopeGuard() {
    if (armed_) fn_();
  }
  void Cancel() { armed_ = false; }
  void RunNow() {
    if (armed_) {
      armed_ = false;
      fn_();
    }
  }

 private:
  F fn_;
  bool armed_ = true;
};

}  // namespace orvane
