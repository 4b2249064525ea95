// Status and settings: every signed-in user sees the live state of the
// cameras they may see (administrators also the storage figures and the
// RTSPS players); administrators read and change the global settings, which
// take effect at once.
#include <cmath>

#include "internal/api/cameras_internal.hpp"
#include "internal/api/storage_internal.hpp"
#include "internal/base/path.hpp"
#include "internal/control/control.hpp"
#include "internal/events/events.hpp"
#include "internal/update/manager.hpp"

namespace orvane::api {

namespace {

// The zero time of the status answer when there is no segment: the first
// second of year 1, as clients of the API have always seen it.
constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

std::string StatusTime(Time t) { return t == Time{} ? std::string(kZeroTime) : TimeJSON(t); }

// Decodes a settings body over `s`; keys the record does not have are refused.
Status DecodeSettingsBody(const json::Json& j, store::Settings& s) {
  json::Json rest = j;
  if (j.is_object() && j.contains("event_kinds_kept") && j["event_kinds_kept"].is_null()) {
    s.EventKindsKept.clear();  // null empties the list
    rest.erase("event_kinds_kept");
  }
  return json::ObjectDecoder(rest, true)
      .Field("max_storage_gb", s.MaxStorageGB)
      .Field("min_free_percent", s.MinFreePercent)
      .Field("default_retention_days", s.DefaultRetentionDays)
      .Field("segment_seconds", s.SegmentSeconds)
      .Field("recordings_dir", s.RecordingsDir)
      .Field("no_recordings_dir", s.NoRecordingsDir)
      .Field("event_retention_days", s.EventRetentionDays)
      .Field("event_kinds_kept", s.EventKindsKept)
      .Field("min_motion_seconds", s.MinMotionSeconds)
      .Field("event_pre_seconds", s.EventPreSeconds)
      .Field("event_post_seconds", s.EventPostSeconds)
      .Field("camera_time_zone", s.CameraTimeZone)
      .Field("archive_after_days", s.ArchiveAfterDays)
      .Finish();
}

// The value checks of a settings change, in order; the first failure's text.
std::optional<std::string> CheckSettings(const store::Settings& s) {
  const auto outside = [](double v, double lo, double hi) { return !(v >= lo && v <= hi); };
  if (outside(s.MaxStorageGB, 0, 1000000)) return "max_storage_gb must be 0–1000000";
  if (outside(s.MinFreePercent, 0, 90)) return "min_free_percent must be 0–90";
  if (outside(s.DefaultRetentionDays, 0, 3650)) return "default_retention_days must be 0–3650";
  if (outside(s.SegmentSeconds, 10, 600)) return "segment_seconds must be 10–600";
  if (outside(s.EventRetentionDays, 0, 3650)) return "event_retention_days must be 0–3650";
  if (outside(s.ArchiveAfterDays, 0, 3650)) return "archive_after_days must be 0–3650";
  if (outside(s.MinMotionSeconds, 0, 600)) return "min_motion_seconds must be 0–600";
  if (outside(s.EventPreSeconds, 0, 30)) return "event_pre_seconds must be 0–30";
  if (outside(s.EventPostSeconds, 0, 600)) return "event_post_seconds must be 0–600";
  if (!ValidZone(s.CameraTimeZone))
    return "camera_time_zone must be a time zone name such as Europe/Berlin, or empty";
  if (!ValidKinds(s.EventKindsKept)) return "event_kinds_kept must be among " + control::EventKindList();
  return std::nullopt;
}

class StatusSettings {
 public:
  explicit StatusSettings(Server& s) : s_(s) {}

