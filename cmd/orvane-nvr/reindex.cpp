#include "cmd/orvane-nvr/commands.hpp"
#include "internal/base/path.hpp"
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
  (void)out;
  // The scan itself belongs to the retention component, which this build
  // does not have yet.
  return Fail("reindex: not available in this build yet");
}

}  // namespace orvane::cli
