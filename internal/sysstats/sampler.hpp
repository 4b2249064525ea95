// A one-day history of the machine's load for the status charts: one point a
// minute with the machine's and the service's CPU use, network throughput,
// memory in use and the processor's temperature. Kept in memory only; the
// history starts again with each start of the service.
//
// The service owns one Sampler and runs it on one task (Run); Points may be
// called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/json_fwd.hpp"
#include "internal/base/time.hpp"

namespace orvane::sysstats {

inline constexpr std::chrono::seconds kInterval{60};
inline constexpr std::size_t kMaxPoints = 1440;  // one day at one point a minute

// One sample of cumulative counters. Each group carries whether it was read.
struct Reading {
  Time at{};         // wall clock, for the point's time
  SteadyTime mono{};  // elapsed times are measured on this one
  std::uint64_t cpuBusy = 0;  // machine CPU time, any one unit for both
  std::uint64_t cpuTotal = 0;
  bool cpuOK = false;
  std::int64_t proc = 0;  // this process's CPU time, kernel and user, nanoseconds
  bool procOK = false;
  std::uint64_t rx = 0;  // bytes over the machine's network interfaces
  std::uint64_t tx = 0;
  bool netOK = false;
};

// One minute of history. JSON: "t", then each reading present of "cpu",
// "nvr_cpu", "memory", "rx_bps", "tx_bps", "temp_c".
struct Point {
  orvane::Time Time{};
  std::optional<double> CPU;     // percent of the machine, 0-100
  std::optional<double> NVRCPU;  // percent of all logical processors, 0-100
  std::optional<double> Memory;  // percent in use
  std::optional<double> RxBps;
  std::optional<double> TxBps;
  std::optional<double> Temp;  // degrees Celsius
};
json::OrderedJson ToJSON(const Point& p);
json::OrderedJson ToJSON(const std::vector<Point>& points);

// A reading that may be absent (memory in use, temperature).
using ValueReader = std::function<std::optional<double>()>;

struct Readers {
  std::function<Reading()> read;
  ValueReader memory;
  ValueReader temp;
};

class Sampler {
 public:
  // `cpus` scales the service's CPU time to a share of the machine.
  Sampler(Readers readers, int cpus);

  // A first reading at once, then a point every kInterval until `ctx` ends.
  void Run(const Context& ctx);
  // The two halves of Run, for tests that drive the readers by hand.
  void Begin();
  void Sample();

  // Copies of the kept points not older than `since`, oldest first.
  std::vector<Point> Points(Time since) const;
  int CPUs() const { return cpus_; }

 private:
  const Readers readers_;
  const int cpus_;
  mutable std::mutex mu_;
  std::vector<Point> points_;  // guarded by mu_
  Reading last_;               // guarded by mu_
};

}  // namespace orvane::sysstats
