/*
 * Samples this process's CPU time and resident memory around a sleep, so the figures cover what
 * its other threads do meanwhile.
 */
#include "bench/load_bench.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <thread>

namespace orvane::bench {

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

double RssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  // stod skips the padding before the number and stops at the unit; 0 means no such line.
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6));
  return 0;
}

std::string SelfPath() {
  char self[4096] = {};
  // readlink adds no terminator, so its count sets the length; failure gives an empty string.
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  return std::string(self, n > 0 ? static_cast<std::size_t>(n) : 0);
}

Load MeasureLoad(benchmark::State& state, std::chrono::seconds measure) {
  double cpu = 0;
  Load load;
  for (auto _ : state) {
    const double cpu0 = CpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(measure);
    cpu = CpuSeconds() - cpu0;
    // Used only by benchmarks registered with UseManualTime.
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    load.rss_kib = RssKiB();
  }
  // Threads add up: 3 CPU seconds over a 2 s measure give 150.
  load.cpu_pct = 100.0 * cpu / std::chrono::duration<double>(measure).count();
  return load;
}

}  // namespace orvane::bench
