// Retention passes on a database of the size a full system reaches:
// 2,000,000 segment rows of 64 cameras (main and sub) over 30 days, a person
// event every 2 hours per camera, segment files on tmpfs. Targets: a pass
// with nothing to delete under 50 ms, each batch query under 10 ms.
//
//   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVANE_BENCH=ON
//   ninja -C build/release retention_bench && build/release/bench/retention_bench
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "bench/archive_bench.hpp"
#include "internal/base/file.hpp"
#include "internal/retention/cleaner.hpp"
#include "internal/storage/storage.hpp"
#include "internal/store/store.hpp"

namespace orvane::retention {
namespace {

using namespace std::chrono_literals;

using bench::CameraID;
using bench::kCameras;
using bench::kSegment;
using bench::kSpan;
using bench::kStart;
using bench::kStep;
using bench::RelPath;
constexpr int kExpiredPerStream = 78;  // x 128 streams = 9,984 rows to delete

// Built once per process, removed at exit. The database lies on disk, the
// recordings folder on tmpfs.
class Fixture {
 public:
  static Fixture& Get() {
    static Fixture f;
    return f;
  }
  store::Store& store() { return *store_; }
  storage::Storage& storage() { return *storage_; }
  const std::string& rec() const { return rec_; }

  // The files of the rows that a 30-day limit expires at Cutoff().
  void WriteExpiredFiles() {
    for (int c = 0; c < kCameras; ++c)
      for (const char* stream : {"main", "sub"}) {
        (void)MkdirAll(fmt::format("{}/{}/{}", rec_, CameraID(c), stream), 0750);
        for (int i = 0; i < kExpiredPerStream; ++i)
          if (!WriteFile(rec_ + "/" + RelPath(c, stream, i), std::string(1024, 'x'), 0640)) std::abort();
      }
  }
  // "now" for a 30-day limit to expire kExpiredPerStream rows of each stream.
  static Time Deleting() { return kStart + kSpan + kStep * (kExpiredPerStream - 1) + kSegment + 1s; }
  // "now" for a 30-day limit to expire nothing.
  static Time Keeping() { return kStart + kSpan; }

 private:
  Fixture() {
    dir_ = (std::filesystem::temp_directory_path() / fmt::format("orvane-retention-bench-{}", ::getpid())).string();
    rec_ = fmt::format("/dev/shm/orvane-retention-bench-{}", ::getpid());
    std::filesystem::create_directories(dir_);
    std::filesystem::create_directories(rec_);
    if (!storage::Prepare(rec_)) std::abort();
    const std::string path = dir_ + "/bench.db";
    auto s = store::Store::Open(path);
    if (!s) std::abort();
    store_ = std::move(*s);
    storage_ = std::make_unique<storage::Storage>(rec_, "");
    bench::FillArchive(path);
    for (int c = 0; c < kCameras; ++c) {
      store::Camera cam{.ID = CameraID(c), .Name = CameraID(c), .MainURL = "rtsp://camera"};
      if (!store_->CreateCamera(Context(), cam)) std::abort();
    }
  }
  ~Fixture() {
    store_.reset();
    std::filesystem::remove_all(dir_);
    std::filesystem::remove_all(rec_);
  }
  std::string dir_, rec_;
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<storage::Storage> storage_;
};

// arg 0: default settings (30 days, no event retention); arg 1: events of
// the kept kinds retained 60 days, so every age query carries the keep
// clause; arg 2: also a size cap that the recordings stay below.
void Configure(int variant) {
  store::Settings st;
  st.DefaultRetentionDays = 30;
  st.EventRetentionDays = variant >= 1 ? 60 : 0;
  st.MaxStorageGB = variant >= 2 ? 1e6 : 0;
  if (!Fixture::Get().store().SaveSettings(Context(), st)) std::abort();
}

Cleaner MakeCleaner(Time now) {
  Fixture& f = Fixture::Get();
  Cleaner c(f.store(), f.storage());
  c.Now = [now] { return now; };
  c.DiskUsage = [](const std::string&) -> Result<storage::Usage> { return storage::Usage{1ull << 40, 1ull << 39}; };
  return c;
}

void BM_PassNothingToDelete(benchmark::State& state) {
  Configure(static_cast<int>(state.range(0)));
  Cleaner c = MakeCleaner(Fixture::Keeping());
  for (auto _ : state) {
    if (auto s = c.Once(Context()); !s) state.SkipWithError(s.error().what().c_str());
  }
}
BENCHMARK(BM_PassNothingToDelete)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly();

// One age-pass batch of one camera, as a pass reads it when rows expire.
void BM_BatchQuery(benchmark::State& state) {
  store::Store& s = Fixture::Get().store();
  std::optional<store::EventKeep> keep;
  if (state.range(0) != 0)
    keep = store::EventKeep{.Kinds = {"person", "vehicle", "animal"}, .Since = kStart, .Padding = 30s};
  const Time before = Fixture::Deleting() - kSpan;
  int i = 0;
  std::size_t rows = 0;
  for (auto _ : state) {
    auto r = s.OldestSegments(Context(), kBatch, CameraID((i++ * 37) % kCameras), before, std::nullopt, {}, keep);
    if (!r) state.SkipWithError(r.error().what().c_str());
    rows = r->size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_BatchQuery)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly();

// The files are written outside the timed part; the rows are deleted by the
// first iteration, so it runs once.
void BM_PassDeleting10000(benchmark::State& state) {
  Configure(0);
  Fixture::Get().WriteExpiredFiles();
  Cleaner c = MakeCleaner(Fixture::Deleting());
  for (auto _ : state) {
    if (auto s = c.Once(Context()); !s) state.SkipWithError(s.error().what().c_str());
  }
  auto left = Fixture::Get().store().Stats(Context(), "");
  state.counters["rows_left"] = left ? static_cast<double>(left->Segments) : -1;
}
BENCHMARK(BM_PassDeleting10000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orvane::retention
