// One statistics sample as the service takes it every minute: the real
// readers of /proc and the thermal zones, and the point kept. Target: under
// 200 us of CPU a sample (a day is 1440 samples).
#include <benchmark/benchmark.h>

#include "internal/sysstats/host.hpp"
#include "internal/sysstats/sampler.hpp"

namespace {

void OneSample(benchmark::State& state) {
  orvane::sysstats::Sampler sampler(orvane::sysstats::HostReaders(), orvane::sysstats::LogicalCPUs());
  sampler.Begin();
  for (auto _ : state) sampler.Sample();
}
BENCHMARK(OneSample)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
