// Camera records: every signed-in user lists and reads the cameras they may
// see; administrators create, change and delete cameras and switch their
// recording off and on. A stored change reaches the running components at once.
#include "internal/api/cameras_internal.hpp"

#include <algorithm>
#include <cctype>

#include "internal/base/text.hpp"
#include "internal/events/events.hpp"
#include "internal/control/manager.hpp"
#include "internal/schedule/schedule.hpp"
#include "internal/secrets/secrets.hpp"
#include "internal/storage/storage.hpp"
#include "internal/tlsutil/fingerprint.hpp"

namespace orvane::api {

namespace {

constexpr std::string_view kNoRecordFolder = "add a folder for recordings under Settings → Storage first";

// What an address is made of, as far as the checks need it.
struct UrlParts {
  std::string scheme;  // lower case
  bool has_user = false;
  std::string host;  // without port and brackets, as written
};

// Letters may stand anywhere in a scheme, digits and "+-." only after the first character. The
// casts matter because the ctype functions are undefined for negative values.
bool SchemeChar(char c, bool first) {
  if (std::isalpha(static_cast<unsigned char>(c))) return true;
  return !first && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.');
}

// '@' is in the set because ParseParts splits at the last '@', which leaves earlier ones inside
// the login.
bool UserinfoChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("-._:~!$&'()*+,;=%@").find(c) != std::string_view::npos;
}

// Tested on the authority before it is split, so the set also holds the brackets and colons of an
// IPv6 address and its port. Bytes from 0x80 up let UTF-8 host names through.
bool HostChar(char c) {
  return static_cast<unsigned char>(c) >= 0x80 || std::isalnum(static_cast<unsigned char>(c)) ||
         std::string_view("-._~!$&'()*+,;=:[]<>\"%").find(c) != std::string_view::npos;
}

bool ValidEscapes(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // Both digits have to lie inside the text: "%4" fails at i = 0 since 0 + 2 >= 2, while "%41"
    // passes.
    if (i + 2 >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(s[i + 2])))
      return false;
    i += 2;
  }
  return true;
}

// True for an empty text, which is how ParseParts accepts an address without a port.
bool AllDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A generic URL parse, as lenient as a browser's address bar is not: control
// characters, a missing scheme before ":", a bad port, unbalanced brackets and
// bad escapes fail; anything else parses (the checks then judge it).
std::optional<UrlParts> ParseParts(std::string_view text) {
  // Without the cast, UTF-8 bytes would be negative where char is signed and would count as
  // control characters.
  for (char c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  UrlParts out;
  std::string_view rest = text;
  // The fragment goes first, so a ':' or '@' in it cannot be taken for part of the address.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  // The scheme: letters first, up to the first ":" before any "/", "?".
  std::size_t i = 0;
  while (i < rest.size() && SchemeChar(rest[i], i == 0)) ++i;
  if (i < rest.size() && rest[i] == ':') {
    if (i == 0) return std::nullopt;  // missing protocol scheme
    out.scheme = ToLower(rest.substr(0, i));
    rest = rest.substr(i + 1);
  } else if (i == 0 && !rest.empty() && rest[0] == ':') {
    return std::nullopt;
  } else {
    // No scheme: a relative reference, whose first segment may not hold ":".
    const auto seg_end = rest.find_first_of("/?");
    if (rest.substr(0, seg_end).find(':') != std::string_view::npos) return std::nullopt;
    // Scheme and host stay empty, so ValidateCameraURL refuses the address by its scheme and
    // URLHost returns an empty text.
    return out;
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  if (!rest.starts_with("//")) return out;  // opaque: no host
  rest = rest.substr(2);
  std::string_view authority = rest.substr(0, rest.find('/'));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    out.has_user = true;
    for (char c : authority.substr(0, at))
      if (!UserinfoChar(c)) return std::nullopt;
    authority = authority.substr(at + 1);
  }
  for (char c : authority)
    if (!HostChar(c)) return std::nullopt;
  if (!ValidEscapes(authority)) return std::nullopt;
  std::string_view host = authority, port;
  // Bracketed hosts are split at the ']' because the address itself holds colons:
  // "[2001:db8::1]:554" gives the host "2001:db8::1" and the port "554". After the ']' only a ':'
  // may follow.
  if (authority.starts_with("[")) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (!AllDigits(port)) return std::nullopt;
  out.host = std::string(host);
  return out;
}

// Empty and "none" are both valid; CameraView leaves out either one for users who are not
// administrators.
bool ValidVendor(std::string_view v) {
  return v.empty() || v == "foscam" || v == "reolink" || v == "hikvision" || v == "onvif" || v == "none";
}

// "^[a-z0-9][a-z0-9_-]{0,63}$"
bool ValidCameraID(std::string_view id) {
  // The empty case has to be refused first, since the lines below read id[0] and start at begin()
  // + 1.
  if (id.empty() || id.size() > 64) return false;
  const auto lower_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!lower_digit(id[0])) return false;
  return std::all_of(id.begin() + 1, id.end(), [&](char c) { return lower_digit(c) || c == '_' || c == '-'; });
}

