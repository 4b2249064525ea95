// Brings the appliance host to the system's security baseline: turns off a
// few services it does not need (once), takes a password-less "pi" out of
// the sudo group (once), clears execute bits on our unit files, keeps the
// SSH server, sandbox and socket drop-ins in their wanted text, and puts the
// saved firewall rules back into force. Only what differs is changed, and
// each change is reported as a line of text, so a second run reports none.
//
// One helper process runs it at a time under the helper lock.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/disks/worker.hpp"
#include "internal/helper/firewall.hpp"
#include "internal/helper/server.hpp"

namespace orvane::helper {

inline constexpr const char* kHardenComment =
    "# Written by orvane-nvr (the root helper's harden step); edits are replaced.";

// The unit files whose execute bits hardening clears, in order.
std::vector<std::string> DefaultUnitFiles();

// Writes `text` to `path` (through "<path>.tmp", synced, renamed over it,
// parent folders made with 0755) unless it already holds exactly that text.
// True when it wrote.
[[nodiscard]] Result<bool> WriteIfChanged(const std::string& path, std::string_view text, mode_t mode);
// Logs each change as "<what>: <change>".
void LogChanges(std::string_view what, const std::vector<std::string>& changes);
// The SSH server drop-in; password sign-in is turned off only when no
// account has a usable password (turning it off then cannot lock anyone out).
std::string SSHDConfig(bool some_password);
std::string SandboxDropIn();
std::string SocketDropIn();
// Whether `account` (any account when empty) has a usable password in the
// shadow file; an unreadable file counts as yes.
bool HasPassword(const std::string& shadow, std::string_view account);
bool InGroup(const std::string& group_file, std::string_view group, std::string_view account);

class Harden final : public Hardener {
 public:
  std::string StateDir = "/etc/orvane-nvr";
  std::string SSHD = "/etc/ssh/sshd_config.d/05-orvane-nvr.conf";
  std::string Sandbox = "/etc/systemd/system/orvane-nvr.service.d/50-sandbox.conf";
  std::string Socket = "/etc/systemd/system/orvane-nvr-disks.socket.d/50-connections.conf";
  std::vector<std::string> UnitFiles = DefaultUnitFiles();
  std::string Shadow = "/etc/shadow";
  std::string Group = "/etc/group";
  Runner Run = disks::RunCommand;
  std::shared_ptr<helper::Firewall> Firewall;  // optional

  // The changes made, also beside a failure (which ends the run).
  [[nodiscard]] Partial<std::vector<std::string>> Apply(const Context& ctx) override;

 private:
  [[nodiscard]] orvane::Status Step(const Context& ctx, std::vector<std::string>& changes);
};

}  // namespace orvane::helper
