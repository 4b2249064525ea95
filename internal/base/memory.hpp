// Process-wide settings of the C library's allocator.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "internal/base/time.hpp"

namespace orvane {

// Bounds the freed memory glibc's allocator keeps. By default it raises its
// trim threshold to twice the largest block it ever gave back to the system
// (up to 64 MiB), and every thread that allocates gets an arena of its own:
// after one large buffer, each playback or camera thread keeps tens of MiB it
// no longer uses (bench/rtsps_playback_bench.cpp: 21.5 MiB per playback).
// Fixed thresholds keep the trimming: blocks above 1 MiB come from the
// system and go back at once, and an arena returns what lies free above
// 2 MiB at its top. Arenas are capped too: one per thread, up to 8 per core,
// each kept about 1 MiB after its thread's work ended, so every batch of
// players that came and went left a few more behind
// (bench/rtsps_memory.sh: 52 -> 94 MiB over 5 batches of 40 RTSPS readers).
// Call once, first thing in main, before any thread starts. Does nothing
// where the allocator is not glibc's (the sanitizers' own).
void BoundAllocatorRetention();
inline constexpr int kAllocatorArenas = 2;

// Gives the pages that freed memory left inside the arenas back to the
// system (glibc only trims their tops by itself). Walks every arena under its
// lock: with a large heap that takes up to half a second, and every thread
// that allocates meanwhile waits. Never on a thread others wait for; through
// a MemoryTrimmer.
void ReleaseFreedMemory();

// Runs ReleaseFreedMemory on a thread of its own, at once when asked and
// then at most once per `interval`: the ends of bursts of work that left
// much memory free (players' connections) ask for it, and a burst of a
// hundred ends costs one trim, never a stall of the thread that asked.
class MemoryTrimmer {
 public:
  struct Options {
    Duration interval = std::chrono::seconds(5);
    std::function<void()> trim = ReleaseFreedMemory;  // tests count or hold it
  };
  explicit MemoryTrimmer(Options options);
  ~MemoryTrimmer();  // a request still waiting is dropped; joins the thread
  MemoryTrimmer(const MemoryTrimmer&) = delete;
  MemoryTrimmer& operator=(const MemoryTrimmer&) = delete;

  // Never waits: a trim follows, at the latest `interval` after the last.
  void Request();

 private:
  void Run();

  const Options options_;
  std::mutex mu_;  // guards the two below
  std::condition_variable cv_;
  bool requested_ = false;
  bool stop_ = false;
  std::jthread thread_;  // last: started once the fields above exist
};

}  // namespace orvane
