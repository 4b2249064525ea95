/*
 * Gives the one-shot commands a common default for -config and a database that closes when its
 * owner goes away.
 */
#include "cmd/orvane-nvr/commands.hpp"

#include "internal/base/context.hpp"
#include "internal/base/file.hpp"
#include "internal/nvr/database.hpp"

namespace orvane::cli {

void ConfigFlag(FlagSet& fs, std::string* target) {
  fs.String(target, "config", Exists("orvane-nvr.json") ? "orvane-nvr.json" : "", "bootstrap configuration file (JSON)");
}

OpenedStore::~OpenedStore() {
  if (store) (void)store->Close();
}

Result<std::unique_ptr<OpenedStore>> OpenStore(const std::string& config_path) {
  auto out = std::make_unique<OpenedStore>();
  ORVANE_TRY_ASSIGN(out->cfg, config::Load(config_path));
  // The configuration is loaded first because it is an input here; a failure of either returns
  // before a store is held.
  ORVANE_TRY_ASSIGN(nvr::Opened opened, nvr::OpenDatabase(Background(), out->cfg, {}));
  out->store = std::move(opened.store);
  return out;
}

}  // namespace orvane::cli
