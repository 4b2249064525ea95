// One camera stream recorded to disk: RTP packets of a captured 1080p H.264
// (about 4 Mbit/s, B-frames, 2 s key-frame distance) + AAC stream through a
// recorder session into segment files and a real database, as ingest feeds it.
//
// RecordOneStream runs the session's work on the benchmark's thread (no
// worker thread) and reports "realtime_x": seconds of stream recorded per
// second of CPU time; CPU time per stream-hour is 3600 / realtime_x seconds.
// RecordParallelStreams records 64 streams at once, each session stepped by
// its own thread into one shared database and folder, and reports the
// stream-seconds recorded per second of wall time (run it under
// /usr/bin/time for the process's CPU time).
//
// The capture is made once with GStreamer into $TMPDIR/orvane-recorder-bench.
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "internal/base/file.hpp"
#include "internal/media/aac.hpp"
#include "internal/media/format.hpp"
#include "internal/media/rtp_packet.hpp"
#include "internal/media/sdp.hpp"
#include "internal/recorder/capture_testing.hpp"
#include "internal/recorder/recorder.hpp"
#include "internal/storage/storage.hpp"
#include "internal/store/store.hpp"
#include "internal/testing/process.hpp"

namespace {

using namespace std::chrono_literals;
using orvane::Duration;
using orvane::Time;

constexpr int kSeconds = 30;

namespace rt = orvane::recorder::testing;

std::string Folder() {
  const char* tmp = std::getenv("TMPDIR");
  return std::string(tmp != nullptr ? tmp : "/tmp") + "/orvane-recorder-bench";
}

// The capture, made once: packets in sending order, and when each is sent
// (nanoseconds from the first).
struct Recorded {
  std::vector<rt::Packet> packets;
  std::vector<std::int64_t> send_ns;
  bool empty() const { return packets.empty(); }
};

const Recorded& Capture() {
  static const Recorded recorded = [] {
    Recorded out;
    const std::string dir = Folder();
    std::filesystem::create_directories(dir);
    const std::string v = dir + "/video.rtp", a = dir + "/audio.rtp";
    if (!std::filesystem::exists(v) || !std::filesystem::exists(a)) {
      const std::string pipeline =
          "gst-launch-1.0 -q videotestsrc num-buffers=" + std::to_string(kSeconds * 25) +
          " pattern=snow ! video/x-raw,width=1920,height=1080,framerate=25/1 ! x264enc bitrate=4500 "
          "key-int-max=50 bframes=2 speed-preset=ultrafast ! video/x-h264,profile=main ! rtph264pay "
          "config-interval=-1 timestamp-offset=0 pt=96 ! rtpstreampay ! filesink location=" + v +
          " audiotestsrc num-buffers=" + std::to_string(kSeconds * 50) +
          " samplesperbuffer=960 ! audio/x-raw,rate=48000,channels=2 ! avenc_aac ! rtpmp4gpay timestamp-offset=0 "
          "pt=97 ! rtpstreampay ! filesink location=" + a;
      std::vector<std::string> words;
      std::stringstream split(pipeline);
      for (std::string w; split >> w;) words.push_back(w);
      if (orvane::testing::Run(words).exit_code != 0) {
        std::filesystem::remove(v);
        std::filesystem::remove(a);
        return out;
      }
    }
    out.packets = rt::Interleave(rt::ReadRtpStream(v, true), 90000, rt::ReadRtpStream(a, false), 48000, out.send_ns);
    return out;
  }();
  return recorded;
}

double MediaSeconds() {
  const auto& c = Capture();
  return c.empty() ? 0 : static_cast<double>(c.send_ns.back() - c.send_ns.front()) / 1e9;
}

orvane::media::Session Description() {
  orvane::media::Session d;
  orvane::media::Media video;
  video.formats.push_back(orvane::media::H264Format(96, {}, {}));
  d.medias.push_back(video);
  orvane::media::AudioSpecificConfig config;
  config.object_type = 2;
  config.sample_rate = 48000;
  config.channel_config = 2;
  config.channel_count = 2;
  orvane::media::Media audio;
  audio.formats.push_back(orvane::media::Mpeg4AudioFormat(97, config));
  d.medias.push_back(audio);
  return d;
}

// A recordings folder and a database, shared by every stream of a run.
struct Site {
  Site() {
    dir = Folder() + "/run-" + std::to_string(::getpid());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir + "/rec");
    (void)orvane::storage::Prepare(dir + "/rec");
    store = std::move(*orvane::store::Store::Open(dir + "/db.sqlite"));
    storage = std::make_unique<orvane::storage::Storage>(dir + "/rec", "");
    folders = std::make_unique<orvane::recorder::StorageFolders>(*storage);
  }
  ~Site() {
    (void)store->Close();
    std::filesystem::remove_all(dir);
  }
  std::string dir;
  std::unique_ptr<orvane::store::Store> store;
  std::unique_ptr<orvane::storage::Storage> storage;
  std::unique_ptr<orvane::recorder::StorageFolders> folders;
};

