/*
 * Turns the words after `service` into one call on the host's service manager. The action word
 * comes first and flags follow it; status goes to a query that prints the state, and every other
 * word is passed to Control, which judges whether it is known.
 */
#include "cmd/orvane-nvr/commands.hpp"
#include "cmd/orvane-nvr/serve.hpp"

namespace orvane::cli {

Status ServiceOn(const Host& host, const Args& args, std::ostream& out, std::ostream& err) {
  if (args.empty()) return Fail("service: give install, uninstall, start, stop or status");
  const std::string& action = args[0];
  FlagSet fs("service", err);
  std::string config_path;
  ConfigFlag(fs, &config_path);
  // The action is skipped, so flags are read only after it; the empty check above keeps begin() +
  // 1 in range.
  ORVANE_TRY(fs.Parse(Args(args.begin() + 1, args.end())));
  // A configuration that does not load stops every action, before the manager is asked anything.
  ORVANE_TRY_ASSIGN(const config::Config cfg, config::Load(config_path));
  // Only the Windows service manager is served; elsewhere the host's own
  // service manager (systemd on the appliance image) starts `serve`.
  if (!host.services) return Fail("service: there is no service manager for this program on this system");
  ORVANE_TRY_ASSIGN(const ServiceConfig service, NewServiceConfig(config_path));
  if (action == "status") {
    ORVANE_TRY_ASSIGN(const std::string state, host.services->QueryStatus(service));
    out << state << "\n";
    return {};
  }
  ORVANE_TRY(host.services->Control(service, action));
  out << "service " << action << ": done\n";
  return {};
}

Status Service(const Args& args, std::ostream& out, std::ostream& err) {
  return ServiceOn(SystemHost(), args, out, err);
}

}  // namespace orvane::cli
