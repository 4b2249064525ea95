#include "internal/base/memory.hpp"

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
#endif
}

}  // namespace orvane
