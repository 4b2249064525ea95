// The drives of a Linux appliance: the list with what each drive holds, and
// formatting, mounting and unmounting through the `Drives` backend. The API
// refuses any step that would pull a folder from under the running service;
// the backend checks the drive again before it changes anything. Without a
// backend the list is empty and every change is refused, after the body is
// read as any other request's.
#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/api/cameras_internal.hpp"
#include "internal/api/server_internal.hpp"
#include "internal/base/path.hpp"
#include "internal/base/text.hpp"
#include "internal/storage/storage.hpp"

namespace orvane::api {
namespace {

// Goes out with status 501 when Backend() is false, as do the two texts below. The body has been
// decoded by then, but no label, password or drive has been looked at.
constexpr std::string_view kCantFormat = "drives can't be formatted here (the Raspberry Pi image can)";
constexpr std::string_view kCantMount = "drives can't be mounted here (the Raspberry Pi image can)";
constexpr std::string_view kCantUnmount = "drives can't be unmounted here (the Raspberry Pi image can)";
// Answered with 409 when the name is missing from a fresh listing, or when the serial or size
// found there differs from the request.
constexpr std::string_view kDriveChanged = "the drive has changed or was unplugged; look at the list again";
constexpr std::string_view kNotMounted = "that drive is not mounted, or has changed; look at the list again";

// One folder the running service depends on, and how the user knows it.
struct StorageDir {
  std::string path;
  // Read after "it holds ", so it starts in lower case; where the user can do something about it,
  // that follows after a semicolon.
  std::string what;
};

// Whether `folder` lies on the file system mounted at `mountpoint`. The
// prefix ends at "/": a drive at /media/REC holds nothing of /media/REC2.
bool OnMount(std::string_view folder, const std::string& mountpoint) {
  // Without this test an empty mountpoint would give the prefix "/", and every absolute folder
  // would seem to lie on an unmounted partition.
  if (folder.empty() || mountpoint.empty()) return false;
  const std::string clean = path::Clean(folder);
  return clean == mountpoint || clean.starts_with(mountpoint + "/");
}

// Holds nothing but the server reference, so one instance can serve all four routes. List, Format
// and Unmount take a fresh listing of the drives on each request instead of keeping one.
class DiskRoutes {
 public:
  explicit DiskRoutes(Server& s) : s_(s) {}

  // CanFormat() speaks for mounting and unmounting as well: the three changing handlers all ask
  // here. List does not, so drives stay visible where they can't be changed.
  bool Backend() { return s_.Drives != nullptr && s_.Drives->CanFormat(); }

  // The folder of a segment row's root.
  std::string RootDir(const std::string& root) {
    // Without a storage object the root string is itself taken as the folder.
    if (s_.Storage != nullptr) return s_.Storage->RootDir(root);
    return root;
  }

  // The database's folder when it was moved off the data folder; else empty.
  std::string MovedDatabaseDir() const {
    if (s_.Database == nullptr) return "";
    const api::DatabaseInfo info = s_.Database->DatabaseInfo();
    return info.Dir != info.DefaultDir ? info.Dir : "";
  }

  // Order matters, because FormatBlocked reports the first match. Configured locations come first,
  // then a moved database, then the recording roots, whose text offers no remedy. A folder that is
  // both a location and a root, such as /media/REC/orvane-nvr, is thus reported with the advice on
  // how to free it.
  Result<std::vector<StorageDir>> StorageDirs(const Context& ctx) {
    std::vector<StorageDir> out;
    if (s_.Storage != nullptr) {
      for (const auto& l : s_.Storage->Locations()) {
        // ID 0 marks the main recordings folder, which can be replaced but not removed, hence the
        // different advice.
        if (l.ID == 0) out.push_back({l.Path, "the recordings folder " + l.Path + "; choose another one first"});
        else out.push_back({l.Path, "the storage location " + l.Path + "; remove it under Storage first"});
      }
    }
    if (const std::string db = MovedDatabaseDir(); !db.empty())
      out.push_back({db, "the database; move it back to the system disk under Storage first"});
    // Roots come from the recordings in the store, so a folder that is no longer a configured
    // location still protects its drive from formatting.
    auto roots = s_.Store->RecordingRoots(ctx);
    if (!roots) return std::unexpected(roots.error());
    for (const auto& root : *roots) {
      const std::string folder = RootDir(root);
      out.push_back({folder, "recordings in " + folder});
    }
    return out;
  }

  // Why the drive may not be formatted; empty when it may.
  static std::string FormatBlocked(const std::vector<StorageDir>& dirs, const disks::Disk& d) {
    // Asked first, so a reason that lies in the drive itself, such as the system running from it,
    // outranks what its partitions hold.
    if (auto st = disks::Formattable(d); !st) return st.error().what();
    for (const auto& p : d.Partitions) {
      if (p.Mountpoint.empty()) continue;
      for (const auto& dir : dirs)
        if (OnMount(dir.path, p.Mountpoint)) return "it holds " + dir.what;
    }
    return "";
  }