// The body of create and update. Plain fields take their empty value when
// absent; optional ones tell absent from given.
struct CameraInput {
  // Empty when absent: Create refuses that, while Update reads it as "unchanged".
  std::string id;
  std::string name;
  // Absent means true, on an update too; Apply does not fall back to the stored value. The same
  // holds for `record_main`.
  std::optional<bool> enabled;
  std::string main_url;
  std::string sub_url;
  std::string username;
  // Absent keeps the stored password, as long as the camera's hosts allow it; on create it may be
  // taken over from the camera named by `lens_of`.
  std::optional<std::string> password;
  std::string tls_fingerprint;
  std::optional<bool> record_main;
  bool record_sub = false;
  std::optional<bool> main_events_only;
  std::optional<bool> sub_events_only;
  // Wider than the stored int, so Apply can check the range before it narrows the value.
  std::int64_t retention_days = 0;
  schedule::Schedule schedule;
  std::optional<std::string> vendor;
  std::optional<std::string> model;
  std::optional<std::int64_t> control_port;
  std::optional<bool> events;
  std::optional<bool> keep_damaged;
  std::optional<std::string> video_source;
  std::optional<std::int64_t> event_retention_days;
  std::optional<std::vector<std::string>> event_kinds;
  std::optional<std::vector<std::int64_t>> main_locations;
  std::optional<std::vector<std::int64_t>> sub_locations;
  std::optional<std::int64_t> mirror_location;
  std::optional<bool> sync_clock;
  // An empty text is a given value and clears the link; absent leaves it as stored.
  std::optional<std::string> lens_of;
  std::optional<std::vector<std::string>> record_with;
};

Status DecodeCameraInput(const json::Json& j, CameraInput& in) {
  // A copy, because "schedule" is parsed separately and then erased: the field list below does not
  // name it. A body that is not an object goes to the decoder unchanged.
  json::Json rest = j;
  if (j.is_object() && j.contains("schedule")) {
    // The ranges are records of the body too: a key they lack is refused.
    if (j["schedule"].is_array()) {
      for (const auto& range : j["schedule"]) {
        if (!range.is_object()) continue;  // FromJSON names the wrong type
        for (const auto& [key, value] : range.items())
          if (key != "days" && key != "start" && key != "end") return Fail("schedule: unknown field " + Quote(key));
      }
    }
    auto sched = schedule::FromJSON(j["schedule"]);
    // The field name is added here because the schedule parser sees only the value, not the key it
    // came from.
    if (!sched) return Fail(sched.error(), "schedule");
    in.schedule = std::move(*sched);
    rest.erase("schedule");
  }
  return json::ObjectDecoder(rest, true)
      .Field("id", in.id)
      .Field("name", in.name)
      .Field("enabled", in.enabled)
      .Field("main_url", in.main_url)
      .Field("sub_url", in.sub_url)
      .Field("username", in.username)
      .Field("password", in.password)
      .Field("tls_fingerprint", in.tls_fingerprint)
      .Field("record_main", in.record_main)
      .Field("record_sub", in.record_sub)
      .Field("main_events_only", in.main_events_only)
      .Field("sub_events_only", in.sub_events_only)
      .Field("retention_days", in.retention_days)
      .Field("vendor", in.vendor)
      .Field("model", in.model)
      .Field("control_port", in.control_port)
      .Field("events", in.events)
      .Field("keep_damaged", in.keep_damaged)
      .Field("video_source", in.video_source)
      .Field("event_retention_days", in.event_retention_days)
      .Field("event_kinds", in.event_kinds)
      .Field("main_locations", in.main_locations)
      .Field("sub_locations", in.sub_locations)
      .Field("mirror_location", in.mirror_location)
      .Field("sync_clock", in.sync_clock)
      .Field("lens_of", in.lens_of)
      .Field("record_with", in.record_with)
      .Finish();
}

// Starting from array() makes an empty list come out as [] and not as null.
json::OrderedJson StringList(const std::vector<std::string>& v) {
  json::OrderedJson j = json::OrderedJson::array();
  for (const auto& s : v) j.push_back(s);
  return j;
}

json::OrderedJson IDList(const std::vector<std::int64_t>& v) {
  json::OrderedJson j = json::OrderedJson::array();
  for (auto id : v) j.push_back(id);
  return j;
}

// "changed", "changed_at" and "error" appear only when they hold something; a default Time counts
// as no change. The ordered type keeps the keys in the order they are set.
json::OrderedJson ClockJSON(const ClockStatus& c) {
  json::OrderedJson j;
  j["checked"] = TimeJSON(c.Checked);
  j["zone"] = c.Zone;
  if (!c.Changed.empty()) j["changed"] = c.Changed;
  if (c.ChangedAt != Time{}) j["changed_at"] = TimeJSON(c.ChangedAt);
  if (!c.Error.empty()) j["error"] = c.Error;
  return j;
}

