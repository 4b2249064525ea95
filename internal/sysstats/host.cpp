/*
 * Turns kernel text files and the process CPU clock into the counters and figures a Sampler works
 * with. HostReaders builds closures over a root path; every call reads its files afresh through
 * Slurp and hands the text to the parsers, which split it with Fields and ParseU64. A missing or
 * malformed file shows up as an unset flag or an empty optional, not as an exception from the
 * parser. The parsers see only text, so they can be fed strings directly.
 */
#include "internal/sysstats/host.hpp"

#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <filesystem>
#include <string_view>
#include <thread>

#include "internal/base/file.hpp"


namespace orvane::sysstats {
namespace {

// One read(2) loop: a stream and its buffers cost more than the few
// hundred bytes a /proc file holds, once a minute.
std::optional<std::string> Slurp(const std::string& path) {
  auto text = ReadFile(path);
  // The cause is dropped: callers only need to know there is no text.
  if (!text) return std::nullopt;
  return std::move(*text);
}

bool ReadProcessCPU(std::int64_t& ns) {
  timespec ts{};
  if (::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts) != 0) return false;
  // Widened before multiplying, since a 32-bit product would overflow after two seconds.
  ns = static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
  return true;
}

// The views point into the caller's text and must not outlive it. Runs of blanks count as one
// separator, and a blank line gives no fields.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// The whole field must be a number: "12x", an empty field, a minus sign or an overflow is refused.
// After a failure v may still have been changed.
bool ParseU64(std::string_view s, std::uint64_t& v) {
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

// The first line of /proc/stat: user nice system idle iowait irq softirq steal
// guest guest_nice, in clock ticks. Guest time is already inside user and nice;
// idle and iowait are the time not busy.
bool ParseProcStat(std::string_view text, std::uint64_t& busy, std::uint64_t& total) {
  const std::string_view line = text.substr(0, text.find('\n'));
  const auto f = Fields(line);
  // The label must be exactly "cpu", which rules out the per-processor lines such as "cpu0".
  if (f.size() < 5 || f[0] != "cpu") return false;
  // Eight slots stop short of the guest fields, which would count twice; fields an old kernel
  // lacks stay 0.
  std::array<std::uint64_t, 8> v{};
  const std::size_t n = std::min<std::size_t>(f.size() - 1, v.size());
  for (std::size_t i = 0; i < n; ++i)
    if (!ParseU64(f[i + 1], v[i])) return false;
  total = 0;
  for (auto x : v) total += x;
  // For "cpu 10 2 3 100 5 1 1 0" the total is 122 and idle is 100 + 5, which leaves 17 busy.
  const std::uint64_t idle = v[3] + v[4];
  busy = total - idle;
  return true;
}

// /proc/net/dev: two heading lines, then "iface: rx_bytes packets ... tx_bytes ..."
// (tx bytes are the ninth number). The loopback moves nothing over the network.
bool ParseNetDev(std::string_view text, std::uint64_t& rx, std::uint64_t& tx) {
  // On a false return these may hold partial sums, so the result must be checked first.
  rx = tx = 0;
  bool any = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    const std::size_t colon = line.find(':');
    // The heading lines have no colon. Splitting here and not at a blank also handles "eth0:1000",
    // where the number touches the name.
    if (colon == std::string_view::npos) continue;
    const auto name = Fields(line.substr(0, colon));
    if (name.size() != 1) continue;
    const auto f = Fields(line.substr(colon + 1));
    std::uint64_t r = 0, t = 0;
    if (f.size() < 9 || !ParseU64(f[0], r) || !ParseU64(f[8], t)) return false;
    // Set before loopback is passed over, so a host with only "lo" reads as zero traffic and not
    // as a failure.
    any = true;
    if (name[0] == "lo") continue;
    rx += r;
    tx += t;
  }
  return any;
}

// Memory in use: what the kernel could not hand out without swapping.
std::optional<double> ParseMeminfo(std::string_view text) {
  // Optionals keep a missing line apart from a value of 0.
  std::optional<std::uint64_t> total, available, free, buffers, cached;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    const auto f = Fields(text.substr(pos, end - pos));
    pos = end + 1;
    std::uint64_t v = 0;
    if (f.size() < 2 || !ParseU64(f[1], v)) continue;
    if (f[0] == "MemTotal:") total = v;
    else if (f[0] == "MemAvailable:") available = v;
    else if (f[0] == "MemFree:") free = v;
    else if (f[0] == "Buffers:") buffers = v;
    else if (f[0] == "Cached:") cached = v;
  }
  if (!total || *total == 0) return std::nullopt;
  std::uint64_t avail = 0;
  if (available) avail = *available;
  else if (free) avail = *free + buffers.value_or(0) + cached.value_or(0);  // kernels before 3.14
  else return std::nullopt;
  // Keeps the unsigned subtraction below from wrapping. With 1000 total and 250 available the
  // result is 75.
  avail = std::min(avail, *total);
  return static_cast<double>(*total - avail) / static_cast<double>(*total) * 100;
}

