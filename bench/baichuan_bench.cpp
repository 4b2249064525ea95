// Reolink cameras over Baichuan against the same media over RTSP, both
// recorded by the ingest manager: one ffmpeg-made 1080p H.264 + AAC file at
// about 4 Mbit/s, played in real time by the fake camera's Baichuan side and
// by the GStreamer test camera (one shared stream). Reported per stream: CPU
// as a share of one core and the bitrate received; the target is at most
// 1.5x the RTSP path's CPU per stream.
//
// BM_BaichuanReader reads the whole file as fast as the fake sends it and
// packetises every frame: how many times real time one core keeps up with
// (target: 200x).
//
// ORVANE_BAICHUAN_BENCH_SECONDS shortens the 60 s of each recording run.
//
//   cmake -DORVANE_BENCH=ON ... && ninja baichuan_bench && bench/baichuan_bench
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/base/log.hpp"
#include "internal/control/baichuan_stream.hpp"
#include "internal/ingest/baichuan.hpp"
#include "internal/ingest/manager.hpp"
#include "internal/ingest/timer.hpp"
#include "internal/nvr/baichuan.hpp"
#include "internal/secrets/secrets.hpp"
#include "internal/storage/storage.hpp"
#include "internal/store/store.hpp"
#include "internal/testing/process.hpp"