// A binary search, so `list` has to be sorted by ID or cameras are missed. lower_bound finds the
// first ID not below `id`, hence the equality test after it. The pointer leads into `list` and is
// good only while that lives.
const ingest::CameraStatus* FindLive(const std::vector<ingest::CameraStatus>& list, std::string_view id) {
  auto it = std::lower_bound(list.begin(), list.end(), id,
                             [](const ingest::CameraStatus& c, std::string_view v) { return c.ID < v; });
  return it != list.end() && it->ID == id ? &*it : nullptr;
}

// This and IsAdmin dereference the identity unchecked, so they belong only behind routes that
// require a signed-in user.
bool CanView(const Request& r, std::string_view camera_id) { return IdentityOf(r)->User.CanView(camera_id); }
bool IsAdmin(const Request& r) { return IdentityOf(r)->User.Role == "admin"; }

// The handlers behind the camera routes. One object serves the registered routes and holds only a
// reference to the Server, so a request's state lives in locals and the Server has to outlive the
// routes. A change goes through the same steps: decode, check, store, Reload, audit, answer.
class Cameras {
 public:
  explicit Cameras(Server& s) : s_(s) {}

  // Without an ingest component the list is empty, FindLive finds nothing and the views carry no
  // "status".
  std::vector<ingest::CameraStatus> Live() { return s_.Ingest ? s_.Ingest->Status() : std::vector<ingest::CameraStatus>{}; }

  json::OrderedJson View(const store::Camera& c, bool admin) {
    // A copy, because `list` ends with the block below and a pointer into it would dangle by the
    // time CameraView reads it.
    std::optional<ingest::CameraStatus> live;
    if (s_.Ingest) {
      auto list = s_.Ingest->Status();
      if (auto* found = FindLive(list, c.ID)) live = *found;
    }
    return CameraView(s_, c, admin, live ? &*live : nullptr);
  }

  void List(ResponseWriter& w, Request& r) {
    auto cameras = s_.Store->Cameras(r.ctx);
    if (!cameras) return InternalError(w, cameras.error());
    // Taken once for the whole list; calling View for each camera would ask ingest again every
    // time.
    const auto live = Live();
    const bool admin = IsAdmin(r);
    json::OrderedJson out = json::OrderedJson::array();
    // Cameras the user may not see are left out silently; a user with none gets an empty array.
    for (const auto& c : *cameras)
      if (CanView(r, c.ID)) out.push_back(CameraView(s_, c, admin, FindLive(live, c.ID)));
    WriteJSON(w, 200, out);
  }

  void Get(ResponseWriter& w, Request& r) {
    const std::string id = r.Param("id");
    // Checked before the store is asked and answered with 404, not 403, so the answer does not
    // tell that a hidden camera exists.
    if (!CanView(r, id)) return WriteError(w, 404, "camera not found");
    auto c = s_.Store->Camera(r.ctx, id);
    if (!c) return StoreError(w, c.error(), "camera");
    WriteJSON(w, 200, View(*c, IsAdmin(r)));
  }

  void Create(ResponseWriter& w, Request& r) {
    CameraInput in;
    if (!Decode(w, r, [&](const json::Json& j) { return DecodeCameraInput(j, in); })) return;
    if (!ValidCameraID(in.id))
      return WriteError(w, 400, "id must be 1–64 lower-case letters, digits, '-' or '_', starting with a letter or digit");
    if (!HasRecordFolder()) return WriteError(w, 409, kNoRecordFolder);
    // Events start switched on; Apply changes that only when the body gives "events".
    store::Camera c{.ID = in.id, .Events = true};
    if (auto st = Check(r, c, in); !st) {
      // BadRequest returns false for an error it does not answer, such as a failed store read, and
      // that becomes an internal error.
      if (!BadRequest(w, st.error())) InternalError(w, st.error());
      return;
    }
    // This runs after Check, which has made sure that LensOf names an existing camera.
    if (!in.password && !c.LensOf.empty()) {
      // A second lens of the same camera shares its login.
      auto other = s_.Store->Camera(r.ctx, c.LensOf);
      if (!other) return InternalError(w, other.error());
      const auto saved = PasswordHosts(*other);
      const auto hosts = PasswordHosts(c);
      // Both addresses of the new camera have to be on hosts of the other one. With saved hosts
      // {"cam1"}, a main stream on "cam1" and a sub stream on "cam2" fail together.
      const bool same_hosts = std::all_of(hosts.begin(), hosts.end(),
                                          [&](const std::string& h) { return PasswordAllowed(*other, saved, h); });
      // The sealed form is copied as it is, without opening it. When login or hosts differ, the
      // camera is created without a password and the answer shows "has_password" as false.
      if (other->Username == c.Username && same_hosts) c.Password = other->Password;
    }
    if (auto st = s_.Store->CreateCamera(r.ctx, c); !st) return StoreError(w, st.error(), "camera");
    // Only after the store has accepted the camera, because the components are told just the id
    // and not the new record.
    Reload(r, c.ID);
    WriteAudit(s_, r, "camera.create", c.ID);
    WriteJSON(w, 201, View(c, true));
  }

