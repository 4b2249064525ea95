// The ingest manager recording N camera streams (1080p H.264 at about
// 4 Mbit/s, N = 16 and 64) for a while, against ffmpeg recording the same
// streams with "-c copy -f segment", in the same run. All streams come from
// one shared GStreamer stream, so the camera side costs one encoder.
//
// Reported per stream: CPU as a share of one core, resident memory, and the
// bitrate actually received. ORVANE_INGEST_BENCH_SECONDS shortens the 60 s.
//
//   ninja -C build/release ingest_bench && build/release/bench/ingest_bench
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "internal/base/log.hpp"
#include "internal/ingest/manager.hpp"
#include "internal/testing/process.hpp"
#include "internal/secrets/secrets.hpp"
#include "internal/storage/storage.hpp"
#include "internal/store/store.hpp"

namespace orvane::ingest {
namespace {

using namespace std::chrono_literals;

int Seconds() {
  const char* s = std::getenv("ORVANE_INGEST_BENCH_SECONDS");
  return s != nullptr && std::atoi(s) > 0 ? std::atoi(s) : 60;
}

// The shared camera, started once for the whole run.
const std::string& CameraUrl() {
  static std::optional<orvane::testing::PeerProcess> process;
  static std::string url = [] {
    // 1080p H.264 at about 4 Mbit/s: noise does not compress, so the encoder
    // runs at its bitrate cap.
    auto p = orvane::testing::PeerProcess::Start(
        {ORVANE_TEST_CAMERA, "--launch",
         "/cam=( videotestsrc is-live=true pattern=snow ! video/x-raw,width=1920,height=1080,framerate=25/1 ! "
         "x264enc tune=zerolatency sliced-threads=false speed-preset=ultrafast bitrate=4000 vbv-buf-capacity=500 "
         "key-int-max=50 ! rtph264pay name=pay0 pt=96 config-interval=-1 mtu=1400 )"});
    if (!p) return std::string();
    auto line = p->WaitForLine("PORT ", 20s);
    auto port = line ? orvane::testing::ParsePort(*line) : Result<int>(std::unexpected(NewError("no port")));
    process.emplace(std::move(*p));
    return port ? fmt::format("rtsp://127.0.0.1:{}/cam", *port) : std::string();
  }();
  return url;
}

double SelfCpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Resident memory in bytes of a process ("self" or a pid).
double RssBytes(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmRSS:")) return std::atof(line.c_str() + 6) * 1024;
  return 0;
}

// CPU seconds (user + system) a process has used so far.
double ProcessCpuSeconds(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string f;
  double utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {  // fields 14 and 15: utime, stime in clock ticks
    if (i == 14) utime = std::atof(f.c_str());
    if (i == 15) stime = std::atof(f.c_str());
  }
  return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

void Report(benchmark::State& state, int n, double cpu_s, double rss_bytes, double bytes, int seconds) {
  state.counters["cpu_per_stream_pct"] = 100.0 * cpu_s / seconds / n;
  state.counters["rss_per_stream_MiB"] = rss_bytes / n / (1 << 20);
  if (bytes > 0) state.counters["Mbit_per_stream"] = bytes * 8 / seconds / n / 1e6;
}

void BM_IngestRecords(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const int seconds = Seconds();
  if (CameraUrl().empty()) {
    state.SkipWithError("the benchmark camera did not start");
    return;
  }
  SetLogSink([](std::string_view) {});  // 2 lines per stream; not measured
  for (auto _ : state) {
    const auto dir = std::filesystem::temp_directory_path() / fmt::format("orvane-ingest-bench-{}", ::getpid());
    std::filesystem::create_directories(dir / "rec");
    {
      auto store = store::Store::Open((dir / "nvr.db").string());
      auto box = secrets::Box::New(std::string(32, 'k'));
      if (!store || !box || !storage::Prepare((dir / "rec").string())) {
        state.SkipWithError("setup failed");
        return;
      }
      storage::Storage storage((dir / "rec").string(), "");
      Context ctx;
      const double rss0 = RssBytes("self");
      Manager manager(**store, *box, storage, nullptr);
      if (!manager.Start(ctx)) {
        state.SkipWithError("start failed");
        return;
      }
      // Cameras are added one at a time, as ffmpeg's clients are: the shared
      // media trips an assertion in the GStreamer RTSP server when dozens of
      // clients set it up at once.
      for (int i = 0; i < n; ++i) {
        store::Camera c{.ID = fmt::format("cam{:02}", i), .Name = fmt::format("cam{:02}", i), .Enabled = true,
                        .MainURL = CameraUrl(), .RecordMain = true};
        if (!(*store)->CreateCamera(ctx, c) || !manager.Reload(ctx, c.ID)) {
          state.SkipWithError("adding a camera failed");
          return;
        }
        std::this_thread::sleep_for(i == 0 ? 2000ms : 150ms);
      }
      // Measured from when every stream plays.
      const auto limit = std::chrono::steady_clock::now() + 60s;
      for (;;) {
        int playing = 0;
        for (const auto& cs : manager.Status())
          for (const auto& s : cs.Streams) playing += s.Recorder.Recording ? 1 : 0;
        if (playing == n || std::chrono::steady_clock::now() > limit) break;
        std::this_thread::sleep_for(100ms);
      }
      auto received = [&] {
        double b = 0;
        for (const auto& cs : manager.Status())
          for (const auto& s : cs.Streams) b += static_cast<double>(s.Received);
        return b;
      };
      const double cpu1 = SelfCpuSeconds();
      const double bytes1 = received();
      std::this_thread::sleep_for(std::chrono::seconds(seconds));
      const double cpu2 = SelfCpuSeconds();
      const double bytes2 = received();
      const double rss = RssBytes("self") - rss0;
      int recorded = 0;
      for (const auto& cs : manager.Status())
        for (const auto& s : cs.Streams) recorded += s.Recorder.Recording ? 1 : 0;
      state.counters["streams_recorded"] = recorded;
      manager.Close();
      Report(state, n, cpu2 - cpu1, rss, bytes2 - bytes1, seconds);
    }
    std::filesystem::remove_all(dir);
  }
  SetLogSink({});
}

void BM_FfmpegRecords(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const int seconds = Seconds();
  if (CameraUrl().empty()) {
    state.SkipWithError("the benchmark camera did not start");
    return;
  }
  for (auto _ : state) {
    const auto dir = std::filesystem::temp_directory_path() / fmt::format("orvane-ffmpeg-bench-{}", ::getpid());
    std::filesystem::create_directories(dir);
    std::vector<orvane::testing::PeerProcess> ffmpegs;
    for (int i = 0; i < n; ++i) {
      auto p = orvane::testing::PeerProcess::Start(
          {"ffmpeg", "-nostdin", "-loglevel", "fatal", "-rtsp_transport", "tcp", "-i", CameraUrl(), "-c", "copy", "-f",
           "segment", "-segment_time", "60", (dir / fmt::format("cam{:02}-%03d.mp4", i)).string()});
      if (!p) {
        state.SkipWithError(p.error().what().c_str());
        break;
      }
      ffmpegs.push_back(std::move(*p));
      // The shared media refuses clients that come while it is still being
      // prepared for the first one; ffmpeg does not retry.
      std::this_thread::sleep_for(i == 0 ? 2000ms : 150ms);
    }
    std::this_thread::sleep_for(5s);  // connected and writing
    double cpu1 = 0;
    for (const auto& f : ffmpegs) cpu1 += ProcessCpuSeconds(f.pid());
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    double cpu2 = 0, rss = 0;
    for (const auto& f : ffmpegs) {
      cpu2 += ProcessCpuSeconds(f.pid());
      rss += RssBytes(std::to_string(f.pid()));
    }
    for (auto& f : ffmpegs) f.Signal(SIGINT);  // ffmpeg closes its files on SIGINT
    for (auto& f : ffmpegs) (void)f.Wait();
    Report(state, n, cpu2 - cpu1, rss, 0, seconds);
    // Streams that really recorded: a file of more than a second of video each.
    std::uintmax_t bytes = 0;
    int recorded = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      bytes += e.file_size();
      // First files only: a run past a minute starts second ones.
      recorded += e.path().filename().string().ends_with("-000.mp4") && e.file_size() > 500'000 ? 1 : 0;
    }
    state.counters["streams_recorded"] = recorded;
    state.counters["Mbit_per_stream"] = static_cast<double>(bytes) * 8 / (seconds + 5.0) / n / 1e6;
    std::filesystem::remove_all(dir);
  }
}

BENCHMARK(BM_IngestRecords)->Arg(16)->Arg(64)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_FfmpegRecords)->Arg(16)->Arg(64)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace orvane::ingest

BENCHMARK_MAIN();
