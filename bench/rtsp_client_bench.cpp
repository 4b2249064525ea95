// The CPU one RTSP client costs while it receives a 20 Mbit/s H.264 stream
// over interleaved TCP on loopback: the reading task, frame demultiplexing,
// RTP parsing, loss and time bookkeeping, and (in the second case) H.264
// depacketising. The camera runs in its own process, so this process's CPU
// time is the client's alone.
//
//   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVANE_BENCH=ON
//   ninja -C build/release rtsp_client_bench && build/release/bench/rtsp_client_bench
#include <sys/resource.h>

#include <atomic>
#include <thread>

#include <benchmark/benchmark.h>
#include <fmt/core.h>

#include "internal/media/h264_depacketizer.hpp"
#include "internal/testing/process.hpp"
#include "internal/rtsp/client.hpp"

namespace orvane::rtsp {
namespace {

using namespace std::chrono_literals;

double CpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void BM_ReceiveStream(benchmark::State& state) {
  const bool depacketise = state.range(0) != 0;
  auto camera = orvane::testing::PeerProcess::Start({ORVANE_TEST_CAMERA, "--stream", "/heavy=heavy"});
  if (!camera) return state.SkipWithError(camera.error().what().c_str());
  auto line = camera->WaitForLine("PORT ", 20s);
  if (!line) return state.SkipWithError(line.error().what().c_str());
  auto url = ParseUrl(fmt::format("rtsp://127.0.0.1:{}/heavy", *line));

  for (auto _ : state) {
    Client client({});
    std::atomic<std::uint64_t> packets{0}, payload_bytes{0}, units{0};
    std::optional<media::H264Depacketizer> video;
    media::AccessUnit au;
    client.SetPacketHandler([&](const Packet& p) {
      packets.fetch_add(1, std::memory_order_relaxed);
      payload_bytes.fetch_add(p.rtp->payload.size(), std::memory_order_relaxed);
      if (video) {
        (void)video->Push(*p.rtp);
        while (video->Pull(au)) units.fetch_add(1, std::memory_order_relaxed);
      }
    });
    if (auto st = client.Start(Background(), *url); !st) return state.SkipWithError(st.error().what().c_str());
    auto desc = client.Describe(Background(), *url);
    if (!desc) return state.SkipWithError(desc.error().what().c_str());
    for (const auto& m : desc->session.medias)
      if (auto st = client.Setup(Background(), desc->base, m); !st) return state.SkipWithError(st.error().what().c_str());
    if (depacketise) {
      auto created = media::H264Depacketizer::Create(desc->session.medias.at(0).formats.at(0));
      if (!created) return state.SkipWithError(created.error().what().c_str());
      video.emplace(std::move(*created));
    }
    if (auto st = client.Play(Background()); !st) return state.SkipWithError(st.error().what().c_str());
    std::this_thread::sleep_for(2s);  // past the encoder's start-up

    const std::uint64_t bytes0 = client.BytesReceived(), packets0 = packets.load();
    const double cpu0 = CpuSeconds();
    const auto wall0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(10s);
    const double cpu = CpuSeconds() - cpu0;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    const std::uint64_t bytes = client.BytesReceived() - bytes0;

    state.SetIterationTime(wall);
    state.counters["cpu_percent_of_core"] = 100.0 * cpu / wall;
    state.counters["mbit_per_s"] = static_cast<double>(bytes) * 8 / wall / 1e6;
    state.counters["packets_per_s"] = static_cast<double>(packets.load() - packets0) / wall;
    state.counters["cpu_us_per_packet"] = cpu * 1e6 / static_cast<double>(std::max<std::uint64_t>(1, packets.load() - packets0));
    if (depacketise) state.counters["access_units"] = static_cast<double>(units.load());
    client.Close();
  }
}
BENCHMARK(BM_ReceiveStream)->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace orvane::rtsp

BENCHMARK_MAIN();
