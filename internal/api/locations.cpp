// Storage locations and the recordings folder: administrators list, add,
// change and remove the folders recordings go to. Every change that takes a
// folder away from recording first asks whether a camera recording into it
// would be left with nowhere to record; the guard and the change it allows
// run under one lock.
#include <algorithm>
#include <map>

#include "internal/api/storage_internal.hpp"
#include "internal/base/path.hpp"
#include "internal/base/text.hpp"

namespace orvane::api {

void WriteAudit(Server& s, Request& r, std::string_view action, std::string_view detail);

namespace {

// Sent by LocationID. A PUT to id 0 ends here, while a DELETE of "0" goes to
// RemoveRecordingsFolder before the id is parsed.
constexpr std::string_view kLocationHint = "location not found (the recordings folder is always used; remove it instead)";

// Exact match, case included. Of the three roles only "record" counts in CutOff as a place a
// camera can switch to.
bool ValidRole(std::string_view role) { return role == "record" || role == "archive" || role == "mirror"; }

json::OrderedJson LocationFields(const storage::Location& l) {
  json::OrderedJson j;
  j["id"] = l.ID;
  j["path"] = l.Path;
  j["role"] = l.Role;
  j["enabled"] = l.Enabled;
  return j;
}

// Starts from array() so that an empty list is still sent as an array.
json::OrderedJson StringList(const std::vector<std::string>& v) {
  json::OrderedJson j = json::OrderedJson::array();
  for (const auto& s : v) j.push_back(s);
  return j;
}

// Holds no state but the server reference, so one instance serves all the routes. Handlers that
// change folders take folders_mu from the server's internals around both the guard and the change;
// the reading handlers take no lock.
class Locations {
 public:
  explicit Locations(Server& s) : s_(s) {}

  // Per root, the cameras writing a segment there now, each once, in order of appearance.
  Result<std::map<std::string, std::vector<std::string>>> RecordingIn(const Context& ctx) {
    ORVANE_TRY_ASSIGN(auto rows, s_.Store->IncompleteSegments(ctx));
    std::map<std::string, std::vector<std::string>> out;
    for (const auto& row : rows) {
      // Indexing creates the entry on first sight of a root. Rows (A, cam1), (A, cam1), (A, cam2)
      // give A -> [cam1, cam2], as when cam1 writes two streams there.
      auto& ids = out[row.Root];
      if (std::find(ids.begin(), ids.end(), row.CameraID) == ids.end()) ids.push_back(row.CameraID);
    }
    return out;
  }

  // The cameras recording into `folder` with a stream that would have no
  // other enabled, available record location it may use.
  Result<std::vector<std::string>> CutOff(const Context& ctx, const std::string& folder) {
    ORVANE_TRY_ASSIGN(auto rows, s_.Store->IncompleteSegments(ctx));
    // Segment rows carry a root, not a folder path, so the folder is translated before the
    // comparison.
    const std::string root = s_.Storage->RootFor(folder);
    const auto locations = s_.Storage->Locations();
    std::vector<std::string> out;
    for (const auto& row : rows) {
      // Only a camera already found cut off is skipped. One whose first stream has somewhere to go
      // is looked at again for its next row, since the other stream may have a different list.
      if (row.Root != root || std::find(out.begin(), out.end(), row.CameraID) != out.end()) continue;
      auto cam = s_.Store->Camera(ctx, row.CameraID);
      if (!cam) {
        // A camera that no longer exists has no recording to protect. Any other error ends the
        // check, so that a failed lookup is not taken for "nobody is cut off".
        if (Is(cam.error(), store::ErrNotFound)) continue;
        return Fail(cam.error());
      }
      const auto& allowed = row.Stream == "sub" ? cam->SubLocations : cam->MainLocations;
      // An empty list allows every location. With folder at id 0 and a list of {0, 3}, the camera
      // stays recording if 3 is an enabled, available record location; if 3 is an archive, it is
      // cut off. Paths are compared as plain strings, so callers pass the folder cleaned or as the
      // storage gives it. Available comes last, so that only folders passing the other tests are
      // probed.
      const bool elsewhere = std::any_of(locations.begin(), locations.end(), [&](const storage::Location& l) {
        return l.Role == "record" && l.Enabled && l.Path != folder &&
               (allowed.empty() || std::find(allowed.begin(), allowed.end(), l.ID) != allowed.end()) &&
               storage::Available(l.Path).has_value();
      });
      if (!elsewhere) out.push_back(row.CameraID);
    }
    return out;
  }