namespace orvane::ingest {
namespace {

using namespace std::chrono_literals;

int Seconds() {
  const char* s = std::getenv("ORVANE_BAICHUAN_BENCH_SECONDS");
  return s != nullptr && std::atoi(s) > 0 ? std::atoi(s) : 60;
}
constexpr int kFileSeconds = 100;  // longer than a run: GStreamer's file source plays once

double SelfCpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The media, made once: an MP4 for GStreamer, and its very bitstreams as
// Annex-B H.264 (with access unit delimiters) and ADTS for the fake.
struct Media {
  std::string mp4, h264, aac;
};
const std::optional<Media>& Files() {
  static const std::optional<Media> media = []() -> std::optional<Media> {
    const auto dir = std::filesystem::temp_directory_path() / "orvane-baichuan-bench-media";
    std::filesystem::create_directories(dir);
    Media m{(dir / "f.mp4").string(), (dir / "f.h264").string(), (dir / "f.aac").string()};
    if (!std::filesystem::exists(m.mp4)) {
      // Noise keeps the encoder at its 4 Mbit/s cap, as a busy scene does.
      auto r = orvane::testing::Run(
          {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=25", "-f", "lavfi", "-i",
           "sine=frequency=440:sample_rate=48000", "-t", std::to_string(kFileSeconds), "-vf", "noise=alls=12:allf=t",
           "-c:v", "libx264", "-preset", "ultrafast", "-b:v", "4M", "-maxrate", "4M", "-bufsize", "2M", "-g", "50",
           "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "64k", (dir / "tmp.mp4").string()});
      if (r.exit_code != 0) return std::nullopt;
      std::filesystem::rename(dir / "tmp.mp4", m.mp4);
    }
    auto v = orvane::testing::Run({"ffmpeg", "-v", "error", "-y", "-i", m.mp4, "-an", "-c:v", "copy", "-bsf:v",
                                   "h264_mp4toannexb,h264_metadata=aud=insert", "-f", "h264", m.h264});
    auto a = orvane::testing::Run({"ffmpeg", "-v", "error", "-y", "-i", m.mp4, "-vn", "-c:a", "copy", "-f", "adts", m.aac});
    if (v.exit_code != 0 || a.exit_code != 0) return std::nullopt;
    return m;
  }();
  return media;
}

// The fake camera's Baichuan side on a loopback address of its own, port 9000.
struct Fake {
  std::optional<orvane::testing::PeerProcess> process;
  std::string address;
};
std::optional<Fake> StartFake(bool realtime, bool loop) {
  const auto& m = Files();
  if (!m) return std::nullopt;
  Fake f;
  f.address = fmt::format("127.0.0.{}", 180 + (::getpid() + (realtime ? 0 : 1)) % 70);
  const auto script = std::filesystem::temp_directory_path() / fmt::format("orvane-baichuan-bench-{}.json", ::getpid());
  std::ofstream(script) << nlohmann::json{
      {"baichuan",
       {{"password", "pw"},
        {"media",
         {{"video", m->h264}, {"audio", m->aac}, {"fps", 25}, {"realtime", realtime}, {"loop", loop}, {"chunk", 16000}}},
        {"after", "close"}}}}
                               .dump();
  auto p = orvane::testing::PeerProcess::Start(
      {ORVANE_FAKE_CAMERA, "--script", script.string(), "--address", f.address, "--baichuan-port", "9000"});
  if (!p || !p->WaitForLine("listening ", 10s)) return std::nullopt;
  f.process.emplace(std::move(*p));
  return f;
}

std::string RtspCamera() {
  static std::optional<orvane::testing::PeerProcess> process;
  static const std::string url = []() -> std::string {
    const auto& m = Files();
    if (!m) return "";
    auto p = orvane::testing::PeerProcess::Start(
        {ORVANE_TEST_CAMERA, "--launch",
         fmt::format("/file=( filesrc location={} ! qtdemux name=d d.video_0 ! queue ! h264parse ! rtph264pay "
                     "name=pay0 pt=96 config-interval=-1 mtu=1400 d.audio_0 ! queue ! aacparse ! rtpmp4gpay name=pay1 "
                     "pt=97 )",
                     m->mp4)});
    if (!p) return "";
    auto line = p->WaitForLine("PORT ", 20s);
    auto port = line ? orvane::testing::ParsePort(*line) : Result<int>(std::unexpected(NewError("no port")));
    process.emplace(std::move(*p));
    return port ? fmt::format("rtsp://127.0.0.1:{}/file", *port) : std::string();
  }();
  return url;
}

// N streams recorded by the manager for Seconds(); `camera` gives a camera row's address fields.
void Record(benchmark::State& state, bool baichuan) {
  const int n = static_cast<int>(state.range(0));
  const int seconds = Seconds();
  std::optional<Fake> fake = baichuan ? StartFake(true, true) : std::nullopt;
  std::string url;
  if (baichuan) {
    if (!fake) return state.SkipWithError("the fake camera did not start (127.0.0.N:9000 taken?)");
    url = "rtsp://" + fake->address + "/Preview_01_main";
  } else {
    url = RtspCamera();
    if (url.empty()) return state.SkipWithError("the test camera did not start");
  }
  SetLogSink([](std::string_view) {});
  for (auto _ : state) {
    const auto dir = std::filesystem::temp_directory_path() / fmt::format("orvane-baichuan-bench-{}", ::getpid());
    std::filesystem::create_directories(dir / "rec");
    {
      auto store = store::Store::Open((dir / "nvr.db").string());
      auto box = secrets::Box::New(std::string(32, 'k'));
      if (!store || !box || !storage::Prepare((dir / "rec").string())) return state.SkipWithError("setup failed");
      storage::Storage storage((dir / "rec").string(), "");
      Context ctx;
      ManagerHooks hooks;
      hooks.Baichuan = [b = nvr::BaichuanSource()](const Context& c, StreamRunner& r) { return RunBaichuan(c, r, b); };
      Manager manager(**store, *box, storage, nullptr, std::move(hooks));
      if (!manager.Start(ctx)) return state.SkipWithError("start failed");
      for (int i = 0; i < n; ++i) {
        store::Camera c{.ID = fmt::format("cam{:02}", i), .Name = fmt::format("cam{:02}", i), .Enabled = true,
                        .MainURL = url, .RecordMain = true};
        if (baichuan) {
          c.Username = "admin";
          c.Password = *(*box).Seal("pw");
          c.VideoSource = "baichuan";
        }
        if (!(*store)->CreateCamera(ctx, c) || !manager.Reload(ctx, c.ID)) return state.SkipWithError("adding failed");
        std::this_thread::sleep_for(i == 0 ? 2000ms : 150ms);
      }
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
      const double cpu1 = SelfCpuSeconds(), bytes1 = received();
      std::this_thread::sleep_for(std::chrono::seconds(seconds));
      const double cpu2 = SelfCpuSeconds(), bytes2 = received();
      int recorded = 0;
      for (const auto& cs : manager.Status())
        for (const auto& s : cs.Streams) recorded += s.Recorder.Recording ? 1 : 0;
      manager.Close();
      state.counters["streams_recorded"] = recorded;
      state.counters["cpu_per_stream_pct"] = 100.0 * (cpu2 - cpu1) / seconds / n;
      state.counters["Mbit_per_stream"] = (bytes2 - bytes1) * 8 / seconds / n / 1e6;
    }
    std::filesystem::remove_all(dir);
  }
  SetLogSink({});
}

void BM_BaichuanRecords(benchmark::State& state) { Record(state, true); }
void BM_RtspFileRecords(benchmark::State& state) { Record(state, false); }

// The reader and the packetiser alone, as fast as the loopback connection goes.
void BM_BaichuanReader(benchmark::State& state) {
  for (auto _ : state) {
    auto fake = StartFake(false, false);
    if (!fake) return state.SkipWithError("the fake camera did not start");
    auto s = control::OpenBaichuanStream(Context(), fake->address, 9000, 0, "admin", "pw", "main");
    if (!s) return state.SkipWithError(s.error().what().c_str());
    std::optional<BaichuanPacketizer> packetizer;
    std::vector<media::MediaFrame> first;
    std::uint64_t frames = 0, packets = 0;
    double media_seconds = 0;
    const double cpu1 = SelfCpuSeconds();
    for (;;) {
      auto f = (*s)->Read();
      if (!f) break;
      if (!packetizer) {
        if (!f->Video || !f->Key) continue;
        auto format = BaichuanVideoFormat(*f);
        auto audio_format = media::Mpeg4AudioFormat(97, {.object_type = 2, .sample_rate = 48000, .channel_config = 1,
                                                          .channel_count = 1});
        if (!format) return state.SkipWithError("no parameter sets");
        packetizer.emplace(*BaichuanPacketizer::Create(*format, audio_format, Now()));
      }
      if (f->Video) media_seconds += 1.0 / 25;
      packets += packetizer->Packets(*f, Now()).size();
      ++frames;
    }
    const double cpu = SelfCpuSeconds() - cpu1;
    (*s)->Close();
    state.counters["frames"] = static_cast<double>(frames);
    state.counters["packets"] = static_cast<double>(packets);
    state.counters["media_s"] = media_seconds;
    state.counters["x_real_time_per_core"] = cpu > 0 ? media_seconds / cpu : 0;
  }
}

BENCHMARK(BM_BaichuanReader)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_BaichuanRecords)->Arg(1)->Arg(16)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_RtspFileRecords)->Arg(1)->Arg(16)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace orvane::ingest

BENCHMARK_MAIN();