  // Why the partition mounted at `mountpoint` may not be unmounted; empty when it may.
  Result<std::string> UnmountBlocked(const Context& ctx, const std::string& mountpoint) {
    // Segments not yet completed stand for recordings in progress. Finished recordings don't stop
    // an unmount, though they do stop a format through StorageDirs.
    auto rows = s_.Store->IncompleteSegments(ctx);
    if (!rows) return std::unexpected(rows.error());
    std::vector<std::string> cameras;
    for (const auto& row : *rows) {
      if (!OnMount(RootDir(row.Root), mountpoint)) continue;
      // A linear search keeps the cameras in the order of their first row and names each once:
      // rows for yard, door, yard give "yard, door".
      if (std::find(cameras.begin(), cameras.end(), row.CameraID) == cameras.end()) cameras.push_back(row.CameraID);
    }
    if (cameras.size() == 1)
      return "camera " + cameras[0] + " is recording to this drive; stop its recording on the Cameras page first";
    if (cameras.size() > 1)
      return fmt::format("cameras {} are recording to this drive; stop their recording on the Cameras page first",
                         fmt::join(cameras, ", "));
    // Unlike in StorageDirs, a location that is not enabled is passed over here: nothing is lost
    // by unmounting it.
    if (s_.Storage != nullptr) {
      for (const auto& l : s_.Storage->Locations())
        if (l.Enabled && OnMount(l.Path, mountpoint))
          return "the storage location " + l.Path +
                 " is on this drive; untick Used for it (or remove it) under Storage first";
    }
    if (const std::string db = MovedDatabaseDir(); !db.empty() && OnMount(db, mountpoint))
      return std::string("the database is on this drive; move it back to the system disk under Storage first");
    return std::string();
  }


  void List(ResponseWriter& w, Request& r) {
    json::OrderedJson out;
    out["can_format"] = false;
    out["disks"] = json::OrderedJson::array();
    // Answers before the store is asked for anything; `out` already holds the complete empty
    // reply.
    if (s_.Drives == nullptr) return WriteJSON(w, 200, out);
    auto list = s_.Drives->List(r.ctx);
    if (!list) return InternalError(w, list.error());
    // Read once for the whole list, while UnmountBlocked queries the store again for each mounted
    // partition.
    auto dirs = StorageDirs(r.ctx);
    if (!dirs) return InternalError(w, dirs.error());
    for (const auto& d : *list) {
      json::OrderedJson j = disks::ToJSON(d);
      j["usable"] = disks::Usable(d);
      if (std::string why = FormatBlocked(*dirs, d); !why.empty()) j["blocked"] = why;
      // Keyed by partition name, since one partition of a drive may be in use while another is
      // free to unmount.
      json::OrderedJson unmount = json::OrderedJson::object();
      for (const auto& p : d.Partitions) {
        if (p.Mountpoint.empty()) continue;
        auto why = UnmountBlocked(r.ctx, p.Mountpoint);
        // A single failed read fails the whole reply. Leaving the key out instead would tell the
        // client that the partition may be unmounted.
        if (!why) return InternalError(w, why.error());
        if (!why->empty()) unmount[p.Name] = *why;
      }
      if (!unmount.empty()) j["unmount_blocked"] = std::move(unmount);
      out["disks"].push_back(std::move(j));
    }
    // The key was created at the top, and an ordered object keeps a key's place on assignment, so
    // can_format still comes before disks.
    out["can_format"] = s_.Drives->CanFormat();
    WriteJSON(w, 200, out);
  }

