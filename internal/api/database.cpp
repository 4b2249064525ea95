// Moving the database to the recordings drive and back. The NVR core does
// the move at its next start; this asks for it, and for the restart.
#include "internal/api/storage_internal.hpp"
#include "internal/api/cameras_internal.hpp"
#include "internal/base/path.hpp"

namespace orvane::api {

// The "note" key is present only when there is something to say, so clients must expect it to be
// missing.
json::OrderedJson ToJSON(const DatabaseInfo& info) {
  json::OrderedJson j;
  j["dir"] = info.Dir;
  j["default_dir"] = info.DefaultDir;
  j["can_move"] = info.CanMove;
  if (!info.Note.empty()) j["note"] = info.Note;
  return j;
}

// Takes the first enabled "record" location that is outside the default directory and available,
// and returns its "_database" subfolder. If none fits, the error is the first reason met, or
// ErrNoRecordingsFolder when there was no enabled "record" location at all.
Result<std::string> DatabaseTarget(const storage::Storage& storage, const std::string& default_dir) {
  const std::string system = path::Clean(default_dir);
  std::optional<Error> first;
  for (const auto& l : storage.Locations()) {
    if (l.Role != "record" || !l.Enabled) continue;
    // Both sides are cleaned, so a different spelling of the same folder still matches. A system
    // directory of "/" gets no extra slash below, as "//" would match no cleaned path.
    const std::string dir = path::Clean(l.Path);
    // A "/" boundary: "/data-recordings" is not inside "/data".
    if (dir == system || dir.starts_with(system == "/" ? system : system + "/")) {
      if (!first) first = NewError("the recordings folder is on the system disk; add a folder on another drive first");
      continue;
    }
    if (auto st = storage::Available(l.Path); !st) {
      if (!first) first = st.error();
      continue;
    }
    return path::Join({l.Path, "_database"});
  }
  return std::unexpected(first.value_or(storage::ErrNoRecordingsFolder));
}

namespace {

// Keeps a reference, so the Server must outlive the routes.
class DatabaseMove {
 public:
  explicit DatabaseMove(Server& s) : s_(s) {}

  // An empty target means the default directory. The audit entry is written only after
  // MoveDatabase has accepted the request.
  void Move(ResponseWriter& w, Request& r) {
    std::string to;
    if (!Decode(w, r, [&](const json::Json& j) { return json::ObjectDecoder(j, true).Field("to", to).Finish(); }))
      return;
    if (s_.Database == nullptr) return WriteError(w, 501, "the database can't be moved here");
    // Read before the move is requested, so the audit entry names the directory the database is
    // leaving.
    const DatabaseInfo info = s_.Database->DatabaseInfo();
    std::string target;
    if (to == "recordings") {
      if (s_.Storage == nullptr) return WriteError(w, 409, storage::ErrNoRecordingsFolder.what());
      auto chosen = DatabaseTarget(*s_.Storage, info.DefaultDir);
      if (!chosen) return WriteError(w, 409, chosen.error().what());
      target = *chosen;
    } else if (to != "system") {
      return WriteError(w, 400, R"(to must be "recordings" or "system")");
    }
    if (auto st = s_.Database->MoveDatabase(r.ctx, target); !st) return WriteError(w, 409, st.error().what());
    const std::string shown = target.empty() ? info.DefaultDir : target;
    WriteAudit(s_, r, "storage.database.move", info.Dir + " → " + shown);
    json::OrderedJson out;
    out["dir"] = shown;
    out["restarting"] = true;
    WriteJSON(w, 202, out);
  }

 private:
  Server& s_;
};

}  // namespace

void RegisterDatabaseRoutes(Server& s, Router& router, const std::function<HttpHandler(Access, HttpHandler)>& wrap) {
  // The lambda's copy of the shared pointer keeps the object alive after this function returns.
  auto h = std::make_shared<DatabaseMove>(s);
  router.Handle("POST", "storage/database",
                wrap(Access::kAdmin, [h](ResponseWriter& w, Request& r) { h->Move(w, r); }));
}

}  // namespace orvane::api
