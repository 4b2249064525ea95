/*
 * Switches unattended upgrades by rewriting one APT settings file and reports their state purely
 * from files, keeping nothing in memory. A change writes the pending marker, installs the package
 * if its program is absent, writes the settings and then goes through one exit that removes the
 * marker and reads the state back. Reading combines the program, the settings, the log's
 * modification time and the marker.
 */
#include "internal/helper/autoupdates.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "internal/base/file.hpp"
#include "internal/base/text.hpp"
#include "internal/base/time.hpp"
#include "internal/helper/harden.hpp"

namespace orvane::helper {
namespace {

std::string ConfText(bool on) {
  const char* v = on ? "1" : "0";
  return fmt::format(
      "// Written by orvane-nvr (Settings → Security); edits are replaced.\n"
      "APT::Periodic::Update-Package-Lists \"{}\";\n"
      "APT::Periodic::Unattended-Upgrade \"{}\";\n",
      v, v);
}

// An empty id is refused too, as it would name the process directory itself, which exists.
bool AllDigits(std::string_view s) {
  return !s.empty() && s.size() <= 10 && s.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

AutoUpdatesConfig AutoUpdates::Read() const {
  AutoUpdatesConfig out;
  out.Installed = Exists(Binary);
  const std::string conf = ReadFile(Conf).value_or("");
  // Settings left behind without the program count as off.
  out.Enabled = out.Installed && conf.find("Unattended-Upgrade \"1\"") != std::string::npos;
  if (struct stat st {}; ::stat(Log.c_str(), &st) == 0)
    out.LastRun = FromUnixNanos(static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec);
  if (Pending.empty()) return out;
  if (auto marker = ReadFile(Pending)) {
    const std::string_view text = TrimSpace(*marker);
    // For "on 4242\n" the state is "on" and the id "4242"; without a blank the marker is ignored.
    if (const auto blank = text.find(' '); blank != std::string_view::npos) {
      const std::string_view state = text.substr(0, blank);
      const std::string_view pid = text.substr(blank + 1);
      // The id becomes a path: digits only, so the marker cannot point
      // anywhere else under (or outside) /proc.
      if (AllDigits(pid) && Exists(fmt::format("{}/{}", Proc, pid))) out.Changing = std::string(state);
    }
  }
  return out;
}

Result<AutoUpdatesConfig> AutoUpdates::Status(const Context&) { return Read(); }

Partial<AutoUpdatesConfig> AutoUpdates::Change(const Context& ctx, bool on) {
  // The marker goes before the state is read, so the returned status does not show this very
  // change as still in progress.
  const auto finish = [this](orvane::Status status) {
    if (!Pending.empty()) ::unlink(Pending.c_str());
    return Partial<AutoUpdatesConfig>{Read(), std::move(status)};
  };
  if (!Pending.empty())
    (void)WriteFile(Pending, fmt::format("{} {}\n", on ? "on" : "off", ::getpid()), 0644);  // only a hint for readers
  if (on && !Exists(Binary)) {
    // A failed step returns before the settings file is written, so the old settings stay in
    // force.
    if (auto s = Run(ctx, "", "apt-get", {"update", "-q"}); !s) return finish(s);
    if (auto s = Run(ctx, "", "env",
                     {"DEBIAN_FRONTEND=noninteractive", "apt-get", "install", "-y", "-q", "--no-install-recommends",
                      "unattended-upgrades"});
        !s)
      return finish(s);
  }
  auto wrote = WriteIfChanged(Conf, ConfText(on), 0644);
  if (!wrote) return finish(Fail(wrote.error()));
  return finish({});
}

Partial<AutoUpdatesConfig> AutoUpdates::Apply(const Context& ctx, bool on) { return Change(ctx, on); }

}  // namespace orvane::helper
