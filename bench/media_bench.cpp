// The camera path of the media layer: RTP bytes from the socket parsed into
// a reused packet and depacketised into access units, for an H.264 + AAC
// stream of about 4 Mbit/s. Reports how many times faster than real time one
// core does it, and the heap allocations per packet once warm (the goal is
// none beyond the access units' own buffers, which are reused too).
//
// The stream is captured once from GStreamer when gst-launch-1.0 is on PATH:
// x264enc at 1920x1080 with B-frames, about 4 Mbit/s of noise (so that the
// encoder spends the whole rate), and avenc_aac. Otherwise our own
// packetisers make a synthetic stream of the same packet sizes.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "internal/media/aac_depacketizer.hpp"
#include "internal/media/aac_packetizer.hpp"
#include "internal/media/h264_depacketizer.hpp"
#include "internal/media/h264_packetizer.hpp"
#include "internal/testing/process.hpp"

namespace {

std::atomic<std::size_t> g_allocations{0};

}  // namespace

// Counting allocations: every operator new of the program comes here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace orvane::media {
namespace {

constexpr std::uint8_t kVideoType = 96, kAudioType = 97;

struct Capture {
  std::vector<std::vector<std::uint8_t>> packets;  // wire bytes, in arrival order
  double seconds = 0;                               // media time covered
  std::size_t bytes = 0;
  std::string source;
};

std::vector<std::vector<std::uint8_t>> ReadRfc4571(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::vector<std::uint8_t> d((std::istreambuf_iterator<char>(f)), {});
  std::vector<std::vector<std::uint8_t>> out;
  for (std::size_t pos = 0; pos + 2 <= d.size();) {
    const std::size_t n = static_cast<std::size_t>(d[pos] << 8 | d[pos + 1]);
    if (pos + 2 + n > d.size()) break;
    out.emplace_back(d.begin() + pos + 2, d.begin() + pos + 2 + n);
    pos += 2 + n;
  }
  return out;
}

std::uint32_t Timestamp(const std::vector<std::uint8_t>& p) {
  return static_cast<std::uint32_t>(p[4]) << 24 | p[5] << 16 | p[6] << 8 | p[7];
}

// Interleaves the two streams by media time, as a camera sends them.
Capture Merge(const std::vector<std::vector<std::uint8_t>>& video, const std::vector<std::vector<std::uint8_t>>& audio,
              std::string source) {
  struct At {
    double t;
    const std::vector<std::uint8_t>* p;
  };
  std::vector<At> all;
  for (const auto* s : {&video, &audio}) {
    if (s->empty()) continue;
    const double rate = s == &video ? 90000.0 : 48000.0;
    const std::uint32_t first = Timestamp(s->front());
    double last = 0;
    for (const auto& p : *s) {
      // B-frames make video timestamps go back; arrival order is decode order.
      last = std::max(last, static_cast<std::int32_t>(Timestamp(p) - first) / rate);
      all.push_back({last, &p});
    }
  }
  std::stable_sort(all.begin(), all.end(), [](const At& a, const At& b) { return a.t < b.t; });
  Capture c;
  c.source = std::move(source);
  for (const At& a : all) {
    c.packets.push_back(*a.p);
    c.bytes += a.p->size();
    c.seconds = std::max(c.seconds, a.t);
  }
  return c;
}

int Run(const std::vector<std::string>& argv) { return orvane::testing::Run(argv).exit_code; }

Capture CaptureFromGStreamer() {
  const std::string dir = (std::filesystem::temp_directory_path() / "orvane-media-bench-2").string();
  std::filesystem::create_directories(dir);
  const std::string video = dir + "/video.rtp", audio = dir + "/audio.rtp";
  auto words = [](const std::string& s) {
    std::vector<std::string> out = {"gst-launch-1.0", "-q"};
    std::string w;
    for (char ch : s) {
      if (ch == ' ') {
        if (!w.empty()) out.push_back(w);
        w.clear();
      } else {
        w += ch;
      }
    }
    if (!w.empty()) out.push_back(w);
    return out;
  };
  if (!std::filesystem::exists(video) &&
      Run(words("videotestsrc num-buffers=250 pattern=snow ! video/x-raw,format=I420,width=1920,height=1080,"
                "framerate=25/1 ! x264enc bitrate=4600 bframes=2 key-int-max=50 speed-preset=ultrafast ! "
                "video/x-h264,profile=high ! rtph264pay pt=96 mtu=1400 ! rtpstreampay ! filesink location=" + video)) != 0)
    return {};
  if (!std::filesystem::exists(audio) &&
      Run(words("audiotestsrc num-buffers=470 ! audio/x-raw,rate=48000,channels=2 ! avenc_aac bitrate=128000 ! "
                "rtpmp4gpay pt=97 ! rtpstreampay ! filesink location=" + audio)) != 0)
    return {};
  return Merge(ReadRfc4571(video), ReadRfc4571(audio), "GStreamer capture, " + dir);
}

Capture Synthetic() {
  // 10 s at 25 fps: a 150 kB key frame every 2 s, 18 kB pictures between
  // (4 Mbit/s), and 48 kHz AAC of 370-byte units (about 140 kbit/s).
  PacketizerOptions vo;
  vo.payload_type = kVideoType;
  H264Packetizer video(vo);
  const Format af = Mpeg4AudioFormat(kAudioType, {.object_type = 2, .sample_rate = 48000, .channel_config = 2,
                                                  .channel_count = 2});
  auto audio = AacPacketizer::Create(af);
  std::vector<std::vector<std::uint8_t>> v, a;
  std::vector<std::uint8_t> nal;
  for (int f = 0; f < 250; ++f) {
    nal.assign(f % 50 == 0 ? 150000 : 18000, 0x5a);
    nal[0] = f % 50 == 0 ? 0x65 : 0x41;
    const Nal nals[] = {nal};
    const auto batch = video.Packetize(nals, static_cast<std::uint32_t>(f * 3600));
    for (const auto& p : *batch) {
      v.emplace_back();
      p.MarshalTo(v.back());
    }
  }
  std::vector<std::uint8_t> unit(370, 0x21);
  for (int k = 0; k < 469; ++k) {
    const std::span<const std::uint8_t> units[] = {unit};
    const auto batch = audio->Packetize(units, static_cast<std::uint32_t>(k * 1024));
    for (const auto& p : *batch) {
      a.emplace_back();
      p.MarshalTo(a.back());
    }
  }
  return Merge(v, a, "synthetic");
}

const Capture& TheCapture() {
  static const Capture c = [] {
    Capture g = CaptureFromGStreamer();
    return g.packets.empty() ? Synthetic() : g;
  }();
  return c;
}

void BM_DepacketizeH264Aac(benchmark::State& state) {
  const Capture& c = TheCapture();
  const Format af = Mpeg4AudioFormat(kAudioType, {.object_type = 2, .sample_rate = 48000, .channel_config = 2,
                                                  .channel_count = 2});
  H264Depacketizer video;
  auto audio = AacDepacketizer::Create(af);
  RtpPacket packet;
  AccessUnit video_au, audio_au;
  std::size_t units = 0, errors = 0;
  auto pass = [&] {
    video.Reset();
    audio->Reset();
    for (const auto& wire : c.packets) {
      if (!packet.Unmarshal(wire)) {
        ++errors;
        continue;
      }
      if (packet.payload_type == kVideoType) {
        if (!video.Push(packet)) ++errors;
        while (video.Pull(video_au)) ++units;
      } else {
        if (!audio->Push(packet)) ++errors;
        while (audio->Pull(audio_au)) units += audio_au.units.size();
      }
    }
  };
  pass();  // warm: every buffer reaches its working size
  const std::size_t allocations_before = g_allocations.load();
  std::size_t passes = 0;
  for (auto _ : state) {
    pass();
    ++passes;
  }
  const double allocations = static_cast<double>(g_allocations.load() - allocations_before);
  state.SetBytesProcessed(static_cast<std::int64_t>(c.bytes * passes));
  state.SetItemsProcessed(static_cast<std::int64_t>(c.packets.size() * passes));
  state.counters["x_realtime"] = benchmark::Counter(c.seconds, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["allocs_per_packet"] = allocations / static_cast<double>(c.packets.size() * passes);
  state.counters["units_per_pass"] = static_cast<double>(units) / static_cast<double>(passes + 1);
  state.counters["errors"] = static_cast<double>(errors);
  state.counters["media_seconds"] = c.seconds;
  state.SetLabel(c.source);
}
BENCHMARK(BM_DepacketizeH264Aac)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orvane::media

BENCHMARK_MAIN();
