#include "internal/base/memory.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <latch>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace orvane {
namespace {

#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__)
// The arenas glibc's allocator has made so far: malloc_info lists one
// "<heap nr=...>" per arena.
int ArenaCount() {
  char* text = nullptr;
  std::size_t size = 0;
  FILE* f = open_memstream(&text, &size);
  malloc_info(0, f);
  std::fclose(f);
  int n = 0;
  for (std::string_view rest(text, size); rest.find("<heap nr=") != std::string_view::npos;) {
    rest.remove_prefix(rest.find("<heap nr=") + 1);
    ++n;
  }
  std::free(text);
  return n;
}
#endif

// Players' connections come and go on many threads: with an arena per
// thread each left about a megabyte behind, batch after batch.
TEST(BoundAllocatorRetention, ThreadsShareAFewArenas) {
#if !defined(__GLIBC__) || defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the allocator is not glibc's";
#else
  // In a child of its own: the settings are the process's, made before its threads.
  EXPECT_EXIT(
      {
        BoundAllocatorRetention();
        constexpr int kThreads = 16;
        std::latch all_allocated(kThreads);
        std::vector<std::jthread> threads;
        for (int i = 0; i < kThreads; ++i)
          threads.emplace_back([&all_allocated] {
            void* volatile p = std::malloc(64 << 10);
            all_allocated.arrive_and_wait();  // all at once, none handing its arena on
            std::free(p);
          });
        threads.clear();
        const int arenas = ArenaCount();
        std::fprintf(stderr, "arenas %d\n", arenas);
        std::_Exit(arenas <= kAllocatorArenas ? 0 : 1);
      },
      testing::ExitedWithCode(0), "arenas");
#endif
}

// Connections that end together ask for a trim each: they get one at once
// and one more at the end of the interval, whatever their number.
TEST(MemoryTrimmer, TrimsAtOnceThenAtMostOncePerInterval) {
  std::mutex mu;
  std::condition_variable trimmed;
  int trims = 0;
  auto count = [&] {
    std::lock_guard lock(mu);
    ++trims;
    trimmed.notify_all();
  };
  auto wait_for = [&](int n) {
    std::unique_lock lock(mu);
    return trimmed.wait_for(lock, std::chrono::seconds(20), [&] { return trims >= n; });
  };
  {
    MemoryTrimmer trimmer({.interval = std::chrono::hours(1), .trim = count});
    trimmer.Request();
    ASSERT_TRUE(wait_for(1));
    for (int i = 0; i < 100; ++i) trimmer.Request();
  }  // the hour has not passed: what was asked in it goes with the trimmer
  EXPECT_EQ(trims, 1);

  trims = 0;
  MemoryTrimmer trimmer({.interval = std::chrono::milliseconds(20), .trim = count});
  trimmer.Request();
  ASSERT_TRUE(wait_for(1));
  trimmer.Request();  // within the interval or after it
  EXPECT_TRUE(wait_for(2)) << "a later request is served, at the latest at the end of the interval";
}

}  // namespace
}  // namespace orvane
