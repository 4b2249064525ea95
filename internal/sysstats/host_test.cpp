/*
 * Tests the host readers at three levels. The parsers get literal text, HostReaders gets a fixture
 * tree under a temporary root, and two tests compare the real kernel's counters with a known
 * amount of CPU work and network traffic. The network test needs root and iproute2, and skips
 * itself without them. It reads the counters through a separate probe program, because they belong
 * to the network namespace a process runs in.
 */
#include "internal/sysstats/host.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/testing/process.hpp"
#include "internal/testing/temp_dir.hpp"

namespace orvane::sysstats {
namespace {

using orvane::testing::FindOnPath;
using orvane::testing::TempDir;

// Makes the parent directories first, since ofstream creates only the file.
void Write(const std::string& path, std::string_view text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << text;
}

TEST(HostParse, ProcStat) {
  struct Case {
    const char* text;
    bool ok;
    std::uint64_t busy, total;
  };
  // In the four-field case the total is 10 and idle is 4, so 6 are busy; the absent fields count
  // as 0.
  const Case cases[] = {
      // user nice system idle iowait irq softirq steal guest guest_nice: guests are inside user
      {"cpu  10 2 3 100 5 1 1 0 7 7\ncpu0 1 1 1 1 1 1 1 1 1 1\n", true, 17, 122},
      {"cpu 1 2 3 4\n", true, 6, 10},  // old kernels: four fields
      {"cpu0 1 2 3 4 5\n", false, 0, 0},
      {"cpu 1 x 3 4 5\n", false, 0, 0},
      {"", false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::uint64_t busy = 0, total = 0;
    ASSERT_EQ(ParseProcStat(c.text, busy, total), c.ok);
    // The outputs mean nothing after a refused text.
    if (!c.ok) continue;
    EXPECT_EQ(busy, c.busy);
    EXPECT_EQ(total, c.total);
  }
}

TEST(HostParse, NetDevSumsEveryInterfaceButLoopback) {
  // Covers a padded name, a number touching the colon and a loopback line whose 5000 bytes must
  // not appear in the sums.
  const char* text =
      "Inter-|   Receive                                                |  Transmit\n"
      " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls "
      "carrier compressed\n"
      "    lo: 5000      50    0    0    0     0          0         0     5000      50    0    0    0     0       0 "
      "         0\n"
      "  eth0:1000 10 0 0 0 0 0 0 200 2 0 0 0 0 0 0\n"
      "wlan0: 30 1 0 0 0 0 0 0 4 1 0 0 0 0 0 0\n";
  std::uint64_t rx = 0, tx = 0;
  ASSERT_TRUE(ParseNetDev(text, rx, tx));
  // 1000 + 30 received; the sent sum below is 200 + 4.
  EXPECT_EQ(rx, 1030u);
  EXPECT_EQ(tx, 204u);
  // Headings alone name no interface, and the line after has three numbers where nine are needed.
  // Both must fail instead of reporting zero traffic.
  EXPECT_FALSE(ParseNetDev("Inter-|\n face |\n", rx, tx));
  EXPECT_FALSE(ParseNetDev("eth0: 1 2 3\n", rx, tx));
}

TEST(HostParse, Meminfo) {
  // (1000 - 250) / 1000 is 75 percent; MemFree is ignored once MemAvailable is there.
  EXPECT_EQ(ParseMeminfo("MemTotal: 1000 kB\nMemFree: 100 kB\nMemAvailable: 250 kB\n"), 75.0);
  // Before MemAvailable: free + buffers + cache.
  EXPECT_EQ(ParseMeminfo("MemTotal: 1000 kB\nMemFree: 100 kB\nBuffers: 100 kB\nCached: 300 kB\n"), 50.0);
  // A total of 0 would be a division by zero, and a missing total leaves nothing to compare with.
  EXPECT_EQ(ParseMeminfo("MemTotal: 0 kB\nMemAvailable: 0 kB\n"), std::nullopt);
  EXPECT_EQ(ParseMeminfo("MemFree: 100 kB\n"), std::nullopt);
}

TEST(HostReaders, FixtureTree) {
  TempDir root;
  Write(root.File("proc/stat"), "cpu 1 2 3 4\n");
  // The two "h" lines stand in for the headings.
  Write(root.File("proc/net/dev"), "h\nh\n eth0: 7 0 0 0 0 0 0 0 9 0 0 0 0 0 0 0\n");
  Write(root.File("proc/meminfo"), "MemTotal: 400 kB\nMemAvailable: 100 kB\n");
  // The package zone wins over an earlier one; a zone that cannot be read is passed over.
  Write(root.File("sys/class/thermal/thermal_zone0/type"), "acpitz\n");
  // Zone 0 sorts first and is readable, so it would win if types were not looked at.
  Write(root.File("sys/class/thermal/thermal_zone0/temp"), "27800\n");
  Write(root.File("sys/class/thermal/thermal_zone1/type"), "x86_pkg_temp\n");
  Write(root.File("sys/class/thermal/thermal_zone1/temp"), "48500\n");
  Write(root.File("sys/class/thermal/thermal_zone2/temp"), "garbage\n");
  const Readers r = HostReaders(root.path());
  const Reading rd = r.read();
  EXPECT_TRUE(rd.cpuOK && rd.netOK && rd.procOK);
  EXPECT_EQ(rd.cpuBusy, 6u);
  EXPECT_EQ(rd.rx, 7u);
  EXPECT_EQ(rd.tx, 9u);
  EXPECT_EQ(r.memory(), 75.0);
  // Exact comparison works because 48500 / 1000 is rounded to the same double as the literal.
  EXPECT_EQ(r.temp(), 48.5);

  // The same readers give a new answer because the directory is listed again on every call. No
  // type matches now, so the first readable zone is used.
  std::filesystem::remove_all(root.File("sys/class/thermal/thermal_zone1"));
  EXPECT_EQ(r.temp(), 27.8);

  TempDir empty;  // a host without the files (CI has no thermal zone)
  const Readers none = HostReaders(empty.path());
  const Reading nr = none.read();
  EXPECT_FALSE(nr.cpuOK);
  EXPECT_FALSE(nr.netOK);
  // The process time comes from a clock, not from a file under the root.
  EXPECT_TRUE(nr.procOK);
  EXPECT_EQ(none.memory(), std::nullopt);
  EXPECT_EQ(none.temp(), std::nullopt);
}

// A thread burning a second of CPU shows in the process's time and in the
// machine's busy time, by at least that much.
TEST(HostReaders, RealKernelCountsBurnedCPU) {
  const Readers r = HostReaders();
  const Reading before = r.read();
  ASSERT_TRUE(before.cpuOK && before.procOK);
  // The loop is timed by the thread's own CPU clock, so waiting for a busy processor does not
  // count as work. Joining before the second reading puts all of that work inside the measured
  // span.
  std::thread([] {
    timespec start{}, now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
    // Volatile keeps the compiler from removing the additions.
    volatile std::uint64_t x = 0;
    do {
      for (int i = 0; i < 100000; ++i) x = x + static_cast<std::uint64_t>(i);
      ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    } while ((now.tv_sec - start.tv_sec) * 1'000'000'000LL + (now.tv_nsec - start.tv_nsec) < 1'050'000'000LL);
  }).join();
  const Reading after = r.read();
  // The thread burns 1.05 s and 1 s is required; the spare 50 ms allows for the coarse ticks of
  // /proc/stat in the check below.
  EXPECT_GE(after.proc - before.proc, 1'000'000'000);
  // /proc/stat counts in clock ticks, so the difference is divided by ticks per second.
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  EXPECT_GE(static_cast<double>(after.cpuBusy - before.cpuBusy) / ticks, 1.0);
  EXPECT_GT(r.memory().value_or(-1), 0.0);
}

// 8 MB sent over a veth pair into a namespace of its own raise its received
// bytes by 8 MB and the headers; the same over its loopback raise nothing.
TEST(HostReaders, RealKernelCountsNetworkButNotLoopback) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
  if (FindOnPath("ip").empty()) GTEST_SKIP() << "needs iproute2";
  const std::string probe = ORVANE_NET_PROBE;
  // The process ID in the names keeps runs at the same time apart.
  const std::string a = "orvstat" + std::to_string(::getpid()) + "a", b = "orvstat" + std::to_string(::getpid()) + "b";
  // Declared before the namespaces are made, so they are deleted however the test ends. The veth
  // pair goes with them.
  struct Cleanup {
    std::string a, b;
    ~Cleanup() {
      orvane::testing::Run({"ip", "netns", "del", a});
      orvane::testing::Run({"ip", "netns", "del", b});
    }
  } cleanup{a, b};
  const auto must = [](std::vector<std::string> argv) {
    const auto res = orvane::testing::Run(argv);
    // The message prints three words, so every command passed here needs at least three.
    ASSERT_EQ(res.exit_code, 0) << argv[0] << " " << argv[1] << " " << argv[2] << ": " << res.err;
  };
  must({"ip", "netns", "add", a});
  must({"ip", "netns", "add", b});
  // Creates each end directly in its namespace, so the names va and vb cannot clash with the
  // host's interfaces.
  must({"ip", "link", "add", "va", "netns", a, "type", "veth", "peer", "name", "vb", "netns", b});
  must({"ip", "-n", a, "addr", "add", "10.231.0.1/24", "dev", "va"});
  must({"ip", "-n", b, "addr", "add", "10.231.0.2/24", "dev", "vb"});
  for (const auto& [ns, dev] : {std::pair{a, "va"}, std::pair{b, "vb"}}) {
    must({"ip", "-n", ns, "link", "set", dev, "up"});
    // Loopback starts down in a new namespace and is needed for the last part.
    must({"ip", "-n", ns, "link", "set", "lo", "up"});
  }
  // Returns received and sent bytes, in that order, as seen inside the namespace.
  const auto read = [&](const std::string& ns) -> std::pair<std::uint64_t, std::uint64_t> {
    const auto res = orvane::testing::Run({"ip", "netns", "exec", ns, probe, "read"});
    EXPECT_EQ(res.exit_code, 0) << res.err;
    unsigned long long rx = 0, tx = 0;
    EXPECT_EQ(std::sscanf(res.out.c_str(), "%llu %llu", &rx, &tx), 2) << res.out;
    return {rx, tx};
  };
  // Neighbour discovery happens once, before the measured traffic.
  must({"ip", "netns", "exec", b, probe, "send", "10.231.0.1", "9", "1"});

  // Traffic goes from b to a, so it is a's received count that must grow.
  const auto before = read(a);
  must({"ip", "netns", "exec", b, probe, "send", "10.231.0.1", "9", "8000000"});
  const auto after = read(a);
  const auto grew = after.first - before.first;
  EXPECT_GE(grew, 8'000'000u);
  // 8,000,000 bytes make 5,715 datagrams of up to 1400 bytes. With 42 bytes of Ethernet, IP and
  // UDP headers each, that is about 8,240,030, under this limit; counting traffic twice would
  // break it.
  EXPECT_LE(grew, 8'400'000u);

  const auto before_lo = read(a);
  must({"ip", "netns", "exec", a, probe, "send", "127.0.0.1", "9", "8000000"});
  const auto after_lo = read(a);
  // The 8 MB over loopback must not show; the allowance is for stray packets on the veth link.
  EXPECT_LT(after_lo.first - before_lo.first, 10'000u);
}

}  // namespace
}  // namespace orvane::sysstats
