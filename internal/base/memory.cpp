#include "internal/base/memory.hpp"

#include <atomic>
#include <cstdlib>  // defines __GLIBC__ where the C library is glibc

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace orvane {

void BoundAllocatorRetention() {
#if defined(__GLIBC__)
  // Setting either threshold turns off glibc's dynamic raising of both.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  mallopt(M_TRIM_THRESHOLD, 2 << 20);
  mallopt(M_ARENA_MAX, kAllocatorArenas);
#endif
}

void ReleaseFreedMemory() {
#if defined(__GLIBC__)
  // One trim at a time: connections that end together need only one.
  static std::atomic<bool> trimming{false};
  if (trimming.exchange(true)) return;
  malloc_trim(0);
  trimming.store(false);
#endif
}

}  // namespace orvane