  void Update(ResponseWriter& w, Request& r) {
    CameraInput in;
    if (!Decode(w, r, [&](const json::Json& j) { return DecodeCameraInput(j, in); })) return;
    auto found = s_.Store->Camera(r.ctx, r.Param("id"));
    if (!found) return StoreError(w, found.error(), "camera");
    // Check writes into this local record, so input that fails halfway leaves the stored camera as
    // it was.
    store::Camera c = std::move(*found);
    if (!in.id.empty() && in.id != c.ID) return WriteError(w, 400, "the id cannot be changed");
    // Has to be taken before Check, which overwrites the addresses in `c`; afterwards the new
    // hosts would be compared with themselves.
    const auto saved = PasswordHosts(c);
    if (auto st = Check(r, c, in); !st) {
      if (!BadRequest(w, st.error())) InternalError(w, st.error());
      return;
    }
    // Hosts alone count: with "cam1" saved, a new port or path on "cam1" passes, but moving either
    // stream to "cam2" needs the password in the same request.
    if (!in.password) {
      // The stored password goes only where it was saved for.
      for (const auto& host : PasswordHosts(c))
        if (!PasswordAllowed(c, saved, host))
          return WriteError(w, 400, "the address differs from the camera's saved one; enter the camera's password again");
    }
    if (auto st = s_.Store->UpdateCamera(r.ctx, c); !st) return StoreError(w, st.error(), "camera");
    Reload(r, c.ID);
    WriteAudit(s_, r, "camera.update", c.ID);
    WriteJSON(w, 200, View(c, true));
  }

  void Delete(ResponseWriter& w, Request& r) {
    const std::string id = r.Param("id");
    if (auto st = s_.Store->DeleteCamera(r.ctx, id); !st) return StoreError(w, st.error(), "camera");
    // The record is already gone here, so the components are told about an id the store no longer
    // holds.
    Reload(r, id);
    WriteAudit(s_, r, "camera.delete", id);
    w.WriteHeader(204);
  }

  void SetRecording(ResponseWriter& w, Request& r) {
    // Optional, so that a body without "recording" can be refused and is not read as "off".
    std::optional<bool> recording;
    if (!Decode(w, r, [&](const json::Json& j) {
          return json::ObjectDecoder(j, true).Field("recording", recording).Finish();
        }))
      return;
    if (!recording) return WriteError(w, 400, "recording must be true or false");
    auto found = s_.Store->Camera(r.ctx, r.Param("id"));
    if (!found) return StoreError(w, found.error(), "camera");
    store::Camera c = std::move(*found);
    // Only switching on needs a folder; recording can be stopped without one.
    if (*recording && !HasRecordFolder()) return WriteError(w, 409, kNoRecordFolder);
    // The stored flag is the opposite of the wanted state, so equal values mean there is something
    // to change: paused and recording both true sets paused to false. If the camera is already in
    // the wanted state, nothing is written, reloaded or audited, and the answer is still 200.
    if (c.RecordingPaused == *recording) {
      c.RecordingPaused = !*recording;
      if (auto st = s_.Store->UpdateCamera(r.ctx, c); !st) return StoreError(w, st.error(), "camera");
      Reload(r, c.ID);
      WriteAudit(s_, r, *recording ? "camera.recording.start" : "camera.recording.stop", c.ID);
    }
    WriteJSON(w, 200, View(c, true));
  }

 private:
  // A server without a storage component counts as having no folder.
  bool HasRecordFolder() { return s_.Storage != nullptr && !s_.Storage->RecordDirs().empty(); }

  // Stops at the first failure. Apply has to come first, since the two other checks read the
  // LensOf and RecordWith it sets.
  Status Check(Request& r, store::Camera& c, const CameraInput& in) {
    ORVANE_TRY(Apply(c, in));
    ORVANE_TRY(CheckLensOf(r.ctx, c));
    return CheckRecordWith(r.ctx, c);
  }

