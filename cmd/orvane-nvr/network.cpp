/*
 * Carries out "network reset": opens the configured database, resets its network settings and
 * prints the addresses that the configuration file gives for the next start.
 */
#include <fmt/format.h>

#include "cmd/orvane-nvr/commands.hpp"

namespace orvane::cli {

Status Network(const Args& args, std::ostream& out, std::ostream& err) {
  if (args.empty() || args[0] != "reset") return Fail("network: give reset");
  FlagSet fs("network", err);
  std::string config_path;
  ConfigFlag(fs, &config_path);
  ORVANE_TRY(fs.Parse(Args(args.begin() + 1, args.end())));
  ORVANE_TRY_ASSIGN(auto opened, OpenStore(config_path));
  const Context ctx = Background();
  // Done before the audit entry, so a reset that fails is not recorded as one that happened.
  ORVANE_TRY(opened->store->ResetNetwork(ctx));
  (void)opened->store->Audit(ctx, "(cli)", "local", "settings.network", "reset to the config file");
  out << fmt::format("reset: the next start uses HTTPS {} and RTSPS {} from the config file; restart the service\n",
                     opened->cfg.HTTPSAddress, opened->cfg.RTSPSAddress);
  return {};
}

}  // namespace orvane::cli