  // Answers 409 (or 500) and returns true when taking `folder` away would
  // stop cameras recording.
  bool StopsRecording(ResponseWriter& w, Request& r, const std::string& folder) {
    // A check that fails blocks the change just as a camera found would: the answer is written
    // here, and the caller must return without writing another.
    auto ids = CutOff(r.ctx, folder);
    if (!ids) {
      InternalError(w, ids.error());
      return true;
    }
    if (ids->empty()) return false;
    std::string who;
    if (ids->size() == 1) {
      who = "camera " + ids->front() + " is";
    } else {
      std::string joined;
      // Ids c1 and c2 give "cameras c1, c2 are"; the separator is left out before the first.
      for (const auto& id : *ids) joined += (joined.empty() ? "" : ", ") + id;
      who = "cameras " + joined + " are";
    }
    WriteError(w, 409,
               who + " recording to " + folder +
                   " and would have nowhere else to record; tick Used for another pool folder (or add one) first, or stop " +
                   (ids->size() == 1 ? "its" : "their") + " recording on the Cameras page");
    return true;
  }

  // Call after the store was changed, with folders_mu held. A failure is only logged, because the
  // change is already saved; the storage then keeps the list it had until a later load succeeds.
  void Reload(const Context& ctx) {
    s_.Internals().estimates.Drop();
    if (auto st = LoadLocations(ctx, *s_.Store, *s_.Storage); !st)
      InternalLog(fmt::format("reload storage locations: {}", st.error().what()));
  }

  // The `{id}` of the path, a decimal other than 0; otherwise 404 with the hint.
  std::optional<std::int64_t> LocationID(ResponseWriter& w, const Request& r) {
    auto id = ParseID(r.Param("id"));
    if (!id || *id == 0) {
      WriteError(w, 404, kLocationHint);
      return std::nullopt;
    }
    return id;
  }

  // The answer is built whole before anything is written, so an error halfway through the
  // locations can still be sent as a 500.
  void List(ResponseWriter& w, Request& r) {
    if (!Ready(w)) return;
    auto stats = s_.Store->StatsByRoot(r.ctx, {});
    if (!stats) return InternalError(w, stats.error());
    auto recording = RecordingIn(r.ctx);
    if (!recording) return InternalError(w, recording.error());
    json::OrderedJson out = json::OrderedJson::array();
    for (const auto& l : s_.Storage->Locations()) {
      json::OrderedJson j = LocationFields(l);
      // Id 0 stands for the recordings folder, which is kept in the settings and removed by its
      // own path in Delete.
      j["primary"] = l.ID == 0;
      // A folder that can't be reached stays in the list with the reason, but without disk
      // figures.
      if (auto st = storage::Available(l.Path); !st) {
        j["available"] = false;
        j["error"] = st.error().what();
      } else {
        j["available"] = true;
        if (auto u = s_.Storage->VolumeUsage(l.Path); u && (u->total_bytes != 0 || u->free_bytes != 0)) {
          if (u->total_bytes != 0) j["disk_total_bytes"] = u->total_bytes;
          if (u->free_bytes != 0) j["disk_free_bytes"] = u->free_bytes;
        }
      }
      // Segment totals and the recording map are both keyed by root. A root without totals reports
      // 0 for both numbers.
      const std::string root = s_.Storage->RootFor(l.Path);
      std::int64_t segments = 0, bytes = 0;
      for (const auto& rs : *stats)
        if (rs.Root == root) segments = rs.Segments, bytes = rs.Bytes;
      j["segments"] = segments;
      j["bytes"] = bytes;
      std::vector<std::string> recording_here;
      if (auto it = recording->find(root); it != recording->end()) recording_here = it->second;
      j["recording"] = StringList(recording_here);
      std::vector<std::string> needed_by;
      // CutOff reads the segments and cameras again and probes folders, so it is skipped where no
      // camera is recording.
      if (!recording_here.empty()) {
        auto cut = CutOff(r.ctx, l.Path);
        if (!cut) return InternalError(w, cut.error());
        needed_by = std::move(*cut);
      }
      j["needed_by"] = StringList(needed_by);
      out.push_back(std::move(j));
    }
    WriteJSON(w, 200, out);
  }

