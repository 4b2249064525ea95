#include "internal/rtsp/read_loop.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <fmt/core.h>

namespace orvane::rtsp {

// One thread and its epoll set. Readers are known by a number that is never
// reused, so an event already taken for a reader removed meanwhile finds
// nothing.
struct ReadLoop::Shard {
  struct Entry {
    Reader* reader = nullptr;
    SteadyTime due{};
    bool dropped = false;  // removed from its own Pump: dropped when that returns
    bool queued = false;   // in this wake's batch already
  };

  explicit Shard(Duration p) : period(p) {
    epfd = ::epoll_create1(EPOLL_CLOEXEC);
    wakefd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (epfd >= 0 && wakefd >= 0) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = 0;  // readers count from 1
      ::epoll_ctl(epfd, EPOLL_CTL_ADD, wakefd, &ev);
    }
    thread = std::jthread([this] { Run(); });
  }
  ~Shard() {
    {
      std::lock_guard lock(mu);
      stop = true;
    }
    cv.notify_all();
    Wake();
    if (thread.joinable()) thread.join();
    if (epfd >= 0) ::close(epfd);
    if (wakefd >= 0) ::close(wakefd);
  }

  void Wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wakefd, &one, sizeof one);
  }

  void Run();
  // Runs one reader's Pump outside the lock; drops it when it ended.
  void PumpOne(std::uint64_t id, SteadyTime now);
  // Under mu: forgets the reader of `id`.
  void EraseLocked(std::uint64_t id);

  const Duration period;
  int epfd = -1;
  int wakefd = -1;
  mutable std::mutex mu;  // guards the fields below
  std::condition_variable cv;  // a Pump ended, or stop
  std::unordered_map<std::uint64_t, Entry> entries;
  std::unordered_map<const Reader*, std::uint64_t> ids;
  std::uint64_t next_id = 1;
  const Reader* current = nullptr;  // whose Pump runs now
  bool stop = false;
  std::thread::id thread_id;
  std::jthread thread;  // last: started once the fields above exist
};

void ReadLoop::Shard::EraseLocked(std::uint64_t id) {
  auto it = entries.find(id);
  if (it == entries.end()) return;
  ::epoll_ctl(epfd, EPOLL_CTL_DEL, it->second.reader->Fd(), nullptr);
  ids.erase(it->second.reader);
  entries.erase(it);
}

void ReadLoop::Shard::PumpOne(std::uint64_t id, SteadyTime now) {
  Reader* reader;
  {
    std::lock_guard lock(mu);
    auto it = entries.find(id);
    if (it == entries.end()) return;
    it->second.queued = false;
    if (it->second.dropped) {
      EraseLocked(id);
      return;
    }
    reader = it->second.reader;
    current = reader;
  }
  const bool alive = reader->Pump(now);
  {
    std::lock_guard lock(mu);
    current = nullptr;
    auto it = entries.find(id);
    if (it != entries.end()) {
      if (!alive || it->second.dropped) EraseLocked(id);
      else it->second.due = reader->Due();
    }
  }
  cv.notify_all();
}

void ReadLoop::Shard::Run() {
  {
    std::lock_guard lock(mu);
    thread_id = std::this_thread::get_id();
  }
  constexpr int kMaxEvents = 256;
  epoll_event events[kMaxEvents];
  std::vector<std::uint64_t> batch;
  SteadyTime last_wake{};
  for (;;) {
    SteadyTime due = SteadyTime::max();
    {
      std::unique_lock lock(mu);
      // The pacing: everything that arrives meanwhile is taken in one wake.
      if (period > Duration::zero()) cv.wait_until(lock, last_wake + period, [&] { return stop; });
      if (stop) return;
      for (const auto& [id, e] : entries) due = std::min(due, e.due);
    }
    int timeout_ms = -1;
    if (const auto before = std::chrono::steady_clock::now(); due <= before) {
      timeout_ms = 0;
    } else if (due != SteadyTime::max()) {
      timeout_ms = static_cast<int>(
          std::min<std::int64_t>(std::chrono::ceil<std::chrono::milliseconds>(due - before).count(), 60'000));
    }
    const int n = ::epoll_wait(epfd, events, kMaxEvents, timeout_ms);
    if (n < 0 && errno != EINTR) return;  // only a broken set fails; its readers time out in Close
    const SteadyTime now = std::chrono::steady_clock::now();
    last_wake = now;
    batch.clear();
    {
      std::lock_guard lock(mu);
      for (int i = 0; i < n; ++i) {
        const std::uint64_t id = events[i].data.u64;
        if (id == 0) {
          std::uint64_t count;
          [[maybe_unused]] auto r = ::read(wakefd, &count, sizeof count);
          continue;
        }
        auto it = entries.find(id);
        if (it == entries.end() || it->second.queued) continue;
        it->second.queued = true;
        batch.push_back(id);
      }
      for (auto& [id, e] : entries) {
        if (e.queued || e.due > now) continue;
        e.queued = true;
        batch.push_back(id);
      }
    }
    for (const std::uint64_t id : batch) PumpOne(id, now);
  }
}

ReadLoop::ReadLoop(Options options) {
  for (int i = 0; i < std::max(1, options.threads); ++i) shards_.push_back(std::make_unique<Shard>(options.period));
}

ReadLoop::~ReadLoop() = default;

Status ReadLoop::Add(Reader& reader) {
  Shard* best = nullptr;
  std::size_t fewest = 0;
  for (auto& s : shards_) {
    std::lock_guard lock(s->mu);
    if (best == nullptr || s->entries.size() < fewest) {
      best = s.get();
      fewest = s->entries.size();
    }
  }
  if (best->epfd < 0 || best->wakefd < 0) return Fail(fmt::format("read loop: {}", std::strerror(EMFILE)));
  {
    std::lock_guard lock(best->mu);
    const std::uint64_t id = best->next_id++;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = id;
    if (::epoll_ctl(best->epfd, EPOLL_CTL_ADD, reader.Fd(), &ev) != 0)
      return Fail(fmt::format("read loop: add socket: {}", std::strerror(errno)));
    Shard::Entry& e = best->entries[id];
    e.reader = &reader;
    e.due = reader.Due();
    best->ids[&reader] = id;
  }
  best->Wake();  // its wait may have been computed without this reader's time
  return {};
}

bool ReadLoop::Remove(Reader& reader) {
  for (auto& s : shards_) {
    std::unique_lock lock(s->mu);
    auto found = s->ids.find(&reader);
    if (found == s->ids.end()) continue;
    const std::uint64_t id = found->second;
    if (s->current == &reader) {
      if (s->thread_id == std::this_thread::get_id()) {
        s->entries[id].dropped = true;  // its Pump is on this stack: dropped when it returns
        return false;
      }
      s->cv.wait(lock, [&] { return s->current != &reader; });
    }
    s->EraseLocked(id);
    return true;
  }
  return true;
}

std::size_t ReadLoop::Size() const {
  std::size_t n = 0;
  for (const auto& s : shards_) {
    std::lock_guard lock(s->mu);
    n += s->entries.size();
  }
  return n;
}

}  // namespace orvane::rtsp
