// The store: the only component that talks to the database, one SQLite file.
// A Store opens the file, brings its schema up to the current version and
// offers one method per table operation.
//
// Ownership and threads: the service keeps one Store for its whole life; the
// command line and the database copy open short-lived ones on the same file,
// possibly while the service runs (WAL and a 10 s busy timeout order their
// writes). One Store may be used from any number of threads: every operation
// runs on its single connection, one at a time; a caller waits for the
// connection only as long as its Context allows, and a cancelled Context
// interrupts its own running query.
//
// Errors: a missing single row is ErrNotFound, a UNIQUE violation
// ErrAlreadyExists; every other database error comes back unchanged.
// Times come back as the instants stored (nanoseconds since the Unix epoch).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/json_fwd.hpp"
#include "internal/base/time.hpp"
#include "internal/schedule/schedule.hpp"

namespace orvane::store {

inline const Error ErrNotFound = NewError("not found");
inline const Error ErrAlreadyExists = NewError("already exists");

// The number of migrations: the schema version this program writes.
inline constexpr int kSchemaVersion = 18;

// The global settings record, stored as JSON under the key "settings".
struct Settings {
  double MaxStorageGB = 0;  // cap of all recordings in units of 2^30 bytes; 0 = none
  double MinFreePercent = 5;
  int DefaultRetentionDays = 30;
  int SegmentSeconds = 60;
  std::string RecordingsDir;  // empty = the bootstrap configuration's folder
  bool NoRecordingsDir = false;
  int EventRetentionDays = 0;
  std::vector<std::string> EventKindsKept = {"person", "vehicle", "animal"};
  double MinMotionSeconds = 2;
  int EventPreSeconds = 5;
  int EventPostSeconds = 10;
  std::string CameraTimeZone;  // empty = the host's zone
  int ArchiveAfterDays = 0;    // 0 = archiving off

  bool operator==(const Settings&) const = default;
};
// The built-in defaults, for every component that cannot read the stored ones.
inline const Settings DefaultSettings{};

json::OrderedJson ToJSON(const Settings& s);
// Decodes `j` over `out` (absent keys keep their value, null empties a list,
// unknown keys are ignored); the first wrong type is the error, the other
// fields are still decoded.
[[nodiscard]] Status DecodeSettings(const json::Json& j, Settings& out);

// The stored network settings, JSON under the key "network".
struct Network {
  std::string HTTPSAddress;
  std::string RTSPSAddress;
  std::vector<std::string> TLSHostnames;

  bool operator==(const Network&) const = default;
};

// An uploaded TLS certificate, JSON under the key "tls_certificate".
struct Certificate {
  std::string CertificatePEM;
  std::string SealedKey;  // the PEM private key sealed by the secrets Box; base64 in JSON

  bool operator==(const Certificate&) const = default;
};

struct AuditEntry {
  std::int64_t ID = 0;
  Time At{};
  std::string Username;
  std::string Remote;
  std::string Action;
  std::string Detail;
};
// {"id", "at" (RFC 3339 with fraction, local offset), "username", "remote", "action", "detail"}.
json::OrderedJson ToJSON(const AuditEntry& e);

struct Camera {
  std::string ID;  // lower-case, up to 64 characters (the API checks)
  std::string Name;
  bool Enabled = false;
  std::string MainURL;
  std::string SubURL;  // empty = none
  std::string Username;
  std::string Password;  // sealed by the secrets Box; empty = no password (stored as NULL)
  std::string TLSFingerprint;
  bool RecordMain = false;
  bool RecordSub = false;
  bool MainEventsOnly = false;
  bool SubEventsOnly = false;
  int RetentionDays = 0;  // 0 = the settings' default
  schedule::Schedule Schedule;
  std::string Vendor;  // "onvif", "foscam", "reolink", "hikvision", "none" or "" while not learned
  std::string Model;
  std::string Firmware;
  int ControlPort = 0;  // 0 = not learned yet
  bool Events = false;
  bool KeepDamaged = false;
  std::string VideoSource;  // "rtsp" or "baichuan"; empty means "rtsp"
  int EventRetentionDays = 0;
  std::vector<std::string> EventKinds;  // empty = all kinds
  std::vector<std::int64_t> MainLocations;  // 0 = the primary recordings folder; empty = any
  std::vector<std::int64_t> SubLocations;
  std::int64_t MirrorLocation = 0;  // 0 = none
  bool RecordingPaused = false;
  bool SyncClock = false;
  std::string LensOf;                   // empty = none
  std::vector<std::string> RecordWith;  // camera ids
  Time CreatedAt{};
  Time UpdatedAt{};

