#include "internal/api/http_pool.hpp"

#include <algorithm>
#include <chrono>

namespace orvane::api {

thread_local HttpPool* HttpPool::current_ = nullptr;
thread_local int HttpPool::holding_lane_ = -1;
thread_local std::vector<LaneShare>* HttpPool::holding_shares_ = nullptr;

std::deque<HttpPool::Job>::iterator HttpPool::Queue::Next() {
  return std::find_if(jobs.begin(), jobs.end(), [&](const Job& j) {
    return std::all_of(j.shares.begin(), j.shares.end(), [&](const LaneShare& s) {
      const auto it = keys.find(s.key);
      return it == keys.end() || it->second.running < s.running;
    });
  });
}

void HttpPool::Queue::Release(const std::vector<LaneShare>& shares) {
  for (const auto& s : shares) {
    const auto it = keys.find(s.key);
    if (it == keys.end()) continue;
    if (--it->second.running <= 0 && it->second.waiting <= 0) keys.erase(it);
  }
}

HttpPool::HttpPool(std::array<int, kLanes> slots, int max_threads)
    : ordinary_slots_(std::max(1, slots[0])), max_threads_(std::max(1, max_threads)) {
  for (int i = 0; i < kLanes; ++i) lanes_[i].slots = std::max(1, slots[i]);
}

bool HttpPool::Submit(int lane, std::vector<LaneShare> shares, std::function<void()> job) {
  std::lock_guard lock(mu_);
  Queue& q = lanes_[lane];
  for (const auto& s : shares)
    if (const auto it = q.keys.find(s.key);
        s.waiting > 0 && it != q.keys.end() && it->second.running + it->second.waiting >= s.running + s.waiting)
      return false;
  for (const auto& s : shares) ++q.keys[s.key].waiting;
  q.jobs.push_back({std::move(job), std::move(shares)});
  MaybeSpawnLocked();
  cv_.notify_all();  // the job that may run now need not be the first
  return true;
}

int HttpPool::Busy(int lane) {
  std::lock_guard lock(mu_);
  return lanes_[lane].busy;
}

void HttpPool::Detach() {
  if (current_ != this || holding_lane_ < 0) return;
  std::lock_guard lock(mu_);
  --lanes_[holding_lane_].busy;
  if (holding_shares_) lanes_[holding_lane_].Release(*holding_shares_);
  holding_shares_ = nullptr;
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

bool HttpPool::RunnableLocked() {
  return std::any_of(lanes_.begin(), lanes_.end(), [](Queue& q) { return q.Runnable(); });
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
      const auto next = q.Next();
      Job job = std::move(*next);
      q.jobs.erase(next);
      ++q.busy;
      for (const auto& s : job.shares) {
        auto& k = q.keys[s.key];
        --k.waiting;
        ++k.running;
      }
      holding_lane_ = lane;
      holding_shares_ = &job.shares;
      // Another runnable job may need a thread of its own.
      if (RunnableLocked()) {
        MaybeSpawnLocked();
        cv_.notify_one();
      }
      lock.unlock();
      job.fn();
      job.fn = nullptr;  // what the job captured goes before the slot is free
      lock.lock();
      if (holding_lane_ >= 0) {
        --lanes_[holding_lane_].busy;
        lanes_[holding_lane_].Release(job.shares);
      }
      holding_lane_ = -1;
      holding_shares_ = nullptr;
      if (RunnableLocked()) cv_.notify_all();
      continue;
    }
    if (running_ > ordinary_slots_) break;
  }
  --running_;
  entry.finished = true;
}

}  // namespace orvane::api