  // Checks the input in order and writes it into `c` as the checks pass.
  Status Apply(store::Camera& c, const CameraInput& in) {
    // Length and emptiness are judged on the trimmed name, which is also what gets stored, so a
    // name of spaces only is refused.
    const std::string name(TrimSpace(in.name));
    if (!ValidUTF8(in.name) || name.empty() || name.size() > 100) return Fail(Invalid("name must be 1–100 characters"));
    ORVANE_TRY(ValidateCameraURL("main_url", in.main_url, true));
    ORVANE_TRY(ValidateCameraURL("sub_url", in.sub_url, false));
    // In a basic login the first ':' ends the user name, and a line break would end a header line
    // early.
    if (in.username.size() > 128 || in.username.find_first_of(":\r\n") != std::string::npos)
      return Fail(Invalid("username is invalid"));
    if (in.password && in.password->size() > 256) return Fail(Invalid("password is too long"));
    // Stays empty when the body gives none, and is assigned below either way, so leaving the field
    // out clears a stored fingerprint.
    std::string fingerprint;
    if (!in.tls_fingerprint.empty()) {
      auto f = tlsutil::NormalizeFingerprint(in.tls_fingerprint);
      if (!f) return Fail(Invalid("tls_fingerprint: {}", f.error().what()));
      fingerprint = std::move(*f);
    }
    if (in.retention_days < 0 || in.retention_days > 3650) return Fail(Invalid("retention_days must be 0–3650"));
    if (auto st = in.schedule.Validate(); !st) return Fail(Invalid("{}", st.error().what()));
    if (in.record_sub && in.sub_url.empty()) return Fail(Invalid("record_sub needs sub_url"));
    if (in.vendor && !ValidVendor(*in.vendor))
      return Fail(Invalid("vendor must be foscam, reolink, hikvision, onvif, none or empty"));
    if (in.model && (in.model->size() > 100 || !ValidUTF8(*in.model))) return Fail(Invalid("model is too long"));
    if (in.control_port && (*in.control_port < 0 || *in.control_port > 65535))
      return Fail(Invalid("control_port must be 0–65535"));
    // From here `c` changes while later checks can still fail, so a caller has to drop it on an
    // error. Fields absent from the body keep what `c` held.
    if (in.vendor) c.Vendor = *in.vendor;
    if (in.model) c.Model = std::string(TrimSpace(*in.model));
    if (in.control_port) c.ControlPort = static_cast<int>(*in.control_port);
    if (in.events) c.Events = *in.events;
    if (in.keep_damaged) c.KeepDamaged = *in.keep_damaged;
    if (in.sync_clock) c.SyncClock = *in.sync_clock;
    // Taken over unchecked here; CheckLensOf and CheckRecordWith judge these two against the
    // stored cameras afterwards.
    if (in.lens_of) c.LensOf = *in.lens_of;
    if (in.record_with) c.RecordWith = *in.record_with;
    if (in.event_retention_days) {
      if (*in.event_retention_days < 0 || *in.event_retention_days > 3650)
        return Fail(Invalid("event_retention_days must be 0–3650"));
      c.EventRetentionDays = static_cast<int>(*in.event_retention_days);
    }
    // Without storage the ids cannot be looked up, so given lists are ignored and `c` keeps its
    // own. With storage both lists are checked before either is assigned.
    if (s_.Storage != nullptr) {
      for (const auto* list : {&in.main_locations, &in.sub_locations})
        if (*list) ORVANE_TRY(ValidLocations(**list));
      if (in.main_locations) c.MainLocations = *in.main_locations;
      if (in.sub_locations) c.SubLocations = *in.sub_locations;
    }
    if (in.mirror_location) {
      // 0 needs no lookup because it means no mirror. Without storage the id is stored as given.
      if (*in.mirror_location != 0 && s_.Storage != nullptr) {
        auto l = s_.Storage->LocationByID(*in.mirror_location);
        if (!l || l->Role != "mirror") return Fail(Invalid("mirror_location must name a mirror location (0 = none)"));
      }
      c.MirrorLocation = *in.mirror_location;
    }
    if (in.event_kinds) {
      if (!ValidKinds(*in.event_kinds)) return Fail(Invalid("event_kinds must be among {}", control::EventKindList()));
      c.EventKinds = *in.event_kinds;
    }
    if (in.video_source) {
      if (*in.video_source != "rtsp" && *in.video_source != "baichuan")
        return Fail(Invalid("video_source must be rtsp or baichuan"));
      c.VideoSource = *in.video_source;
    }
    // Judged on the merged record, after vendor and source are applied: changing only the vendor
    // of a baichuan camera to "foscam" fails as well.
    if (c.Source() == "baichuan" && (c.Vendor == "foscam" || c.Vendor == "hikvision"))
      return Fail(Invalid("video_source baichuan is for Reolink cameras (not vendor {})", c.Vendor));
    // The fields from here to `RecordMain` are replaced whatever the body held, so an update
    // without "username" or "schedule" resets them.
    c.Name = name;
    c.MainURL = in.main_url;
    c.SubURL = in.sub_url;
    c.Username = in.username;
    c.TLSFingerprint = fingerprint;
    c.RecordSub = in.record_sub;
    c.RetentionDays = static_cast<int>(in.retention_days);
    c.Schedule = in.schedule;
    // An update that leaves out "enabled" switches a disabled camera on.
    c.Enabled = in.enabled.value_or(true);
    c.RecordMain = in.record_main.value_or(true);
    if (in.main_events_only) c.MainEventsOnly = *in.main_events_only;
    if (in.sub_events_only) c.SubEventsOnly = *in.sub_events_only;
    if (in.password) {
      // A plain failure and not an Invalid one, since the server's setup is at fault and not the
      // input. Without a given password the box is not needed.
      if (s_.Box == nullptr) return Fail("no box to seal camera passwords");
      ORVANE_TRY_ASSIGN(c.Password, s_.Box->Seal(*in.password));
    }
    return {};
  }

