// Concurrent playbacks of 1080p recordings from disk at normal speed over
// TLS: a store and folder with two 30 s segment files (H.264 1920x1080, 30
// frames a second, ~4 Mbit/s), N players on loopback (a child process of
// this program, so their decryption does not count). Reports the server's
// CPU and resident memory, in total and per playback.
//
//   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVANE_BENCH=ON
//   ninja -C build/release rtsps_playback_bench && build/release/bench/rtsps_playback_bench
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/load_bench.hpp"
#include "internal/auth/authenticator.hpp"
#include "internal/auth/password.hpp"
#include "internal/mp4/stream_testing.hpp"
#include "internal/testing/temp_dir.hpp"
#include "internal/rtsp/server_testing.hpp"
#include "internal/rtsps/playback.hpp"
#include "internal/segment/reader.hpp"
#include "internal/segment/ticks.hpp"
#include "internal/segment/writer.hpp"
#include "internal/tlsutil/config.hpp"
#include "internal/tlsutil/current.hpp"

namespace orvane::rtsps {
namespace {

constexpr int kFileSeconds = 30;
constexpr int kFiles = 2;
const Time kBase = FromUnixNanos(1'714'557'600'000'000'000);  // 2024-05-01 10:00 UTC

// Encodes the picture once and writes it as the recorder would: fragments
// of half a second, one file per 30 s.
Status Record(const std::string& dir, store::Store& store, const storage::Storage& storage) {
  const std::string peer = dir + "/peer.mp4";
  ORVANE_TRY(mp4::testing::Run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                "testsrc2=size=1920x1080:rate=30", "-t", std::to_string(kFileSeconds * kFiles),
                                "-c:v", "libx264", "-preset", "ultrafast", "-b:v", "4M", "-g", "30", "-pix_fmt",
                                "yuv420p", "-video_track_timescale", "90000", "-movflags",
                                "frag_keyframe+empty_moov+default_base_moof", "-f", "mp4", peer}));
  ORVANE_TRY_ASSIGN(auto r, segment::Reader::Open(peer));
  const mp4::Init init = r->Init();
  std::unique_ptr<segment::Writer> w;
  store::Segment row;
  std::int64_t from = 0;
  int frames = 0;
  auto finish = [&]() -> Status {
    if (!w) return {};
    ORVANE_TRY(w->Close());
    row.End = row.Start + w->Duration();
    w.reset();
    return store.CreateSegment(Context{}, row);
  };
  for (std::int64_t off = r->DataStart();;) {
    auto f = r->ReadFragment(off);
    if (!f) break;
    off += f->size;
    for (auto& pt : f->part.tracks) {
      auto dts = std::int64_t(pt.base_time);
      for (auto& s : pt.samples) {
        if (!s.non_sync && (!w || dts - from >= std::int64_t(kFileSeconds) * 90000)) {
          ORVANE_TRY(finish());
          from = dts;
          row = {.CameraID = "cam", .Stream = "main", .Start = kBase + segment::TicksToDuration(from, 90000),
                 .Path = fmt::format("cam/main/{}.mp4", from), .Codec = "h264", .Complete = true};
          ORVANE_TRY_ASSIGN(w, segment::Writer::Create(storage.DefaultDir() + "/" + row.Path, init.tracks));
        }
        w->WriteSample(0, dts - from, s.composition_offset, std::move(s.payload), !s.non_sync);
        dts += s.duration;
        if (++frames % 15 == 0) ORVANE_TRY(w->Flush());
      }
    }
  }
  return finish();
}

void BM_Playbacks(benchmark::State& state) {
  const int players = static_cast<int>(state.range(0));
  orvane::testing::TempDir tmp;
  const std::string dir = tmp.path();
  auto store = store::Store::Open(dir + "/orvane.db");
  if (!store) return state.SkipWithError(store.error().what().c_str());
  store::User u{.Username = "bench", .PasswordHash = *auth::HashPassword("bench-password"), .Role = "viewer"};
  (void)(*store)->CreateUser(Context{}, u);
  auth::Limiter limiter;
  auth::Authenticator authn(**store, limiter);
  storage::Storage storage(dir + "/rec", "");
  if (auto s = Record(dir, **store, storage); !s) return state.SkipWithError(s.error().what().c_str());
  auto cert = tlsutil::Load("", "", dir, {"localhost"});
  if (!cert) return state.SkipWithError(cert.error().what().c_str());
  tlsutil::Current current(std::move(*cert));
  auto tls = tlsutil::ServerConfig(current);
  if (!tls) return state.SkipWithError(tls.error().what().c_str());
  PlaybackSource source(**store, storage, {});
  Server::Hooks hooks;
  hooks.NewPlayback = [&](const Target& t, std::string_view q) { return source.New(t, q); };
  Server server("127.0.0.1:0", std::shared_ptr<ssl_ctx_st>(tls->release(), tlsutil::SslCtxFree()), authn,
                std::move(hooks));
  if (!server.Start()) return state.SkipWithError("server did not start");
  const double rss_before = bench::RssKiB();

  std::optional<orvane::testing::PeerProcess> readers;
  if (players > 0) {
    auto p = orvane::testing::PeerProcess::Start(
        {bench::SelfPath(), "--players", *server.Addr(), std::to_string(players), "50"}, rtsp::testing::kPlayerOptions);
    if (!p) return state.SkipWithError(p.error().what().c_str());
    readers.emplace(std::move(*p));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    auto playing = [&] {
      int n = 0;
      for (const auto& c : server.Clients()) n += c.Playing;
      return n;
    };
    while (playing() < players && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (playing() < players) return state.SkipWithError("players did not all start");
    std::this_thread::sleep_for(std::chrono::seconds(3));  // past the handshakes and the lead-in
  }
  const auto measure = std::chrono::seconds(20);
  const auto [cpu_pct, rss_after] = bench::MeasureLoad(state, measure);
  state.counters["players"] = players;
  state.counters["cpu_pct"] = cpu_pct;
  state.counters["cpu_pct_per_player"] = players ? cpu_pct / players : 0;
  state.counters["rss_MiB"] = rss_after / 1024;
  state.counters["rss_KiB_per_player"] = players ? (rss_after - rss_before) / players : 0;
  readers.reset();
  server.Close();
  orvane::testing::Run({"rm", "-rf", dir}, {.merge_stderr = true, .timeout = std::chrono::seconds(10)});
}
BENCHMARK(BM_Playbacks)->Arg(20)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// The players: `count` playbacks from the first recording's start, each in
// its own thread, reading until killed or `seconds` pass.
int RunPlayers(const std::string& addr, int count, int seconds) {
  std::vector<std::jthread> threads;
  for (int i = 0; i < count; ++i)
    threads.emplace_back([&] {
      auto c = rtsp::testing::TestClient::Connect(addr);
      if (!c) return;
      const auto url =
          fmt::format("rtsps://{}/playback/cam/main?start={}", addr, UnixNanos(kBase) / 1'000'000'000);
      if (!(*c)->Play(url, "bench:bench-password")) return;
      (*c)->ReadFrames(std::chrono::seconds(seconds));
    });
  return 0;
}

}  // namespace
}  // namespace orvane::rtsps

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--players")
    return orvane::rtsps::RunPlayers(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
