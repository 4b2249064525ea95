/*
 * Checks the camera and location calls of the store against a real SQLite database file. The tests
 * go through the store on one side and through the Sqlite3 helper on the other, which reads the
 * stored text directly or plants values and triggers the store itself would not write. That covers
 * both the round trip of the fields and the exact column formats. The failure cases pin down which
 * error comes back and that the rows are left as they were.
 */
#include <gtest/gtest.h>

#include "internal/store/store.hpp"
#include "internal/store/sqlite3_testing.hpp"

namespace orvane::store {
namespace {

using testing::Sqlite3;
using testing::TempDir;

// Opens a new database for each test. The store stays open while Sqlite3 works on the same file,
// so both see each other's committed changes.
class CamerasTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = Store::Open(db());
    // Fatal on purpose: GoogleTest skips the test body after a fatal failure in SetUp, so no test
    // goes on with a null store_.
    ASSERT_TRUE(s) << s.error().what();
    store_ = std::move(*s);
  }
  std::string db() const { return dir_.File("c.db"); }
  // Creates a camera with the least it needs and returns it with the times CreateCamera filled in.
  // The name falls back to the id. It uses EXPECT because ASSERT works only in functions that
  // return void.
  store::Camera Make(const std::string& id, const std::string& name = "") {
    store::Camera c{.ID = id, .Name = name.empty() ? id : name, .Enabled = true, .MainURL = "rtsp://" + id + "/"};
    EXPECT_TRUE(store_->CreateCamera(ctx_, c));
    return c;
  }
  // Declared before store_ and so destroyed after it: the folder object outlives the open
  // database.
  TempDir dir_;
  Context ctx_;
  std::unique_ptr<Store> store_;
};

// Gives the fields values that tell them apart, so that a lost or misplaced column shows up in the
// comparison. The password holds a zero byte and needs its length of 10 (3 bytes and the 7 of "
// sealed"); without the length the string would end after the first byte. The times are left out,
// as CreateCamera sets them.
store::Camera EveryFieldSet() {
  return {.ID = "door",
          .Name = "Front door",
          .Enabled = true,
          .MainURL = "rtsp://10.0.0.5:554/main",
          .SubURL = "rtsp://10.0.0.5:554/sub",
          .Username = "viewer",
          .Password = std::string("\x01\x00\xff sealed", 10),
          .TLSFingerprint = "AB:CD",
          .RecordMain = true,
          .RecordSub = true,
          .MainEventsOnly = true,
          .SubEventsOnly = true,
          .RetentionDays = 14,
          .Schedule = {{.Days = {1, 5}, .Start = "22:00", .End = "06:00"}},
          .Vendor = "reolink",
          .Model = "RLC-810A",
          .Firmware = "v3.1",
          .ControlPort = 9000,
          .Events = true,
          .KeepDamaged = true,
          .VideoSource = "baichuan",
          .EventRetentionDays = 90,
          .EventKinds = {"person", "vehicle"},
          .MainLocations = {0, 3},
          .SubLocations = {-2, 7},
          .MirrorLocation = 4,
          .RecordingPaused = true,
          .SyncClock = true,
          .LensOf = "yard",
          .RecordWith = {"yard", "gate"}};
}

// Compares field by field with EXPECT, so one run reports all the columns that differ. A new
// camera field has to be added here and in EveryFieldSet, or the round trip doesn't cover it.
void ExpectSameRow(const store::Camera& got, const store::Camera& want) {
  EXPECT_EQ(got.ID, want.ID);
  EXPECT_EQ(got.Name, want.Name);
  EXPECT_EQ(got.Enabled, want.Enabled);
  EXPECT_EQ(got.MainURL, want.MainURL);
  EXPECT_EQ(got.SubURL, want.SubURL);
  EXPECT_EQ(got.Username, want.Username);
  EXPECT_EQ(got.Password, want.Password);
  EXPECT_EQ(got.TLSFingerprint, want.TLSFingerprint);
  EXPECT_EQ(got.RecordMain, want.RecordMain);
  EXPECT_EQ(got.RecordSub, want.RecordSub);
  EXPECT_EQ(got.MainEventsOnly, want.MainEventsOnly);
  EXPECT_EQ(got.SubEventsOnly, want.SubEventsOnly);
  EXPECT_EQ(got.RetentionDays, want.RetentionDays);
  EXPECT_EQ(got.Schedule, want.Schedule);
  EXPECT_EQ(got.Vendor, want.Vendor);
  EXPECT_EQ(got.Model, want.Model);
  EXPECT_EQ(got.Firmware, want.Firmware);
  EXPECT_EQ(got.ControlPort, want.ControlPort);
  EXPECT_EQ(got.Events, want.Events);
  EXPECT_EQ(got.KeepDamaged, want.KeepDamaged);
  EXPECT_EQ(got.VideoSource, want.VideoSource);
  EXPECT_EQ(got.EventRetentionDays, want.EventRetentionDays);
  EXPECT_EQ(got.EventKinds, want.EventKinds);
  EXPECT_EQ(got.MainLocations, want.MainLocations);
  EXPECT_EQ(got.SubLocations, want.SubLocations);
  EXPECT_EQ(got.MirrorLocation, want.MirrorLocation);
  EXPECT_EQ(got.RecordingPaused, want.RecordingPaused);
  EXPECT_EQ(got.SyncClock, want.SyncClock);
  EXPECT_EQ(got.LensOf, want.LensOf);
  EXPECT_EQ(got.RecordWith, want.RecordWith);
  EXPECT_EQ(got.CreatedAt, want.CreatedAt);
  EXPECT_EQ(got.UpdatedAt, want.UpdatedAt);
}

