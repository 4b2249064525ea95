// Live latency through the running program: reads one camera stream straight
// from the camera and, at the same time, from the program's RTSPS live
// address, and matches the frames of both by their last packet's payload.
// The direct read stands for the camera's send time (on loopback it lags the
// camera by well under a millisecond); the difference is what the program
// adds between camera and viewer. Run by bench/live_latency.sh.
//
//   live_latency CAMERA_URL RTSPS_URL SECONDS
// Prints "frames N median_ms M p95_ms P max_ms X".
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/rtsp/client.hpp"
#include "internal/rtsp/url.hpp"

namespace {

using namespace orvane;
using Clock = std::chrono::steady_clock;

std::uint64_t Hash(const std::vector<std::uint8_t>& bytes) {
  std::uint64_t h = 1469598103934665603ULL;  // FNV-1a
  for (std::uint8_t b : bytes) h = (h ^ b) * 1099511628211ULL;
  return h;
}

// Plays `text` and notes when each frame's last video packet arrived.
struct Reader {
  std::mutex mu;
  std::unordered_map<std::uint64_t, Clock::time_point> frames;
  std::unique_ptr<rtsp::Client> client;

  Status Start(const Context& ctx, const std::string& text) {
    auto url = rtsp::ParseUrl(text);
    if (!url) return std::unexpected(url.error());
    rtsp::Client::Options o;
    o.tls.verify_peer = [](const std::vector<std::string>&) -> Status { return {}; };
    client = std::make_unique<rtsp::Client>(std::move(o));  // a loop of its own, read as data comes
    if (auto st = client->Start(ctx, *url); !st) return st;
    auto desc = client->Describe(ctx, *url);
    if (!desc) return std::unexpected(desc.error());
    if (desc->session.medias.empty()) return Fail("no media");
    if (auto st = client->Setup(ctx, desc->base, desc->session.medias[0]); !st) return st;
    client->SetPacketHandler([this](const rtsp::Packet& p) {
      if (p.media != 0 || !p.rtp->marker) return;
      const auto now = Clock::now();
      std::lock_guard lock(mu);
      frames.emplace(Hash(p.rtp->payload), now);
    });
    return client->Play(ctx);
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: live_latency CAMERA_URL RTSPS_URL SECONDS\n");
    return 2;
  }
  Context ctx;
  Reader direct, live;
  for (auto [r, url] : {std::pair{&direct, argv[1]}, std::pair{&live, argv[2]}}) {
    if (auto st = r->Start(ctx, url); !st) {
      std::fprintf(stderr, "%s: %s\n", url, st.error().what());
      return 1;
    }
  }
  std::this_thread::sleep_for(std::chrono::seconds(std::atoi(argv[3])));
  live.client->Close();
  direct.client->Close();
  std::vector<double> ms;
  for (const auto& [key, at] : live.frames) {
    auto it = direct.frames.find(key);
    if (it != direct.frames.end()) ms.push_back(std::chrono::duration<double, std::milli>(at - it->second).count());
  }
  if (ms.empty()) {
    std::fprintf(stderr, "no frame came both ways\n");
    return 1;
  }
  std::sort(ms.begin(), ms.end());
  std::printf("frames %zu median_ms %.1f p95_ms %.1f max_ms %.1f\n", ms.size(), ms[ms.size() / 2],
              ms[std::min(ms.size() - 1, ms.size() * 95 / 100)], ms.back());
  return 0;
}
