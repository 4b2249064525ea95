// The service's own requests to the system helper: the drive mounter (a
// drive plugged in for recordings is mounted without a click), hardening at
// every start, and a weekly SSD trim. Each does nothing on a host without the
// helper's socket, and none ever stops the service: failures are logged.
#pragma once

#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/disks/disk.hpp"
#include "internal/helper/client.hpp"

namespace orvane::nvr {

// What the jobs call; ForClient fills it from a helper client and the drive
// listing. Tests pass their own.
struct HelperCalls {
  std::function<bool()> Available;
  std::function<Result<std::vector<disks::Disk>>(const Context&)> List;
  std::function<helper::Partial<std::vector<std::string>>(const Context&)> Mount;   // every new partition
  std::function<helper::Partial<std::vector<std::string>>(const Context&)> Harden;  // within 120 s
  std::function<helper::Partial<std::vector<std::string>>(const Context&)> Trim;    // within 330 s
  // Sleeps; false when the context ended first.
  std::function<bool(const Context&, std::chrono::nanoseconds)> Wait = [](const Context& ctx,
                                                                         std::chrono::nanoseconds d) {
    return ctx.Wait(d);
  };

  static HelperCalls ForClient(helper::Client client);
};

// Asks the helper to mount a partition once when it first appears as a
// candidate; one the helper leaves unmounted (the user unmounted it) is not
// asked for again while it stays attached. One task owns it.
class Mounter {
 public:
  explicit Mounter(HelperCalls calls) : calls_(std::move(calls)) {}
  void Check(const Context& ctx);
  // Checks 15 s apart, from the end of one to the start of the next, until `ctx` ends.
  void Run(const Context& ctx);

 private:
  HelperCalls calls_;
  std::set<std::string> tried_;  // candidate keys of the previous check
};

// Up to 10 tries, 15 s apart while the helper is busy.
void HardenJob(const Context& ctx, const HelperCalls& calls);
// 10 minutes after the start, then 7 days after each run ended.
void TrimJob(const Context& ctx, const HelperCalls& calls);

}  // namespace orvane::nvr
