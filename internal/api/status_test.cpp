/*
 * Drives the status, settings and recordings-move routes over HTTP-style calls and checks the
 * answers together with what the server keeps behind them. The fixture supplies the server, store,
 * storage folder, a fake ingest and a clock that moves only when a test changes it. Tests set up
 * that state, call Do with a token or none, then compare the JSON, the stored settings, the audit
 * entries and what ingest received. Helpers local to a test are hooked into the server by raw
 * pointer, so they have to be unhooked before they are destroyed.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/api/state_testing.hpp"
#include "internal/events/events.hpp"
#include "internal/storage/mover.hpp"
#include "internal/testing/wait.hpp"
#include "internal/update/feed_testing.hpp"
#include "internal/update/manager.hpp"
#include "internal/update/update_testing.hpp"

namespace orvane::api {
namespace {

using namespace std::chrono_literals;
using testing::StateTest;
using Json = json::Json;

// Carries an error on the stream and another on its recorder, so one sample shows whether both
// levels are hidden from viewers and shown to administrators.
ingest::CameraStatus Live(const std::string& id) {
  ingest::StreamStatus s{.Stream = "main", .State = "error", .LastError = "401 Unauthorized"};
  s.Recorder.LastError = "no space";
  s.Recorder.LastErrorAt = FromUnixNanos(1'700'000'000'000'000'000);
  return {.ID = id, .Enabled = true, .Streams = {s}};
}

class StatusTest : public StateTest {};

TEST_F(StatusTest, ViewersSeeTheirCamerasWithoutErrorsOrStorage) {
  ingest_.status = {Live("a"), Live("b")};
  // The clock is moved by 90.9 seconds; rounding would give 91, so the expected 90 proves that
  // uptime is truncated.
  now_ += 90s + 900ms;
  // The account is granted camera b only, so a must vanish from the list while b stays.
  const std::string viewer = Token(AddUser("val", "viewer", {"b"}));
  auto r = Do("GET", "/api/v1/status", "", viewer);
  ASSERT_EQ(r.status, 200) << r.body;
  const Json j = r.json();
  EXPECT_EQ(j["version"], "2026.12.1");
  EXPECT_EQ(j["uptime_seconds"], 90) << "whole seconds, the fraction cut off";
  ASSERT_EQ(j["cameras"].size(), 1u);
  const Json& cam = j["cameras"][0];
  EXPECT_EQ(cam["id"], "b");
  EXPECT_FALSE(cam["streams"][0].contains("last_error"));
  EXPECT_FALSE(cam["streams"][0]["recorder"].contains("last_error"));
  EXPECT_FALSE(cam["streams"][0]["recorder"].contains("last_error_at"));
  for (const char* key : {"storage", "clients", "update_available"}) EXPECT_FALSE(j.contains(key)) << key;

  // An empty camera list on the account means no restriction: both cameras come back.
  EXPECT_EQ(Do("GET", "/api/v1/status", "", Token(AddUser("vic", "viewer", {}))).json()["cameras"].size(), 2u);
  // Without an ingest the answer still holds a cameras array, empty rather than null or absent, so
  // clients can iterate over it without a check.
  srv_.Ingest = nullptr;
  EXPECT_EQ(Do("GET", "/api/v1/status", "", viewer).json()["cameras"], Json::array());
}

// Only b exists in the store, so only b gets an event watcher; a is known to ingest alone and must
// come out without an events object.
TEST_F(StatusTest, CamerasCarryTheirEventWatcherWithTheErrorForAdministrators) {
  store::Camera cam{.ID = "b", .Name = "b", .Enabled = true, .MainURL = "rtsp://192.0.2.9/", .RecordMain = true,
                    .Vendor = "onvif", .Events = true};
  ASSERT_TRUE(store_->CreateCamera(Context(), cam));
  // The first callback, which finds the camera's target, fails with the text expected below. The
  // second needs a target and is therefore not reached.
  events::Manager ev(
      *store_, [](const Context&, const std::string&) -> Result<control::Target> { return Fail("camera offline"); },
      [](const Context&, const control::Target&) -> Result<control::DriverPtr> { return Fail("unused"); });
  // The hour-long pause between attempts keeps the watcher in its error state while the requests
  // run.
  ev.RetryWait = [](const Context& ctx, Duration) { return ctx.Wait(1h); };
  auto [scope, cancel] = WithCancel(Context());
  ASSERT_TRUE(ev.Start(scope));
  // The watcher works in the background, so the test polls for the error. Status is checked for a
  // value first because there may be none yet.
  ASSERT_TRUE(orvane::testing::WaitUntil([&] { return ev.Status("b") && ev.Status("b")->State == "error"; }));
  srv_.Events = &ev;
  ingest_.status = {Live("a"), Live("b")};
  const Json admin = Do("GET", "/api/v1/status", "", Token(AddUser("root", "admin", {}))).json();
  EXPECT_FALSE(admin["cameras"][0].contains("events"));
  EXPECT_EQ(admin["cameras"][1]["events"], Json::parse(R"({"state":"error","error":"camera offline"})"));
  // This viewer sees b alone, so b is now at index 0, not 1. The state is shown, the error text is
  // withheld.
  const Json viewer = Do("GET", "/api/v1/status", "", Token(AddUser("val", "viewer", {"b"}))).json();
  EXPECT_EQ(viewer["cameras"][0]["events"], Json::parse(R"({"state":"error"})"));
  // The manager is a local while the server belongs to the fixture, so the pointer is cleared
  // first. Cancelling has to precede Wait, which otherwise would sit out the watcher's hour of
  // retry delay.
  srv_.Events = nullptr;
  cancel();
  ev.Wait();
}

TEST_F(StatusTest, AdministratorsSeeStorageAndPlayers) {
  ingest_.status = {Live("a")};
  srv_.Clients = [] { return json::OrderedJson::array({{{"username", "alice"}, {"kind", "live"}}}); };
  // With no token argument the request runs as the fixture's administrator, which is why errors
  // and storage figures appear.
  auto r = Do("GET", "/api/v1/status");
  ASSERT_EQ(r.status, 200) << r.body;
  const Json j = r.json();
  EXPECT_EQ(j["cameras"][0]["streams"][0]["last_error"], "401 Unauthorized");
  const Json& st = j["storage"];
  EXPECT_EQ(st["segments"], 0);
  EXPECT_EQ(st["bytes"], 0);
  // With no segments there is no oldest or newest time, and the zero Time prints as the first day
  // of year 1.
  EXPECT_EQ(st["oldest"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(st["newest"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(st["recordings_dir"], recordings_);
  EXPECT_EQ(st["default_dir"], recordings_);
  EXPECT_TRUE(st["available"].get<bool>());
  EXPECT_TRUE(st.contains("disk_total_bytes"));
  // The daily rate needs at least an hour of recordings. An empty store measures zero hours, so
  // the key is left out rather than reported as 0.
  EXPECT_FALSE(st.contains("bytes_per_day"));
  EXPECT_EQ(j["clients"][0]["username"], "alice");

  // The marker file is what tells a prepared folder from a bare mount point. The directory still
  // exists after this, yet it counts as unavailable and its disk figures disappear.
  std::filesystem::remove(recordings_ + "/.orvane-nvr-storage");
  auto gone = Do("GET", "/api/v1/status").json()["storage"];
  EXPECT_FALSE(gone["available"].get<bool>());
  EXPECT_EQ(gone["error"], "recordings folder is not available: " + recordings_ +
                               " is not a prepared recordings folder (is the drive mounted?)");
  EXPECT_FALSE(gone.contains("disk_total_bytes"));
}

// Administrators learn of a newer program in the feed; an older or the same
// one is no update, and viewers never hear of it.
TEST_F(StatusTest, AnUpdateInTheFeedIsAnnouncedToAdministrators) {
  // The authority must be trusted before the first check, since the feed is fetched from an nginx
  // whose certificate it vouches for.
  update::testing::TestCA ca(dir_.path());
  ca.Trust();
  const update::testing::TestKey key = update::testing::NewKey(dir_.path());
  const std::string root = dir_.File("feed");
  std::filesystem::create_directories(root);
  std::filesystem::create_directories(dir_.File("nginx"));
  // The feed offers a newer, an older and the running version, each signed with the key the
  // manager is given below, so only the version number decides the outcome.
  for (const char* v : {"2026.12.900", "2026.11.1", "2026.12.1"})
    ASSERT_TRUE(WriteFile(root + "/" + v + ".bin", update::testing::SignedUpdate(key, v, "program"), 0644));
  update::testing::Nginx nginx(dir_.File("nginx"), root, ca);
  ASSERT_TRUE(nginx.ok());
  update::Manager manager;
  manager.Current = update::Current("2026.12.1");
  manager.Keys = {key.public_key};
  srv_.Updates = &manager;
  const std::string viewer = Token(AddUser("val", "viewer", {}));

  EXPECT_FALSE(Do("GET", "/api/v1/status").json().contains("update_available")) << "before any check";
  struct Case {
    const char* feed;
    std::optional<std::string> announced;
  };
  // The newer version comes first on purpose: the two cases after it also show that an
  // announcement is withdrawn once a later check finds nothing newer.
  const Case cases[] = {{"2026.12.900", "2026.12.900"}, {"2026.11.1", std::nullopt}, {"2026.12.1", std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.feed);
    manager.URL = nginx.URL(std::string(c.feed) + ".bin");
    ASSERT_TRUE(manager.Check(Context()));
    const Json j = Do("GET", "/api/v1/status").json();
    // The default of "" turns a missing key into a plain mismatch instead of an exception.
    if (c.announced) EXPECT_EQ(j.value("update_available", ""), *c.announced);
    else EXPECT_FALSE(j.contains("update_available")) << j.dump();
    EXPECT_FALSE(Do("GET", "/api/v1/status", "", viewer).json().contains("update_available"));
  }
}

// The status's retention figures are cached: a poll within a minute does not
// read a day of rows again, a later one does, and a settings change drops them.
TEST_F(StatusTest, RetentionFiguresAreAtMostAMinuteOldUntilAChange) {
  store::Camera cam{.ID = "a", .Name = "A", .MainURL = "rtsp://h/"};
  // The estimate walks the stored cameras and looks up the recorded bytes of each, so segments
  // without a camera row would add nothing.
  ASSERT_TRUE(store_->CreateCamera(Context(), cam));
  // Adds one complete minute of recording. The start time in nanoseconds makes the path unique for
  // each segment.
  const auto record = [&](std::int64_t bytes, Time start) {
    store::Segment s{.CameraID = "a", .Stream = "main", .Start = start, .End = start + 1min,
                     .Path = "a/" + std::to_string(UnixNanos(start)) + ".mp4", .Bytes = bytes, .Complete = true};
    ASSERT_TRUE(store_->CreateSegment(Context(), s));
  };
  // A missing rate reads as -1, which no expected figure equals, so its absence fails the
  // comparison.
  const auto per_day = [&] { return Do("GET", "/api/v1/status").json()["storage"].value("bytes_per_day", -1.0); };
  // The rate is bytes over the time since the first segment, scaled to a day: 1e9 / 2 h * 24 =
  // 1.2e10.
  record(1'000'000'000, now_ - 2h);
  EXPECT_DOUBLE_EQ(per_day(), 1.2e10);
  // A second segment doubles the bytes, but at 59 seconds the cached figure is still served.
  record(1'000'000'000, now_ - 90min);
  now_ += 59s;
  EXPECT_DOUBLE_EQ(per_day(), 1.2e10) << "cached";
  // Now exactly 60 seconds have passed, and the freshness test is a strict less-than, so the entry
  // has expired. The first segment is 2 h 1 min old by then: 2e9 / 2.0167 * 24 is about 2.38e10.
  now_ += 1s;
  const double hours = 2 + 1.0 / 60;
  EXPECT_DOUBLE_EQ(per_day(), 2e9 / hours * 24) << "computed again after a minute";
  // This start lies after the first segment's, so the measured span stays 2 h 1 min and only the
  // bytes grow to 3e9. The clock stands still, so the new figure can come only from the settings
  // change emptying the cache.
  record(1'000'000'000, now_ - 100min);
  ASSERT_EQ(Do("PUT", "/api/v1/settings", R"({"default_retention_days":7})").status, 200);
  EXPECT_DOUBLE_EQ(per_day(), 3e9 / hours * 24) << "dropped by the settings change";
}

// Rows sit on both sides of the limits. The last one breaks three rules and lists segment_seconds
// first, yet min_free_percent is named: the order of the checks decides, not the order of keys in
// the body. Event kinds are case-sensitive, while repeated ones are accepted.
TEST_F(StatusTest, SettingsBoundsAreCheckedInOrder) {
  struct Case {
    const char* body;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {R"({"max_storage_gb":-0.1})", "max_storage_gb must be 0–1000000"},
      {R"({"max_storage_gb":1000000})", ""},
      {R"({"min_free_percent":90})", ""},
      {R"({"min_free_percent":90.5})", "min_free_percent must be 0–90"},
      {R"({"default_retention_days":-1})", "default_retention_days must be 0–3650"},
      {R"({"segment_seconds":10})", ""},
      {R"({"segment_seconds":600})", ""},
      {R"({"segment_seconds":9})", "segment_seconds must be 10–600"},
      {R"({"segment_seconds":601})", "segment_seconds must be 10–600"},
      {R"({"event_retention_days":3651})", "event_retention_days must be 0–3650"},
      {R"({"archive_after_days":3651})", "archive_after_days must be 0–3650"},
      {R"({"min_motion_seconds":600.5})", "min_motion_seconds must be 0–600"},
      {R"({"event_pre_seconds":31})", "event_pre_seconds must be 0–30"},
      {R"({"event_post_seconds":-1})", "event_post_seconds must be 0–600"},
      {R"({"camera_time_zone":"UTC"})", ""},
      {R"({"camera_time_zone":"Local"})", "camera_time_zone must be a time zone name such as Europe/Berlin, or empty"},
      {R"({"camera_time_zone":"/etc/localtime"})", "camera_time_zone must be a time zone name such as Europe/Berlin, or empty"},
      {R"({"camera_time_zone":"../zoneinfo/UTC"})", "camera_time_zone must be a time zone name such as Europe/Berlin, or empty"},
      {R"({"camera_time_zone":"Mars/Olympus"})", "camera_time_zone must be a time zone name such as Europe/Berlin, or empty"},
      {R"({"event_kinds_kept":["Person"]})",
       "event_kinds_kept must be among motion, person, vehicle, animal, face, package, doorbell"},
      {R"({"event_kinds_kept":[]})", ""},
      {R"({"event_kinds_kept":["person","person"]})", ""},
      {R"({"segment_seconds":5,"min_free_percent":99,"camera_time_zone":"Local"})", "min_free_percent must be 0–90"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // Read anew for each row, because accepted rows before it have changed the stored settings.
    const auto before = *store_->Settings(Context());
    auto r = Do("PUT", "/api/v1/settings", c.body);
    if (c.error.empty()) {
      EXPECT_EQ(r.status, 200) << r.body;
    } else {
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(r.error(), c.error);
      EXPECT_EQ(*store_->Settings(Context()), before) << "a refusal stores nothing";
    }
  }
  // Decoding refuses fractions for whole numbers, wrong types and unknown keys.
  for (const char* body : {R"({"segment_seconds":60.5})", R"({"no_recordings_dir":1})", R"({"color":"red"})"}) {
    // The value 60.5 lies within the range of segment_seconds but fails at decoding, hence the
    // different error prefix. By contrast, min_motion_seconds takes fractions, and its 600.5 above
    // gets a range error.
    auto r = Do("PUT", "/api/v1/settings", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_TRUE(r.error().starts_with("invalid JSON: ")) << r.body;
  }
}

// An empty object is a valid update that changes nothing: it returns the complete settings and is
// still audited, with no detail text.
TEST_F(StatusTest, PutMergesAppliesAndAudits) {
  auto empty = Do("PUT", "/api/v1/settings", "{}");
  ASSERT_EQ(empty.status, 200) << empty.body;
  EXPECT_EQ(empty.json(), Do("GET", "/api/v1/settings").json());
  ASSERT_EQ(AuditOf("settings.update").size(), 1u);
  EXPECT_EQ(AuditOf("settings.update")[0].Detail, "");

  auto r = Do("PUT", "/api/v1/settings", R"({"segment_seconds":30})");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.json()["segment_seconds"], 30);
  EXPECT_EQ(r.json()["default_retention_days"], 30) << "absent keys keep the stored values";
  // The new value has to arrive in three places: the answer, the store and the running ingest.
  EXPECT_EQ(store_->Settings(Context())->SegmentSeconds, 30);
  ASSERT_FALSE(ingest_.settings.empty());
  EXPECT_EQ(ingest_.settings.back().SegmentSeconds, 30) << "ingest takes the record at once";
}

// Walks one server through configured folder, no folder and new folder, so each step starts from
// the state the previous one left.
TEST_F(StatusTest, RecordingsFolderTransitions) {
  // The configuration's folder is stored as "".
  auto def = Do("PUT", "/api/v1/settings", Json{{"recordings_dir", recordings_ + "/"}}.dump());
  ASSERT_EQ(def.status, 200) << def.body;
  // The trailing slash does not make it a different folder: the path is still recognised as the
  // configured one and stored as "", while the storage goes on using the real path.
  EXPECT_EQ(def.json()["recordings_dir"], "");
  EXPECT_EQ(storage_->Dir(), recordings_);

  // No folder at all.
  auto none = Do("PUT", "/api/v1/settings", R"({"no_recordings_dir":true})");
  ASSERT_EQ(none.status, 200) << none.body;
  EXPECT_TRUE(none.json()["no_recordings_dir"].get<bool>());
  EXPECT_EQ(storage_->Dir(), "");
  // Audit entries come newest first, so index 0 is the request just made.
  EXPECT_EQ(AuditOf("settings.update").at(0).Detail, "recordings folder " + recordings_ + " → (none)");

  // A folder without a marker gets one and becomes the primary folder; the mark goes.
  const std::string fresh = dir_.File("fresh");
  ASSERT_TRUE(MakeDir(fresh));
  // Both keys are sent together: a named folder wins over no_recordings_dir, which comes back
  // false.
  auto set = Do("PUT", "/api/v1/settings", Json{{"recordings_dir", fresh}, {"no_recordings_dir", true}}.dump());
  ASSERT_EQ(set.status, 200) << set.body;
  EXPECT_FALSE(set.json()["no_recordings_dir"].get<bool>());
  EXPECT_EQ(set.json()["recordings_dir"], fresh);
  EXPECT_TRUE(storage::Available(fresh));
  EXPECT_EQ(storage_->Dir(), fresh);
  EXPECT_EQ(AuditOf("settings.update").at(0).Detail, "recordings folder (none) → " + fresh);

  struct Case {
    std::string dir, error;
  };
  const Case bad[] = {
      {"relative", "recordings_dir: the folder must be an absolute path"},
      {dir_.File("missing"), "recordings_dir: " + dir_.File("missing") +
                                 " does not exist; connect the drive or create the folder first"},
  };
  for (const Case& c : bad) {
    // A valid segment_seconds travels with the bad folder, to show that a refused folder holds
    // back the rest of the update too.
    auto r = Do("PUT", "/api/v1/settings", Json{{"recordings_dir", c.dir}, {"segment_seconds", 20}}.dump());
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_EQ(store_->Settings(Context())->SegmentSeconds, 60) << "refused before anything was saved";
  EXPECT_EQ(storage_->Dir(), fresh);
}

TEST_F(StatusTest, AFolderChangeWaitsForARunningMove) {
  // A recording outside the kept folders, and the file lock held, so the move stays running.
  const std::string old = Folder("old");
  // This single segment gives the mover exactly one recording to transfer, the count seen in the
  // audit text below.
  store::Segment seg{.Root = old, .CameraID = "a", .Stream = "main", .Start = now_, .End = now_ + 1min,
                     .Path = "a/main/x.mp4", .Bytes = 10, .Complete = true};
  ASSERT_TRUE(store_->CreateSegment(Context(), seg));
  storage::Mover mover(*storage_, *store_);
  srv_.Mover = &mover;
  // Taken before the move starts. Otherwise the move of one small file could end before the
  // requests that expect it to be running.
  storage_->LockFiles();
  auto started = Do("POST", "/api/v1/storage/move");
  ASSERT_EQ(started.status, 202) << started.body;
  EXPECT_EQ(started.json()["state"], "running");
  EXPECT_EQ(AuditOf("storage.move.start").at(0).Detail, "1 recordings to " + recordings_);
  EXPECT_EQ(Do("POST", "/api/v1/storage/move").error(), "a move is already running");
  EXPECT_EQ(Do("GET", "/api/v1/storage").json()["move"]["state"], "running");

  const std::string moving = "recordings are being moved; wait for it to finish or cancel it first";
  const std::string other = Folder("other");
  // Changing the primary folder would pull the destination away from under the move, so it is
  // refused with 409, as is removing a location.
  auto change = Do("PUT", "/api/v1/settings", Json{{"recordings_dir", other}}.dump());
  EXPECT_EQ(change.status, 409);
  EXPECT_EQ(change.error(), moving);
  EXPECT_EQ(Do("PUT", "/api/v1/settings", R"({"segment_seconds":30})").status, 200) << "the folder stays: allowed";
  EXPECT_EQ(Do("DELETE", "/api/v1/storage/locations/0").error(), moving);
  EXPECT_EQ(storage_->Dir(), recordings_);

  // Cancelling only asks the move to stop; 202 arrives while the file lock still blocks it. The
  // lock must be released before Wait, or the two would wait for each other.
  auto cancel = Do("DELETE", "/api/v1/storage/move");
  EXPECT_EQ(cancel.status, 202);
  EXPECT_EQ(AuditOf("storage.move.cancel").size(), 1u);
  storage_->UnlockFiles();
  mover.Wait();
  // Only the end of the move is checked, not how it ended, since that depends on how far it got
  // after the unlock.
  EXPECT_NE(mover.Status().State, "running");
  EXPECT_EQ(Do("PUT", "/api/v1/settings", Json{{"recordings_dir", other}}.dump()).status, 200);
  srv_.Mover = nullptr;
}

}  // namespace
}  // namespace orvane::api
