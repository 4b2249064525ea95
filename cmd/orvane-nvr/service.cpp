#include "cmd/orvane-nvr/commands.hpp"

namespace orvane::cli {

Status Service(const Args& args, std::ostream& out, std::ostream& err) {
  if (args.empty()) return Fail("service: give install, uninstall, start, stop or status");
  FlagSet fs("service", err);
  std::string config_path;
  ConfigFlag(fs, &config_path);
  ORVANE_TRY(fs.Parse(Args(args.begin() + 1, args.end())));
  ORVANE_TRY_ASSIGN(const config::Config cfg, config::Load(config_path));
  (void)out;
  // Only the Windows service manager is served; elsewhere the host's own
  // service manager (systemd on the appliance image) starts `serve`.
  return Fail("service: there is no service manager for this program on this system");
}

}  // namespace orvane::cli