  // The video source, "rtsp" when VideoSource is empty.
  std::string Source() const { return VideoSource.empty() ? "rtsp" : VideoSource; }
};

struct User {
  std::int64_t ID = 0;
  std::string Username;  // unique without regard to letter case
  std::string PasswordHash;
  std::string Role;                  // "admin" or "viewer"
  std::vector<std::string> Cameras;  // empty = all
  bool MustChangePassword = false;
  Time CreatedAt{};
  Time UpdatedAt{};

  bool CanView(std::string_view camera_id) const;
};

struct Token {
  std::int64_t ID = 0;
  std::int64_t UserID = 0;
  std::string Hash;  // SHA-256 of the token text (raw bytes); the text itself is never stored
  std::string Kind;  // "session" or "device"
  std::string Name;
  std::string CSRF;
  Time CreatedAt{};
  Time LastUsedAt{};
  Time ExpiresAt{};
};

// A token with its owner's name.
struct UserToken : Token {
  std::string Username;
};

struct Location {
  std::int64_t ID = 0;
  std::string Path;
  std::string Role;  // "record", "archive" or "mirror"
  bool Enabled = false;
};

struct Segment {
  std::int64_t ID = 0;
  std::string Root;  // empty = the bootstrap configuration's recordings folder
  std::string CameraID;
  std::string Stream;  // "main" or "sub"
  Time Start{};
  Time End{};
  std::string Path;  // slash-separated, relative to the root; unique over all rows
  std::int64_t Bytes = 0;
  std::string Codec;  // track kinds joined by ",", video first
  bool Complete = false;

  bool operator==(const Segment&) const = default;
};

struct Event {
  std::int64_t ID = 0;
  std::string CameraID;
  std::string Kind;
  Time Start{};
  Time End{};  // the zero time while open (stored as 0)
  std::string SnapshotRoot;
  std::string SnapshotPath;  // empty = no picture

  bool operator==(const Event&) const = default;
};

struct RecordingStats {
  std::int64_t Segments = 0;
  std::int64_t Bytes = 0;
  Time Oldest{};  // earliest start; zero without rows
  Time Newest{};  // latest end; zero without rows
};

struct RootStats {
  std::string Root;
  std::int64_t Segments = 0;
  std::int64_t Bytes = 0;

  bool operator==(const RootStats&) const = default;
};

struct Recorded {
  std::string CameraID;
  std::int64_t Bytes = 0;
  Time First{};

  bool operator==(const Recorded&) const = default;
};

// A retention exception for OldestSegments: segments near events of these
// kinds that ended after Since are kept.
struct EventKeep {
  std::vector<std::string> Kinds;
  Time Since{};
  Duration Padding{};
};

class Store {
 public:
  // Opens or creates the database file and migrates it to kSchemaVersion.
  // On any failure nothing stays open; a migration's error comes unchanged.
  [[nodiscard]] static Result<std::unique_ptr<Store>> Open(const std::string& path);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  // Closes the connection; later calls fail. Waits for a running operation.
  [[nodiscard]] Status Close();

  // A number that differs after anything was committed to the database file,
  // by this store or by another handle on the file (the command line beside
  // the service), for caches of rows that must notice every change: read it
  // before the rows, and trust them while it stays the same. Never waits for
  // this store's operations or another writer's lock (ErrBusy or another
  // error instead: trust nothing then); after Close it fails.
  [[nodiscard]] Result<std::uint64_t> ChangeVersion();
  // The same for the accounts alone (users and tokens), by anyone: commits
  // of segments, events or the audit log leave it. Costs a read of one row
  // after other commits, else what ChangeVersion costs.
  [[nodiscard]] Result<std::uint64_t> AccountsVersion();

  // ---- the database, settings records and the audit log
  [[nodiscard]] Status Check(const Context& ctx);
  [[nodiscard]] Status Audit(const Context& ctx, std::string_view username, std::string_view remote,
                             std::string_view action, std::string_view detail);
  // Newest first; only ids below `before` when it is above 0.
  [[nodiscard]] Result<std::vector<AuditEntry>> AuditLog(const Context& ctx, std::int64_t before, int limit);
  [[nodiscard]] Status PruneAudit(const Context& ctx, Time before);
  [[nodiscard]] Result<store::Settings> Settings(const Context& ctx);
  [[nodiscard]] Status SaveSettings(const Context& ctx, const store::Settings& s);
  // nullopt when none is stored.
  [[nodiscard]] Result<std::optional<store::Network>> Network(const Context& ctx);
  [[nodiscard]] Status SaveNetwork(const Context& ctx, const store::Network& n);
  [[nodiscard]] Result<std::optional<store::Certificate>> Certificate(const Context& ctx);
  [[nodiscard]] Status SaveCertificate(const Context& ctx, const store::Certificate& c);
  [[nodiscard]] Status DeleteCertificate(const Context& ctx);
  [[nodiscard]] Status ResetNetwork(const Context& ctx);
  // A compacted, consistent copy of the whole database at `path`, which must not exist.
  [[nodiscard]] Status CopyTo(const Context& ctx, const std::string& path);

