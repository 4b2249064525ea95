/*
 * Drives the storage, reindexing, move and audit routes through the fixture's in-process requests
 * and checks both the answers and what they leave behind in the database and the running storage.
 * Folders are added through the API, because the storage must take the new list and the returned
 * id is what cameras refer to. Cameras and segment rows go straight into the store, which lets a
 * test claim recordings of a chosen size and age without video files. Ages count back from the
 * fixture's clock, so expected rates and hours are exact numbers. Steps within a test build on
 * each other: a deleted camera, a cleared storage or a closed server changes what the following
 * requests may answer.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <atomic>
#include <latch>

#include "internal/api/state_testing.hpp"
#include "internal/api/storage_internal.hpp"
#include "internal/testing/wait.hpp"

namespace orvane::api {
namespace {

using namespace std::chrono_literals;
using testing::StateTest;
using Json = json::Json;

// Helpers that set up folders, cameras and recordings. The order matters to callers: a folder
// comes first, then a camera naming its id, then segments whose root is looked up from the
// folder's path.
class LocationTest : public StateTest {
 protected:
  // Returns the new location's id, or -1 when the answer has none. EXPECT is used because gtest's
  // ASSERT macros return without a value and so cannot stand in a function that returns one.
  std::int64_t AddLocation(const std::string& path, const std::string& role, bool enabled = true) {
    auto r = Do("POST", "/api/v1/storage/locations",
                Json{{"path", path}, {"role", role}, {"enabled", enabled}}.dump());
    EXPECT_EQ(r.status, 201) << r.body;
    return r.json().value("id", std::int64_t{-1});
  }
  // An empty list leaves a stream free to use any record folder; a list with ids ties it to those.
  // Main and sub are set separately, and the guard tests depend on that difference.
  void AddCamera(const std::string& id, std::vector<std::int64_t> main, std::vector<std::int64_t> sub = {}) {
    store::Camera c{.ID = id, .Name = "Cam " + id, .MainURL = "rtsp://h/", .MainLocations = std::move(main),
                    .SubLocations = std::move(sub)};
    ASSERT_TRUE(store_->CreateCamera(Context(), c));
  }
  // A segment being written now by the camera's stream into the folder.
  void Writing(const std::string& camera, const std::string& folder, const std::string& stream = "main") {
    // Neither End nor Complete is set, which is what makes this row count as a recording in
    // progress.
    store::Segment s{.Root = storage_->RootFor(folder), .CameraID = camera, .Stream = stream, .Start = now_,
                     .Path = camera + "/" + stream + "/" + std::to_string(++n_) + ".mp4"};
    ASSERT_TRUE(store_->CreateSegment(Context(), s));
  }
  // Adds a finished one-minute recording. Only the row exists, no file, so the sizes tests expect
  // come from the bytes given here.
  void Complete(const std::string& camera, const std::string& folder, std::int64_t bytes, Time start) {
    store::Segment s{.Root = storage_->RootFor(folder), .CameraID = camera, .Stream = "main", .Start = start,
                     .End = start + 1min, .Path = camera + "/c/" + std::to_string(++n_) + ".mp4", .Bytes = bytes,
                     .Complete = true};
    ASSERT_TRUE(store_->CreateSegment(Context(), s));
  }
  // Shared by Writing and Complete, and raised before each use, so two segments of one test do not
  // get the same path.
  int n_ = 0;
};

// Follows location 0 from its listing through a refused removal to an accepted one. The removal
// has to come last, since the earlier checks need the folder in place.
TEST_F(LocationTest, TheRecordingsFolderIsLocationZero) {
  auto list = Do("GET", "/api/v1/storage/locations");
  ASSERT_EQ(list.status, 200) << list.body;
  ASSERT_EQ(list.json().size(), 1u);
  const Json zero = list.json()[0];
  EXPECT_EQ(zero["id"], 0);
  EXPECT_EQ(zero["path"], recordings_);
  EXPECT_EQ(zero["role"], "record");
  EXPECT_TRUE(zero["enabled"].get<bool>());
  EXPECT_TRUE(zero["primary"].get<bool>());
  EXPECT_TRUE(zero["available"].get<bool>());
  EXPECT_EQ(zero["recording"], Json::array());
  EXPECT_EQ(zero["needed_by"], Json::array());

  const std::string hint = "location not found (the recordings folder is always used; remove it instead)";
  EXPECT_EQ(Do("PUT", "/api/v1/storage/locations/0", R"({"enabled":false})").error(), hint);
  // Only the exact spelling "0" is accepted for removal further down. "00" and "x" get the longer
  // hint, while 9, a proper id that nothing has, gets the short message.
  EXPECT_EQ(Do("DELETE", "/api/v1/storage/locations/00").error(), hint);
  EXPECT_EQ(Do("DELETE", "/api/v1/storage/locations/x").error(), hint);
  EXPECT_EQ(Do("DELETE", "/api/v1/storage/locations/9").error(), "location not found");

  // A camera that records only to location 0 keeps it; [0, n] does not.
  const std::int64_t other = AddLocation(Folder("pool"), "record");
  AddCamera("only", {0});
  auto kept = Do("DELETE", "/api/v1/storage/locations/0");
  EXPECT_EQ(kept.status, 409);
  EXPECT_EQ(kept.error(), "camera Cam only records to this folder only; change its recording folders first");
  // This camera has to go first: it would still have no folder but location 0, and the removal
  // below would be refused again with 409.
  ASSERT_TRUE(store_->DeleteCamera(Context(), "only"));
  AddCamera("both", {0, other});

  // Camera "both" lists [0, other], so it can go on recording to the other folder and does not
  // block the removal.
  auto removed = Do("DELETE", "/api/v1/storage/locations/0");
  EXPECT_EQ(removed.status, 204) << removed.body;
  EXPECT_EQ(storage_->Dir(), "");
  auto settings = store_->Settings(Context());
  // The settings are read back from the store, so the removal is shown to be saved and not just
  // applied to the running storage.
  EXPECT_TRUE(settings->NoRecordingsDir);
  EXPECT_EQ(settings->RecordingsDir, "");
  // The audit entry names the folder that was removed, although the settings no longer hold its
  // path by now.
  EXPECT_EQ(AuditOf("storage.location.delete").at(0).Detail, recordings_);
  EXPECT_TRUE(std::filesystem::exists(recordings_ + "/.orvane-nvr-storage")) << "nothing is deleted from the folder";
  auto after = Do("GET", "/api/v1/storage/locations").json();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0]["id"], other);
  // With location 0 gone the hint about the recordings folder no longer applies, so the same id
  // now gets the plain message.
  EXPECT_EQ(Do("DELETE", "/api/v1/storage/locations/0").error(), "location not found");
}

// Refused requests must leave no row behind; an accepted one must clean the path, write the
// marker, update the storage and be audited.
TEST_F(LocationTest, NewLocationsAreCheckedAndCleaned) {
  // An empty error means only the status is checked, as for the unknown key, whose message is not
  // fixed here.
  struct Case {
    const char* name;
    Json body;
    int status;
    std::string error;
  };
  const std::string pool = Folder("pool");
  const Case cases[] = {
      {"bad role", {{"path", pool}, {"role", "Record"}}, 400, "role must be record, archive or mirror"},
      {"the primary folder after cleaning", {{"path", recordings_ + "//./"}, {"role", "archive"}}, 409,
       "that folder is already a storage location"},
      {"relative", {{"path", "pool"}, {"role", "record"}}, 400, "path: the folder must be an absolute path"},
      {"missing", {{"path", dir_.File("nope")}, {"role", "record"}}, 400,
       "path: " + dir_.File("nope") + " does not exist; connect the drive or create the folder first"},
      {"unknown key", {{"path", pool}, {"role", "record"}, {"size", 1}}, 400, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Do("POST", "/api/v1/storage/locations", c.body.dump());
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.error.empty()) {
      EXPECT_EQ(r.error(), c.error);
    }
  }
  // The store lists added locations only. Location 0 is not among them, which is why this is empty
  // while the storage below counts two.
  EXPECT_TRUE(store_->Locations(Context())->empty());

  const std::string unprepared = dir_.File("fresh");
  ASSERT_TRUE(MakeDir(unprepared));
  // The folder exists but has no marker yet, and the trailing slash must be gone from the stored
  // path.
  auto r = Do("POST", "/api/v1/storage/locations", Json{{"path", unprepared + "/"}, {"role", "mirror"}}.dump());
  ASSERT_EQ(r.status, 201) << r.body;
  // The whole object is compared, so an extra field would fail too. The id is copied from the
  // answer because its value does not matter, and enabled is true although the request left it
  // out.
  EXPECT_EQ(r.json(), (Json{{"id", r.json()["id"]}, {"path", unprepared}, {"role", "mirror"}, {"enabled", true}}));
  EXPECT_TRUE(storage::Available(unprepared)) << "the marker was written";
  EXPECT_EQ(storage_->Locations().size(), 2u) << "the storage took the new list";
  EXPECT_EQ(AuditOf("storage.location.create").at(0).Detail, "mirror " + unprepared);
  // The role plays no part in the duplicate check: the folder is a mirror and is refused as a
  // record folder as well.
  EXPECT_EQ(Do("POST", "/api/v1/storage/locations", Json{{"path", unprepared}, {"role", "record"}}.dump()).error(),
            "that folder is already a storage location");

  // The path never changes; role and enabled do.
  auto changed = Do("PUT", "/api/v1/storage/locations/" + r.json()["id"].dump(), R"({"role":"archive","enabled":false})");
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(changed.json()["role"], "archive");
  EXPECT_FALSE(changed.json()["enabled"].get<bool>());
  EXPECT_EQ(Do("PUT", "/api/v1/storage/locations/77", "{}").error(), "location not found");
  EXPECT_EQ(Do("PUT", "/api/v1/storage/locations/" + r.json()["id"].dump(), R"({"role":"x"})").error(),
            "role must be record, archive or mirror");
}

// Disabling, changing the role and deleting all take a folder away from recording, so each must be
// refused with the same message while a camera depends on it.
TEST_F(LocationTest, TakingTheOnlyUsableFolderNamesTheCameras) {
  const std::string pool = Folder("pool");
  const std::int64_t id = AddLocation(pool, "record");
  const std::string path = "/api/v1/storage/locations/" + std::to_string(id);
  AddCamera("door", {id});
  Writing("door", pool);

  // Location 0 comes first in the list and the added pool second.
  auto list = Do("GET", "/api/v1/storage/locations").json();
  EXPECT_EQ(list[1]["recording"], Json::array({"door"}));
  EXPECT_EQ(list[1]["needed_by"], Json::array({"door"}));
  EXPECT_EQ(list[0]["recording"], Json::array());

  const std::string one = "camera door is recording to " + pool +
                          " and would have nowhere else to record; tick Used for another pool folder (or add one) "
                          "first, or stop its recording on the Cameras page";
  auto off = Do("PUT", path, R"({"enabled":false})");
  EXPECT_EQ(off.status, 409);
  EXPECT_EQ(off.error(), one);
  EXPECT_EQ(Do("PUT", path, R"({"role":"archive"})").error(), one);
  EXPECT_EQ(Do("DELETE", path).error(), one);
  // Three refused requests came before this, so a change saved ahead of the check would show here.
  EXPECT_TRUE(store_->LocationByID(Context(), id)->Enabled) << "refused: nothing changed";

  // A second camera, also without another place: both named, plural.
  AddCamera("yard", {}, {});
  Writing("yard", pool, "sub");
  const std::string two = "cameras door, yard are recording to " + pool +
                          " and would have nowhere else to record; tick Used for another pool folder (or add one) "
                          "first, or stop their recording on the Cameras page";
  // Without this "yard" could move to location 0 and the message would name "door" alone.
  storage_->Clear();  // "yard" may use any record folder, but location 0 is gone
  EXPECT_EQ(Do("PUT", path, R"({"enabled":false})").error(), two);
  storage_->Set("");

  // With an empty list and location 0 available, "yard" has somewhere else.
  ASSERT_TRUE(store_->DeleteCamera(Context(), "door"));
  auto ok = Do("PUT", path, R"({"enabled":false})");
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(Do("PUT", path, R"({"enabled":true,"role":"record"})").status, 200) << "turning on is never refused";
}

// The guard judges each stream by itself. Main could move to location 0, but sub has only the
// pool, and that one stream is enough for a 409.
TEST_F(LocationTest, AStreamWithoutAnotherPlaceIsEnoughToBlock) {
  const std::string pool = Folder("pool");
  const std::int64_t pool_id = AddLocation(pool, "record");
  const std::int64_t archive_id = AddLocation(Folder("archive"), "archive");
  AddCamera("door", {}, {pool_id});  // main may go anywhere, sub only to the pool
  Writing("door", pool, "main");
  Writing("door", pool, "sub");
  EXPECT_EQ(Do("PUT", "/api/v1/storage/locations/" + std::to_string(pool_id), R"({"enabled":false})").status, 409);
  // Archive and mirror changes are never guarded.
  EXPECT_EQ(Do("PUT", "/api/v1/storage/locations/" + std::to_string(archive_id), R"({"role":"mirror"})").status, 200);
}

// A check answers with the cleaned path and whether it is the folder in use, and must leave the
// folder as it was.
TEST_F(LocationTest, CheckFolderReportsWithoutChanging) {
  auto def = Do("POST", "/api/v1/storage/check", R"({"recordings_dir":""})");
  ASSERT_EQ(def.status, 200);
  EXPECT_EQ(def.json()["recordings_dir"], recordings_);
  EXPECT_TRUE(def.json()["current"].get<bool>());
  EXPECT_TRUE(def.json().contains("disk_free_bytes"));
  const std::string other = dir_.File("other");
  ASSERT_TRUE(MakeDir(other));
  auto r = Do("POST", "/api/v1/storage/check", Json{{"recordings_dir", other + "/"}}.dump());
  EXPECT_EQ(r.json()["recordings_dir"], other);
  EXPECT_FALSE(r.json()["current"].get<bool>());
  EXPECT_FALSE(storage::Available(other)) << "checking writes no marker";
  // The same text as when adding a location, but without the "path: " in front.
  EXPECT_EQ(Do("POST", "/api/v1/storage/check", R"({"recordings_dir":"rel"})").error(),
            "the folder must be an absolute path");
}

// ---- the storage page

TEST_F(LocationTest, EstimateMeasuresTheLastDay) {
  store::Camera a{.ID = "a", .Name = "A", .MainURL = "rtsp://h/"};
  ASSERT_TRUE(store_->CreateCamera(Context(), a));
  store::Camera b{.ID = "b", .Name = "B", .MainURL = "rtsp://h/", .RetentionDays = 7};
  ASSERT_TRUE(store_->CreateCamera(Context(), b));
  store::Camera idle{.ID = "c", .Name = "C", .MainURL = "rtsp://h/"};
  ASSERT_TRUE(store_->CreateCamera(Context(), idle));

  // Fifty minutes of recordings: no estimate yet.
  Complete("b", recordings_, 1'000'000, now_ - 50min);
  auto none = Do("GET", "/api/v1/storage");
  ASSERT_EQ(none.status, 200) << none.body;
  EXPECT_TRUE(none.json()["estimate"].is_null());
  auto status = Do("GET", "/api/v1/status").json();
  // The status answer leaves the keys out, where the storage page gives a null estimate.
  EXPECT_FALSE(status["storage"].contains("bytes_per_day"));
  EXPECT_FALSE(status["storage"].contains("kept_days"));

  // Camera b has recorded for two hours; camera a started 5 minutes ago with
  // 10^8 bytes, counted over 10 minutes: 1.44e10 bytes a day.
  Complete("b", recordings_, 1'000'000, now_ - 2h);
  // A day has 1440 minutes, 144 times the 10 counted, and 144 times 10^8 is 1.44e10. Dividing by
  // the 5 minutes since the start would give twice that.
  Complete("a", recordings_, 100'000'000, now_ - 5min);
  // Replaces the real disk, so the result does not depend on the machine. The free 2^49 bytes
  // alone would take camera a about 39,000 days to fill.
  storage_->SetDiskUsage([](const std::string&) -> Result<storage::Usage> {
    return storage::Usage{.total_bytes = std::uint64_t{1} << 50, .free_bytes = std::uint64_t{1} << 49};
  });
  auto e = Do("GET", "/api/v1/storage").json()["estimate"];
  ASSERT_TRUE(e.is_object()) << e.dump();
  ASSERT_EQ(e["cameras"].size(), 2u) << "the idle camera is not listed";
  EXPECT_EQ(e["cameras"][0]["id"], "a");
  EXPECT_DOUBLE_EQ(e["cameras"][0]["bytes_per_day"].get<double>(), 1.44e10);
  EXPECT_EQ(e["cameras"][0]["retention_days"], 30) << "the settings' default";
  EXPECT_EQ(e["cameras"][1]["retention_days"], 7);
  EXPECT_DOUBLE_EQ(e["measured_hours"].get<double>(), 2.0);
  EXPECT_TRUE(e["space_days"].is_null()) << "a huge disk never runs out";
  // Space sets no limit here, so the days kept are simply the camera's retention.
  EXPECT_EQ(e["cameras"][0]["kept_days"], 30);
  EXPECT_FALSE(e["cameras"][0]["by_space"].get<bool>());
  status = Do("GET", "/api/v1/status").json();
  EXPECT_DOUBLE_EQ(status["storage"]["bytes_per_day"].get<double>(), e["bytes_per_day"].get<double>());
  EXPECT_EQ(status["storage"]["kept_days"], 30);

  // A cap of 0.5 GB: 536870912 bytes, and space decides.
  auto settings = *store_->Settings(Context());
  // Half of 2^30 is 536870912 bytes. At more than 1.44e10 bytes a day that lasts under an hour,
  // far below the 30 days of retention, so by_space turns true.
  settings.MaxStorageGB = 0.5;
  ASSERT_TRUE(store_->SaveSettings(Context(), settings));
  e = Do("GET", "/api/v1/storage").json()["estimate"];
  EXPECT_EQ(e["capacity_bytes"], 536870912);
  ASSERT_TRUE(e["space_days"].is_number());
  EXPECT_LT(e["space_days"].get<double>(), 1);
  EXPECT_TRUE(e["cameras"][0]["by_space"].get<bool>());
}

// Capacity is what the enabled record folders hold, plus the free space of their device, less the
// share kept free. Folders on one device must not add its free space twice.
TEST_F(LocationTest, CapacityCountsEachDeviceOnce) {
  // Two record folders on the same volume, a mirror and a disabled folder.
  const std::string pool = Folder("pool");
  AddLocation(pool, "record");
  AddLocation(Folder("mirror"), "mirror");
  AddLocation(Folder("off"), "record", false);
  Complete("a", recordings_, 300, now_);
  Complete("a", pool, 200, now_);
  // The mirror's and the disabled folder's sizes are larger than the expected sum, so counting
  // either by mistake cannot go unnoticed.
  Complete("a", dir_.File("mirror"), 5000, now_);
  Complete("a", dir_.File("off"), 7000, now_);
  int measured = 0;
  storage_->SetDiskUsage([&](const std::string&) -> Result<storage::Usage> {
    ++measured;
    return storage::Usage{.total_bytes = 10'000, .free_bytes = 4'000};
  });
  // held 300 + 200, free 4000, 10% of 10000 kept.
  auto cap = RecordingCapacity(Context(), *store_, *storage_, 10, 0);
  ASSERT_TRUE(cap) << cap.error().what();
  EXPECT_EQ(*cap, 300 + 200 + 4000 - 1000);
  // Checked before the calls below, which may measure again and raise the count.
  EXPECT_EQ(measured, 1) << "one measurement per device";
  // A drive fuller than the share kept free adds nothing (no wrap-around).
  EXPECT_EQ(*RecordingCapacity(Context(), *store_, *storage_, 90, 0), 0);
  // 1e-6 of 2^30 is 1073.74, cut to 1073, and this cap is lower than the 3500 the disk would
  // allow.
  EXPECT_EQ(*RecordingCapacity(Context(), *store_, *storage_, 10, 1e-6), 1073);

  // The disabled record folder's recordings are another folder; the mirror's are kept.
  auto page = Do("GET", "/api/v1/storage").json();
  ASSERT_EQ(page["other_folders"].size(), 1u) << page.dump();
  EXPECT_EQ(page["other_folders"][0], (Json{{"path", dir_.File("off")}, {"available", true}, {"segments", 1}, {"bytes", 7000}}));
  EXPECT_TRUE(page["volumes"].is_array());
  EXPECT_FALSE(page.contains("move")) << "no mover";
}

// The fixture sets up no mover, so both starting and stopping a move are refused.
TEST_F(LocationTest, MovesNeedAMover) {
  EXPECT_EQ(Do("POST", "/api/v1/storage/move").status, 501);
  EXPECT_EQ(Do("DELETE", "/api/v1/storage/move").error(), "moving is not available");
}

// Runs one real search to its end, then a held one, to show that a second start is refused and
// that Close ends the task.
TEST_F(LocationTest, OneReindexingAtATimeOwnedByTheServer) {
  // Compared as raw text, which also fixes the key order and the closing newline.
  EXPECT_EQ(Do("GET", "/api/v1/storage/reindex").body, "{\"state\":\"idle\",\"added\":0}\n");
  auto r = Do("POST", "/api/v1/storage/reindex");
  ASSERT_EQ(r.status, 202) << r.body;
  EXPECT_EQ(r.json()["state"], "running");
  EXPECT_EQ(AuditOf("storage.reindex").size(), 1u);
  // The POST only starts the search. It must be done before the counts are read, and before the
  // Start below, which would otherwise find it still running.
  ASSERT_TRUE(orvane::testing::WaitUntil([&] { return Do("GET", "/api/v1/storage/reindex").json()["state"] == "done"; }));
  auto done = Do("GET", "/api/v1/storage/reindex").json();
  EXPECT_EQ(done["added"], 0);
  EXPECT_FALSE(done.contains("folder"));
  EXPECT_TRUE(done["finished_at"].get<std::string>().ends_with("Z"));

  // While one runs, a second start is refused.
  std::latch entered(1);
  std::atomic<bool> ended = false;
  // Started directly with a task that waits for its context to be cancelled, because a real search
  // of an empty folder could end before the second request.
  ASSERT_TRUE(srv_.Internals().reindex.Start(now_, [&](const Context& ctx) {
    entered.count_down();
    ctx.WaitDone();
    ended = true;
  }));
  // From here the task is certainly running, so the 409 does not depend on timing.
  entered.wait();
  auto second = Do("POST", "/api/v1/storage/reindex");
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.error(), "already looking for recordings");
  // Close cancels the running task and waits for it.
  srv_.Close();
  EXPECT_TRUE(ended);

  // Nothing connected: nothing to search.
  storage_->Clear();
  EXPECT_EQ(Do("POST", "/api/v1/storage/reindex").error(), "no recordings folder is connected");
}

// Pages run from newest to oldest, and "before" takes the last id of one page to fetch the next.
TEST_F(LocationTest, AuditPages) {
  // The detail is the entry's number, so the values below show exactly which rows a page holds.
  for (int i = 0; i < 120; ++i) ASSERT_TRUE(store_->Audit(Context(), "alice", "ip", "test", std::to_string(i)));
  auto first = Do("GET", "/api/v1/audit").json();
  ASSERT_EQ(first.size(), 100u);
  EXPECT_EQ(first[0]["detail"], "119");
  // A limit out of range falls back to the default of 100 instead of the nearest allowed value:
  // 1000 gives 100 rows, while 500 is accepted and gives all 120.
  EXPECT_EQ(Do("GET", "/api/v1/audit?limit=0").json().size(), 100u);
  EXPECT_EQ(Do("GET", "/api/v1/audit?limit=1000").json().size(), 100u);
  EXPECT_EQ(Do("GET", "/api/v1/audit?limit=500").json().size(), 120u);
  // A "before" of 0 sets no bound, so the newest entry comes back.
  EXPECT_EQ(Do("GET", "/api/v1/audit?before=0&limit=1").json()[0]["detail"], "119");
  // The first page holds 119 down to 20. The bound itself is left out, so the next page starts at
  // 19 and has the remaining 20 rows, with no repeat and no gap.
  const auto last_id = first.back()["id"].get<std::int64_t>();
  auto next = Do("GET", "/api/v1/audit?before=" + std::to_string(last_id)).json();
  ASSERT_EQ(next.size(), 20u);
  EXPECT_EQ(next[0]["detail"], "19");
  // Nothing has an id below 1, and the answer is then an empty array and not null.
  EXPECT_EQ(Do("GET", "/api/v1/audit?before=1").body, "[]\n");
}

}  // namespace
}  // namespace orvane::api