  // The answer is written as text: with many cameras the status list is
  // most of it, and a JSON tree of it costs several times the writing
  // (bench/api_status_bench.cpp).
  void Status(ResponseWriter& w, Request& r) {
    const store::User& user = IdentityOf(r)->User;
    const bool admin = user.Role == "admin";
    std::string body = R"({"version":)";
    json::AppendString(body, s_.Info.Version);
    body += R"(,"uptime_seconds":)";
    body += std::to_string(std::chrono::duration_cast<std::chrono::seconds>(s_.Now() - s_.Started()).count());
    body += R"(,"cameras":[)";
    if (s_.Ingest != nullptr) {
      const std::vector<ingest::CameraStatus> cameras = s_.Ingest->Status();
      // About 800 bytes a camera with two streams: room for all at once
      // rather than a dozen doublings and copies of a 50 KB answer.
      body.reserve(2048 + cameras.size() * 1024);
      bool first = true;
      for (const auto& c : cameras) {
        if (!admin && !user.CanView(c.ID)) continue;
        if (!first) body += ',';
        first = false;
        ingest::AppendJSON(body, c, admin);  // a viewer's entries without error texts
        if (s_.Events != nullptr) {
          if (auto watcher = s_.Events->Status(c.ID)) {
            if (!admin) watcher->Error.clear();
            body.pop_back();  // the entry's closing brace
            body += R"(,"events":)";
            body += json::Dump(events::ToJSON(*watcher));
            body += '}';
          }
        }
      }
    }
    body += ']';
    if (admin) {
      auto stats = s_.Store->Stats(r.ctx, "");
      if (!stats) return InternalError(w, stats.error());
      json::OrderedJson st;
      st["segments"] = stats->Segments;
      st["bytes"] = stats->Bytes;
      st["oldest"] = StatusTime(stats->Oldest);
      st["newest"] = StatusTime(stats->Newest);
      if (s_.Storage != nullptr) {
        const json::OrderedJson folder = FolderInfo(s_);
        for (const auto& [key, value] : folder.items()) st[key] = value;
        // A failed estimate only leaves its figures out.
        if (auto e = StatusEstimate(s_, r.ctx)) {
          st["bytes_per_day"] = e->BytesPerDay;
          st["kept_days"] = e->KeptDays;
        }
      }
      body += R"(,"storage":)";
      body += json::Dump(st);
      if (s_.Clients) {
        body += R"(,"clients":)";
        body += json::Dump(s_.Clients());
      }
      if (s_.Updates != nullptr) {
        if (const update::Status u = s_.Updates->Status(); u.Available && u.Latest) {
          body += R"(,"update_available":)";
          json::AppendString(body, u.Latest->Version);
        }
      }
    }
    body += "}\n";
    w.Header().Set("Content-Type", "application/json; charset=utf-8");
    w.WriteHeader(200);
    (void)w.Write(body);
  }

  void Get(ResponseWriter& w, Request& r) {
    auto settings = s_.Store->Settings(r.ctx);
    if (!settings) return InternalError(w, settings.error());
    WriteJSON(w, 200, store::ToJSON(*settings));
  }

  void Put(ResponseWriter& w, Request& r) {
    // The body is read before the lock: a slow client must not hold up
    // location changes.
    json::Json body;
    if (!Decode(w, r, [&](const json::Json& j) -> orvane::Status {
          store::Settings probe;
          ORVANE_TRY(DecodeSettingsBody(j, probe));
          body = j;
          return {};
        }))
      return;
    // One lock over the read, the folder change and the save: a location
    // change or the primary folder's removal cannot slip in between.
    std::lock_guard lock(s_.Internals().folders_mu);
    auto current = s_.Store->Settings(r.ctx);
    if (!current) return InternalError(w, current.error());
    store::Settings s = *current;
    if (auto st = DecodeSettingsBody(body, s); !st) return WriteError(w, 400, "invalid JSON: " + st.error().what());
    if (auto bad = CheckSettings(s)) return WriteError(w, 400, *bad);

    std::string detail;
    if (s_.Storage != nullptr) {
      const std::string now_dir = s_.Storage->Dir();
      if (!s.RecordingsDir.empty()) s.NoRecordingsDir = false;
      std::string target;
      if (!s.NoRecordingsDir) target = s.RecordingsDir.empty() ? s_.Storage->DefaultDir() : path::Clean(s.RecordingsDir);
      if (target != now_dir) {
        if (MoveRunning(s_)) return WriteError(w, 409, kMoveRunning);
        if (!target.empty() && !storage::Available(target)) {
          if (auto st = storage::Prepare(target); !st) return WriteError(w, 400, "recordings_dir: " + st.error().what());
        }
        detail = "recordings folder " + (now_dir.empty() ? "(none)" : now_dir) + " → " +
                 (target.empty() ? "(none)" : target);
      }
      s.RecordingsDir = target == s_.Storage->DefaultDir() ? "" : target;
    }
    if (auto st = s_.Store->SaveSettings(r.ctx, s); !st) return InternalError(w, st.error());
    if (s_.Storage != nullptr) {
      if (s.NoRecordingsDir) s_.Storage->Clear();
      else s_.Storage->Set(s.RecordingsDir);
    }
    if (s_.Ingest != nullptr) s_.Ingest->SetSettings(s);
    if (s_.Events != nullptr) s_.Events->SetSettings(s);
    s_.Internals().estimates.Drop();
    WriteAudit(s_, r, "settings.update", detail);
    WriteJSON(w, 200, store::ToJSON(s));
  }

 private:
  Server& s_;
};

}  // namespace

void RegisterStatusRoutes(Server& s, Router& router, const std::function<HttpHandler(Access, HttpHandler)>& wrap) {
  auto h = std::make_shared<StatusSettings>(s);
  const auto add = [&](const char* method, const char* pattern, Access access,
                       void (StatusSettings::*fn)(ResponseWriter&, Request&)) {
    router.Handle(method, pattern, wrap(access, [h, fn](ResponseWriter& w, Request& r) { ((*h).*fn)(w, r); }));
  };
  add("GET", "status", Access::kSignedIn, &StatusSettings::Status);
  add("GET", "settings", Access::kAdmin, &StatusSettings::Get);
  add("PUT", "settings", Access::kAdmin, &StatusSettings::Put);
}

}  // namespace orvane::api