  // The checks run from the cheapest to the most telling: body, backend, label, password, identity
  // of the drive, what it holds. Each one that fails has answered the request, and the backend's
  // Format is reached when all have passed.
  void Format(ResponseWriter& w, Request& r) {
    disks::FormatRequest req;
    std::string password;
    if (!Decode(w, r, [&](const json::Json& j) {
          return json::ObjectDecoder(j, true)
              .Field("name", req.Name)
              .Field("serial", req.Serial)
              .Field("size_bytes", req.SizeBytes)
              .Field("label", req.Label)
              .Field("password", password)
              .Finish();
        }))
      return;
    if (!Backend()) return WriteError(w, 501, kCantFormat);
    if (auto st = disks::CheckLabel(req.Label); !st) return WriteError(w, 400, st.error().what());
    // Has written its own answer when it returns false, so nothing may be added here.
    if (!PasswordAgain(s_, w, r, password)) return;
    auto list = s_.Drives->List(r.ctx);
    if (!list) return InternalError(w, list.error());
    // Points into `*list`, which must stay unchanged until the job is done. There is no break: if
    // a name is listed twice, the later entry counts.
    const disks::Disk* drive = nullptr;
    for (const auto& d : *list)
      if (d.Name == req.Name) drive = &d;
    // A name like sda can pass to another drive after a replug; serial and size tie the request to
    // the drive the user saw.
    if (drive == nullptr || drive->Serial != req.Serial || drive->SizeBytes != req.SizeBytes)
      return WriteError(w, 409, kDriveChanged);
    auto dirs = StorageDirs(r.ctx);
    if (!dirs) return InternalError(w, dirs.error());
    if (std::string why = FormatBlocked(*dirs, *drive); !why.empty())
      return WriteError(w, 409, "this drive can't be formatted: " + why);
    // Built before the call so that both audit records describe the job in the same words, for
    // example: sde Stick NEW-1 (64000000000 bytes) as ext4 "REC".
    const std::string job = fmt::format("{} {} {} ({} bytes) as {} {}", drive->Name, drive->Model, drive->Serial,
                                        drive->SizeBytes, "ext4", Quote(req.Label));
    auto folder = s_.Drives->Format(r.ctx, {.Name = req.Name, .Serial = req.Serial, .SizeBytes = req.SizeBytes,
                                            .Label = req.Label});
    if (!folder) {
      // A failed format is audited too, whereas a failed mount or unmount leaves no record.
      WriteAudit(s_, r, "disk.format.failed", fmt::format("{}: {}", job, folder.error().what()));
      return WriteError(w, 500, fmt::format("formatting failed: {}", folder.error().what()));
    }
    WriteAudit(s_, r, "disk.format", job);
    json::OrderedJson out;
    out["path"] = *folder;
    WriteJSON(w, 200, out);
  }

  // Shared by Mount and Unmount. False means the error has been answered; keys other than these
  // two are refused.
  static bool DecodeMount(ResponseWriter& w, Request& r, std::string& name, std::string& serial) {
    return Decode(w, r, [&](const json::Json& j) {
      return json::ObjectDecoder(j, true).Field("name", name).Field("serial", serial).Finish();
    });
  }

  void Mount(ResponseWriter& w, Request& r) {
    std::string name, serial;
    if (!DecodeMount(w, r, name, serial)) return;
    if (!Backend()) return WriteError(w, 501, kCantMount);
    // No listing is compared here: matching name and serial is left to the backend, and its error
    // text reaches the user as it is, with 409.
    auto at = s_.Drives->Mount(r.ctx, name, serial);
    if (!at) return WriteError(w, 409, at.error().what());
    WriteAudit(s_, r, "disk.mount", name + " at " + *at);
    json::OrderedJson out;
    out["path"] = *at;
    WriteJSON(w, 200, out);
  }

  void Unmount(ResponseWriter& w, Request& r) {
    std::string name, serial;
    if (!DecodeMount(w, r, name, serial)) return;
    if (!Backend()) return WriteError(w, 501, kCantUnmount);
    auto list = s_.Drives->List(r.ctx);
    if (!list) return InternalError(w, list.error());
    const disks::Partition* part = nullptr;
    // The serial is compared per drive and the name per partition, so sdb1 sent with the serial of
    // sda finds nothing.
    for (const auto& d : *list) {
      if (d.Serial != serial) continue;
      for (const auto& p : d.Partitions)
        if (p.Name == name) part = &p;
    }
    if (part == nullptr || part->Mountpoint.empty()) return WriteError(w, 409, kNotMounted);
    const std::string mountpoint = part->Mountpoint;
    auto why = UnmountBlocked(r.ctx, mountpoint);
    if (!why) return InternalError(w, why.error());
    if (!why->empty()) return WriteError(w, 409, *why);
    if (auto st = s_.Drives->Unmount(r.ctx, name, serial); !st) return WriteError(w, 409, st.error().what());
    WriteAudit(s_, r, "disk.unmount", name + " at " + mountpoint);
    w.WriteHeader(204);
  }

 private:
  Server& s_;
};

}  // namespace

void RegisterDiskRoutes(Server& s, Router& router, const std::function<HttpHandler(Access, HttpHandler)>& wrap) {
  // Each handler holds a share of the object, which therefore lives as long as the routes do.
  auto h = std::make_shared<DiskRoutes>(s);
  const auto add = [&](const char* method, const char* pattern, void (DiskRoutes::*fn)(ResponseWriter&, Request&)) {
    // `h` and `fn` are captured by value because the handler runs long after this function has
    // returned.
    router.Handle(method, pattern, wrap(Access::kAdmin, [h, fn](ResponseWriter& w, Request& r) { ((*h).*fn)(w, r); }));
  };
  add("GET", "disks", &DiskRoutes::List);
  add("POST", "disks/format", &DiskRoutes::Format);
  add("POST", "disks/mount", &DiskRoutes::Mount);
  add("POST", "disks/unmount", &DiskRoutes::Unmount);
}

}  // namespace orvane::api