// The processor's zone among /sys/class/thermal/thermal_zone*: one whose type
// names the CPU package or SoC, else the first that reads.
std::optional<double> ReadThermal(const std::string& dir) {
  namespace fs = std::filesystem;
  // With an error code, a missing directory gives an empty loop instead of an exception.
  std::error_code ec;
  std::vector<fs::path> zones;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.path().filename().string().starts_with("thermal_zone")) zones.push_back(e.path());
  // Directory order is unspecified; sorting makes the choice repeatable. It is text order, so zone
  // 10 comes before zone 2.
  std::sort(zones.begin(), zones.end());
  std::optional<double> first;
  for (const auto& z : zones) {
    auto raw = Slurp((z / "temp").string());
    if (!raw) continue;
    std::string_view t = *raw;
    while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.remove_suffix(1);
    std::int64_t milli = 0;
    const auto [p, perr] = std::from_chars(t.data(), t.data() + t.size(), milli);
    if (perr != std::errc() || p != t.data() + t.size()) continue;
    // The file holds thousandths of a degree: 48500 is 48.5.
    const double c = static_cast<double>(milli) / 1000;
    std::string type = Slurp((z / "type").string()).value_or("");
    std::transform(type.begin(), type.end(), type.begin(), [](unsigned char ch) { return std::tolower(ch); });
    // The earliest zone matching any of these words wins; the order of the words does not matter.
    for (const char* want : {"x86_pkg_temp", "cpu", "soc", "k10temp", "coretemp"})
      if (type.find(want) != std::string::npos) return c;
    if (!first) first = c;
  }
  return first;
}

Readers HostReaders(const std::string& root) {
  // "/" becomes an empty base, so the paths below still start with one slash.
  const std::string base = root.ends_with('/') ? root.substr(0, root.size() - 1) : root;
  Readers r;
  r.read = [base] {
    Reading rd;
    rd.at = Now();
    // The wall clock dates the point; the steady clock measures the time between readings, unmoved
    // by clock changes.
    rd.mono = std::chrono::steady_clock::now();
    rd.procOK = ReadProcessCPU(rd.proc);
#ifdef __linux__
    if (auto stat = Slurp(base + "/proc/stat")) rd.cpuOK = ParseProcStat(*stat, rd.cpuBusy, rd.cpuTotal);
    if (auto dev = Slurp(base + "/proc/net/dev")) rd.netOK = ParseNetDev(*dev, rd.rx, rd.tx);
#endif
    return rd;
  };
#ifdef __linux__
  r.memory = [base]() -> std::optional<double> {
    auto text = Slurp(base + "/proc/meminfo");
    return text ? ParseMeminfo(*text) : std::nullopt;
  };
  r.temp = [base] { return ReadThermal(base + "/sys/class/thermal"); };
#endif
  return r;
}

int LogicalCPUs() {
#ifdef __linux__
  cpu_set_t set;
  CPU_ZERO(&set);
  // Counts the processors in the affinity mask, which may be fewer than the machine has.
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
#endif
  const unsigned n = std::thread::hardware_concurrency();
  // The library may return 0 for unknown; 1 keeps the count usable as a divisor.
  return n == 0 ? 1 : static_cast<int>(n);
}

}  // namespace orvane::sysstats