  Status ValidLocations(const std::vector<std::int64_t>& ids) {
    // 0 is looked up like the other ids. An empty list passes.
    for (auto id : ids) {
      auto l = s_.Storage->LocationByID(id);
      if (!l || l->Role != "record")
        return Fail(Invalid("main_locations and sub_locations must name record locations (0 is the recordings folder)"));
    }
    return {};
  }

  // Keeps lens links one level deep and in pairs: a camera that names another may not be named
  // itself, and a camera can be named by one other only.
  Status CheckLensOf(const Context& ctx, const store::Camera& c) {
    ORVANE_TRY_ASSIGN(auto all, s_.Store->Cameras(ctx));
    if (c.LensOf.empty()) return {};
    // If B already names A, then A cannot name C, or B, A and C would form a chain. On an update
    // `all` also holds the stored form of this camera, which the ID test skips.
    for (const auto& o : all)
      if (o.ID != c.ID && o.LensOf == c.ID) return Fail(Invalid("lens_of: camera {} is this camera's other lens", Quote(o.ID)));
    if (c.LensOf == c.ID) return Fail(Invalid("lens_of cannot name the camera itself"));
    auto named = std::find_if(all.begin(), all.end(), [&](const store::Camera& o) { return o.ID == c.LensOf; });
    if (named == all.end()) return Fail(Invalid("lens_of: no camera {}", Quote(c.LensOf)));
    // The same chain seen from the other end: the named camera must not name one itself.
    if (!named->LensOf.empty())
      return Fail(Invalid("lens_of: camera {} is itself another camera's lens", Quote(c.LensOf)));
    // A second camera naming the same one would make a group of three.
    for (const auto& o : all)
      if (o.ID != c.ID && o.LensOf == c.LensOf)
        return Fail(Invalid("lens_of: camera {} already has another lens ({})", Quote(c.LensOf), Quote(o.ID)));
    return {};
  }

  Status CheckRecordWith(const Context& ctx, const store::Camera& c) {
    // Returns before the store is read, as there is nothing to compare.
    if (c.RecordWith.empty()) return {};
    ORVANE_TRY_ASSIGN(auto all, s_.Store->Cameras(ctx));
    for (std::size_t i = 0; i < c.RecordWith.size(); ++i) {
      const std::string& id = c.RecordWith[i];
      if (id == c.ID) return Fail(Invalid("record_with cannot name the camera itself"));
      // Searches only the entries before i; reaching the end of that range means the id is new. In
      // ["a", "b", "a"] the search at i = 2 stops at index 0 and the list is refused.
      if (std::find(c.RecordWith.begin(), c.RecordWith.begin() + static_cast<std::ptrdiff_t>(i), id) !=
          c.RecordWith.begin() + static_cast<std::ptrdiff_t>(i))
        return Fail(Invalid("record_with names camera {} twice", Quote(id)));
      if (std::none_of(all.begin(), all.end(), [&](const store::Camera& o) { return o.ID == id; }))
        return Fail(Invalid("record_with: no camera {}", Quote(id)));
    }
    return {};
  }

  // The running components take the camera's stored state; the request
  // succeeds whatever they report. The control manager drops its open
  // driver, so the next control call connects with the new address and login.
  void Reload(Request& r, const std::string& id) {
    s_.Internals().estimates.Drop();  // retention days or the camera list changed
    // Pointers for components this server does not run are null and are skipped, here and below.
    if (s_.Controls != nullptr) s_.Controls->Forget(id);
    if (s_.Ingest != nullptr) {
      if (auto st = s_.Ingest->Reload(r.ctx, id); !st)
        InternalLog(fmt::format("reload camera {}: {}", Quote(id), st.error().what()));
    }
    // Runs even when ingest failed to reload: the failures are logged one by one and do not stop
    // the rest.
    if (s_.Events != nullptr) {
      if (auto st = s_.Events->Reload(r.ctx, id); !st)
        InternalLog(fmt::format("reload camera {}'s events: {}", Quote(id), st.error().what()));
    }
  }

  Server& s_;
};

}  // namespace

// An empty list passes.
bool ValidKinds(const std::vector<std::string>& kinds) {
  return std::all_of(kinds.begin(), kinds.end(), [](const std::string& k) { return control::IsEventKind(k); });
}

