/*
 * Carries cancellation and deadlines from a parent context to its children. Copies of a Context
 * share one ContextState, and Cancel is the single place where that state becomes done. It wakes
 * waiting threads and runs the registered callbacks, one of which may be the link that cancels a
 * child. Deadlines reach Cancel through a shared timer thread. A Context without state is the
 * background context, which has no deadline and is not cancelled.
 */
#include "internal/base/context.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace orvane {
namespace detail {

struct ContextState : std::enable_shared_from_this<ContextState> {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::optional<Error> err;
  std::optional<SteadyTime> deadline;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  std::uint64_t next_id = 1;
  // While callbacks run: which thread runs them, so a registration released
  // from another thread waits for them and one released from inside does not.
  bool firing = false;
  std::thread::id firing_thread;
  // This context's registration with its parent, dropped once it is done.
  CancelRegistration parent_link;

  void Cancel(const Error& why) {
    std::map<std::uint64_t, std::function<void()>> to_run;
    {
      std::lock_guard lock(mu);
      // The first cancellation wins: later calls change neither the error nor run callbacks again.
      if (done) return;
      done = true;
      err = why;
      // Taken out under the lock and run without it, because a callback may ask this same context
      // for Done or Err, and the mutex is not recursive.
      to_run.swap(callbacks);
      firing = true;
      firing_thread = std::this_thread::get_id();
    }
    cv.notify_all();
    for (auto& [id, fn] : to_run) fn();
    {
      std::lock_guard lock(mu);
      firing = false;
    }
    // The first notify serves Wait and WaitDone; this one wakes a Release that waits for firing to
    // become false.
    cv.notify_all();
    // Not under the lock: releasing waits for the parent's callbacks.
    CancelRegistration link;
    {
      std::lock_guard lock(mu);
      link = std::move(parent_link);
    }
  }
};

namespace {

// One process-wide thread cancels contexts whose deadline has passed, so that
// OnCancel callbacks (which unblock sockets) run on time.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer timer;
    return timer;
  }
  void Add(SteadyTime when, std::weak_ptr<ContextState> state) {
    {
      std::lock_guard lock(mu_);
      if (!thread_.joinable()) thread_ = std::thread([this] { Loop(); });
      // The weak pointer lets a dropped context go at once; its entry stays queued until its time
      // comes and is then skipped.
      queue_.emplace(when, std::move(state));
    }
    // The new deadline may be earlier than the one the thread sleeps for, so the thread must look
    // at the queue again.
    cv_.notify_one();
  }
  ~DeadlineTimer() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Loop() {
    std::unique_lock lock(mu_);
    while (!stop_) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = queue_.begin();
      if (std::chrono::steady_clock::now() < first->first) {
        cv_.wait_until(lock, first->first);
        continue;
      }
      auto state = first->second.lock();
      queue_.erase(first);
      if (!state) continue;
      // Callbacks run inside Cancel and may create a context with a deadline, which calls Add and
      // needs this mutex.
      lock.unlock();
      state->Cancel(ErrDeadlineExceeded);
      lock.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<SteadyTime, std::weak_ptr<ContextState>> queue_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace
}  // namespace detail

using detail::ContextState;

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& other) noexcept {
  if (this != &other) {
    Release();
    state_ = std::move(other.state_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

void CancelRegistration::Release() {
  if (!state_) return;
  // Emptying the member makes a second Release do nothing. The local pointer is declared before
  // the lock, so the mutex outlives the unlock.
  auto state = std::move(state_);
  std::unique_lock lock(state->mu);
  if (state->callbacks.erase(id_) > 0) return;
  // The callback has already been taken for running. Waiting ensures that it has finished when
  // Release returns, so the caller may destroy what it uses. On the firing thread itself the wait
  // would not end.
  if (state->firing && state->firing_thread != std::this_thread::get_id()) {
    state->cv.wait(lock, [&] { return !state->firing; });
  }
}

bool Context::Done() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mu);
  return state_->done;
}

Status Context::Err() const {
  if (!state_) return {};
  std::lock_guard lock(state_->mu);
  if (!state_->done) return {};
  return std::unexpected(*state_->err);
}

std::optional<SteadyTime> Context::Deadline() const {
  if (!state_) return std::nullopt;
  return state_->deadline;  // set before the context is shared, never changed
}

std::optional<std::chrono::nanoseconds> Context::Remaining() const {
  auto d = Deadline();
  if (!d) return std::nullopt;
  // Negative once the deadline has passed.
  return *d - std::chrono::steady_clock::now();
}

bool Context::Wait(std::chrono::nanoseconds d) const {
  const auto until = std::chrono::steady_clock::now() + d;
  if (!state_) {
    std::this_thread::sleep_until(until);
    return true;
  }
  std::unique_lock lock(state_->mu);
  // True when the full time went by, false when the context was done first or already.
  return !state_->cv.wait_until(lock, until, [&] { return state_->done; });
}

void Context::WaitDone() const {
  if (!state_) {
    // Nothing can ever cancel the background context.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->done; });
}

CancelRegistration Context::OnCancel(std::function<void()> fn) const {
  if (!state_) return {};
  {
    std::lock_guard lock(state_->mu);
    if (!state_->done) {
      const auto id = state_->next_id++;
      state_->callbacks.emplace(id, std::move(fn));
      return CancelRegistration(state_, id);
    }
  }
  // The context is already done, so the callback runs right here on the caller's thread, before
  // OnCancel returns and outside the lock.
  fn();
  return {};
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto state = std::make_shared<ContextState>();
  state->deadline = parent.Deadline();
  Context child(state);
  std::weak_ptr<ContextState> weak = state;
  // Weak both ways: the parent must not keep a dropped child alive, nor itself.
  std::weak_ptr<ContextState> parent_weak = parent.state_;
  auto link = parent.OnCancel([weak, parent_weak] {
    auto s = weak.lock();
    if (!s) return;
    Error why = ErrCanceled;
    if (auto p = parent_weak.lock()) {
      std::lock_guard lock(p->mu);
      // A child of a context that timed out thus reports ErrDeadlineExceeded too, not ErrCanceled.
      if (p->err) why = *p->err;
    }
    s->Cancel(why);
  });
  {
    std::lock_guard lock(state->mu);
    // If the parent was already done, OnCancel has cancelled the child by now and there is no link
    // worth keeping.
    if (!state->done) state->parent_link = std::move(link);
  }
  CancelFunc cancel = [weak] {
    if (auto s = weak.lock()) s->Cancel(ErrCanceled);
  };
  return {std::move(child), std::move(cancel)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime deadline) {
  auto parent_deadline = parent.Deadline();
  // The parent ends first and takes the child along, so no timer entry is needed: with 2 s left in
  // the parent, asking for 5 s still gives 2 s.
  if (parent_deadline && *parent_deadline <= deadline) return WithCancel(parent);
  auto [child, cancel] = WithCancel(parent);
  child.state_->deadline = deadline;
  if (std::chrono::steady_clock::now() >= deadline) {
    // A deadline already reached, such as a timeout of 0, returns a context that is done from the
    // start. If the parent's error arrived earlier, that one stays.
    child.state_->Cancel(ErrDeadlineExceeded);
  } else {
    detail::DeadlineTimer::Get().Add(deadline, child.state_);
  }
  return {std::move(child), std::move(cancel)};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds timeout) {
  return WithDeadline(parent, std::chrono::steady_clock::now() + timeout);
}

}  // namespace orvane
