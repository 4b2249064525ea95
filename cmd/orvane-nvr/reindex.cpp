#include "cmd/orvane-nvr/commands.hpp"
#include "internal/base/path.hpp"
#include "internal/retention/recover.hpp"
#include "internal/storage/storage.hpp"

namespace orvane::cli {

Status Reindex(const Args& args, std::ostream& out, std::ostream& err) {
  FlagSet fs("reindex", err);
  std::string config_path, dir;
  ConfigFlag(fs, &config_path);
  fs.String(&dir, "dir", "", "recordings folder to scan (default: the current recordings folder)");
  ORVANE_TRY(fs.Parse(args));
  ORVANE_TRY_ASSIGN(auto opened, OpenStore(config_path));
  ORVANE_TRY_ASSIGN(const store::Settings settings, opened->store->Settings(Background()));
  storage::Storage storage(opened->cfg.RecordingsDir, settings.RecordingsDir);
  if (settings.NoRecordingsDir) storage.Clear();
  std::string folder = storage.Dir();
  if (!dir.empty()) {
    ORVANE_TRY_ASSIGN(folder, path::Abs(dir));
  }
  if (folder.empty()) return Fail("there is no recordings folder: name the folder to scan with -dir");
  const auto result = retention::Reindex(Background(), *opened->store, storage, folder);
  if (!result.status) return std::unexpected(result.status.error());
  out << "indexed " << result.added << " recording files\n";
  return {};
}

}  // namespace orvane::cli
