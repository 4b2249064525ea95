/*
 * Applies the hardening steps in a fixed order and collects one line of text per change. Step adds
 * to the list that Apply owns, so lines gathered before a failure survive beside the error.
 * One-time steps are remembered by marker files in StateDir, while the file steps compare the host
 * with the wanted state on each run and act on a difference. Config files go through
 * WriteIfChanged, whose true result decides whether systemctl is called to make the new text
 * count. HasPassword steers two steps: whether pi leaves the sudo group and whether the SSH text
 * forbids passwords.
 */
#include "internal/helper/harden.hpp"

#include <sys/stat.h>

#include <filesystem>

#include <fmt/format.h>

#include "internal/base/file.hpp"
#include "internal/base/log.hpp"
#include "internal/base/text.hpp"

namespace orvane::helper {
namespace {

// Each name is also part of a marker file name, so renaming an entry makes its one-time step run
// again.
constexpr const char* kServicesOff[] = {"userconfig.service", "bluetooth.service", "hciuart.service",
                                        "udisks2.service"};

// The views point into the text behind `s`, which must outlive them. Empty pieces are kept so that
// fields stay at their position: "a::b" gives "a", "" and "b", and a trailing separator gives a
// last empty piece.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (std::size_t start = 0;;) {
    const std::size_t end = s.find(sep, start);
    out.push_back(s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

std::string Lines(std::initializer_list<std::string_view> lines) {
  std::string out;
  for (auto l : lines) out += fmt::format("{}\n", l);
  return out;
}

// "/etc/x.conf" gives "/etc", "/x" gives "/" and a bare "x" gives "."; without the case for slash
// 0, "/x" would give an empty path.
std::string Parent(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos || slash == 0 ? std::string(slash == 0 ? "/" : ".") : path.substr(0, slash);
}

}  // namespace

std::vector<std::string> DefaultUnitFiles() {
  // The list includes the sandbox and socket drop-ins that Step writes itself. WriteIfChanged
  // compares only their text, so an execute bit on them is cleared through this list.
  return {"/usr/lib/systemd/system/orvane-nvr.service",
          "/usr/lib/systemd/system/orvane-nvr-disks.socket",
          "/usr/lib/systemd/system/orvane-nvr-disks@.service",
          "/usr/lib/systemd/system/orvane-nvr-mount@.service",
          "/etc/systemd/system/orvane-nvr.service.d/50-sandbox.conf",
          "/etc/systemd/system/orvane-nvr-disks.socket.d/50-connections.conf",
          "/etc/systemd/system/systemd-time-wait-sync.service.d/orvane-nvr.conf",
          "/etc/udev/rules.d/90-orvane-nvr-mount.rules"};
}

Result<bool> WriteIfChanged(const std::string& path, std::string_view text, mode_t mode) {
  // A file that cannot be read counts as different, so a missing one goes on to the write.
  if (auto current = ReadFile(path); current && *current == text) return false;
  if (auto s = MkdirAll(Parent(path), 0755); !s) return Fail(s.error());
  if (auto s = WriteFileAtomic(path, text, mode); !s) return Fail(s.error());
  return true;
}

void LogChanges(std::string_view what, const std::vector<std::string>& changes) {
  for (const auto& c : changes) Log("{}: {}", what, c);
}

std::string SSHDConfig(bool some_password) {
  std::string out = fmt::format("{}\n", kHardenComment);
  // With a password in use the keyword is left out, not set to yes, so the rest of the sshd
  // configuration still decides.
  if (!some_password) out += "PasswordAuthentication no\n";
  out += Lines({"KbdInteractiveAuthentication no", "PermitRootLogin no", "X11Forwarding no", "AllowTcpForwarding no",
                "AllowAgentForwarding no", "PermitTunnel no", "Banner none"});
  return out;
}

std::string SandboxDropIn() {
  // The "-" before a path lets systemd ignore it when it does not exist. CAP_NET_BIND_SERVICE is
  // the one capability kept, for ports below 1024, and EPERM makes a filtered system call fail
  // instead of killing the process.
  return Lines({kHardenComment, "[Service]", "ProtectSystem=strict", "ReadWritePaths=-/media -/mnt",
                "PrivateDevices=yes", "ProtectKernelTunables=yes", "ProtectKernelModules=yes", "ProtectKernelLogs=yes",
                "ProtectControlGroups=yes", "ProtectClock=yes", "ProtectHostname=yes", "ProtectProc=invisible",
                "RestrictNamespaces=yes", "RestrictRealtime=yes", "RestrictSUIDSGID=yes", "LockPersonality=yes",
                "MemoryDenyWriteExecute=yes", "CapabilityBoundingSet=CAP_NET_BIND_SERVICE",
                "AmbientCapabilities=CAP_NET_BIND_SERVICE", "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK",
                "SystemCallArchitectures=native", "SystemCallFilter=@system-service", "SystemCallErrorNumber=EPERM",
                "UMask=0077"});
}

std::string SocketDropIn() { return Lines({kHardenComment, "[Socket]", "MaxConnections=16"}); }

bool HasPassword(const std::string& shadow, std::string_view account) {
  auto text = ReadFile(shadow);
  if (!text) return true;  // unknown: keep password sign-in rather than lock someone out
  for (std::string_view line : Split(*text, '\n')) {
    const auto fields = Split(line, ':');
    // An empty `account` takes in each line. Lines with under two fields, such as the empty piece
    // after the last newline, are passed over.
    if (fields.size() < 2 || (!account.empty() && fields[0] != account)) continue;
    const std::string_view pw = fields[1];
    // In "pi:!$y$abc:1::" the field starts with "!", which marks a locked hash, and "*" can match
    // no password. Such a line does not end the search, as a later one may still hold a usable
    // hash.
    if (!pw.empty() && !pw.starts_with('!') && !pw.starts_with('*')) return true;
  }
  return false;
}

bool InGroup(const std::string& group_file, std::string_view group, std::string_view account) {
  auto text = ReadFile(group_file);
  // An unreadable file counts as no membership, so Step then leaves the group alone.
  if (!text) return false;
  for (std::string_view line : Split(*text, '\n')) {
    const auto fields = Split(line, ':');
    if (fields.size() != 4 || fields[0] != group) continue;
    // Names are compared whole, so a member "pip" is no match for "pi".
    for (std::string_view member : Split(fields[3], ','))
      if (member == account) return true;
  }
  return false;
}

Partial<std::vector<std::string>> Harden::Apply(const Context& ctx) {
  Partial<std::vector<std::string>> out;
  out.status = Step(ctx, out.value);
  return out;
}

orvane::Status Harden::Step(const Context& ctx, std::vector<std::string>& changes) {
  // The name "pi-sudo" gives "/etc/orvane-nvr/hardened-pi-sudo" with the default folder; only the
  // file's existence counts.
  const auto marker = [this](std::string_view name) { return fmt::format("{}/hardened-{}", StateDir, name); };
  const auto mark = [&marker](std::string_view name) { return WriteFile(marker(name), "", 0644); };
  // A fresh image has no settings folder until something saves into it.
  if (auto s = MkdirAll(StateDir, 0755); !s) return s;

  // 1. One-time: an administrator who turns one back on is left alone.
  for (const char* unit : kServicesOff) {
    if (Exists(marker(unit))) continue;
    // A failure here is an answer, not an error: the unit does not exist, so there is nothing to
    // turn off.
    if (Run(ctx, "", "systemctl", {"cat", unit})) {
      if (auto s = Run(ctx, "", "systemctl", {"disable", "--now", unit}); !s) return s;
      (void)Run(ctx, "", "systemctl", {"reset-failed", unit});  // nothing to reset is fine
      changes.push_back(fmt::format("turned off {}", unit));
    }
    // Marked last, so a failed disable is tried again on the next run. A missing unit is marked
    // too and is left alone if it gets installed later.
    if (auto s = mark(unit); !s) return s;
  }

  // 2. One-time as well.
  if (!Exists(marker("pi-sudo"))) {
    if (InGroup(Group, "sudo", "pi") && !HasPassword(Shadow, "pi")) {
      if (auto s = Run(ctx, "", "gpasswd", {"-d", "pi", "sudo"}); !s) return s;
      changes.push_back("removed pi, which has no password, from the sudo group");
    }
    if (auto s = mark("pi-sudo"); !s) return s;
  }

  // 3.
  for (const auto& path : UnitFiles) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || (st.st_mode & 0111) == 0) continue;
    // Keeps only read and write bits: 0755 becomes 0644 and 0700 becomes 0600.
    const mode_t mode = st.st_mode & 0666;
    if (::chmod(path.c_str(), mode) != 0) return Fail(ErrnoError("chmod", path, errno));
    changes.push_back(fmt::format("made {} not executable", path));
  }

