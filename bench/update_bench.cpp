// One installation through the update manager into a backend that reads the
// file through and drops it, for bench/update.sh, which runs it beside cp,
// curl and openssl dgst on the same 256 MiB file. Prints the seconds taken
// and how much the resident memory grew.
//
//   update_bench install-from FILE PUBLIC_KEY_BASE64
//   update_bench install-latest URL PUBLIC_KEY_BASE64     (SSL_CERT_FILE names the feed's CA)
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "bench/update_discard.hpp"
#include "internal/base/bufio.hpp"
#include "internal/update/manager.hpp"

namespace {

using namespace orvane;

long StatusKiB(const char* field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: update_bench install-from FILE KEY | install-latest URL KEY\n");
    return 2;
  }
  const std::string mode = argv[1], where = argv[2];
  auto keys = update::ParseKeys(std::vector<std::string>{argv[3]});
  if (!keys) {
    std::fprintf(stderr, "%s\n", keys.error().what().c_str());
    return 2;
  }
  bench::DiscardUpdate backend;
  update::Manager m;
  m.Current = {.Version = "2026.12.1"};
  m.Keys = *keys;
  m.Helper = &backend;
  const long rss_before = StatusKiB("VmRSS:");
  const auto start = std::chrono::steady_clock::now();
  Status s;
  if (mode == "install-from") {
    const int fd = ::open(where.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      std::perror(where.c_str());
      return 1;
    }
    FdSource file(fd);
    s = m.InstallFrom(Background(), file, false);
    ::close(fd);
  } else {
    m.URL = where;
    s = m.InstallLatest(Background(), false);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!s) {
    std::fprintf(stderr, "%s: %s\n", mode.c_str(), s.error().what().c_str());
    return 1;
  }
  std::printf("%.3f %ld %llu\n", seconds, StatusKiB("VmHWM:") - rss_before,
              static_cast<unsigned long long>(backend.bytes));
  return 0;
}