  void Create(ResponseWriter& w, Request& r) {
    if (!Ready(w)) return;
    std::string path, role;
    std::optional<bool> enabled;
    if (!Decode(w, r, [&](const json::Json& j) {
          return json::ObjectDecoder(j, true).Field("path", path).Field("role", role).Field("enabled", enabled).Finish();
        }))
      return;
    if (!ValidRole(role)) return WriteError(w, 400, "role must be record, archive or mirror");
    const std::string clean = path::Clean(path);
    // Held from the duplicate check to the reload, so that two requests for the same folder can't
    // both find it unused.
    std::lock_guard lock(s_.Internals().folders_mu);
    for (const auto& l : s_.Storage->Locations())
      if (l.Path == clean) return WriteError(w, 409, "that folder is already a storage location");
    if (auto st = storage::Prepare(clean); !st) return WriteError(w, 400, "path: " + st.error().what());
    // A location is enabled unless the request says otherwise. ID is not set here; the answer
    // below reads it from this row after CreateLocation.
    store::Location row{.Path = clean, .Role = role, .Enabled = enabled.value_or(true)};
    if (auto st = s_.Store->CreateLocation(r.ctx, row); !st) return StoreError(w, st.error(), "location");
    Reload(r.ctx);
    WriteAudit(s_, r, "storage.location.create", row.Role + " " + row.Path);
    WriteJSON(w, 201, LocationFields({.ID = row.ID, .Path = row.Path, .Role = row.Role, .Enabled = row.Enabled}));
  }

  void Update(ResponseWriter& w, Request& r) {
    if (!Ready(w)) return;
    auto id = LocationID(w, r);
    if (!id) return;
    std::optional<std::string> role;
    std::optional<bool> enabled;
    if (!Decode(w, r, [&](const json::Json& j) {
          return json::ObjectDecoder(j, true).Field("role", role).Field("enabled", enabled).Finish();
        }))
      return;
    // The row is read, checked and written back whole, so the lock must cover all three or a
    // change made in between would be overwritten.
    std::lock_guard lock(s_.Internals().folders_mu);
    auto row = s_.Store->LocationByID(r.ctx, *id);
    if (!row) return StoreError(w, row.error(), "location");
    // The guard runs only when the folder is really taken away. For an enabled record row,
    // {"enabled": false} or {"role": "archive"} triggers it; {"role": "record"} does not, nor does
    // disabling a row already disabled. Fields missing from the request keep their stored value.
    const bool disables = enabled && !*enabled && row->Enabled;
    const bool leaves_record = role && *role != row->Role && row->Role == "record";
    if ((disables || leaves_record) && StopsRecording(w, r, path::Clean(row->Path))) return;
    if (role && !ValidRole(*role)) return WriteError(w, 400, "role must be record, archive or mirror");
    if (role) row->Role = *role;
    if (enabled) row->Enabled = *enabled;
    if (auto st = s_.Store->UpdateLocation(r.ctx, *row); !st) return StoreError(w, st.error(), "location");
    Reload(r.ctx);
    WriteAudit(s_, r, "storage.location.update", row->Path);
    WriteJSON(w, 200, LocationFields({.ID = row->ID, .Path = row->Path, .Role = row->Role, .Enabled = row->Enabled}));
  }

  void Delete(ResponseWriter& w, Request& r) {
    if (!Ready(w)) return;
    // Must come before the lock below, because RemoveRecordingsFolder takes folders_mu itself.
    if (r.Param("id") == "0") return RemoveRecordingsFolder(w, r);
    auto id = LocationID(w, r);
    if (!id) return;
    std::lock_guard lock(s_.Internals().folders_mu);
    auto row = s_.Store->LocationByID(r.ctx, *id);
    if (!row) return StoreError(w, row.error(), "location");
    if (StopsRecording(w, r, path::Clean(row->Path))) return;
    if (auto st = s_.Store->DeleteLocation(r.ctx, *id); !st) return StoreError(w, st.error(), "location");
    Reload(r.ctx);
    WriteAudit(s_, r, "storage.location.delete", row->Path);
    w.WriteHeader(204);
  }

