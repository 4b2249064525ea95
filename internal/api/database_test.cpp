/*
 * Tests the database move over HTTP, from the request body to the folder handed to the backend,
 * the answer and the audit entry. The fixture puts a scripted backend into the server and keeps it
 * as shared state: a test changes its info or its refusal, sends a request, then looks at the
 * folders it was asked for. The choice of the target folder is also tested directly, with storages
 * built for each case. The last test checks what the storage page shows of the same state.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/api/state_testing.hpp"
#include "internal/api/storage_internal.hpp"

namespace orvane::api {
namespace {

using testing::Reply;
using testing::StateTest;
using Json = json::Json;

// The NVR core's database place, scripted: records the folders asked for.
class FakeDatabase final : public Database {
 public:
  api::DatabaseInfo info;
  // When set, each MoveDatabase call returns it instead of success.
  std::optional<Error> refuse;
  std::vector<std::string> asked;

  api::DatabaseInfo DatabaseInfo() const override { return info; }
  Status MoveDatabase(const Context&, std::string_view folder) override {
    // Recorded before the refusal is looked at, so a refused call shows up in asked too.
    asked.emplace_back(folder);
    if (refuse) return std::unexpected(*refuse);
    return {};
  }
};

// Starts each test with the database in its default folder and a backend that accepts moves.
class DatabaseTest : public StateTest {
 protected:
  void SetUp() override {
    // Runs first: the lines below use dir_ and srv_, which belong to the base fixture.
    StateTest::SetUp();
    // The data folder beside the recordings folder, as on a second drive.
    data_ = dir_.File("data");
    std::filesystem::create_directories(data_);
    db_.info = {.Dir = data_, .DefaultDir = data_, .CanMove = true};
    // The server gets a plain pointer to a member of the fixture; tests set it to nullptr to act
    // as a server without a backend.
    srv_.Database = &db_;
  }
  // Sends the body exactly as given, so that a test can also post missing, wrong or unknown keys.
  Reply Move(const std::string& body) { return Do("POST", "/api/v1/storage/database", body); }

  std::string data_;
  FakeDatabase db_;
};

TEST_F(DatabaseTest, MovesToTheRecordingsDriveAndBack) {
  const Reply there = Move(R"({"to":"recordings"})");
  ASSERT_EQ(there.status, 202) << there.body;
  // Compared as text, so the key order and the closing line feed are part of what is checked.
  EXPECT_EQ(there.body, R"({"dir":")" + recordings_ + R"(/_database","restarting":true})" "\n");
  EXPECT_EQ(db_.asked, std::vector<std::string>{recordings_ + "/_database"});
  EXPECT_EQ(AuditOf("storage.database.move").at(0).Detail, data_ + " → " + recordings_ + "/_database");

  // The fake moves nothing by itself. Its current folder is changed by hand, so the way back
  // starts on the recordings drive and the audit entry has that folder on its left side.
  db_.info.Dir = recordings_ + "/_database";
  const Reply back = Move(R"({"to":"system"})");
  ASSERT_EQ(back.status, 202) << back.body;
  EXPECT_EQ(back.json()["dir"], data_) << "the default folder is shown for the empty target";
  EXPECT_EQ(db_.asked.back(), "") << "the empty folder asks for the default";
  // The second move is at index 0, because the audit list has the newest entry first.
  EXPECT_EQ(AuditOf("storage.database.move").at(0).Detail, recordings_ + "/_database → " + data_);
}

TEST_F(DatabaseTest, RefusalsAnswerBeforeAnythingIsAsked) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string body;
    int status;
    std::string error;
  };
  // Each setup changes the shared fixture just before its request. Setting DefaultDir to
  // dir_.path() makes the parent of everything the data folder, so the unchanged recordings folder
  // now lies inside it. An empty error means that only the status is compared.
  const Case cases[] = {
      {"another value", [] {}, R"({"to":"usb"})", 400, R"(to must be "recordings" or "system")"},
      {"no value", [] {}, "{}", 400, R"(to must be "recordings" or "system")"},
      {"an unknown key", [] {}, R"({"to":"system","now":true})", 400, ""},
      {"the recordings folder inside the data folder",
       [&] { db_.info.DefaultDir = dir_.path(); }, R"({"to":"recordings"})", 409,
       "the recordings folder is on the system disk; add a folder on another drive first"},
      {"no recordings folder at all", [&] { storage_->Clear(); }, R"({"to":"recordings"})", 409,
       storage::ErrNoRecordingsFolder.what()},
      {"no backend", [&] { srv_.Database = nullptr; }, R"({"to":"system"})", 501,
       "the database can't be moved here"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy of the state before setup, put back after the request so that one case can't
    // influence the next.
    const DatabaseInfo info = db_.info;
    c.setup();
    const Reply r = Move(c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.error.empty()) {
      EXPECT_EQ(r.error(), c.error);
    }
    EXPECT_TRUE(db_.asked.empty());
    db_.info = info;
    srv_.Database = &db_;
    // Undoes the Clear() of one case. The move after the loop needs a recordings folder again, or
    // it would be refused before it reached the backend.
    storage_->Set("");
  }
  EXPECT_TRUE(AuditOf("storage.database.move").empty());

  // The core's own refusal is shown as it is, and nothing is audited.
  db_.refuse = NewError("the database can only be moved here with the service stopped: orvane-nvr database move");
  const Reply refused = Move(R"({"to":"recordings"})");
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.error(), db_.refuse->what());
  EXPECT_TRUE(AuditOf("storage.database.move").empty());
}

// The folder choice: enabled record locations in order, the data folder
// compared on a "/" boundary of cleaned paths, the first reason kept.
TEST_F(DatabaseTest, TheTargetIsTheFirstUsableRecordLocationOffTheSystemDisk) {
  const std::string beside = Folder("data-recordings");  // shares a prefix with data_, not a folder
  const std::string inside = dir_.File("data/recordings");
  // Created and prepared by hand, so that its position inside data_ is the only reason left to
  // refuse it.
  std::filesystem::create_directories(inside);
  ASSERT_TRUE(storage::Prepare(inside));
  const std::string unprepared = dir_.File("bare");
  std::filesystem::create_directories(unprepared);
  const std::string archive = Folder("archive");
  struct Case {
    const char* name;
    std::string primary;  // "" none
    std::vector<storage::Location> locations;
    std::string want;     // the target, or
    std::string error;    // the refusal
  };
  // The primary is tried before the locations, which follow in list order. With the primary inside
  // data_, location 1 unprepared and location 2 beside data_, the third one wins; when none is
  // usable, the refusal of the first one tried is reported. "/./recordings/" after data_ must
  // count as data_ + "/recordings", which is inside.
  const Case cases[] = {
      {"a prefix of the data folder is not inside it", beside, {}, beside + "/_database", ""},
      {"inside the data folder, written unclean", "", {{1, data_ + "/./recordings/", "record", true}}, "",
       "the recordings folder is on the system disk; add a folder on another drive first"},
      {"the first usable wins over an earlier refusal", inside,
       {{1, unprepared, "record", true}, {2, beside, "record", true}}, beside + "/_database", ""},
      {"the first reason is kept", unprepared, {{1, inside, "record", true}}, "",
       unprepared + " is not a prepared recordings folder (is the drive mounted?)"},
      {"disabled and archive folders do not count", "",
       {{1, beside, "record", false}, {2, archive, "archive", true}}, "", storage::ErrNoRecordingsFolder.what()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    storage::Storage s(recordings_, c.primary);
    // An empty primary stands for none at all, so that only the locations are left to choose from.
    if (c.primary.empty()) s.Clear();
    s.SetLocations(c.locations);
    auto got = DatabaseTarget(s, data_);
    if (c.error.empty()) {
      // The streamed text is evaluated only when the assertion fails, so error() is read only when
      // there is one.
      ASSERT_TRUE(got) << got.error().what();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got) << *got;
      // Looks for the expected text inside the message instead of comparing the whole of it.
      EXPECT_NE(got.error().what().find(c.error), std::string::npos) << got.error().what();
    }
  }
}

TEST_F(DatabaseTest, TheStoragePageShowsThePlaceAndTheTarget) {
  db_.info.Note = "the database was not moved to /mnt/x: no space";
  Json j = Do("GET", "/api/v1/storage").json();
  EXPECT_EQ(j["database"], Json::parse(R"({"dir":")" + data_ + R"(","default_dir":")" + data_ +
                                       R"(","can_move":true,"note":"the database was not moved to /mnt/x: no space"})"));
  EXPECT_EQ(j["database_target"], recordings_ + "/_database");

  db_.info.DefaultDir = dir_.path();  // the recordings folder is on the system disk now
  j = Do("GET", "/api/v1/storage").json();
  EXPECT_TRUE(j.contains("database"));
  // Without a usable target the key is left out, while the page still answers and shows the
  // current place.
  EXPECT_FALSE(j.contains("database_target"));

  srv_.Database = nullptr;
  EXPECT_FALSE(Do("GET", "/api/v1/storage").json().contains("database"));
}

}  // namespace
}  // namespace orvane::api
