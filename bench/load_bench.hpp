// What the server benchmarks measure of this process while players run in a
// child: CPU time and resident memory. Bench-only.
#pragma once

#include <chrono>
#include <string>

#include <benchmark/benchmark.h>

namespace orvane::bench {

double CpuSeconds();  // user and system time of this process so far
double RssKiB();      // resident memory now

// This program's own path, to start it again as the players' process.
std::string SelfPath();

struct Load {
  double cpu_pct = 0;  // of one core, over the measured time
  double rss_kib = 0;  // at the end
};
// Runs the benchmark's iterations, each `measure` long with the process
// left to its work, and takes the CPU and memory figures of the last one.
Load MeasureLoad(benchmark::State& state, std::chrono::seconds measure);

}  // namespace orvane::bench
