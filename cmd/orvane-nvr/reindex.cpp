/*
 * Adds recording files found on disk to the store's index. The settings read from the store open
 * the storage, which supplies the folder list when -dir is absent. Each folder is then scanned in
 * turn, and the first failure ends the run.
 */
#include "cmd/orvane-nvr/commands.hpp"
#include "internal/base/path.hpp"
#include "internal/nvr/nvr.hpp"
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
  const Context ctx = Background();
  ORVANE_TRY_ASSIGN(const store::Settings settings, opened->store->Settings(ctx));
  ORVANE_TRY_ASSIGN(auto storage, nvr::OpenStorage(ctx, opened->cfg, settings, *opened->store));
  // Without -dir: every folder the page's "Find recordings" searches, so
  // that a restore finds the recordings of a drive added under Storage.
  std::vector<std::string> folders;
  if (!dir.empty()) {
    // A relative -dir is resolved against the working directory before the scan.
    ORVANE_TRY_ASSIGN(auto folder, path::Abs(dir));
    folders.push_back(std::move(folder));
  } else {
    folders = storage->SearchedDirs();
  }
  if (folders.empty()) return Fail("there is no recordings folder: name the folder to scan with -dir");
  int added = 0;
  for (const auto& folder : folders) {
    // The result carries a count as well as a status; the total is printed only when every folder
    // succeeded, so folders yielding 3 and 4 print "indexed 7 recording files".
    const auto result = retention::Reindex(ctx, *opened->store, *storage, folder);
    added += result.added;
    if (!result.status) return std::unexpected(result.status.error());
  }
  out << "indexed " << added << " recording files\n";
  return {};
}

}  // namespace orvane::cli