// Creates, reads, updates and reads again, comparing the whole row each time.
TEST_F(CamerasTest, EveryFieldRoundTrips) {
  store::Camera c = EveryFieldSet();
  const Time before = Now();
  ASSERT_TRUE(store_->CreateCamera(ctx_, c));
  // The times come from the clock inside CreateCamera; a lower bound is all the test can know
  // about them.
  EXPECT_GE(c.CreatedAt, before);
  EXPECT_EQ(c.CreatedAt, c.UpdatedAt);
  auto got = store_->Camera(ctx_, "door");
  ASSERT_TRUE(got) << got.error().what();
  ExpectSameRow(*got, c);

  // The stored forms other programs read.
  EXPECT_EQ(Sqlite3(db(), "SELECT typeof(password), schedule, event_kinds, main_locations, sub_locations, "
                          "record_with FROM cameras;")
                .out,
            "blob|[{\"days\":[1,5],\"start\":\"22:00\",\"end\":\"06:00\"}]|person,vehicle|0,3|-2,7|yard,gate\n");

  // A full update changes every column but id and created_at.
  store::Camera changed{.ID = "door", .Name = "Back door", .MainURL = "rtsp://b/", .CreatedAt = FromUnixNanos(5)};
  // The struct sets few fields, so the update has to bring the others back to their defaults. Its
  // CreatedAt of 5 ns is a decoy that must not reach the row.
  ASSERT_TRUE(store_->UpdateCamera(ctx_, changed));
  got = store_->Camera(ctx_, "door");
  ASSERT_TRUE(got);
  // From here on changed is what the row should hold: the creation time of the first insert, and
  // "rtsp" for the source that was left empty.
  changed.CreatedAt = c.CreatedAt;
  changed.VideoSource = "rtsp";
  ExpectSameRow(*got, changed);
  // With an empty password the column goes back to NULL, not to an empty BLOB, and an empty
  // schedule is the text [].
  EXPECT_EQ(Sqlite3(db(), "SELECT typeof(password), schedule FROM cameras;").out, "null|[]\n");
}