  // The recordings folder is removed by changing the settings, not by deleting a location row.
  // Ready was already checked by Delete.
  void RemoveRecordingsFolder(ResponseWriter& w, Request& r) {
    std::lock_guard lock(s_.Internals().folders_mu);
    const std::string dir = s_.Storage->Dir();
    // An empty folder means it was removed before.
    if (dir.empty()) return WriteError(w, 404, "location not found");
    if (StopsRecording(w, r, dir)) return;
    if (MoveRunning(s_)) return WriteError(w, 409, kMoveRunning);
    auto cameras = s_.Store->Cameras(r.ctx);
    if (!cameras) return InternalError(w, cameras.error());
    for (const auto& c : *cameras) {
      // StopsRecording sees only cameras writing right now; this also catches idle ones that would
      // have no folder later. A list of {0} refuses the removal, while {0, 3} or an empty list
      // passes.
      const std::vector<std::int64_t> only_primary{0};
      if (c.MainLocations == only_primary || c.SubLocations == only_primary)
        return WriteError(w, 409, "camera " + c.Name + " records to this folder only; change its recording folders first");
    }
    auto settings = s_.Store->Settings(r.ctx);
    if (!settings) return InternalError(w, settings.error());
    settings->RecordingsDir.clear();
    settings->NoRecordingsDir = true;
    // Saved before the storage is cleared, so that a failed save leaves the running storage as it
    // was.
    if (auto st = s_.Store->SaveSettings(r.ctx, *settings); !st) return InternalError(w, st.error());
    s_.Storage->Clear();
    WriteAudit(s_, r, "storage.location.delete", dir);
    w.WriteHeader(204);
  }

  // Saves nothing: the folder is only validated, where Create goes on to prepare it. An empty path
  // asks about the default folder, which skips validation. Disk figures are left out when the
  // usage can't be read.
  void CheckFolder(ResponseWriter& w, Request& r) {
    if (!Ready(w)) return;
    std::string dir;
    if (!Decode(w, r, [&](const json::Json& j) {
          return json::ObjectDecoder(j, true).Field("recordings_dir", dir).Finish();
        }))
      return;
    if (dir.empty()) {
      dir = s_.Storage->DefaultDir();
    } else {
      dir = path::Clean(dir);
      if (auto st = storage::Validate(dir); !st) return WriteError(w, 400, st.error().what());
    }
    json::OrderedJson j;
    j["recordings_dir"] = dir;
    j["current"] = dir == s_.Storage->Dir();
    if (auto u = s_.Storage->VolumeUsage(dir)) {
      j["disk_total_bytes"] = u->total_bytes;
      j["disk_free_bytes"] = u->free_bytes;
    }
    WriteJSON(w, 200, j);
  }

 private:
  // Without a storage there are no folders to manage.
  bool Ready(ResponseWriter& w) {
    // Routed handlers call this first, as everything after it dereferences the storage.
    if (s_.Storage != nullptr) return true;
    InternalError(w, NewError("no storage"));
    return false;
  }

  // Not owned: the server must outlive the routes, whose handlers keep this object alive.
  Server& s_;
};

}  // namespace

// The storage's list is replaced in one call after the rows were read, so a failed read leaves the
// old list in place. Ids are carried over because cameras name their allowed locations by them.
Status LoadLocations(const Context& ctx, store::Store& store, storage::Storage& storage) {
  ORVANE_TRY_ASSIGN(auto rows, store.Locations(ctx));
  std::vector<storage::Location> list;
  list.reserve(rows.size());
  for (const auto& row : rows) list.push_back({.ID = row.ID, .Path = row.Path, .Role = row.Role, .Enabled = row.Enabled});
  storage.SetLocations(list);
  return {};
}

// The caller must make sure there is a storage; it is not checked here. The answer has either an
// error or, if the usage can be read, disk figures, never both.
json::OrderedJson FolderInfo(Server& s) {
  json::OrderedJson j;
  auto [dir, available] = s.Storage->RecordDir();
  j["recordings_dir"] = dir;
  j["default_dir"] = s.Storage->DefaultDir();
  j["available"] = available.has_value();
  if (!available) {
    j["error"] = available.error().what();
  } else if (auto u = s.Storage->VolumeUsage(dir)) {
    j["disk_total_bytes"] = u->total_bytes;
    j["disk_free_bytes"] = u->free_bytes;
  }
  return j;
}

void RegisterLocationRoutes(Server& s, Router& router, const std::function<HttpHandler(Access, HttpHandler)>& wrap) {
  auto h = std::make_shared<Locations>(s);
  const auto add = [&](const char* method, const char* pattern, void (Locations::*fn)(ResponseWriter&, Request&)) {
    // Each handler holds a share of the Locations object, which therefore lives on after this
    // function returns. Every route added here requires administrator access.
    router.Handle(method, pattern, wrap(Access::kAdmin, [h, fn](ResponseWriter& w, Request& r) { ((*h).*fn)(w, r); }));
  };
  add("POST", "storage/check", &Locations::CheckFolder);
  add("GET", "storage/locations", &Locations::List);
  add("POST", "storage/locations", &Locations::Create);
  add("PUT", "storage/locations/{id}", &Locations::Update);
  add("DELETE", "storage/locations/{id}", &Locations::Delete);
}

}  // namespace orvane::api
