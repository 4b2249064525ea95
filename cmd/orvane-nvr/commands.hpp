// The commands of the program, one file per command group, and what they
// share: the "-config" flag and the one-shot opening of the database.
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "cmd/orvane-nvr/flags.hpp"
#include "internal/base/error.hpp"
#include "internal/config/config.hpp"
#include "internal/store/store.hpp"

namespace orvane::cli {

using Args = std::vector<std::string>;

// Adds "-config" to the flag set: "orvane-nvr.json" when that file is in the
// working folder, else empty (every default).
void ConfigFlag(FlagSet& fs, std::string* target);

// The database of a one-shot command: opened at once (a database on a drive
// that is not connected fails now), its schema brought up to date; a pending
// move is left for the service's next start.
struct OpenedStore {
  config::Config cfg;
  std::unique_ptr<store::Store> store;
  ~OpenedStore();
};
[[nodiscard]] Result<std::unique_ptr<OpenedStore>> OpenStore(const std::string& config_path);

Status Serve(const Args& args, std::ostream& err);
Status User(const Args& args, std::ostream& out, std::ostream& err);
Status Reindex(const Args& args, std::ostream& out, std::ostream& err);
Status Network(const Args& args, std::ostream& out, std::ostream& err);
Status Database(const Args& args, std::ostream& out, std::ostream& err);
Status Service(const Args& args, std::ostream& out, std::ostream& err);
Status CameraProbe(const Args& args, std::ostream& out, std::ostream& err);

}  // namespace orvane::cli