  // ---- cameras
  [[nodiscard]] Result<std::vector<store::Camera>> Cameras(const Context& ctx);  // by name, then id
  [[nodiscard]] Result<store::Camera> Camera(const Context& ctx, std::string_view id);
  // Sets CreatedAt and UpdatedAt in `c`.
  [[nodiscard]] Status CreateCamera(const Context& ctx, store::Camera& c);
  // Writes every column but id and created_at; sets UpdatedAt in `c`.
  [[nodiscard]] Status UpdateCamera(const Context& ctx, store::Camera& c);
  [[nodiscard]] Status SetCameraControl(const Context& ctx, std::string_view id, std::string_view vendor,
                                        std::string_view model, std::string_view firmware, int control_port);
  // Deletes the camera and its links from other cameras (lens_of, record_with) in one transaction.
  [[nodiscard]] Status DeleteCamera(const Context& ctx, std::string_view id);

  // ---- users
  [[nodiscard]] Result<std::vector<store::User>> Users(const Context& ctx);  // by name, letter case ignored
  [[nodiscard]] Result<std::int64_t> UserCount(const Context& ctx);
  [[nodiscard]] Result<std::int64_t> AdminCount(const Context& ctx);
  [[nodiscard]] Result<store::User> User(const Context& ctx, std::int64_t id);
  [[nodiscard]] Result<store::User> UserByName(const Context& ctx, std::string_view name);
  // Sets ID, CreatedAt and UpdatedAt in `u`.
  [[nodiscard]] Status CreateUser(const Context& ctx, store::User& u);
  // Sets UpdatedAt in `u`.
  [[nodiscard]] Status UpdateUser(const Context& ctx, store::User& u);
  // The user's tokens go with it.
  [[nodiscard]] Status DeleteUser(const Context& ctx, std::int64_t id);

  // ---- tokens
  // Stores UserID, Hash, Kind, Name, CSRF and ExpiresAt; sets ID, CreatedAt and LastUsedAt in `t`.
  [[nodiscard]] Status CreateToken(const Context& ctx, store::Token& t);
  [[nodiscard]] Result<store::Token> TokenByHash(const Context& ctx, std::string_view hash);
  [[nodiscard]] Status TouchToken(const Context& ctx, std::int64_t id, Time last_used, Time expires);
  [[nodiscard]] Result<std::vector<store::Token>> UserTokens(const Context& ctx, std::int64_t user_id,
                                                             std::string_view kind);  // oldest first
  [[nodiscard]] Result<std::vector<UserToken>> TokensOfKind(const Context& ctx, std::string_view kind);
  [[nodiscard]] Result<store::Token> TokenOfKind(const Context& ctx, std::int64_t id, std::string_view kind);
  [[nodiscard]] Status DeleteToken(const Context& ctx, std::int64_t user_id, std::int64_t id);
  // Every token of the user but `keep_id` (0 keeps none), of `kind` only when it is not empty.
  [[nodiscard]] Status DeleteUserTokens(const Context& ctx, std::int64_t user_id, std::string_view kind,
                                        std::int64_t keep_id);
  [[nodiscard]] Status DeleteExpiredTokens(const Context& ctx, Time before);

  // ---- storage locations
  [[nodiscard]] Result<std::vector<store::Location>> Locations(const Context& ctx);  // by id
  [[nodiscard]] Result<store::Location> LocationByID(const Context& ctx, std::int64_t id);
  [[nodiscard]] Status CreateLocation(const Context& ctx, store::Location& l);  // sets ID
  [[nodiscard]] Status UpdateLocation(const Context& ctx, const store::Location& l);  // role and enabled flag
  [[nodiscard]] Status DeleteLocation(const Context& ctx, std::int64_t id);

