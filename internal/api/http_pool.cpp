/*
 * Queues jobs per lane and runs them on threads started on demand. Submit counts a job's share
 * keys as waiting and may start a thread; Work picks a runnable job, turns those counts into
 * running ones, and gives slot and shares back afterwards. Detach and ExpireLocked can give the
 * slot back earlier, which they mark with lane -1 in the thread's Entry. The queues, counts and
 * entries are guarded by mu_, which the methods ending in Locked expect to be held.
 */
#include "internal/api/http_pool.hpp"

#include <algorithm>
#include <chrono>

namespace orvane::api {

thread_local HttpPool* HttpPool::current_ = nullptr;
thread_local HttpPool::Entry* HttpPool::entry_ = nullptr;

namespace {
constexpr std::chrono::steady_clock::duration kIdleEnds = std::chrono::seconds(60);
}  // namespace

// A job without shares passes at once, and a key not in the map has nothing running. With a limit
// of 2 and 2 running, that key's jobs are stepped over and a later job with another key is found.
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

HttpPool::HttpPool(std::array<int, kLanes> slots, int max_threads, std::array<std::chrono::milliseconds, kLanes> patience)
    : ordinary_slots_(std::max(1, slots[0])), max_threads_(std::max(1, max_threads)) {
  for (int i = 0; i < kLanes; ++i) {
    lanes_[i].slots = std::max(1, slots[i]);
    lanes_[i].patience = patience[i];
  }
}

bool HttpPool::Submit(int lane, std::vector<LaneShare> shares, std::function<void()> job) {
  std::lock_guard lock(mu_);
  Queue& q = lanes_[lane];
  // Every share is checked before any is counted, so a refusal leaves no counts behind. With
  // running 2 and waiting 3, a job is refused once its key has 5 running or queued.
  for (const auto& s : shares)
    if (const auto it = q.keys.find(s.key);
        s.waiting > 0 && it != q.keys.end() && it->second.running + it->second.waiting >= s.running + s.waiting)
      return false;
  for (const auto& s : shares) ++q.keys[s.key].waiting;
  q.jobs.push_back({std::move(job), std::move(shares)});
  ExpireLocked();
  MaybeSpawnLocked();
  cv_.notify_all();  // the job that may run now need not be the first
  return true;
}

int HttpPool::Busy(int lane) {
  std::lock_guard lock(mu_);
  return lanes_[lane].busy;
}

void HttpPool::Detach() {
  if (current_ != this) return;
  std::lock_guard lock(mu_);
  // Already -1 after an expired patience or an earlier Detach, so a slot is not given back twice.
  if (entry_->lane >= 0) --lanes_[entry_->lane].busy;
  if (entry_->shares) lanes_[entry_->shares_lane].Release(*entry_->shares);
  entry_->lane = -1;
  entry_->shares_lane = -1;
  entry_->shares = nullptr;
  MaybeSpawnLocked();
  cv_.notify_one();
}

std::chrono::steady_clock::duration HttpPool::ExpireLocked() {
  const auto now = std::chrono::steady_clock::now();
  auto next = kIdleEnds;
  for (Entry& e : threads_) {
    if (e.lane < 0 || lanes_[e.lane].patience.count() == 0) continue;
    // With a patience of 5 s, a job started 3 s ago leaves 2 s, the longest a waiting worker may
    // then sleep.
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
    // Splicing keeps each Entry at its address, which its worker still uses; the joins happen
    // unlocked because workers need mu_ to end.
    threads.splice(threads.end(), threads_);
  }
  for (auto& e : threads)
    if (e.thread.joinable()) e.thread.join();
}

bool HttpPool::RunnableLocked() {
  return std::any_of(lanes_.begin(), lanes_.end(), [](Queue& q) { return q.Runnable(); });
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
      // The flag is set under mu_, so this thread has already released the lock and the join
      // cannot deadlock.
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
      // ExpireLocked returns only positive times, so this means the idle minute is over.
      if (wait <= decltype(wait)::zero()) break;
      cv_.wait_for(lock, wait);
      ExpireLocked();
      got = stop_ || RunnableLocked();
    }
    --idle_;
    if (stop_) break;
    if (got) {
      // The lanes take turns from the first runnable one; within a lane the
      // first job whose shares have room goes next.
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
      entry.lane = lane;
      entry.shares_lane = lane;
      entry.shares = &job.shares;
      entry.since = std::chrono::steady_clock::now();
      // Another runnable job may need a thread of its own.
      if (RunnableLocked() || WaitingLocked()) {
        MaybeSpawnLocked();
        cv_.notify_one();
      }
      lock.unlock();
      job.fn();
      job.fn = nullptr;  // what the job captured goes before the slot is free
      lock.lock();
      // A job past its patience has lost its slot but still holds its shares, hence two separate
      // checks.
      if (entry.lane >= 0) --lanes_[entry.lane].busy;
      if (entry.shares) lanes_[entry.shares_lane].Release(job.shares);
      entry.lane = -1;
      entry.shares_lane = -1;
      entry.shares = nullptr;
      idle_since = std::chrono::steady_clock::now();
      if (RunnableLocked()) cv_.notify_all();
      continue;
    }
    // With 4 ordinary slots a fifth idle thread ends here, while the last four start another
    // minute.
    if (running_ > ordinary_slots_) break;
    idle_since = std::chrono::steady_clock::now();
  }
  --running_;
  entry.finished = true;
}

}  // namespace orvane::api
