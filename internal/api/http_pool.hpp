// The HTTPS server's handler workers (internal to http_server*.cpp).
//
// Jobs wait in the queue of their lane without a thread; each lane runs at
// most its own number of jobs at once, so camera calls that wait 10 s on a
// silent camera never take the places that ordinary requests need. A job
// that turns into a long-lived answer (Detach: a Flush, an Upgrade) gives
// its slot back and keeps its thread, and the pool starts another thread
// for the next job, up to `max_threads` in all. Threads beyond the ordinary
// lane's size end after a minute idle.
//
// Within a lane, a job may name shares (a camera, a user, an address): the
// first queued job whose shares all have room runs next, so one key that
// fills its share waits behind itself while other keys' jobs go on.
//
// A lane may have a patience: one of its jobs still running past it (a
// piece read from a drive that stopped answering) gives its slot back as
// Detach would, so a broken drive holds its own readers' threads, never the
// places of readers on the other drives. The job keeps its shares.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <string>
#include <vector>
#include <mutex>
#include <thread>

#include "internal/api/http.hpp"

namespace orvane::api {

class HttpPool {
 public:
  // Where the pieces of pulled answers are made: a lane of its own, so that
  // exports never wait behind camera calls nor hold ordinary slots.
  static constexpr int kLanes = 4;
  static constexpr int kPieceLane = 3;

  // `slots`: jobs at once per lane, indexed by Lane and then kPieceLane;
  // `patience`: per lane as well, zero for none.
  HttpPool(std::array<int, kLanes> slots, int max_threads,
           std::array<std::chrono::milliseconds, kLanes> patience = {});
  ~HttpPool() { Stop(); }
  HttpPool(const HttpPool&) = delete;
  HttpPool& operator=(const HttpPool&) = delete;

  // False, with `job` dropped, when a share's queue is full (LaneShare::waiting).
  bool Submit(int lane, std::vector<LaneShare> shares, std::function<void()> job);
  void Submit(int lane, std::function<void()> job) { (void)Submit(lane, {}, std::move(job)); }
  void Submit(Lane lane, std::function<void()> job) { Submit(static_cast<int>(lane), std::move(job)); }
  // Jobs of `lane` running now (tests, statistics).
  int Busy(int lane);
  // From a job: it will hold its thread for long; its slot goes to others.
  void Detach();
  // Ends the threads once their jobs return; jobs not started are dropped.
  void Stop();

 private:
  struct Entry {
    std::thread thread;
    bool finished = false;
    int lane = -1;  // whose slot the job holds; -1: none (idle, detached or past its patience)
    int shares_lane = -1;  // whose keys `shares` counts in; -1: none held
    std::vector<LaneShare>* shares = nullptr;  // of the job this thread runs
    std::chrono::steady_clock::time_point since{};  // the job started
  };
  struct Job {
    std::function<void()> fn;
    std::vector<LaneShare> shares;
  };
  struct KeyCount {
    int running = 0;
    int waiting = 0;
  };
  struct Queue {
    int slots = 1;
    std::chrono::milliseconds patience{0};
    int busy = 0;
    std::deque<Job> jobs;
    std::map<std::string, KeyCount, std::less<>> keys;
    // The first job whose shares all have room; end() when none may run.
    std::deque<Job>::iterator Next();
    bool Runnable() { return busy < slots && Next() != jobs.end(); }
    void Release(const std::vector<LaneShare>& shares);
  };
  bool RunnableLocked();
  bool WaitingLocked() const;  // jobs queued in a lane with a patience
  // Gives back the slots of jobs past their lane's patience; how long until
  // the next one is (a minute when none may be).
  std::chrono::steady_clock::duration ExpireLocked();
  void MaybeSpawnLocked();
  void Work(Entry& entry);

  static thread_local HttpPool* current_;
  static thread_local Entry* entry_;  // the calling worker's own
  const int ordinary_slots_, max_threads_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::array<Queue, kLanes> lanes_;
  std::list<Entry> threads_;
  int idle_ = 0, running_ = 0;
  bool stop_ = false;
};

}  // namespace orvane::api
