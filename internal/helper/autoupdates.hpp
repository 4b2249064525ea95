// Unattended OS security updates (APT's unattended-upgrades): switched on
// and off through one APT settings file, installed on first use. A change in
// progress is visible to other helper processes through the pending marker
// ("on 1234\n": the wanted state and the process carrying it out).
#pragma once

#include <string>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/disks/worker.hpp"
#include "internal/helper/protocol.hpp"
#include "internal/helper/server.hpp"

namespace orvane::helper {

using Runner = decltype(disks::Helper::Run);

// How long apt-get is given to finish after the change's limit passed
// before it is killed.
inline constexpr std::chrono::seconds kAptGrace{10};

class AutoUpdates final : public AutoUpdatesControl {
 public:
  std::string Conf = "/etc/apt/apt.conf.d/52orvane-nvr-auto-upgrades";
  std::string Log = "/var/log/unattended-upgrades/unattended-upgrades.log";
  std::string Binary = "/usr/bin/unattended-upgrade";
  std::string Pending = "/run/orvane-nvr-auto-updates.pending";  // empty: no marker
  std::string Proc = "/proc";  // where the marker's process is looked for
  // Ending the context stops apt-get with SIGTERM, then SIGKILL kAptGrace later.
  Runner Run = [](const Context& ctx, std::string_view input, const std::string& program,
                  const std::vector<std::string>& args) {
    return disks::RunCommandGraceful(ctx, kAptGrace, input, program, args);
  };

  // The status after the change, also beside a failure.
  [[nodiscard]] Partial<AutoUpdatesConfig> Apply(const Context& ctx, bool on) override;
  // Never fails: unreadable files count as absent.
  [[nodiscard]] Result<AutoUpdatesConfig> Status(const Context& ctx) override;

  AutoUpdatesConfig Read() const;
  [[nodiscard]] Partial<AutoUpdatesConfig> Change(const Context& ctx, bool on);
};

}  // namespace orvane::helper
