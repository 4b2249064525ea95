// Publishing one event notice to many live subscribers, one of which never
// reads (its queue stays full): the publisher must not slow down for it.
#include <benchmark/benchmark.h>

#include <thread>
#include <vector>

#include "internal/events/hub.hpp"

namespace {

using orvane::Time;
using orvane::events::Hub;

void BM_Publish(benchmark::State& state) {
  Hub hub;
  std::vector<Hub::Subscription> subs;
  for (int i = 0; i < state.range(0); ++i) subs.push_back(hub.Subscribe());
  // The first subscriber stalls: fill its queue once.
  for (std::size_t i = 0; i < Hub::kQueueSize; ++i) hub.Publish(1, "door", "person", Time{}, Time{});
  std::int64_t id = 2;
  for (auto _ : state) {
    hub.Publish(id++, "door", "person", Time{}, Time{});
    state.PauseTiming();
    for (std::size_t i = 1; i < subs.size(); ++i) subs[i].queue->TryPop();  // the others keep up
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Publish)->Arg(1)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
