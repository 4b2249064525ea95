#include "internal/api/http_pool.hpp"

#include <algorithm>
#include <chrono>

namespace orvane::api {

thread_local HttpPool* HttpPool::current_ = nullptr;
thread_local int HttpPool::holding_lane_ = -1;

HttpPool::HttpPool(std::array<int, kLanes> slots, int max_threads)
    : ordinary_slots_(std::max(1, slots[0])), max_threads_(std::max(1, max_threads)) {
  for (int i = 0; i < kLanes; ++i) lanes_[i].slots = std::max(1, slots[i]);
}

void HttpPool::Submit(int lane, std::function<void()> job) {
  std::lock_guard lock(mu_);
  lanes_[lane].jobs.push_back(std::move(job));
  MaybeSpawnLocked();
  cv_.notify_one();
}

void HttpPool::Detach() {
  if (current_ != this || holding_lane_ < 0) return;
  std::lock_guard lock(mu_);
  --lanes_[holding_lane_].busy;
  holding_lane_ = -1;
  MaybeSpawnLocked();
  cv_.notify_one();
}

void HttpPool::Stop() {
  std::list<Entry> threads;
  {
    std::lock_guard lock(mu_);
    stop_ = true;
    cv_.notify_all();
    threads.splice(threads.end(), threads_);
  }
  for (auto& e : threads)
    if (e.thread.joinable()) e.thread.join();
}

bool HttpPool::RunnableLocked() const {
  return std::any_of(lanes_.begin(), lanes_.end(), [](const Queue& q) { return q.Runnable(); });
}

void HttpPool::MaybeSpawnLocked() {
  if (stop_ || idle_ > 0 || running_ >= max_threads_ || !RunnableLocked()) return;
  for (auto it = threads_.begin(); it != threads_.end();) {
    if (it->finished) {
      it->thread.join();
      it = threads_.erase(it);
    } else {
      ++it;
    }
  }
  ++running_;
  auto& entry = threads_.emplace_back();
  entry.thread = std::thread([this, &entry] { Work(entry); });
}

void HttpPool::Work(Entry& entry) {
  current_ = this;
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    const bool got = cv_.wait_for(lock, std::chrono::seconds(60), [&] { return stop_ || RunnableLocked(); });
    --idle_;
    if (stop_) break;
    if (got) {
      // The lanes take turns from the first runnable one; each lane is FIFO.
      int lane = 0;
      while (!lanes_[lane].Runnable()) ++lane;
      Queue& q = lanes_[lane];
      auto job = std::move(q.jobs.front());
      q.jobs.pop_front();
      ++q.busy;
      holding_lane_ = lane;
      // Another runnable job may need a thread of its own.
      if (RunnableLocked()) {
        MaybeSpawnLocked();
        cv_.notify_one();
      }
      lock.unlock();
      job();
      job = nullptr;  // what the job captured goes before the slot is free
      lock.lock();
      if (holding_lane_ >= 0) --lanes_[holding_lane_].busy;
      holding_lane_ = -1;
      if (RunnableLocked()) cv_.notify_one();
      continue;
    }
    if (running_ > ordinary_slots_) break;
  }
  --running_;
  entry.finished = true;
}

}  // namespace orvane::api
