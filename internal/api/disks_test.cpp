// The drive endpoints over a scripted drive backend: what blocks formatting
// and unmounting, the order of the checks, the texts, and the audit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "internal/api/api_testing.hpp"
#include "internal/api/server.hpp"
#include "internal/storage/storage.hpp"

namespace orvane::api {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::Call;
using testing::Reply;
using Json = json::Json;

// The host's drives as the API sees them: a listing, recorded changes.
class FakeDrives final : public Drives {
 public:
  // False plays a host that can list its drives but not change them.
  bool can_format = true;
  std::vector<disks::Disk> disks;
  // list_error fails List alone; change_error fails Format, Mount and Unmount. Both stay set until
  // a test resets them.
  std::optional<Error> list_error, change_error;
  // One line per change asked for, in order. An empty list proves that the API refused before it
  // reached the backend.
  std::vector<std::string> calls;

  bool CanFormat() override { return can_format; }
  Result<std::string> Format(const Context&, const disks::FormatRequest& d) override {
    // Recorded before the error is considered, so a failed attempt shows up in `calls` as well.
    calls.push_back(fmt::format("format {} {} {} {}", d.Name, d.Serial, d.SizeBytes, d.Label));
    if (change_error) return std::unexpected(*change_error);
    // Built from the label, not the drive name: label REC gives /media/REC/orvane-nvr.
    return "/media/" + d.Label + "/orvane-nvr";
  }
  Result<std::vector<disks::Disk>> List(const Context&) override {
    if (list_error) return std::unexpected(*list_error);
    // The changing calls leave this list as it is: a drive still shows its mountpoint after a
    // successful unmount.
    return disks;
  }
  Result<std::string> Mount(const Context&, const std::string& partition, const std::string& serial) override {
    calls.push_back(fmt::format("mount {} {}", partition, serial));
    if (change_error) return std::unexpected(*change_error);
    return "/media/" + partition;
  }
  Status Unmount(const Context&, const std::string& partition, const std::string& serial) override {
    calls.push_back(fmt::format("unmount {} {}", partition, serial));
    if (change_error) return std::unexpected(*change_error);
    return {};
  }
};

// Each drive gets the same model, size and transport, so tests tell them apart by name, serial and
// partitions. The size must match the default in FormatBody, or format requests would end in 409.
disks::Disk Drive(std::string name, std::string serial, std::vector<disks::Partition> parts) {
  disks::Disk d{.Name = name, .Model = "Stick", .Serial = serial, .SizeBytes = 64'000'000'000,
                .Transport = "usb", .Partitions = std::move(parts)};
  // Derives Mounts from the partitions so that the two can't disagree. It walks d.Partitions
  // because `parts` has been moved from.
  for (const auto& p : d.Partitions)
    if (!p.Mountpoint.empty()) d.Mounts.push_back(p.Mountpoint);
  return d;
}

disks::Partition Part(std::string name, std::string mountpoint, std::string fs = "ext4") {
  return {.Name = name, .FSType = fs, .Label = "", .SizeBytes = 63'000'000'000, .Mountpoint = mountpoint};
}

// Sets up one drive for each situation: the recordings folder (sda), a similar name (sdb), a used
// location (sdc), an unused one (sdd), an empty drive (sde) and the system drive (mmcblk0).
class DisksApiTest : public testing::ApiFixture {
 protected:
  void SetUp() override {
    ApiFixture::SetUp();
    // Recordings go to a drive; the default folder of the empty root is on the system disk.
    storage_ = std::make_unique<storage::Storage>("/var/lib/orvane-nvr/recordings", "/media/REC/orvane-nvr");
    // The two differ in Enabled, the flag that decides whether a location stops an unmount; both
    // stop a format.
    storage_->SetLocations({{.ID = 1, .Path = "/media/ARCH/keep", .Role = "archive", .Enabled = true},
                            {.ID = 2, .Path = "/media/OFF/spare", .Role = "record", .Enabled = false}});
    srv_.Storage = storage_.get();
    srv_.Drives = &drives_;
    // Tests address these by position in the reply, 0 for sda up to 4 for sde, so a new drive
    // belongs at the end.
    drives_.disks = {
        Drive("sda", "REC-1", {Part("sda1", "/media/REC")}),
        // Its name only begins like /media/REC: nothing of the recordings folder is here.
        Drive("sdb", "REC2-1", {Part("sdb1", "/media/REC2"), Part("sdb2", "", "vfat")}),
        Drive("sdc", "ARCH-1", {Part("sdc1", "/media/ARCH")}),
        Drive("sdd", "OFF-1", {Part("sdd1", "/media/OFF")}),
        Drive("sde", "NEW-1", {}),
    };
    // Added last, at index 5. The System flag is set by hand because Drive() has no parameter for
    // it.
    disks::Disk system = Drive("mmcblk0", "SYS", {Part("mmcblk0p2", "/")});
    system.System = true;
    drives_.disks.push_back(system);
    // Comes after storage and drives are attached to the server, so the routes are served with
    // both in place.
    Serve();
    token_ = Token(AddUser("alice", "admin"), "device").Text;
  }

  Reply Post(const std::string& path, const Json& body) {
    return Handle({.method = "POST", .path = "/api/v1/disks/" + path, .body = body.dump(),
                   .headers = {Bearer(token_)}});
  }
  Reply List() { return Handle({.path = "/api/v1/disks", .headers = {Bearer(token_)}}); }

  // A segment being written now by `camera` into `folder`.
  void Writing(const std::string& camera, const std::string& folder) {
    // The camera is created on first use, so a test can write several segments for the same one.
    if (!store_->Camera(Context(), camera)) {
      store::Camera c{.ID = camera, .Name = camera, .MainURL = "rtsp://h/"};
      ASSERT_TRUE(store_->CreateCamera(Context(), c));
    }
    // RootFor turns the folder into the root string kept in the row, which the API turns back with
    // RootDir. The counter gives each segment its own path, and no end is set, so the segment
    // counts as still being written.
    store::Segment s{.Root = storage_->RootFor(folder), .CameraID = camera, .Stream = "main", .Start = now_,
                     .Path = camera + "/" + std::to_string(++n_) + ".mp4"};
    ASSERT_TRUE(store_->CreateSegment(Context(), s));
  }

  // "action: detail" of every audit record, oldest first.
  std::vector<std::string> Audits() {
    std::vector<std::string> out;
    // The log comes newest first, hence the reverse below. The limit of 1000 is far above what one
    // test writes.
    auto log = store_->AuditLog(Context(), 0, 1000);
    for (auto& e : *log) out.push_back(e.Action + ": " + e.Detail);
    std::reverse(out.begin(), out.end());
    return out;
  }

  // The defaults describe a request that passes the size and password checks for a drive made by
  // Drive(); a test overrides the one value it wants refused.
  static Json FormatBody(const std::string& name, const std::string& serial,
                         std::int64_t size = 64'000'000'000, const std::string& password = testing::kPassword) {
    return {{"name", name}, {"serial", serial}, {"size_bytes", size}, {"label", "REC"}, {"password", password}};
  }

  std::unique_ptr<storage::Storage> storage_;
  FakeDrives drives_;
  std::string token_;
  // Number of segments made by Writing(), used for their file names.
  int n_ = 0;
};

TEST_F(DisksApiTest, ListTellsWhatEachDriveHolds) {
  Writing("yard", "/media/REC/orvane-nvr");
  Writing("door", "/media/REC/orvane-nvr");
  Writing("yard", "/media/REC/orvane-nvr");  // a camera is named once
  Writing("gate", "/media/REC2/old");        // recordings there: a recording root
  Writing("back", "/var/lib/orvane-nvr/recordings");  // the default folder, on the system disk

  auto r = List();
  ASSERT_EQ(r.status, 200) << r.body;
  const Json body = r.json();
  const Json& list = body["disks"];
  // Five drives from the list in SetUp and the system drive added after them.
  ASSERT_EQ(list.size(), 6u);
  // The record's own keys first, in order, then what the API adds.
  EXPECT_THAT(r.body, ::testing::StartsWith(
            R"({"can_format":true,"disks":[{"name":"sda","model":"Stick","serial":"REC-1","size_bytes":64000000000,"transport":"usb",)"
            R"("partitions":[{"name":"sda1","fs_type":"ext4","label":"","size_bytes":63000000000,"mountpoint":"/media/REC"}],)"
            R"("usable":true,"blocked":"it holds the recordings folder /media/REC/orvane-nvr; choose another one first",)"
            R"("unmount_blocked":{"sda1":"cameras yard, door are recording to this drive; stop their recording on the Cameras page first"}},)"));

  struct Case {
    std::size_t index;
    std::string blocked;  // empty: the key is left out
    // May also hold an object from partition name to reason, as in the reply itself.
    Json unmount_blocked;  // null: the key is left out
  };
  // Index 0 is missing because the text comparison above covers sda in full. The sdb entry shows
  // that /media/REC2 is held by its own old recordings and not by the recordings folder in
  // /media/REC.
  const Case cases[] = {
      {1, "it holds recordings in /media/REC2/old",
       {{"sdb1", "camera gate is recording to this drive; stop its recording on the Cameras page first"}}},
      {2, "it holds the storage location /media/ARCH/keep; remove it under Storage first",
       {{"sdc1", "the storage location /media/ARCH/keep is on this drive; untick Used for it (or remove it) under "
                 "Storage first"}}},
      // A location that is not used blocks formatting, not unmounting.
      {3, "it holds the storage location /media/OFF/spare; remove it under Storage first", nullptr},
      {4, "", nullptr},
      {5, "the system runs from this drive", nullptr},
  };
  for (const auto& c : cases) {
    const Json& d = list[c.index];
    SCOPED_TRACE(d.dump());
    EXPECT_EQ(d.value("blocked", ""), c.blocked);
    // A missing key is turned into null, so one comparison checks both that a reason is there when
    // expected and that the key is absent when not.
    EXPECT_EQ(d.contains("unmount_blocked") ? d["unmount_blocked"] : Json(nullptr), c.unmount_blocked);
  }
  // sde may be formatted, as its empty `blocked` above shows, yet isn't usable: the two answers
  // are independent.
  EXPECT_FALSE(list[4]["usable"].get<bool>()) << "no partition to mount";
}

TEST_F(DisksApiTest, WithoutChangesListStillShowsDrivesAndChangesAre501) {
  // The backend stays attached, so this differs from having none: the listing still works.
  drives_.can_format = false;
  auto r = List();
  ASSERT_EQ(r.status, 200);
  EXPECT_FALSE(r.json()["can_format"].get<bool>());
  EXPECT_EQ(r.json()["disks"].size(), drives_.disks.size());

  // All three bodies are well formed; otherwise decoding would answer 400 before the backend is
  // asked.
  EXPECT_EQ(Post("format", FormatBody("sde", "NEW-1")).error(), "drives can't be formatted here (the Raspberry Pi image can)");
  EXPECT_EQ(Post("mount", {{"name", "sdb2"}, {"serial", "REC2-1"}}).error(),
            "drives can't be mounted here (the Raspberry Pi image can)");
  // sdb1 is mounted and nothing is recording to it, so the 501 can come from nothing but the
  // missing ability.
  auto u = Post("unmount", {{"name", "sdb1"}, {"serial", "REC2-1"}});
  EXPECT_EQ(u.status, 501);
  EXPECT_EQ(u.error(), "drives can't be unmounted here (the Raspberry Pi image can)");
  EXPECT_THAT(drives_.calls, IsEmpty());
}

TEST_F(DisksApiTest, FormatChecksInOrderAndCallsOnlyWhenAllPass) {
  struct Case {
    const char* name;
    Json body;
    int status;
    std::string error;
  };
  // The password is wrong as well, so getting the label's error proves that the label is checked
  // first. The unknown key below works the same way against the password.
  Json bad_label = FormatBody("sde", "NEW-1", 64'000'000'000, "wrong");
  bad_label["label"] = "no spaces";
  Json unknown_key = FormatBody("sde", "NEW-1", 64'000'000'000, "wrong");
  unknown_key["force"] = true;
  const std::string changed = "the drive has changed or was unplugged; look at the list again";
  // Ordered as the handler checks. From the unknown drive on, the password is right, so each
  // refusal comes from a later step.
  const Case cases[] = {
      {"the body is read first", unknown_key, 400, "unknown field \"force\""},
      {"a bad label before the password", bad_label, 400, "the name must be 1–16 letters, digits, - or _"},
      {"wrong password", FormatBody("sde", "NEW-1", 64'000'000'000, "wrong"), 403, "the password is wrong"},
      {"unknown drive", FormatBody("sdz", "NEW-1"), 409, changed},
      {"another serial", FormatBody("sde", "OTHER"), 409, changed},
      {"another size", FormatBody("sde", "NEW-1", 32'000'000'000), 409, changed},
      {"holds the recordings folder", FormatBody("sda", "REC-1"), 409,
       "this drive can't be formatted: it holds the recordings folder /media/REC/orvane-nvr; choose another one "
       "first"},
      {"the system drive", FormatBody("mmcblk0", "SYS"), 409,
       "this drive can't be formatted: the system runs from this drive"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Post("format", c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_THAT(r.error(), ::testing::HasSubstr(c.error));
  }
  EXPECT_THAT(drives_.calls, IsEmpty());
  // Refusals are not audited: a record is written once the backend has been asked to format.
  EXPECT_THAT(Audits(), IsEmpty());
}

TEST_F(DisksApiTest, FormatAuditsTheJobAndItsOutcome) {
  auto ok = Post("format", FormatBody("sde", "NEW-1"));
  ASSERT_EQ(ok.status, 200) << ok.body;
  // The body ends in a newline, which the exact comparison has to include.
  EXPECT_EQ(ok.body, R"({"path":"/media/REC/orvane-nvr"})" "\n");

  // The same request again, now failing in the backend: the text must appear both in the reply and
  // in the audit record.
  drives_.change_error = NewError("mkfs.ext4: exit status 1: no space");
  auto failed = Post("format", FormatBody("sde", "NEW-1"));
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.error(), "formatting failed: mkfs.ext4: exit status 1: no space");

  // Two equal entries, since the fake notes a call before it fails.
  EXPECT_THAT(drives_.calls, ElementsAre("format sde NEW-1 64000000000 REC", "format sde NEW-1 64000000000 REC"));
  EXPECT_THAT(Audits(), ElementsAre("disk.format: sde Stick NEW-1 (64000000000 bytes) as ext4 \"REC\"",
                                    "disk.format.failed: sde Stick NEW-1 (64000000000 bytes) as ext4 \"REC\": "
                                    "mkfs.ext4: exit status 1: no space"));
}

TEST_F(DisksApiTest, TheLastListingOfANameCounts) {
  // A drive unplugged and another plugged in under its name between two reads.
  drives_.disks.push_back(Drive("sde", "NEW-2", {}));
  // NEW-1 is still in the list, but the later sde entry has replaced it, so its serial no longer
  // matches.
  EXPECT_EQ(Post("format", FormatBody("sde", "NEW-1")).status, 409);
  EXPECT_EQ(Post("format", FormatBody("sde", "NEW-2")).status, 200);
  EXPECT_THAT(drives_.calls, ElementsAre("format sde NEW-2 64000000000 REC"));
}

TEST_F(DisksApiTest, RepeatedWrongPasswordsEndIn429) {
  int status = 0;
  // The bound of 20 keeps the test from looping forever if no limit ever applies. Size 1 doesn't
  // matter, because the password is refused before drives are compared.
  for (int i = 0; i < 20 && status != 429; ++i) status = Post("format", FormatBody("sde", "NEW-1", 1, "wrong")).status;
  EXPECT_EQ(status, 429);
  EXPECT_THAT(drives_.calls, IsEmpty());
}

TEST_F(DisksApiTest, MountAnswersThePathOrTheHelpersText) {
  auto ok = Post("mount", {{"name", "sdb2"}, {"serial", "REC2-1"}});
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body, R"({"path":"/media/sdb2"})" "\n");
  drives_.change_error = NewError("sdb2 has no file system that can be mounted");
  auto failed = Post("mount", {{"name", "sdb2"}, {"serial", "REC2-1"}});
  EXPECT_EQ(failed.status, 409);
  EXPECT_EQ(failed.error(), "sdb2 has no file system that can be mounted");
  // A known drive name doesn't help: size_bytes belongs to the format request, and mounting
  // refuses it as an unknown key.
  EXPECT_EQ(Post("mount", {{"name", "sdb2"}, {"size_bytes", 1}}).status, 400) << "only name and serial";
  // One record for two attempts that reached the backend: the failed mount isn't audited.
  EXPECT_THAT(Audits(), ElementsAre("disk.mount: sdb2 at /media/sdb2"));
}

TEST_F(DisksApiTest, UnmountRefusesWhatWouldPullAFolderInUse) {
  // Makes sda1 busy. Its folder is also an enabled location, so the camera text expected below
  // shows that recordings in progress are reported before locations.
  Writing("yard", "/media/REC/orvane-nvr");
  struct Case {
    const char* name;
    std::string partition, serial;
    std::string error;
  };
  const std::string not_mounted = "that drive is not mounted, or has changed; look at the list again";
  // In the second case sdb1 exists and is mounted, and just the serial belongs to another drive,
  // so it's the pairing that is refused.
  const Case cases[] = {
      {"unknown partition", "sdb9", "REC2-1", not_mounted},
      {"the partition on a drive with another serial", "sdb1", "REC-1", not_mounted},
      {"not mounted", "sdb2", "REC2-1", not_mounted},
      {"a camera records there", "sda1", "REC-1",
       "camera yard is recording to this drive; stop its recording on the Cameras page first"},
      {"a used location is there", "sdc1", "ARCH-1",
       "the storage location /media/ARCH/keep is on this drive; untick Used for it (or remove it) under Storage "
       "first"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Post("unmount", {{"name", c.partition}, {"serial", c.serial}});
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_THAT(drives_.calls, IsEmpty());

  // sdd1 holds a location that isn't used, so the API lets the request through and the 409 comes
  // from the backend's error.
  drives_.change_error = NewError("sdd1 could not be unmounted");
  auto failed = Post("unmount", {{"name", "sdd1"}, {"serial", "OFF-1"}});
  EXPECT_EQ(failed.status, 409);
  EXPECT_EQ(failed.error(), "sdd1 could not be unmounted");
  // Without the reset the next request would fail in the same way.
  drives_.change_error.reset();
  auto ok = Post("unmount", {{"name", "sdd1"}, {"serial", "OFF-1"}});
  EXPECT_EQ(ok.status, 204);
  EXPECT_EQ(ok.body, "");
  EXPECT_THAT(drives_.calls, ElementsAre("unmount sdd1 OFF-1", "unmount sdd1 OFF-1"));
  EXPECT_THAT(Audits(), ElementsAre("disk.unmount: sdd1 at /media/OFF"));
}

TEST_F(DisksApiTest, AMovedDatabaseHoldsItsDrive) {
  // Reports a folder the test can change between passes, next to a fixed default. The database
  // counts as moved when the two differ.
  struct MovedDatabase : api::Database {
    std::string dir;
    api::DatabaseInfo DatabaseInfo() const override { return {.Dir = dir, .DefaultDir = "/var/lib/orvane-nvr"}; }
    Status MoveDatabase(const Context&, std::string_view) override { return {}; }
  } database;
  srv_.Database = &database;
  const std::string held = "the database; move it back to the system disk under Storage first";
  // The second folder equals DefaultDir, so MovedDatabaseDir returns an empty string and sdb must
  // be free again.
  for (const std::string& dir : {std::string("/media/REC2/_database"), std::string("/var/lib/orvane-nvr")}) {
    SCOPED_TRACE(dir);
    database.dir = dir;
    const bool moved = dir.starts_with("/media/REC2");
    auto r = List();
    ASSERT_EQ(r.status, 200) << r.body;
    // Copied, because the parsed reply is a temporary that ends with this statement.
    const Json sdb = r.json()["disks"][1];
    EXPECT_EQ(sdb.value("blocked", ""), moved ? "it holds " + held : "");
    EXPECT_EQ(sdb.contains("unmount_blocked"), moved) << sdb.dump();
    // Passing here in the second round shows that the database was the sole reason for the first
    // refusal. The fake's listing keeps sdb1 mounted throughout.
    auto unmount = Post("unmount", {{"name", "sdb1"}, {"serial", "REC2-1"}});
    if (moved) {
      EXPECT_EQ(unmount.status, 409);
      EXPECT_EQ(unmount.error(), "the database is on this drive; move it back to the system disk under Storage first");
    } else {
      EXPECT_EQ(unmount.status, 204) << unmount.body;
    }
  }
  // `database` is a local of this test; the server must not keep a pointer to it after the test
  // returns.
  srv_.Database = nullptr;
}

TEST_F(DisksApiTest, FailedReadsAreInternalErrors) {
  drives_.list_error = NewError("no /sys/block");
  EXPECT_EQ(List().status, 500);
  // Carries the right password, so the request gets as far as the failing listing. Mounting is
  // left out because it doesn't list the drives.
  EXPECT_EQ(Post("format", FormatBody("sde", "NEW-1")).status, 500);
  EXPECT_EQ(Post("unmount", {{"name", "sdd1"}, {"serial", "OFF-1"}}).status, 500);
  // The backend's "no /sys/block" must not reach the client; a failed read is answered with a
  // general text.
  EXPECT_EQ(List().error(), "internal error");
  EXPECT_THAT(drives_.calls, IsEmpty());
}

TEST_F(DisksApiTest, ViewersGet403) {
  const std::string viewer = Token(AddUser("bob", "viewer"), "device").Text;
  EXPECT_EQ(Handle({.path = "/api/v1/disks", .headers = {Bearer(viewer)}}).status, 403);
  // An admin could unmount sdd1, as the unmount test shows, so the 403 here comes from the role
  // and not from the drive.
  EXPECT_EQ(Handle({.method = "POST", .path = "/api/v1/disks/unmount", .body = R"({"name":"sdd1","serial":"OFF-1"})",
                    .headers = {Bearer(viewer)}})
                .status,
            403);
  EXPECT_THAT(drives_.calls, IsEmpty());
}

}  // namespace
}  // namespace orvane::api
