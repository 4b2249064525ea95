// Context: cancellation and a deadline shared by a tree of tasks, as every
// blocking call takes it. Thread-safe; copies share one state.
//
//   auto [ctx, cancel] = WithTimeout(parent, 10s);
//   auto reg = ctx.OnCancel([&] { conn.Shutdown(); });   // unblocks a read
//   if (!ctx.Wait(1s)) return ctx.Err();                 // interruptible sleep
//
// A child is cancelled with its parent; cancelling a child leaves the parent.
// A deadline cancels the context at that moment (callbacks run then, on the
// process's timer thread), with ErrDeadlineExceeded as its error.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "internal/base/error.hpp"

namespace orvane {

inline const Error ErrCanceled = NewError("context canceled");
inline const Error ErrDeadlineExceeded = NewError("context deadline exceeded");

using SteadyTime = std::chrono::steady_clock::time_point;
using CancelFunc = std::function<void()>;

class Context;
namespace detail {
struct ContextState;  // shared by copies and by children; defined in context.cpp
}

// Removes an OnCancel callback when destroyed (or on Release). If the callback
// is running on another thread at that moment, waits for it to finish, so the
// objects it touches may be destroyed right after.
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(CancelRegistration&& other) noexcept { *this = std::move(other); }
  CancelRegistration& operator=(CancelRegistration&& other) noexcept;
  ~CancelRegistration() { Release(); }
  void Release();

 private:
  friend class Context;
  CancelRegistration(std::shared_ptr<detail::ContextState> state, std::uint64_t id)
      : state_(std::move(state)), id_(id) {}
  std::shared_ptr<detail::ContextState> state_;
  std::uint64_t id_ = 0;
};

class Context {
 public:
  // The background context: never cancelled, no deadline.
  Context() = default;

  bool Done() const;
  // Ok while not done; afterwards ErrCanceled or ErrDeadlineExceeded.
  Status Err() const;
  std::optional<SteadyTime> Deadline() const;
  // Time left until the deadline (nullopt without one; zero or less when past).
  std::optional<std::chrono::nanoseconds> Remaining() const;
  // Sleeps up to `d`; true when the whole time passed, false when cancelled first.
  bool Wait(std::chrono::nanoseconds d) const;
  // Sleeps until cancelled.
  void WaitDone() const;
  // Runs `fn` once when the context is cancelled (at once, on this thread, when
  // it already is). Keep the registration for as long as `fn` may run.
  [[nodiscard]] CancelRegistration OnCancel(std::function<void()> fn) const;

 private:
  explicit Context(std::shared_ptr<detail::ContextState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::ContextState> state_;  // null for the background context

  friend std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime deadline);
};

inline Context Background() { return Context(); }
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds timeout);

}  // namespace orvane
