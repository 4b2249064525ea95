// Concurrent playbacks of 1080p recordings from disk at normal speed over
// TLS: a store and folder with two 30 s segment files (H.264 1920x1080, 30
// frames a second, ~4 Mbit/s), N players on loopback (a child process of
// this program, so their decryption does not count). Reports the server's
// CPU and resident memory, in total and per playback.
//
// BM_Scale2 times one playback at Scale 2: the recorded time it sent over
// the wall time it took, over 30 s of recording (about 15 s).
//
// The program bounds the allocator's retention first, as the service does
// (internal/base/memory.hpp); DEFAULT_MALLOC=1 leaves glibc's defaults, for
// comparison.
//
//   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVANE_BENCH=ON
//   ninja -C build/release rtsps_playback_bench && build/release/bench/rtsps_playback_bench
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/load_bench.hpp"
#include "internal/auth/authenticator.hpp"
#include "internal/auth/password.hpp"
#include "internal/base/memory.hpp"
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

// The recordings, the store and the RTSPS server with playback, as the
// service has them.
struct Setup {
  orvane::testing::TempDir tmp;
  std::string dir = tmp.path();
  std::unique_ptr<store::Store> store;
  auth::Limiter limiter;
  std::unique_ptr<auth::Authenticator> authn;
  std::unique_ptr<storage::Storage> storage;
  std::unique_ptr<tlsutil::Current> current;
  std::unique_ptr<PlaybackSource> source;
  std::unique_ptr<Server> server;

  Status Start() {
    ORVANE_TRY_ASSIGN(store, store::Store::Open(dir + "/orvane.db"));
    store::User u{.Username = "bench", .PasswordHash = *auth::HashPassword("bench-password"), .Role = "viewer"};
    ORVANE_TRY(store->CreateUser(Context{}, u));
    authn = std::make_unique<auth::Authenticator>(*store, limiter);
    storage = std::make_unique<storage::Storage>(dir + "/rec", "");
    ORVANE_TRY(Record(dir, *store, *storage));
    ORVANE_TRY_ASSIGN(auto cert, tlsutil::Load("", "", dir, {"localhost"}));
    current = std::make_unique<tlsutil::Current>(std::move(cert));
    ORVANE_TRY_ASSIGN(auto tls, tlsutil::ServerConfig(*current));
    source = std::make_unique<PlaybackSource>(*store, *storage, RecordingFunc{});
    Server::Hooks hooks;
    hooks.NewPlayback = [this](const Target& t, std::string_view q) { return source->New(t, q); };
    server = std::make_unique<Server>("127.0.0.1:0", std::shared_ptr<ssl_ctx_st>(tls.release(), tlsutil::SslCtxFree()),
                                      *authn, std::move(hooks));
    ORVANE_TRY(server->Start());
    return {};
  }
  ~Setup() {
    if (server) server->Close();
  }
};

std::string PlaybackUrl(const std::string& addr) {
  return fmt::format("rtsps://{}/playback/cam/main?start={}", addr, UnixNanos(kBase) / 1'000'000'000);
}

void BM_Playbacks(benchmark::State& state) {
  const int players = static_cast<int>(state.range(0));
  Setup setup;
  if (auto s = setup.Start(); !s) return state.SkipWithError(s.error().what().c_str());
  Server& server = *setup.server;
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
}
BENCHMARK(BM_Playbacks)->Arg(20)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// One player at Scale 2 from the first recording's start, reading in a
// thread of its own; the playback's position (the recorded time of the last
// video frame sent) against the wall clock.
void BM_Scale2(benchmark::State& state) {
  Setup setup;
  if (auto s = setup.Start(); !s) return state.SkipWithError(s.error().what().c_str());
  const std::string addr = *setup.server->Addr();
  auto c = rtsp::testing::TestClient::Connect(addr);
  if (!c) return state.SkipWithError(c.error().what().c_str());
  const std::string url = PlaybackUrl(addr);
  auto session = (*c)->Play(url, "bench:bench-password");
  if (!session) return state.SkipWithError(session.error().what().c_str());
  auto faster = (*c)->Send("PLAY", url, "bench:bench-password", {{"Session", *session}, {"Scale", "2"}});
  if (!faster || faster->status != 200) return state.SkipWithError("PLAY with Scale 2 refused");
  std::atomic<bool> stop = false;
  std::jthread reader([&] {
    while (!stop) (void)(*c)->ReadFrames(std::chrono::milliseconds(100));
  });
  auto position = [&]() -> std::optional<Time> {
    for (const auto& cl : setup.server->Clients())
      if (cl.Position) return *cl.Position;
    return std::nullopt;
  };
  const auto span = std::chrono::seconds(30);
  double wall_s = 0, recorded_s = 0;
  for (auto _ : state) {
    // From the first position seen until 30 s of recording later.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::optional<Time> from;
    while (!(from = position()) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!from) return state.SkipWithError("no position");
    const auto t0 = std::chrono::steady_clock::now();
    std::optional<Time> now_at = from;
    while (now_at && *now_at - *from < span && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      now_at = position();
    }
    if (!now_at) return state.SkipWithError("the playback ended early");
    wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    recorded_s = std::chrono::duration<double>(*now_at - *from).count();
    state.SetIterationTime(wall_s);
  }
  stop = true;
  reader.join();
  state.counters["recorded_s"] = recorded_s;
  state.counters["wall_s"] = wall_s;
  state.counters["speed"] = wall_s > 0 ? recorded_s / wall_s : 0;
}
BENCHMARK(BM_Scale2)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// The players: `count` playbacks from the first recording's start, each in
// its own thread, reading until killed or `seconds` pass.
int RunPlayers(const std::string& addr, int count, int seconds) {
  std::vector<std::jthread> threads;
  for (int i = 0; i < count; ++i)
    threads.emplace_back([&] {
      auto c = rtsp::testing::TestClient::Connect(addr);
      if (!c) return;
      if (!(*c)->Play(PlaybackUrl(addr), "bench:bench-password")) return;
      (*c)->ReadFrames(std::chrono::seconds(seconds));
    });
  return 0;
}

}  // namespace
}  // namespace orvane::rtsps

int main(int argc, char** argv) {
  const char* keep_default = std::getenv("DEFAULT_MALLOC");
  if (keep_default == nullptr || std::string(keep_default) != "1") orvane::BoundAllocatorRetention();
  if (argc == 5 && std::string(argv[1]) == "--players")
    return orvane::rtsps::RunPlayers(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