// Records the capture once as camera `camera`, starting at `base`: a new session on the same recorder.
void RecordOnce(orvane::recorder::Recorder& r, std::atomic<std::int64_t>& now, Time base, bool worker) {
  const Recorded& c = Capture();
  auto s = r.NewSession(Description(), {.worker = worker});
  if (!s) return;
  for (std::size_t i = 0; i < c.packets.size(); ++i) {
    const rt::Packet& p = c.packets[i];
    now.store(orvane::UnixNanos(base) + c.send_ns[i]);
    (*s)->WritePacket(p.video ? 0 : 1, p.rtp.payload_type, p.rtp, p.pts, true);
    if (!worker)
      while ((*s)->Step()) {
      }
  }
  (*s)->Close();
}

orvane::recorder::Config StreamConfig(Site& site, const std::string& camera, std::atomic<std::int64_t>& now) {
  orvane::recorder::Config cfg;
  cfg.Store = site.store.get();
  cfg.Storage = site.folders.get();
  cfg.CameraID = camera;
  cfg.Stream = "main";
  cfg.Now = [&now] { return orvane::FromUnixNanos(now.load()); };
  return cfg;
}

void RecordOneStream(benchmark::State& state) {
  if (Capture().empty()) {
    state.SkipWithError("no capture: gst-launch-1.0 with x264enc and avenc_aac is needed");
    return;
  }
  Site site;
  std::atomic<std::int64_t> now{0};
  orvane::recorder::Recorder r(StreamConfig(site, "bench", now));
  Time base = orvane::FromUnixNanos(1'765'000'000'000'000'000);
  for (auto _ : state) {
    RecordOnce(r, now, base, false);
    base += 1h;  // every run into new file names
  }
  state.counters["realtime_x"] =
      benchmark::Counter(MediaSeconds() * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  const auto status = r.Status();
  auto rows = site.store->SegmentsBetween(orvane::Context(), "bench", "main", orvane::FromUnixNanos(1),
                                          orvane::FromUnixNanos(INT64_MAX / 2));
  std::int64_t bytes = 0;
  for (const auto& row : rows.value_or(std::vector<orvane::store::Segment>{})) bytes += row.Bytes;
  state.counters["segments"] = static_cast<double>(rows ? rows->size() : 0);
  state.counters["MB_per_run"] = static_cast<double>(bytes) / 1e6 / static_cast<double>(state.iterations());
  if (!status.LastError.empty()) state.SkipWithError(status.LastError.c_str());
}
BENCHMARK(RecordOneStream)->Unit(benchmark::kMillisecond)->MinTime(5);

void RecordParallelStreams(benchmark::State& state) {
  if (Capture().empty()) {
    state.SkipWithError("no capture");
    return;
  }
  static std::unique_ptr<Site> site;
  static std::mutex mu;
  if (state.thread_index() == 0) {
    std::lock_guard lock(mu);
    site = std::make_unique<Site>();
  }
  // Every thread waits here for the site (Google Benchmark starts the timing together).
  for (auto _ : state) {
    Site* s = nullptr;
    {
      std::lock_guard lock(mu);
      s = site.get();
    }
    std::atomic<std::int64_t> now{0};
    orvane::recorder::Recorder r(StreamConfig(*s, "cam" + std::to_string(state.thread_index()), now));
    RecordOnce(r, now, orvane::FromUnixNanos(1'765'000'000'000'000'000), false);
  }
  if (state.thread_index() == 0) {  // every thread has passed the loop's end by now
    std::lock_guard lock(mu);
    site.reset();
  }
  state.counters["realtime_x"] =
      benchmark::Counter(MediaSeconds() * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(RecordParallelStreams)->Threads(64)->Iterations(1)->MeasureProcessCPUTime()->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
