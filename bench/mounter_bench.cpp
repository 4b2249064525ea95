// The drive mounter's check, listing included, as it runs every 15 s while
// the service runs: 4 USB drives of 4 partitions each in a /sys/block and
// udev fixture, and a 300-line mount table in which half the partitions are
// mounted. After the first check nothing is new, so no helper call is made:
// what is measured is the listing and the comparison. Target: under 1 ms.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "internal/disks/disk.hpp"
#include "internal/nvr/helper_jobs.hpp"

namespace {

namespace fs = std::filesystem;

void Put(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// The fixture's roots in a fresh folder under /tmp.
orvane::disks::Roots Fixture(const fs::path& root) {
  std::string mountinfo;
  int line = 0;
  for (int d = 0; d < 4; ++d) {
    const std::string drive = fmt::format("sd{}", static_cast<char>('a' + d));
    const int major = 8, minor = d * 16;
    Put(root / "sys" / drive / "dev", fmt::format("{}:{}\n", major, minor));
    Put(root / "sys" / drive / "size", "62500000\n");
    Put(root / "udev" / fmt::format("b{}:{}", major, minor),
        fmt::format("E:ID_BUS=usb\nE:ID_MODEL=Stick_{}\nE:ID_SERIAL_SHORT=SER{}\n", d, d));
    for (int p = 1; p <= 4; ++p) {
      const std::string part = fmt::format("{}{}", drive, p);
      const std::string dev = fmt::format("{}:{}", major, minor + p);
      Put(root / "sys" / drive / part / "dev", dev + "\n");
      Put(root / "sys" / drive / part / "size", "15000000\n");
      Put(root / "sys" / drive / part / "partition", fmt::format("{}\n", p));
      Put(root / "udev" / ("b" + dev),
          fmt::format("E:ID_FS_TYPE=ext4\nE:ID_FS_LABEL=REC{}\nE:ID_FS_LABEL_ENC=REC\\x20{}\n", part, part));
      if (p % 2 == 0)
        mountinfo += fmt::format("{} 1 {} / /media/REC\\040{} rw,noatime - ext4 /dev/{} rw\n", 100 + line++, dev,
                                 part, part);
    }
  }
  for (; line < 300; ++line)  // the rest of a busy host: tmpfs, cgroups, overlays, binds
    mountinfo += fmt::format("{} 1 0:{} / /run/user/{} rw,nosuid - tmpfs tmpfs rw,mode=700\n", 100 + line, line, line);
  Put(root / "mountinfo", mountinfo);
  return {.SysBlock = (root / "sys").string(), .UdevData = (root / "udev").string(),
          .Mountinfo = (root / "mountinfo").string()};
}

// Arg 1: the service's listing, which keeps unchanged files between checks
// (disks::Lister); 0: a fresh listing each time (disks::List).
void MounterCheck(benchmark::State& state) {
  char tmpl[] = "/tmp/mounter-bench-XXXXXX";
  const fs::path root = ::mkdtemp(tmpl);
  const orvane::disks::Roots roots = Fixture(root);
  int mount_calls = 0;
  orvane::nvr::HelperCalls calls;
  calls.Available = [] { return true; };
  if (state.range(0) != 0) {
    calls.List = [lister = std::make_shared<orvane::disks::Lister>(roots)](const orvane::Context& ctx) {
      return lister->List(ctx);
    };
  } else {
    calls.List = [&roots](const orvane::Context& ctx) { return orvane::disks::List(ctx, roots); };
  }
  calls.Mount = [&mount_calls](const orvane::Context&) {
    ++mount_calls;
    return orvane::helper::Partial<std::vector<std::string>>{};
  };
  orvane::nvr::Mounter mounter(calls);
  const orvane::Context ctx;
  mounter.Check(ctx);  // the eight unmounted partitions are news once
  for (auto _ : state) mounter.Check(ctx);
  if (mount_calls != 1) state.SkipWithError("the mounter asked the helper again without news");
  auto listed = orvane::disks::List(ctx, roots);
  if (!listed || listed->size() != 4) state.SkipWithError("the fixture does not list 4 drives");
  fs::remove_all(root);
}
BENCHMARK(MounterCheck)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
