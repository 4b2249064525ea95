// Recordings for bench/export_https.sh: writes `files` segment files of one
// camera stream under a recordings folder, each `seconds` long at about
// `kbit` kbit/s (25 pictures and 50 sound packets a second, a fragment a
// second), and prints the SQL that indexes them (camera "bench", stream
// "main", from 2026-10-27T10:00:00Z on).
//
//   export_fixture <recordings folder> [files=11] [seconds=55] [kbit=3000]
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "internal/mp4/init.hpp"
#include "internal/segment/writer.hpp"

int main(int argc, char** argv) {
  using namespace orvane;
  if (argc < 2) {
    std::fprintf(stderr, "usage: export_fixture <recordings folder> [files] [seconds] [kbit]\n");
    return 2;
  }
  const std::string root = argv[1];
  const int files = argc > 2 ? std::atoi(argv[2]) : 11;
  const int seconds = argc > 3 ? std::atoi(argv[3]) : 55;
  const int kbit = argc > 4 ? std::atoi(argv[4]) : 3000;
  constexpr int kFps = 25, kSoundPerSecond = 50, kSoundBytes = 200;
  const std::size_t picture = static_cast<std::size_t>(kbit) * 1000 / 8 / kFps - kSoundBytes * kSoundPerSecond / kFps;
  const std::int64_t t0 = 1'793'095'200'000'000'000;  // 2026-10-27T10:00:00Z
  for (int f = 0; f < files; ++f) {
    const std::string rel = fmt::format("bench/main/{:04}.mp4", f);
    auto w = segment::Writer::Create(root + "/" + rel, {{1, 90000, mp4::MJPEG{1920, 1080}}, {2, 48000, mp4::Opus{2}}});
    if (!w) {
      std::fprintf(stderr, "%s\n", w.error().what().c_str());
      return 1;
    }
    std::int64_t bytes = 0;
    for (int s = 0; s < seconds; ++s) {
      for (int k = 0; k < kFps; ++k) {
        const int n = s * kFps + k;
        (*w)->WriteSample(0, std::int64_t{n} * 90000 / kFps, 0, mp4::Bytes(picture, static_cast<std::uint8_t>(n)), k == 0);
        bytes += static_cast<std::int64_t>(picture);
      }
      for (int k = 0; k < kSoundPerSecond; ++k) {
        const int n = s * kSoundPerSecond + k;
        (*w)->WriteSample(1, std::int64_t{n} * 48000 / kSoundPerSecond, 0, mp4::Bytes(kSoundBytes, 0x5a), true);
        bytes += kSoundBytes;
      }
      if (s > 0) {
        if (auto st = (*w)->Flush(); !st) {
          std::fprintf(stderr, "%s\n", st.error().what().c_str());
          return 1;
        }
      }
    }
    (*w)->EndTrackAt(0, std::int64_t{seconds} * 90000);
    (*w)->EndTrackAt(1, std::int64_t{seconds} * 48000);
    if (auto st = (*w)->Close(); !st) {
      std::fprintf(stderr, "%s\n", st.error().what().c_str());
      return 1;
    }
    const std::int64_t start = t0 + std::int64_t{f} * seconds * 1'000'000'000;
    std::printf(
        "INSERT INTO segments (camera_id, stream, start_ns, end_ns, path, bytes, codec, complete) "
        "VALUES ('bench', 'main', %lld, %lld, '%s', %lld, 'mjpeg,opus', 1);\n",
        static_cast<long long>(start), static_cast<long long>(start + std::int64_t{seconds} * 1'000'000'000),
        rel.c_str(), static_cast<long long>(bytes));
  }
  return 0;
}
