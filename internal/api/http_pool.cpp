#include "internal/api/http_pool.hpp"

#include <algorithm>
#include <chrono>

namespace orvane::api {

thread_local HttpPool* HttpPool::current_ = nullptr;
thread_local HttpPool::Entry* HttpPool::entry_ = nullptr;

namespace {
constexpr std::chrono::steady_clock::duration kIdleEnds = std::chrono::seconds(60);
}  // namespace

HttpPool::HttpPool(std::array<int, kLanes> slots, int max_threads, std::array<std::chrono::milliseconds, kLanes> patience)
    : ordinary_slots_(std::max(1, slots[0])), max_threads_(std::max(1, max_threads)) {
  for (int i = 0; i < kLanes; ++i) {
    lanes_[i].slots = std::max(1, slots[i]);
    lanes_[i].patience = patience[i];
  }
}

void HttpPool::Submit(int lane, std::function<void()> job) {
  std::lock_guard lock(mu_);
  lanes_[lane].jobs.push_back(std::move(job));
  ExpireLocked();
  MaybeSpawnLocked();
  cv_.notify_one();
}

void HttpPool::Detach() {
  if (current_ != this) return;
  std::lock_guard lock(mu_);
  if (entry_->lane < 0) return;
  --lanes_[entry_->lane].busy;
  entry_->lane = -1;
  MaybeSpawnLocked();
  cv_.notify_one();
}

std::chrono::steady_clock::duration HttpPool::ExpireLocked() {
  const auto now = std::chrono::steady_clock::now();
  auto next = kIdleEnds;
  for (Entry& e : threads_) {
    if (e.lane < 0 || lanes_[e.lane].patience.count() == 0) continue;
    const auto left = e.since + lanes_[e.lane].patience - now;
    if (left <= decltype(left)::zero()) {
      --lanes_[e.lane].busy;
      e.lane = -1;
    } else {
      next = std::min<std::chrono::steady_clock::duration>(next, left);
    }
  }
  return next;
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

bool HttpPool::WaitingLocked() const {
  return std::any_of(lanes_.begin(), lanes_.end(),
                     [](const Queue& q) { return q.patience.count() != 0 && !q.jobs.empty(); });
}

void HttpPool::MaybeSpawnLocked() {
  // Jobs that wait for a lane with a patience need a thread awake to see a
  // running job run out of it, even when none can start now.
  if (stop_ || idle_ > 0 || running_ >= max_threads_ || !(RunnableLocked() || WaitingLocked())) return;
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
  entry_ = &entry;
  std::unique_lock lock(mu_);
  auto idle_since = std::chrono::steady_clock::now();
  for (;;) {
    ++idle_;
    // Awake again when a job's patience runs out: its lane may then take more.
    bool got = stop_ || RunnableLocked();
    while (!got) {
      const auto wait = std::min(ExpireLocked(), idle_since + kIdleEnds - std::chrono::steady_clock::now());
      if (wait <= decltype(wait)::zero()) break;
      cv_.wait_for(lock, wait);
      ExpireLocked();
      got = stop_ || RunnableLocked();
    }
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
      entry.lane = lane;
      entry.since = std::chrono::steady_clock::now();
      // Another runnable job may need a thread of its own.
      if (RunnableLocked() || WaitingLocked()) {
        MaybeSpawnLocked();
        cv_.notify_one();
      }
      lock.unlock();
      job();
      job = nullptr;  // what the job captured goes before the slot is free
      lock.lock();
      if (entry.lane >= 0) --lanes_[entry.lane].busy;
      entry.lane = -1;
      idle_since = std::chrono::steady_clock::now();
      if (RunnableLocked()) cv_.notify_one();
      continue;
    }
    if (running_ > ordinary_slots_) break;
    idle_since = std::chrono::steady_clock::now();
  }
  --running_;
  entry.finished = true;
}

}  // namespace orvane::api