// Plants column texts that the store would not write itself and checks how they are read.
TEST_F(CamerasTest, StoredFormsReadBack) {
  Make("a");
  struct Case {
    const char* name;
    const char* sql;  // an UPDATE of camera a
    std::function<void(const store::Camera&)> check;
  };
  // The cases run on the same row one after the other without a reset, so each sets the columns it
  // checks.
  const Case cases[] = {
      {"ids skip what is not a number", "main_locations = '0,3,x,,5', sub_locations = '+4,9223372036854775808,-1'",
       [](const store::Camera& c) {
         // "x" is no number and the part between the two commas is empty; both are skipped and the
         // 5 behind them still counts.
         EXPECT_EQ(c.MainLocations, (std::vector<std::int64_t>{0, 3, 5}));
         // The plus sign is accepted. 9223372036854775808 is one above the largest signed 64-bit
         // value, so it is dropped and not clamped.
         EXPECT_EQ(c.SubLocations, (std::vector<std::int64_t>{4, -1}));
       }},
      {"texts split without trimming", "event_kinds = 'person, car,', record_with = ''",
       [](const store::Camera& c) {
         // The space before "car" stays and the comma at the end yields an empty third text.
         EXPECT_EQ(c.EventKinds, (std::vector<std::string>{"person", " car", ""}));
         EXPECT_TRUE(c.RecordWith.empty());
       }},
      {"null schedule", "schedule = 'null'", [](const store::Camera& c) { EXPECT_TRUE(c.Schedule.empty()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Sqlite3(db(), std::string("UPDATE cameras SET ") + c.sql + " WHERE id = 'a';").exit_code, 0);
    auto got = store_->Camera(ctx_, "a");
    ASSERT_TRUE(got) << got.error().what();
    c.check(*got);
  }
  ASSERT_EQ(Sqlite3(db(), "UPDATE cameras SET schedule = '{' WHERE id = 'a';").exit_code, 0);
  EXPECT_FALSE(store_->Camera(ctx_, "a")) << "an undecodable schedule fails the read";
  // One bad row fails the list of all cameras too; it is not left out.
  EXPECT_FALSE(store_->Cameras(ctx_));
}

// Make sets no VideoSource, so the stored value comes from Source() and not from the column's
// default, which a full INSERT doesn't use.
TEST_F(CamerasTest, EmptyVideoSourceIsStoredAsRtsp) {
  auto c = Make("cam");
  EXPECT_EQ(Sqlite3(db(), "SELECT video_source, schedule FROM cameras;").out, "rtsp|[]\n");
  EXPECT_EQ(store_->Camera(ctx_, "cam")->VideoSource, "rtsp");
  EXPECT_EQ(store::Camera{}.Source(), "rtsp");
}

// A taken id gives ErrAlreadyExists, an unknown one ErrNotFound, for each call that names a
// camera.
TEST_F(CamerasTest, MissingAndDuplicate) {
  Make("door");
  store::Camera dup{.ID = "door", .Name = "again", .MainURL = "x"};
  auto s = store_->CreateCamera(ctx_, dup);
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), ErrAlreadyExists)) << "a PRIMARY KEY clash: " << s.error().what();

  store::Camera ghost{.ID = "ghost", .Name = "g", .MainURL = "x"};
  EXPECT_TRUE(Is(store_->UpdateCamera(ctx_, ghost).error(), ErrNotFound));
  EXPECT_TRUE(Is(store_->Camera(ctx_, "ghost").error(), ErrNotFound));
  EXPECT_TRUE(Is(store_->DeleteCamera(ctx_, "ghost").error(), ErrNotFound));
  EXPECT_TRUE(Is(store_->SetCameraControl(ctx_, "ghost", "onvif", "m", "f", 80).error(), ErrNotFound));
  // Still one row: the refused insert added none and the update of "ghost" didn't create it.
  EXPECT_EQ(Sqlite3(db(), "SELECT COUNT(*) FROM cameras;").out, "1\n");
}

TEST_F(CamerasTest, SetCameraControlKeepsUpdatedAt) {
  auto c = Make("door");
  ASSERT_TRUE(store_->SetCameraControl(ctx_, "door", "onvif", "DS-2CD", "V5.7", 8080));
  auto got = store_->Camera(ctx_, "door");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Vendor, "onvif");
  EXPECT_EQ(got->Model, "DS-2CD");
  EXPECT_EQ(got->Firmware, "V5.7");
  EXPECT_EQ(got->ControlPort, 8080);
  // c carries the time CreateCamera wrote, so equality shows that the call left the column alone.
  EXPECT_EQ(got->UpdatedAt, c.UpdatedAt);
}

// Created in the reverse of the expected id order, so insertion order can't pass by accident:
// "Attic" is first, then the two "Yard" cameras by id, a before c.
TEST_F(CamerasTest, ListedByNameThenID) {
  Make("c", "Yard");
  Make("b", "Attic");
  Make("a", "Yard");
  auto all = store_->Cameras(ctx_);
  ASSERT_TRUE(all);
  std::vector<std::string> ids;
  for (const auto& c : *all) ids.push_back(c.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"b", "a", "c"}));
}

