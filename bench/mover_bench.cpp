// Moving recordings across file systems, tmpfs to disk, with their rows
// updated, against `cp -r` + `sync` of the same files. Each round writes
// 2 GiB of 60 s segments (72 files of ~30 MB, what a 4 Mbit/s camera records
// in a minute) to /dev/shm, then times the Mover moving them into a folder
// on the disk, or cp copying them there and sync flushing them. Target: the
// mover at over 80% of cp's throughput.
//
//   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVANE_BENCH=ON
//   ninja -C build/release mover_bench && build/release/bench/mover_bench [GiB] [rounds]
//
// The disk folder is made under $TMPDIR (or /tmp); it must not be tmpfs.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/base/file.hpp"
#include "internal/storage/mover.hpp"
#include "internal/storage/storage.hpp"
#include "internal/store/store.hpp"

extern char** environ;

namespace orvane::storage {
namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "mover_bench: %s\n", why.c_str());
  std::exit(1);
}

int Spawn(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) Die("cannot run " + argv[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

struct Files {
  std::vector<std::string> rel;
  std::int64_t each_bytes = 0;
  std::int64_t total_bytes() const { return each_bytes * static_cast<std::int64_t>(rel.size()); }
};

// The segments of one round, written to `root` (day folders as the recorder makes them).
Files WriteSegments(const std::string& root, std::int64_t total_bytes) {
  Files f;
  const int count = static_cast<int>((total_bytes + 29'999'999) / 30'000'000);
  f.each_bytes = total_bytes / count;
  std::string data(static_cast<std::size_t>(f.each_bytes), '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 2654435761u) >> 13);
  for (int i = 0; i < count; ++i) {
    const std::string rel = fmt::format("cam{}/main/2026-12-17/{:02}-{:02}-00.mp4", i % 4, 10 + i / 60, i % 60);
    if (!MkdirAll(std::filesystem::path(root + "/" + rel).parent_path().string(), 0750)) Die("mkdir");
    if (!WriteFile(root + "/" + rel, data, 0640)) Die("cannot write to " + root);
    f.rel.push_back(rel);
  }
  return f;
}

double MoverRound(const std::string& shm, const std::string& disk, std::int64_t bytes) {
  const std::string src = shm + "/old", dest = disk + "/recordings";
  std::filesystem::create_directories(src);
  std::filesystem::create_directories(dest);
  if (!Prepare(src) || !Prepare(dest)) Die("prepare");
  auto db = store::Store::Open(disk + "/bench.db");
  if (!db) Die(db.error().what());
  const Files files = WriteSegments(src, bytes);
  const Time start = Time(std::chrono::seconds(1'800'000'000));
  for (std::size_t i = 0; i < files.rel.size(); ++i) {
    store::Segment row{.ID = 0, .Root = src, .CameraID = "cam", .Stream = "main", .Start = start + std::chrono::minutes(i),
                       .End = start + std::chrono::minutes(i + 1), .Path = files.rel[i], .Bytes = files.each_bytes,
                       .Codec = "h264", .Complete = true};
    if (!(*db)->CreateSegment(Context(), row)) Die("row");
  }
  Storage storage(dest, "");
  storage.SetLocations({{.ID = 1, .Path = src, .Role = "record", .Enabled = false}});
  Mover mover(storage, **db);
  const auto t0 = Clock::now();
  if (auto s = mover.Start(Context()); !s) Die(s.error().what());
  mover.Wait();
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  const MoveStatus st = mover.Status();
  if (st.State != "done" || st.Moved != static_cast<std::int64_t>(files.rel.size())) Die("move: " + st.State + " " + st.Error);
  (void)(*db)->Close();
  std::filesystem::remove_all(src);
  std::filesystem::remove_all(dest);
  std::filesystem::remove(disk + "/bench.db");
  return static_cast<double>(files.total_bytes()) / secs;
}

double CpRound(const std::string& shm, const std::string& disk, std::int64_t bytes) {
  const std::string src = shm + "/old", dest = disk + "/copy";
  std::filesystem::create_directories(src);
  const Files files = WriteSegments(src, bytes);
  Spawn({"sync"});  // the page cache starts as clean as the mover's rounds find it
  const auto t0 = Clock::now();
  if (Spawn({"cp", "-r", src, dest}) != 0) Die("cp failed");
  if (Spawn({"sync"}) != 0) Die("sync failed");
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::filesystem::remove_all(src);
  std::filesystem::remove_all(dest);
  return static_cast<double>(files.total_bytes()) / secs;
}

int Main(int argc, char** argv) {
  const double gib = argc > 1 ? std::atof(argv[1]) : 2.0;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const auto bytes = static_cast<std::int64_t>(gib * (1 << 30));
  const char* tmp = std::getenv("TMPDIR");
  const std::string disk = fmt::format("{}/orvane-mover-bench-{}", tmp ? tmp : "/tmp", ::getpid());
  const std::string shm = fmt::format("/dev/shm/orvane-mover-bench-{}", ::getpid());
  std::filesystem::create_directories(disk);
  std::filesystem::create_directories(shm);
  if (SameDevice(disk, shm)) Die(disk + " is on tmpfs too");
  auto free_shm = DiskUsage(shm);
  if (!free_shm || free_shm->free_bytes < static_cast<std::uint64_t>(bytes) + (64 << 20))
    Die("not enough room in /dev/shm for the round; pass fewer GiB");

  std::printf("moving %.2f GiB of 60 s segments /dev/shm -> %s, %d rounds\n", gib, disk.c_str(), rounds);
  double best_mover = 0, best_cp = 0, sum_mover = 0, sum_cp = 0;
  for (int r = 0; r < rounds; ++r) {  // alternating, so both see the same disk state
    const double m = MoverRound(shm, disk, bytes);
    const double c = CpRound(shm, disk, bytes);
    std::printf("round %d: mover %7.1f MiB/s   cp+sync %7.1f MiB/s   ratio %.2f\n", r + 1, m / (1 << 20),
                c / (1 << 20), m / c);
    best_mover = std::max(best_mover, m), best_cp = std::max(best_cp, c);
    sum_mover += m, sum_cp += c;
  }
  std::printf("mean: mover %.1f MiB/s, cp+sync %.1f MiB/s, ratio %.2f (target > 0.80)\n", sum_mover / rounds / (1 << 20),
              sum_cp / rounds / (1 << 20), sum_mover / sum_cp);
  std::printf("best: mover %.1f MiB/s, cp+sync %.1f MiB/s, ratio %.2f\n", best_mover / (1 << 20), best_cp / (1 << 20),
              best_mover / best_cp);
  std::filesystem::remove_all(disk);
  std::filesystem::remove_all(shm);
  return 0;
}

}  // namespace
}  // namespace orvane::storage

int main(int argc, char** argv) { return orvane::storage::Main(argc, argv); }
