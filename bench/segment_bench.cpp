// Segment files: what the writer costs over plain write() of the same bytes,
// and how little a seek scan reads.
//
//   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVANE_BENCH=ON
//   ninja -C build/release segment_bench && build/release/bench/segment_bench
//
// ORVANE_BENCH_DIR names the folder to write in (default /var/tmp), so that
// both sides write to the same disk.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "internal/segment/reader.hpp"
#include "internal/segment/writer.hpp"

namespace orvane::segment {
namespace {

// 4 Mbit/s at 25 frames a second, a key frame every 2 s: 2 s fragments of
// one key frame of 100 kB and 49 frames sharing the rest of the 1 MB.
constexpr int kFps = 25;
constexpr int kFramesPerFragment = 2 * kFps;
constexpr std::size_t kFragmentBytes = 4'000'000 / 8 * 2;
constexpr std::size_t kKeyBytes = 100'000;
constexpr std::size_t kOtherBytes = (kFragmentBytes - kKeyBytes) / (kFramesPerFragment - 1);
constexpr std::int64_t kTotalBytes = std::int64_t(1) << 30;

std::string BenchDir() {
  const char* d = std::getenv("ORVANE_BENCH_DIR");
  return d ? d : "/var/tmp";
}

// Stand-in length-prefixed H.264 access units; the writer never looks inside.
const std::vector<TrackSettings>& Tracks() {
  static const std::vector<TrackSettings> tracks = {{1, 90000, mp4::MJPEG{1920, 1080}}};
  return tracks;
}

std::vector<mp4::Bytes> FragmentFrames() {
  std::vector<mp4::Bytes> frames;
  for (int i = 0; i < kFramesPerFragment; i++) frames.emplace_back(i == 0 ? kKeyBytes : kOtherBytes, std::uint8_t(i));
  return frames;
}

// The writer as the recorder drives it: one sample per frame, a Flush at
// every key frame, Close (with its fsync) at the end.
void BM_WriterGiB(benchmark::State& state) {
  const std::string path = BenchDir() + "/orvane-bench-writer.mp4";
  for (auto _ : state) {
    state.PauseTiming();
    ::unlink(path.c_str());
    state.ResumeTiming();
    auto w = Writer::Create(path, Tracks());
    if (!w) {
      state.SkipWithError(w.error().what().c_str());
      return;
    }
    std::int64_t t = 0;
    while ((*w)->Size() < kTotalBytes) {
      state.PauseTiming();  // the frames come from the depacketiser, not from the writer
      auto frames = FragmentFrames();
      state.ResumeTiming();
      for (int i = 0; i < kFramesPerFragment; i++) {
        (*w)->WriteSample(0, t, 0, std::move(frames[static_cast<std::size_t>(i)]), i == 0);
        t += 90000 / kFps;
        if (i == 0 && !(*w)->Flush()) {
          state.SkipWithError("flush");
          return;
        }
      }
    }
    if (!(*w)->Close()) state.SkipWithError("close");
  }
  state.SetBytesProcessed(state.iterations() * kTotalBytes);
  ::unlink(path.c_str());
}
BENCHMARK(BM_WriterGiB)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(9);

// The same bytes with one write() per fragment and an fsync at the end.
void BM_PlainWriteGiB(benchmark::State& state) {
  const std::string path = BenchDir() + "/orvane-bench-plain.bin";
  for (auto _ : state) {
    state.PauseTiming();
    ::unlink(path.c_str());
    state.ResumeTiming();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
    std::int64_t written = 0;
    while (written < kTotalBytes) {
      state.PauseTiming();
      std::string fragment;
      for (const auto& f : FragmentFrames()) fragment.append(f.begin(), f.end());
      state.ResumeTiming();
      const ssize_t n = ::write(fd, fragment.data(), fragment.size());
      if (n != static_cast<ssize_t>(fragment.size())) {
        state.SkipWithError("write");
        break;
      }
      written += n;
    }
    ::fsync(fd);
    ::close(fd);
  }
  state.SetBytesProcessed(state.iterations() * kTotalBytes);
  ::unlink(path.c_str());
}
BENCHMARK(BM_PlainWriteGiB)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(9);

// Bytes this process has read through read system calls (pread included).
std::int64_t BytesRead() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::int64_t value = 0;
  while (io >> key >> value)
    if (key == "rchar:") return value;
  return 0;
}

// A 60 s segment as the recorder writes it: video in 1 s fragments with
// 8 kHz AAC-sized audio samples beside it.
std::string SixtySecondSegment() {
  const std::string path = BenchDir() + "/orvane-bench-60s.mp4";
  ::unlink(path.c_str());
  std::vector<TrackSettings> tracks = Tracks();
  tracks.push_back({2, 8000, mp4::AAC{{0x15, 0x88}}});
  auto w = Writer::Create(path, tracks);
  if (!w) std::abort();
  std::int64_t audio = 0;
  for (int frame = 0; frame < 60 * kFps; frame++) {
    const bool key = frame % kFps == 0;
    const std::int64_t t = std::int64_t(frame) * 90000 / kFps;
    while (audio * 90000 / 8000 <= t) (*w)->WriteSample(1, (audio += 1024) - 1024, 0, mp4::Bytes(200, 1), true);
    (*w)->WriteSample(0, t, 0, mp4::Bytes(key ? kKeyBytes : kOtherBytes / 2, 2), key);
    if (key && !(*w)->Flush()) std::abort();
  }
  if (!(*w)->Close()) std::abort();
  return path;
}

void BM_SeekScan60s(benchmark::State& state) {
  const std::string path = SixtySecondSegment();
  std::int64_t read = 0, fragments = 0, file_size = 0;
  for (auto _ : state) {
    const std::int64_t before = BytesRead();
    auto r = Reader::Open(path);
    if (!r) {
      state.SkipWithError(r.error().what().c_str());
      return;
    }
    std::int64_t off = (*r)->DataStart();
    for (;;) {
      auto head = (*r)->ReadFragmentHead(off);
      if (!head) break;
      off += head->size;
      fragments++;
    }
    file_size = off;
    read += BytesRead() - before;
  }
  state.counters["bytes_read_per_scan"] = double(read) / double(state.iterations());
  state.counters["file_bytes"] = double(file_size);
  state.counters["fragments"] = double(fragments) / double(state.iterations());
  ::unlink(path.c_str());
}
BENCHMARK(BM_SeekScan60s)->Unit(benchmark::kMicrosecond);

// For comparison: ScanFile reads every fragment whole.
void BM_FullScan60s(benchmark::State& state) {
  const std::string path = SixtySecondSegment();
  std::int64_t read = 0;
  for (auto _ : state) {
    const std::int64_t before = BytesRead();
    auto scanned = ScanFile(path);
    if (!scanned) {
      state.SkipWithError(scanned.error().what().c_str());
      return;
    }
    benchmark::DoNotOptimize(scanned->second.duration);
    read += BytesRead() - before;
  }
  state.counters["bytes_read_per_scan"] = double(read) / double(state.iterations());
  ::unlink(path.c_str());
}
BENCHMARK(BM_FullScan60s)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orvane::segment

BENCHMARK_MAIN();