  // 4.
  auto wrote = WriteIfChanged(SSHD, SSHDConfig(HasPassword(Shadow, "")), 0644);
  if (!wrote) return Fail(wrote.error());
  if (*wrote) {
    changes.push_back(fmt::format("wrote {}", SSHD));
    // A server that is not running reads the new file when it starts, so only an active one needs
    // the reload.
    if (Run(ctx, "", "systemctl", {"is-active", "--quiet", "ssh.service"}))
      if (auto s = Run(ctx, "", "systemctl", {"reload", "ssh.service"}); !s) return s;
  }

  // 5. The recording service takes its sandbox at its next start.
  wrote = WriteIfChanged(Sandbox, SandboxDropIn(), 0644);
  if (!wrote) return Fail(wrote.error());
  if (*wrote) {
    if (auto s = Run(ctx, "", "systemctl", {"daemon-reload"}); !s) return s;
    changes.push_back(fmt::format("wrote {} (from the next restart)", Sandbox));
  }

  // 6.
  wrote = WriteIfChanged(Socket, SocketDropIn(), 0644);
  if (!wrote) return Fail(wrote.error());
  if (*wrote) {
    // The reload must come before the restart, or the socket would come back with its old limit.
    // --no-block queues the restart without waiting for it.
    if (auto s = Run(ctx, "", "systemctl", {"daemon-reload"}); !s) return s;
    if (auto s = Run(ctx, "", "systemctl", {"restart", "--no-block", "orvane-nvr-disks.socket"}); !s) return s;
    changes.push_back(fmt::format("wrote {}", Socket));
  }

  // 7. The rules live only in the kernel: a reboot dropped them.
  if (Firewall) return Firewall->Load(ctx);
  return {};
}

}  // namespace orvane::helper