// The checks go from general to specific, so the message names the first thing wrong: length,
// form, scheme, host, login. An empty address is fine unless `required` is set.
Status ValidateCameraURL(std::string_view field, std::string_view address, bool required) {
  if (address.empty()) {
    if (required) return Fail(Invalid("{} is required", field));
    return {};
  }
  if (address.size() > 1024) return Fail(Invalid("{} is too long", field));
  auto u = ParseParts(address);
  if (!u) return Fail(Invalid("{} is not a valid URL", field));
  if (u->scheme != "rtsp" && u->scheme != "rtsps") return Fail(Invalid("{} must start with rtsp:// or rtsps://", field));
  if (u->host.empty()) return Fail(Invalid("{} has no host", field));
  // CameraView shows the addresses to administrators as they are stored, so a login in one would
  // be readable, while the password field is kept sealed.
  if (u->has_user) return Fail(Invalid("{} must not contain a login; use username and password", field));
  return {};
}

std::string URLHost(std::string_view address) {
  auto u = ParseParts(address);
  return u ? ToLower(u->host) : std::string();
}

// The hosts the camera's password is sent to: the main stream's, then the sub stream's if there is
// one. Both may be the same.
std::vector<std::string> PasswordHosts(const store::Camera& c) {
  std::vector<std::string> hosts{URLHost(c.MainURL)};
  if (!c.SubURL.empty()) hosts.push_back(URLHost(c.SubURL));
  return hosts;
}

bool PasswordAllowed(const store::Camera& c, const std::vector<std::string>& saved_hosts, std::string_view host) {
  // Without a stored password there is nothing to protect, so any host will do.
  if (c.Password.empty()) return true;
  // Otherwise two addresses without a readable host would match each other as empty texts.
  if (host.empty()) return false;
  // `saved_hosts` has to be in lower case already, as PasswordHosts returns it; only `host` is
  // lowered here.
  const std::string lower = ToLower(host);
  return std::find(saved_hosts.begin(), saved_hosts.end(), lower) != saved_hosts.end();
}