  // ---- segments
  [[nodiscard]] Status CreateSegment(const Context& ctx, store::Segment& s);  // sets ID
  [[nodiscard]] Status UpdateSegment(const Context& ctx, const store::Segment& s);  // end, bytes, complete
  // Deletes the row and its copy rows together.
  [[nodiscard]] Status DeleteSegment(const Context& ctx, std::int64_t id);
  [[nodiscard]] Result<store::Segment> Segment(const Context& ctx, std::int64_t id);
  // Rows of the stream overlapping the open interval (from, to), by start.
  [[nodiscard]] Result<std::vector<store::Segment>> SegmentsBetween(const Context& ctx, std::string_view camera_id,
                                                                    std::string_view stream, Time from, Time to);
  [[nodiscard]] Result<store::Segment> SegmentAt(const Context& ctx, std::string_view camera_id,
                                                 std::string_view stream, Time t);
  // The row after `s` of its stream in (start, id) order.
  [[nodiscard]] Result<store::Segment> NextSegment(const Context& ctx, const store::Segment& s);
  // Complete rows, oldest start first: on `root` when given, on none of
  // `excluded_roots`, of `camera_id` unless empty, ended before `before`
  // unless zero, and not kept by `keep`.
  [[nodiscard]] Result<std::vector<store::Segment>> OldestSegments(const Context& ctx, int limit,
                                                                   std::string_view camera_id, Time before,
                                                                   const std::optional<std::string>& root,
                                                                   const std::vector<std::string>& excluded_roots,
                                                                   const std::optional<EventKeep>& keep);
  [[nodiscard]] Result<std::vector<store::Segment>> IncompleteSegments(const Context& ctx);  // by id
  [[nodiscard]] Result<bool> SegmentPathExists(const Context& ctx, std::string_view path);
  [[nodiscard]] Result<std::vector<std::string>> SegmentRoots(const Context& ctx);
  [[nodiscard]] Result<std::vector<std::string>> RecordingRoots(const Context& ctx);
  [[nodiscard]] Result<std::vector<std::string>> SegmentCameraIDs(const Context& ctx);
  // The bytes of every row, complete or not, on none of `excluded_roots`.
  [[nodiscard]] Result<std::int64_t> TotalBytes(const Context& ctx, const std::vector<std::string>& excluded_roots);
  [[nodiscard]] Result<std::vector<RootStats>> StatsByRoot(const Context& ctx,
                                                           const std::vector<std::string>& excluded_roots);
  [[nodiscard]] Result<std::vector<store::Segment>> SegmentsOutside(const Context& ctx,
                                                                    const std::vector<std::string>& roots,
                                                                    std::int64_t after_id, int limit);
  // ErrNotFound when the row is gone or no longer on `old_root`.
  [[nodiscard]] Status MoveSegment(const Context& ctx, std::int64_t id, std::string_view old_root,
                                   std::string_view new_root);
  [[nodiscard]] Result<RecordingStats> Stats(const Context& ctx, std::string_view camera_id);
  // The earliest start of any row of the camera, complete or not; nullopt without rows.
  [[nodiscard]] Result<std::optional<Time>> OldestStart(const Context& ctx, std::string_view camera_id);
  [[nodiscard]] Result<std::vector<store::Recorded>> RecordedSince(const Context& ctx, Time since);

  // ---- segment copies
  [[nodiscard]] Status AddSegmentCopy(const Context& ctx, std::int64_t segment_id, std::string_view root);
  [[nodiscard]] Status DeleteSegmentCopy(const Context& ctx, std::int64_t segment_id, std::string_view root);
  [[nodiscard]] Result<std::vector<std::string>> SegmentCopies(const Context& ctx, std::int64_t segment_id);
  [[nodiscard]] Result<std::vector<store::Segment>> SegmentsWithoutCopy(const Context& ctx, std::string_view camera_id,
                                                                        std::string_view root, int limit, Time since);
  [[nodiscard]] Result<std::vector<store::Segment>> SegmentsIn(const Context& ctx, const std::vector<std::string>& roots,
                                                               Time before, std::int64_t after_id, int limit);
  [[nodiscard]] Result<std::vector<store::Segment>> OldestCopies(const Context& ctx, std::string_view root, int limit);

  // ---- events
  [[nodiscard]] Status CreateEvent(const Context& ctx, store::Event& e);  // sets ID
  // The zero time reopens the event.
  [[nodiscard]] Status EndEvent(const Context& ctx, std::int64_t id, Time end);
  [[nodiscard]] Status SetEventSnapshot(const Context& ctx, std::int64_t id, std::string_view root,
                                        std::string_view path);
  [[nodiscard]] Result<store::Event> Event(const Context& ctx, std::int64_t id);
  [[nodiscard]] Result<std::vector<store::Event>> EventsBetween(const Context& ctx, std::string_view camera_id,
                                                                Time from, Time to);
  [[nodiscard]] Result<std::vector<store::Event>> EventsEndedBefore(const Context& ctx, std::string_view camera_id,
                                                                    Time t, int limit);
  [[nodiscard]] Result<std::vector<std::string>> EventCameraIDs(const Context& ctx);
  [[nodiscard]] Status DeleteEvent(const Context& ctx, std::int64_t id);
  // Ends every event left open by a previous run one second after its start.
  [[nodiscard]] Status EndOpenEvents(const Context& ctx);

  struct Impl;  // the connection and its lock; defined in store_impl.hpp

 private:
  explicit Store(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvane::store
