// A bounded multi-producer, multi-consumer queue: the channel between tasks.
// What a full queue does is the caller's choice at each call: Push waits for
// room (or the context), TryPush never waits and reports the drop.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "internal/base/context.hpp"

namespace orvane {

template <class T>
class Queue {
 public:
  explicit Queue(std::size_t capacity) : capacity_(capacity) {}
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Waits for room; false when the context ends or the queue is closed first.
  bool Push(const Context& ctx, T value) {
    auto reg = ctx.OnCancel([this] { Wake(); });
    std::unique_lock lock(mu_);
    not_full_.wait(lock, [&] { return closed_ || items_.size() < capacity_ || ctx.Done(); });
    if (closed_ || ctx.Done()) return false;
    items_.push_back(std::move(value));
    lock.unlock();
    not_empty_.notify_one();
    return true;
  }
  // Never waits; false (the value is dropped) when full or closed.
  bool TryPush(T value) {
    {
      std::lock_guard lock(mu_);
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(value));
    }
    not_empty_.notify_one();
    return true;
  }
  // Waits for an item; nullopt when the context ends, or when the queue is
  // closed and drained.
  std::optional<T> Pop(const Context& ctx) {
    auto reg = ctx.OnCancel([this] { Wake(); });
    std::unique_lock lock(mu_);
    not_empty_.wait(lock, [&] { return !items_.empty() || closed_ || ctx.Done(); });
    if (items_.empty() || ctx.Done()) return std::nullopt;
    return TakeLocked(lock);
  }
  // Never waits.
  std::optional<T> TryPop() {
    std::unique_lock lock(mu_);
    if (items_.empty()) return std::nullopt;
    return TakeLocked(lock);
  }
  // Refuses new items; waiting pushers fail, poppers drain what is left.
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    Wake();
  }
  std::size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  std::size_t Capacity() const { return capacity_; }

 private:
  std::optional<T> TakeLocked(std::unique_lock<std::mutex>& lock) {
    std::optional<T> value(std::move(items_.front()));
    items_.pop_front();
    lock.unlock();
    not_full_.notify_one();
    return value;
  }
  void Wake() {
    { std::lock_guard lock(mu_); }  // orders the wake after a waiter's predicate check
    not_full_.notify_all();
    not_empty_.notify_all();
  }
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable not_full_;
  std::condition_variable not_empty_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace orvane
