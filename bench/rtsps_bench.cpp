// Fan-out of one live stream over TLS: one 4 Mbit/s H.264-like stream written
// to the server, N players on loopback (a child process of this program, so
// their decryption does not count). Reports the server's CPU and resident
// memory, in total and per reader.
//
//   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVANE_BENCH=ON
//   ninja -C build/release rtsps_bench && build/release/bench/rtsps_bench
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/load_bench.hpp"
#include "internal/base/scope_guard.hpp"
#include "internal/base/time.hpp"
#include "internal/rtsp/server.hpp"
#include "internal/rtsp/server_testing.hpp"

namespace orvane::rtsp {
namespace {

// Server and writer run in this process, while the players are a second run of the same program
// that main sends to RunReaders. Both sides meet only over the socket and in the stream's
// ReaderCount, which BM_LiveFanOut polls until every player is attached. The order matters:
// stream, server, writer, memory baseline, players, and only then the measurement.
constexpr int kBitsPerSecond = 4'000'000;
constexpr int kFps = 25;
constexpr int kPacketBytes = 1200;

// Accepts every request and hands out the one stream whatever the path or credentials, so the
// players can log in with an empty string. The stream must be set before the server starts.
class OpenHandler : public Handler {
 public:
  std::shared_ptr<ServerStream> stream;
  StreamAnswer OnDescribe(const ConnInfo&, const Request&) override { return {Response{}, stream}; }
  StreamAnswer OnSetup(const ConnInfo&, Session&, const Request&, bool) override { return {Response{}, stream}; }
  Response OnPlay(const ConnInfo&, Session&, const Request&) override { return Response{}; }
  Response OnPause(const ConnInfo&, Session&, const Request&) override { return Response{}; }
  void OnSessionClose(Session&) override {}
  void OnConnClose(const ConnInfo&) override {}
  void OnStreamWriteError(Session&, const Error&) override { drops++; }
  // Atomic, so the benchmark can read it while the server is still running.
  std::atomic<std::int64_t> drops{0};
};

// Writes 25 frames a second of 4 Mbit/s in 1200-byte packets, a key frame every second.
void WriteStream(ServerStream& stream, const std::atomic<bool>& stop) {
  // 4,000,000 / 8 / 25 = 20,000 bytes a frame. The loop below sends whole packets, so a frame
  // takes 17 of them, 20,400 bytes with the RTP headers counted in.
  const int frame_bytes = kBitsPerSecond / 8 / kFps;
  std::vector<std::uint8_t> pkt(kPacketBytes, 0);
  pkt[0] = 0x80;
  pkt[1] = 96;
  std::uint16_t seq = 0;
  std::uint32_t ts = 0;
  auto next = std::chrono::steady_clock::now();
  for (int frame = 0; !stop; ++frame) {
    for (int sent = 0; sent < frame_bytes; sent += kPacketBytes) {
      // Sequence number and timestamp go out big-endian, as RTP requires. The 16-bit sequence
      // wraps from 65535 to 0 by unsigned overflow.
      pkt[2] = std::uint8_t(seq >> 8), pkt[3] = std::uint8_t(seq);
      ++seq;
      pkt[4] = std::uint8_t(ts >> 24), pkt[5] = std::uint8_t(ts >> 16), pkt[6] = std::uint8_t(ts >> 8);
      pkt[7] = std::uint8_t(ts);
      // First payload byte, the H.264 NAL header: 0x65 is an IDR slice, 0x41 a non-IDR one. Only
      // the first packet of frames 0, 25, 50 and so on is marked as IDR.
      pkt[12] = (frame % kFps == 0 && sent == 0) ? 0x65 : 0x41;
      (void)stream.Write(0, pkt, Now());
    }
    // 3600 ticks of the 90 kHz clock, which is 40 ms.
    ts += 90000 / kFps;
    // Advancing a fixed schedule rather than sleeping 40 ms after each frame keeps write time from
    // lowering the rate; a late frame is followed at once by the next.
    next += std::chrono::milliseconds(1000 / kFps);
    std::this_thread::sleep_until(next);
  }
}

void BM_LiveFanOut(benchmark::State& state) {
  const int readers = static_cast<int>(state.range(0));
  OpenHandler handler;
  StreamDescription d;
  d.medias.push_back({.sdp = "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n", .clock_rate = 90000});
  handler.stream = *ServerStream::New(d);
  auto listener = ListenTcp("127.0.0.1:0");
  Server::Options options;
  options.tls = testing::ServerTlsContext();
  Server server(handler, options);
  server.UseListener(**listener);
  if (!server.Start()) {
    state.SkipWithError("server did not start");
    return;
  }
  std::atomic<bool> stop = false;
  std::jthread writer([&] { WriteStream(*handler.stream, stop); });
  ScopeGuard stop_writer([&] { stop = true; });  // before the writer is joined, on every return
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // Taken with the stream already running and no readers, so the difference later is what the
  // readers added.
  const double rss_before = bench::RssKiB();

  std::optional<orvane::testing::PeerProcess> players;
  if (readers > 0) {
    // The 60 s of reading outlast the longest wait for players (30 s), the 2 s pause and the 10 s
    // measurement.
    auto p = orvane::testing::PeerProcess::Start({bench::SelfPath(), "--readers", *server.Addr(),
                                      std::to_string(readers), "60"}, rtsp::testing::kPlayerOptions);
    if (!p) {
      state.SkipWithError(p.error().what().c_str());
      return;
    }
    players.emplace(std::move(*p));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (handler.stream->ReaderCount() < static_cast<std::size_t>(readers) &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The loop also ends at the deadline, and a partial set of players would falsify the
    // per-reader figures.
    if (handler.stream->ReaderCount() < static_cast<std::size_t>(readers)) {
      state.SkipWithError("players did not all start");
      return;
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));  // past the handshakes
  }
  const auto measure = std::chrono::seconds(10);
  const auto [cpu_pct, rss_after] = bench::MeasureLoad(state, measure);
  state.counters["readers"] = readers;
  state.counters["cpu_pct"] = cpu_pct;
  // The writer's own cost is included here; the run with 0 readers shows how large it is.
  state.counters["cpu_pct_per_reader"] = readers ? cpu_pct / readers : 0;
  state.counters["rss_MiB"] = rss_after / 1024;
  state.counters["rss_KiB_per_reader"] = readers ? (rss_after - rss_before) / readers : 0;
  state.counters["drops"] = static_cast<double>(handler.drops.load());
  stop = true;
  players.reset();
  server.Close();
}
BENCHMARK(BM_LiveFanOut)->Arg(0)->Arg(50)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// The players: `count` readers of one URL, each in its own thread, reading
// until killed or `seconds` pass.
int RunReaders(const std::string& addr, int count, int seconds) {
  // The jthreads join when the vector is destroyed, so the function returns only after the last
  // reader ends, and the captured references stay valid until then.
  std::vector<std::jthread> threads;
  for (int i = 0; i < count; ++i)
    threads.emplace_back([&] {
      auto c = testing::TestClient::Connect(addr);
      if (!c) return;
      if (!(*c)->Play(fmt::format("rtsps://{}/live/bench/main", addr), "")) return;
      (*c)->ReadFrames(std::chrono::seconds(seconds));
    });
  return 0;
}

}  // namespace
}  // namespace orvane::rtsp

int main(int argc, char** argv) {
  // Checked before the benchmark library sees the arguments, so a player process never runs
  // benchmarks.
  if (argc == 5 && std::string(argv[1]) == "--readers")
    return orvane::rtsp::RunReaders(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
