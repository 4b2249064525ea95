#include "cmd/orvane-nvr/commands.hpp"
#include "internal/base/path.hpp"
#include "internal/nvr/database.hpp"

namespace orvane::cli {

Status Database(const Args& args, std::ostream& out, std::ostream& err) {
  if (args.empty() || (args[0] != "where" && args[0] != "move")) return Fail("database: give where or move");
  FlagSet fs("database " + args[0], err);
  std::string config_path, dir;
  ConfigFlag(fs, &config_path);
  if (args[0] == "move") fs.String(&dir, "dir", "", "folder to move it to (default: back to the data directory)");
  ORVANE_TRY(fs.Parse(Args(args.begin() + 1, args.end())));
  // The database is not opened here, so a pending move request stays.
  ORVANE_TRY_ASSIGN(const config::Config cfg, config::Load(config_path));
  if (args[0] == "move") {
    std::string target = cfg.DataDir;
    if (!dir.empty()) {
      ORVANE_TRY_ASSIGN(target, path::Abs(dir));
    }
    // The running service holds the data folder: copying its database now
    // would lose what it writes after the copy.
    ORVANE_TRY_ASSIGN(auto lock, nvr::DataLock::Acquire(cfg.DataDir));
    ORVANE_TRY(nvr::MoveDatabase(Background(), cfg, target));
  }
  ORVANE_TRY_ASSIGN(const std::string db_dir, nvr::DatabaseDir(cfg));
  out << path::Join({db_dir, nvr::kDatabaseFile}) << "\n";
  return {};
}

}  // namespace orvane::cli