TEST_F(CamerasTest, DeleteCameraCleansLinks) {
  Make("b");
  Make("bb");
  auto a = Make("a");
  struct Link {
    const char* id;
    const char* record_with;
    const char* lens_of;
  };
  // x1 has the id in the middle, x2 alone, x3 only a longer id that contains it, and x4 and x5
  // hold repeats that one replace() pass can't clear.
  const Link links[] = {{"x1", "a,b,c", "b"},        {"x2", "b", "bb"},   {"x3", "bb,c", ""},
                        {"x4", "b,b", ""},           {"x5", "b,a,b,b,b,c,b", ""}};
  for (const Link& l : links) {
    store::Camera c{.ID = l.id, .Name = l.id, .MainURL = "x", .LensOf = l.lens_of};
    ASSERT_TRUE(store_->CreateCamera(ctx_, c));
    // Written past the store so that the list is stored exactly as given, repeats included.
    ASSERT_EQ(Sqlite3(db(), std::string("UPDATE cameras SET record_with = '") + l.record_with + "' WHERE id = '" +
                                l.id + "';")
                  .exit_code,
              0);
  }
  // Rows that belong to "b", to show later that the deletion doesn't take them along.
  ASSERT_EQ(Sqlite3(db(), "INSERT INTO segments (camera_id, stream, start_ns, end_ns, path) VALUES ('b','main',1,2,'p');"
                          "INSERT INTO events (camera_id, kind, start_ns) VALUES ('b','motion',1);")
                .exit_code,
            0);

  ASSERT_TRUE(store_->DeleteCamera(ctx_, "b"));
  // x5 needs two passes: "b,a,b,b,b,c,b" first becomes "a,b,c", as the middle b of the three
  // shares its commas with its neighbours, and then "a,c". x3 keeps "bb", and x2 keeps its lens_of
  // "bb" while its record_with becomes empty.
  EXPECT_EQ(Sqlite3(db(), "SELECT id, record_with, lens_of FROM cameras WHERE id LIKE 'x%' ORDER BY id;").out,
            "x1|a,c|\nx2||bb\nx3|bb,c|\nx4||\nx5|a,c|\n");
  EXPECT_TRUE(Is(store_->Camera(ctx_, "b").error(), ErrNotFound));
  EXPECT_TRUE(store_->Camera(ctx_, "bb")) << "\"bb\" survives the removal of \"b\"";
  EXPECT_EQ(Sqlite3(db(), "SELECT COUNT(*) FROM segments; SELECT COUNT(*) FROM events;").out, "1\n1\n")
      << "segments and events stay";
  (void)a;
}

TEST_F(CamerasTest, DeleteCameraIsOneTransaction) {
  Make("b");
  // x has to list "b": the trigger fires per updated row, so with no match the last step would
  // succeed.
  store::Camera x{.ID = "x", .Name = "x", .MainURL = "u", .RecordWith = {"b"}};
  ASSERT_TRUE(store_->CreateCamera(ctx_, x));
  // A trigger makes the last step fail: the deletion must be undone with it.
  ASSERT_EQ(Sqlite3(db(), "CREATE TRIGGER no_record_with BEFORE UPDATE OF record_with ON cameras "
                          "BEGIN SELECT RAISE(ABORT, 'refused'); END;")
                .exit_code,
            0);
  auto s = store_->DeleteCamera(ctx_, "b");
  ASSERT_FALSE(s);
  // The text of RAISE comes through unchanged, which proves that the trigger stopped the deletion
  // and not some other error.
  EXPECT_EQ(s.error().what(), "refused");
  EXPECT_TRUE(store_->Camera(ctx_, "b")) << "rolled back";
  EXPECT_TRUE(store_->Audit(ctx_, "a", "b", "c", "")) << "no transaction left open";
}

// Follows two locations through create, update, list and delete, with the error for a taken path
// and for unknown ids.
TEST_F(CamerasTest, Locations) {
  store::Location l1{.Path = "/mnt/a", .Role = "record", .Enabled = true};
  store::Location l2{.Path = "/mnt/b", .Role = "archive", .Enabled = false};
  ASSERT_TRUE(store_->CreateLocation(ctx_, l1));
  ASSERT_TRUE(store_->CreateLocation(ctx_, l2));
  EXPECT_GT(l2.ID, l1.ID);
  // Only the path repeats; the role differs, which doesn't matter to the constraint.
  store::Location dup{.Path = "/mnt/a", .Role = "mirror"};
  EXPECT_TRUE(Is(store_->CreateLocation(ctx_, dup).error(), ErrAlreadyExists));

  l1.Role = "mirror";
  l1.Enabled = false;
  // Set along with the role and the flag to show that the update drops it without failing.
  l1.Path = "/ignored";
  ASSERT_TRUE(store_->UpdateLocation(ctx_, l1));
  auto got = store_->LocationByID(ctx_, l1.ID);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Path, "/mnt/a") << "the path never changes";
  EXPECT_EQ(got->Role, "mirror");
  EXPECT_FALSE(got->Enabled);

  auto all = store_->Locations(ctx_);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  // The list is in id order, so the second location created is at index 1.
  EXPECT_EQ((*all)[1].Path, "/mnt/b");

  ASSERT_TRUE(store_->DeleteLocation(ctx_, l1.ID));
  // The row is gone after the first call, so the second one matches nothing and is an error, not a
  // quiet success.
  EXPECT_TRUE(Is(store_->DeleteLocation(ctx_, l1.ID).error(), ErrNotFound));
  EXPECT_TRUE(Is(store_->LocationByID(ctx_, l1.ID).error(), ErrNotFound));
  store::Location ghost{.ID = 99, .Role = "record"};
  EXPECT_TRUE(Is(store_->UpdateLocation(ctx_, ghost).error(), ErrNotFound));
}

}  // namespace
}  // namespace orvane::store
