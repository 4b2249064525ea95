// The segment queries of playback and retention on a database of the size a
// full system reaches: 2,000,000 segment rows of 64 cameras, main and sub
// streams, over about 30 days, with events. Target: each query under 10 ms.
//
//   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVANE_BENCH=ON
//   ninja -C build/release store_bench && build/release/bench/store_bench
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "bench/archive_bench.hpp"
#include "internal/store/store.hpp"

namespace orvane::store {
namespace {

using namespace std::chrono_literals;

using bench::CameraID;
using bench::kCameras;
using bench::kSpan;
using bench::kStart;

// Built once per process, removed at exit.
class Database {
 public:
  static Database& Get() {
    static Database db;
    return db;
  }
  Store& store() { return *store_; }

 private:
  Database() {
    dir_ = (std::filesystem::temp_directory_path() / fmt::format("orvane-store-bench-{}", ::getpid())).string();
    std::filesystem::create_directories(dir_);
    const std::string path = dir_ + "/bench.db";
    auto s = Store::Open(path);
    if (!s) std::abort();
    store_ = std::move(*s);
    bench::FillArchive(path);
  }
  ~Database() {
    store_.reset();
    std::filesystem::remove_all(dir_);
  }
  std::string dir_;
  std::unique_ptr<Store> store_;
};

void BM_SegmentsBetween24h(benchmark::State& state) {
  Store& s = Database::Get().store();
  const Context ctx;
  int i = 0;
  std::size_t rows = 0;
  for (auto _ : state) {
    // A different camera and day each time, so no query finds the pages of the
    // one before it in the cache.
    const Time from = kStart + std::chrono::hours(24 * (i % 29));
    auto r = s.SegmentsBetween(ctx, CameraID((i * 37) % kCameras), i % 2 ? "sub" : "main", from, from + 24h);
    ++i;
    if (!r) state.SkipWithError(r.error().what().c_str());
    rows = r->size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_SegmentsBetween24h)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly();

// One retention batch: the 200 oldest complete rows of all cameras, without
// and with the keep clause of the kept event kinds.
void BM_OldestSegments200(benchmark::State& state) {
  Store& s = Database::Get().store();
  const Context ctx;
  std::optional<EventKeep> keep;
  if (state.range(0) != 0) {
    keep = EventKeep{.Kinds = {"person", "vehicle", "animal"}, .Since = kStart, .Padding = 30s};
  }
  const Time before = kStart + std::chrono::hours(24 * 20);
  std::size_t rows = 0;
  for (auto _ : state) {
    auto r = s.OldestSegments(ctx, 200, "", before, std::nullopt, {}, keep);
    if (!r) state.SkipWithError(r.error().what().c_str());
    rows = r->size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_OldestSegments200)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly();

// The age pass of retention, one camera with its keep clause: steady state
// (arg 0: only the first two hours have expired) and a backlog (arg 1: the
// first 20 days have expired).
void BM_OldestSegments200OneCamera(benchmark::State& state) {
  Store& s = Database::Get().store();
  const Context ctx;
  const EventKeep keep{.Kinds = {"person"}, .Since = kStart, .Padding = 30s};
  const Time before = state.range(0) == 0 ? kStart + 2h : kStart + std::chrono::hours(24 * 20);
  std::size_t rows = 0;
  for (auto _ : state) {
    auto r = s.OldestSegments(ctx, 200, "cam40", before, std::nullopt, {}, keep);
    if (!r) state.SkipWithError(r.error().what().c_str());
    rows = r->size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_OldestSegments200OneCamera)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly();

}  // namespace
}  // namespace orvane::store