// Turns a name into a free id that ValidCameraID accepts: "Front Door (2)" becomes "front-door-2".
// Nothing reserves the id, so another request can take it before the camera is created.
std::string SuggestID(Server& s, const Context& ctx, std::string_view name) {
  std::string base;
  bool separator = false;
  for (char ch : ToLower(name)) {
    if ((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9')) {
      // The dash is written only when a kept character follows, so the " (" in the example gives
      // one dash and the final ")" gives none.
      if (separator && !base.empty()) base += '-';
      separator = false;
      base += ch;
    } else {
      separator = true;
    }
  }
  const auto trim = [](std::string& t) {
    while (!t.empty() && t.front() == '-') t.erase(t.begin());
    while (!t.empty() && t.back() == '-') t.pop_back();
  };
  trim(base);
  // Leaves room for the number: 56 characters, a dash and up to three digits make 60, within the
  // 64 an id may have. The cut can fall right after a dash, hence the second trim.
  if (base.size() > 56) {
    base.resize(56);
    trim(base);
  }
  // A name without any ASCII letter or digit leaves nothing to build on.
  if (base.empty()) base = "camera";
  const auto taken = [&](const std::string& id) { return s.Store->Camera(ctx, id).has_value(); };
  if (!taken(base)) return base;
  // Numbering starts at 2, since the plain name stands for the first. With the lookup above, this
  // makes at most 998 store reads.
  for (int n = 2; n <= 998; ++n) {
    std::string id = fmt::format("{}-{}", base, n);
    if (!taken(id)) return id;
  }
  return base + "-999";
}

// Empty when ingest is not running, the camera is not in its list or has no such stream. The
// result is a copy because `list` ends with the call.
std::optional<ingest::StreamStatus> StreamStatus(Server& s, std::string_view camera_id, std::string_view stream) {
  if (s.Ingest == nullptr) return std::nullopt;
  const auto list = s.Ingest->Status();
  const auto* c = FindLive(list, camera_id);
  if (c == nullptr) return std::nullopt;
  for (const auto& st : c->Streams)
    if (st.Stream == stream) return st;
  return std::nullopt;
}

json::OrderedJson CameraStatusJSON(const ingest::CameraStatus& status, bool admin) {
  if (admin) return ingest::ToJSON(status);
  // Error texts are for administrators. They are cleared on a copy, since the caller's status is
  // const and may belong to a list still in use.
  ingest::CameraStatus trimmed = status;
  for (auto& st : trimmed.Streams) {
    st.LastError.clear();
    st.Recorder.LastError.clear();
    st.Recorder.LastErrorAt = Time{};
  }
  return ingest::ToJSON(trimmed);
}

// The camera's event watcher, when the events manager runs one; its error is for administrators.
void AttachEventsStatus(Server& s, json::OrderedJson& status, const std::string& camera_id, bool admin) {
  if (s.Events == nullptr) return;
  // No watcher for the camera means no "events" key at all.
  auto watcher = s.Events->Status(camera_id);
  if (!watcher) return;
  if (!admin) watcher->Error.clear();
  status["events"] = events::ToJSON(*watcher);
}

json::OrderedJson CameraView(Server& s, const store::Camera& c, bool admin, const ingest::CameraStatus* live) {
  json::OrderedJson j;
  j["id"] = c.ID;
  j["name"] = c.Name;
  j["enabled"] = c.Enabled;
  // Other users get a short form that returns early: stream names in place of addresses, and no
  // login, storage or recording settings. A field added below this block is therefore seen by
  // administrators only.
  if (!admin) {
    // A sub stream exists when it has an address; the main address is required, so "main" is
    // always there.
    j["streams"] = c.SubURL.empty() ? StringList({"main"}) : StringList({"main", "sub"});
    if (!c.Vendor.empty() && c.Vendor != "none") j["vendor"] = c.Vendor;
    if (!c.Model.empty()) j["model"] = c.Model;
    if (!c.Firmware.empty()) j["firmware"] = c.Firmware;
    if (!c.LensOf.empty()) j["lens_of"] = c.LensOf;
    if (live != nullptr) j["status"] = CameraStatusJSON(*live, false);
    if (live != nullptr) AttachEventsStatus(s, j["status"], c.ID, false);
    return j;
  }
  j["main_url"] = c.MainURL;
  j["sub_url"] = c.SubURL;
  j["username"] = c.Username;
  // Only whether a password is stored; even its sealed form stays out of the answer.
  j["has_password"] = !c.Password.empty();
  j["tls_fingerprint"] = c.TLSFingerprint;
  j["record_main"] = c.RecordMain;
  j["record_sub"] = c.RecordSub;
  j["main_events_only"] = c.MainEventsOnly;
  j["sub_events_only"] = c.SubEventsOnly;
  j["retention_days"] = c.RetentionDays;
  j["schedule"] = schedule::ToJSON(c.Schedule);
  j["vendor"] = c.Vendor;
  j["model"] = c.Model;
  j["firmware"] = c.Firmware;
  j["control_port"] = c.ControlPort;
  j["events"] = c.Events;
  j["keep_damaged"] = c.KeepDamaged;
  // The source in effect, as Source() works it out, which is also the value Apply checks against
  // the vendor.
  j["video_source"] = c.Source();
  j["event_retention_days"] = c.EventRetentionDays;
  j["event_kinds"] = StringList(c.EventKinds);
  j["main_locations"] = IDList(c.MainLocations);
  j["sub_locations"] = IDList(c.SubLocations);
  j["mirror_location"] = c.MirrorLocation;
  j["recording_paused"] = c.RecordingPaused;
  j["sync_clock"] = c.SyncClock;
  // `ClockStatus` may be unset, and it is asked only for cameras whose clock is kept in step.
  if (s.ClockStatus && c.SyncClock) {
    if (auto clock = s.ClockStatus(c.ID)) j["clock"] = ClockJSON(*clock);
  }
  j["lens_of"] = c.LensOf;
  j["record_with"] = StringList(c.RecordWith);
  j["created_at"] = TimeJSON(c.CreatedAt);
  j["updated_at"] = TimeJSON(c.UpdatedAt);
  // Has to come before the events are attached, because this assignment replaces the whole
  // "status" object.
  if (live != nullptr) j["status"] = CameraStatusJSON(*live, true);
  if (live != nullptr) AttachEventsStatus(s, j["status"], c.ID, true);
  return j;
}

void WriteAudit(Server& s, Request& r, std::string_view action, std::string_view detail) {
  // May be null here, unlike in CanView; the entry then carries an empty user name.
  const auth::Identity* id = IdentityOf(r);
  // The callers here have already stored their change, so a failed audit entry is logged and does
  // not alter the answer.
  if (auto st = s.Store->Audit(r.ctx, id ? id->User.Username : "", RemoteIP(r), action, detail); !st)
    Log("audit: {}", st.error().what());
}

void RegisterCameraRoutes(Server& s, Router& router, const std::function<HttpHandler(Access, HttpHandler)>& wrap) {
  // Shared, because the lambdas below hold copies of this pointer and keep the object alive after
  // this function returns.
  auto h = std::make_shared<Cameras>(s);
  const auto add = [&](const char* method, const char* pattern, Access access,
                       void (Cameras::*fn)(ResponseWriter&, Request&)) {
    // `wrap` puts the access rule around the handler, so the methods themselves do not check the
    // role.
    router.Handle(method, pattern, wrap(access, [h, fn](ResponseWriter& w, Request& r) { ((*h).*fn)(w, r); }));
  };
  // List and Get are open to any signed-in user and filter by camera themselves; the routes that
  // change something are for administrators, which is why those methods build the full view
  // without asking.
  add("GET", "cameras", Access::kSignedIn, &Cameras::List);
  add("GET", "cameras/{id}", Access::kSignedIn, &Cameras::Get);
  add("POST", "cameras", Access::kAdmin, &Cameras::Create);
  add("PUT", "cameras/{id}", Access::kAdmin, &Cameras::Update);
  add("DELETE", "cameras/{id}", Access::kAdmin, &Cameras::Delete);
  add("POST", "cameras/{id}/recording", Access::kAdmin, &Cameras::SetRecording);
}

}  // namespace orvane::api
