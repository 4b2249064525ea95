// "reboot-status" round trips through the service's helper client to a
// socket-activated server: one process per connection, as on the appliance.
// bench/helper.sh starts systemd-socket-activate twice, once with our
// `disk-helper` and once with a ten-line C peer answering "{}", and runs
// this against each; the difference is what our helper costs per request
// (start-up, peer check, keys, answer). Target: our p50 at most 2x the peer's.
// The last line gives the number of round trips made, for CPU per request.
//
//   helper_bench <socket> [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "internal/helper/client.hpp"

namespace {

std::string g_socket;
// Every round trip of the run, the library's trial runs included: bench/helper.sh
// divides the helpers' CPU time by it.
std::atomic<long> g_requests{0};

void RebootStatus(benchmark::State& state) {
  orvane::helper::Client client;
  client.Socket = g_socket;
  orvane::helper::Request request;
  request.Op = "reboot-status";
  std::vector<double> ms;  // each round trip, for the median
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto answer = client.Call(orvane::Context(), request, std::chrono::seconds(30));
    g_requests.fetch_add(1, std::memory_order_relaxed);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (!answer.status) {
      state.SkipWithError(answer.status.error().what().c_str());
      break;
    }
    benchmark::DoNotOptimize(answer.value);
  }
  if (ms.empty()) return;
  std::nth_element(ms.begin(), ms.begin() + ms.size() / 2, ms.end());
  state.counters["p50_ms"] = benchmark::Counter(ms[ms.size() / 2], benchmark::Counter::kAvgThreads);
}
// Serial, then 16 at once (the socket's connection limit on the appliance).
BENCHMARK(RebootStatus)->UseRealTime();
BENCHMARK(RebootStatus)->Threads(16)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: helper_bench <socket> [benchmark flags]\n");
    return 2;
  }
  g_socket = argv[1];
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("requests: %ld\n", g_requests.load());
  return 0;
}
