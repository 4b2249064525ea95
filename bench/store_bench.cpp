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

#include "internal/store/sqlite.hpp"
#include "internal/store/store.hpp"

namespace orvane::store {
namespace {

using namespace std::chrono_literals;

constexpr int kCameras = 64;
constexpr int kPerStream = 15625;  // 64 cameras x 2 streams x 15625 = 2,000,000 rows
constexpr std::chrono::seconds kSpan = std::chrono::hours(24 * 30);
constexpr std::chrono::seconds kSegment = 60s;
const Time kStart = Time(std::chrono::seconds(1'760'000'000));

std::string CameraID(int i) { return fmt::format("cam{:02}", i); }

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
    Fill(path);
  }
  ~Database() {
    store_.reset();
    std::filesystem::remove_all(dir_);
  }
  // Rows go in in time order across cameras, as the recorders write them.
  void Fill(const std::string& path) {
    auto conn = sql::Conn::Open(path);
    if (!conn || !(*conn)->Exec("BEGIN")) std::abort();
    auto ins = (*conn)->Prepare(
        "INSERT INTO segments (root, camera_id, stream, start_ns, end_ns, path, bytes, codec, complete) "
        "VALUES ('', ?, ?, ?, ?, ?, 30000000, 'h264,aac', 1)");
    if (!ins) std::abort();
    const auto step = std::chrono::duration_cast<Duration>(kSpan) / kPerStream;
    for (int i = 0; i < kPerStream; ++i) {
      const Time start = kStart + step * i;
      for (int c = 0; c < kCameras; ++c) {
        for (const char* stream : {"main", "sub"}) {
          auto r = ins->Bind(CameraID(c), stream, UnixNanos(start), UnixNanos(start + kSegment),
                               fmt::format("{}/{}/{}.mp4", CameraID(c), stream, i));
          if (!r || !ins->Run()) std::abort();
          ins->Reset();
        }
      }
    }
    // A person event every 2 hours per camera.
    auto ev = (*conn)->Prepare("INSERT INTO events (camera_id, kind, start_ns, end_ns) VALUES (?, 'person', ?, ?)");
    for (int c = 0; c < kCameras; ++c) {
      for (Time t = kStart + 1h; t < kStart + kSpan; t += 2h) {
        if (!ev || !ev->Bind(CameraID(c), UnixNanos(t), UnixNanos(t + 20s)) || !ev->Run()) std::abort();
        ev->Reset();
      }
    }
    if (!(*conn)->Exec("COMMIT") || !(*conn)->Exec("ANALYZE")) std::abort();
  }
  std::string dir_;
  std::unique_ptr<Store> store_;
};

void BM_SegmentsBetween24h(benchmark::State& state) {
  Store& s = Database::Get().store();
  const Context ctx;
  int day = 0;
  std::size_t rows = 0;
  for (auto _ : state) {
    const Time from = kStart + std::chrono::hours(24 * (day++ % 29));
    auto r = s.SegmentsBetween(ctx, "cam17", "main", from, from + 24h);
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
