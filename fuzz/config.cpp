// The bootstrap configuration file, read at start from a path the operator gives.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "internal/config/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvane;
  static const int fd = [] {
    const int f = memfd_create("config", 0);
    if (f < 0) std::abort();
    return f;
  }();
  if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) std::abort();
  auto c = config::Load("/proc/self/fd/" + std::to_string(fd));
  if (c) (void)config::SamePort(c->HTTPSAddress, c->RTSPSAddress);
  return 0;
}
