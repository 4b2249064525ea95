/*
 * Checks the database moves on real files in temporary folders. Fill makes a database with 50
 * users and 50 segments, the tests move or open it, and Contents reads the result back for
 * comparison with kFull. Failures are injected through the MoveFault hook, one step at a time, to
 * see that the old database stays in use and that a retry goes through. The rest covers the
 * location and request files, the folder lock and the write test.
 */
#include "internal/nvr/database.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "internal/base/file.hpp"
#include "internal/store/sqlite3_testing.hpp"

namespace orvane::nvr {
namespace {

using store::testing::Sqlite3;
using store::testing::TempDir;

config::Config ConfigIn(const std::string& data_dir) {
  config::Config cfg;
  cfg.DataDir = data_dir;
  return cfg;
}

// A database with rows in several tables, so a copy that loses any shows.
void Fill(const config::Config& cfg) {
  // Default options mean no move and no wait. In an empty data folder this creates the database.
  auto opened = OpenDatabase(Background(), cfg, {});
  ASSERT_TRUE(opened) << opened.error().what();
  store::Store& st = *opened->store;
  for (int i = 0; i < 50; ++i) {
    store::User u{.Username = "user" + std::to_string(i), .PasswordHash = "x", .Role = "viewer"};
    ASSERT_TRUE(st.CreateUser(Background(), u));
    store::Segment seg{.CameraID = "cam", .Stream = "main", .Start = FromUnixNanos(i), .End = FromUnixNanos(i + 1),
                       .Path = "cam/main/" + std::to_string(i) + ".mp4", .Complete = true};
    ASSERT_TRUE(st.CreateSegment(Background(), seg));
  }
  // Closed here so that a failed close shows up and the tests start with no open handle on the
  // file.
  ASSERT_TRUE(st.Close());
}

// "ok|users|segments" as the sqlite3 program reads the file.
std::string Contents(const std::string& db) {
  // Read with the sqlite3 program, so the result doesn't depend on Store. quick_check answers "ok"
  // for an intact file.
  return Sqlite3(db, "PRAGMA quick_check; SELECT count(*) FROM users; SELECT count(*) FROM segments;").out;
}
const std::string kFull = "ok\n50\n50\n";

bool AnyMovingFile(const std::string& dir) {
  std::error_code ec;
  // The error_code overload doesn't throw: a folder that doesn't exist gives an empty range and so
  // false.
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    if (e.path().filename().string().find(".moving") != std::string::npos) return true;
  }
  return false;
}

TEST(DatabaseDir, ReadsTheLocationFile) {
  TempDir tmp;
  const auto cfg = ConfigIn(tmp.path());
  auto dir = DatabaseDir(cfg);
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, tmp.path()) << "no location file: the data folder";

  struct Case {
    std::string text;
    std::string want;  // the folder, or the error
    bool ok;
  };
  const std::string file = tmp.File("database-location");
  const Case cases[] = {
      {"  /srv/db//x/ \n", "/srv/db/x", true},
      {"/srv/db\n", "/srv/db", true},
      {"db\n", file + ": \"db\" is not an absolute path", false},
      {"\n", file + ": \"\" is not an absolute path", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_TRUE(WriteFile(file, c.text, 0600));
    auto got = DatabaseDir(cfg);
    // Must stop the test on a mismatch, because the next line takes either the value or the error
    // and only one of them exists.
    ASSERT_EQ(got.has_value(), c.ok);
    EXPECT_EQ(c.ok ? *got : got.error().what(), c.want);
  }
}

TEST(MoveDatabase, OutAndBackKeepsEveryRow) {
  TempDir tmp;
  const auto cfg = ConfigIn(tmp.File("data"));
  Fill(cfg);
  const std::string away = tmp.File("disk/db");

  ASSERT_TRUE(MoveDatabase(Background(), cfg, away));
  EXPECT_EQ(Contents(away + "/orvane-nvr.db"), kFull);
  EXPECT_FALSE(Exists(cfg.DataDir + "/orvane-nvr.db"));
  EXPECT_FALSE(Exists(cfg.DataDir + "/orvane-nvr.db-wal"));
  EXPECT_EQ(*ReadFile(cfg.DataDir + "/database-location"), away + "\n");
  struct stat st {};
  ASSERT_EQ(::stat((cfg.DataDir + "/database-location").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(*DatabaseDir(cfg), away);

  // This works only because the first move removed the old file; a database still there would be
  // refused.
  ASSERT_TRUE(MoveDatabase(Background(), cfg, cfg.DataDir));
  EXPECT_EQ(Contents(cfg.DataDir + "/orvane-nvr.db"), kFull);
  EXPECT_FALSE(Exists(away + "/orvane-nvr.db"));
  EXPECT_FALSE(Exists(cfg.DataDir + "/database-location")) << "a move back removes the record";
  EXPECT_FALSE(AnyMovingFile(away));
  EXPECT_FALSE(AnyMovingFile(cfg.DataDir));
}

TEST(MoveDatabase, AFailureAtAnyStepLeavesTheOldDatabaseInUse) {
  // kRemoveSource is left out: by then the new place is recorded, and a failure there doesn't fail
  // the move.
  const MoveStep steps[] = {MoveStep::kCopy,       MoveStep::kCheck,  MoveStep::kSync,      MoveStep::kRename,
                            MoveStep::kSyncFolder, MoveStep::kRecord, MoveStep::kSyncRecord};
  for (MoveStep failing : steps) {
    SCOPED_TRACE(MoveStepName(failing));
    TempDir tmp;
    const auto cfg = ConfigIn(tmp.File("data"));
    Fill(cfg);
    const std::string away = tmp.File("away");
    auto s = MoveDatabase(Background(), cfg, away, [&](MoveStep step) -> Status {
      if (step == failing) return Fail("injected");
      return {};
    });
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().what(), "injected");
    EXPECT_EQ(Contents(cfg.DataDir + "/orvane-nvr.db"), kFull);
    EXPECT_EQ(*DatabaseDir(cfg), cfg.DataDir);
    EXPECT_FALSE(Exists(away + "/orvane-nvr.db")) << "a copy that is not recorded would block the next attempt";
    EXPECT_FALSE(AnyMovingFile(away));
    // And the next attempt goes through.
    ASSERT_TRUE(MoveDatabase(Background(), cfg, away));
    EXPECT_EQ(Contents(away + "/orvane-nvr.db"), kFull);
    // Back to the data folder: the record naming `away` stays until its removal is durable.
    if (failing != MoveStep::kRecord && failing != MoveStep::kSyncRecord) continue;
    // Now a record exists beforehand. A failure at kRecord comes before it is touched; at
    // kSyncRecord the file is already unlinked and has to be written again with the old text.
    auto back = MoveDatabase(Background(), cfg, cfg.DataDir, [&](MoveStep step) -> Status {
      if (step == failing) return Fail("injected");
      return {};
    });
    ASSERT_FALSE(back);
    EXPECT_EQ(*DatabaseDir(cfg), away);
    EXPECT_EQ(Contents(away + "/orvane-nvr.db"), kFull);
    // The copy already renamed into the data folder must be gone again, or the next try would be
    // refused.
    EXPECT_FALSE(Exists(cfg.DataDir + "/orvane-nvr.db"));
  }
}

TEST(MoveDatabase, RefusalsChangeNothing) {
  TempDir tmp;
  const auto cfg = ConfigIn(tmp.File("data"));
  Fill(cfg);
  ASSERT_TRUE(MkdirAll(tmp.File("taken"), 0700));
  // Not a database at all: the move refuses because the name is taken and never opens the file.
  ASSERT_TRUE(WriteFile(tmp.File("taken/orvane-nvr.db"), "someone else's", 0600));
  struct Case {
    std::string target;
    std::string want;
  };
  const Case cases[] = {
      {"relative/dir", "\"relative/dir\" is not an absolute path"},
      {tmp.File("taken"), tmp.File("taken/orvane-nvr.db") + " exists already: remove it first"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto s = MoveDatabase(Background(), cfg, c.target);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().what(), c.want);
    EXPECT_EQ(Contents(cfg.DataDir + "/orvane-nvr.db"), kFull);
  }
  EXPECT_EQ(*ReadFile(tmp.File("taken/orvane-nvr.db")), "someone else's");
  // Clean drops the trailing slash, so target and current folder are equal and the move returns
  // before it would meet its own file as one that "exists already".
  EXPECT_TRUE(MoveDatabase(Background(), cfg, cfg.DataDir + "/")) << "the folder it is in: nothing to do";
  EXPECT_FALSE(AnyMovingFile(cfg.DataDir));
}

TEST(OpenDatabase, CarriesOutARequestedMoveOnlyWhenAsked) {
  TempDir tmp;
  const auto cfg = ConfigIn(tmp.File("data"));
  Fill(cfg);
  const std::string away = tmp.File("away");
  ASSERT_TRUE(RequestDatabaseMove(cfg, away));
  EXPECT_EQ(*ReadFile(cfg.DataDir + "/database-move"), away + "\n");

  {  // a one-shot command: the request stays for the service
    // The inner scope destroys this store before the move below copies the file.
    auto opened = OpenDatabase(Background(), cfg, {});
    ASSERT_TRUE(opened) << opened.error().what();
    EXPECT_TRUE(Exists(cfg.DataDir + "/database-move"));
    EXPECT_EQ(*DatabaseDir(cfg), cfg.DataDir);
  }
  auto opened = OpenDatabase(Background(), cfg, {.carry_out_move = true});
  ASSERT_TRUE(opened) << opened.error().what();
  EXPECT_EQ(opened->note, "");
  EXPECT_FALSE(Exists(cfg.DataDir + "/database-move"));
  EXPECT_EQ(*DatabaseDir(cfg), away);
  // Counting the rows shows that the opened store is the moved file, not a new empty one.
  auto users = opened->store->UserCount(Background());
  ASSERT_TRUE(users);
  EXPECT_EQ(*users, 50);
}

TEST(OpenDatabase, AFailedRequestedMoveBecomesTheNote) {
  TempDir tmp;
  const auto cfg = ConfigIn(tmp.File("data"));
  Fill(cfg);
  ASSERT_TRUE(RequestDatabaseMove(cfg, "not/absolute"));
  auto opened = OpenDatabase(Background(), cfg, {.carry_out_move = true});
  ASSERT_TRUE(opened) << opened.error().what();
  EXPECT_EQ(opened->note, "the database was not moved to not/absolute: \"not/absolute\" is not an absolute path");
  EXPECT_FALSE(Exists(cfg.DataDir + "/database-move")) << "removed whatever the outcome";
  EXPECT_EQ(*opened->store->UserCount(Background()), 50);
}

TEST(OpenDatabase, ADatabaseElsewhereThatIsMissingFailsAtOnceWithoutWait) {
  TempDir tmp;
  const auto cfg = ConfigIn(tmp.File("data"));
  ASSERT_TRUE(MkdirAll(cfg.DataDir, 0700));
  // Written by hand, since a real move would have created the folder.
  ASSERT_TRUE(WriteFile(cfg.DataDir + "/database-location", tmp.File("gone") + "\n", 0600));
  auto opened = OpenDatabase(Background(), cfg, {});
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().what(), "the database " + tmp.File("gone") +
                                       "/orvane-nvr.db is not there: connect its drive, or move it back "
                                       "(docs/raspberry-pi.md)");
  // The wait for the file comes before Store::Open, so nothing is made at that path.
  EXPECT_FALSE(Exists(tmp.File("gone"))) << "a missing drive's folder is not made";

  // A cancelled wait ends at once too.
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  // The first look finds no file, then the wait ends at once because ctx is already cancelled; the
  // 10 minutes don't run and the error is the context's.
  auto waited = OpenDatabase(ctx, cfg, {.wait = std::chrono::minutes(10)});
  ASSERT_FALSE(waited);
  EXPECT_TRUE(Is(waited.error(), ErrCanceled));
}

TEST(DataLock, OneHolderAtATime) {
  TempDir tmp;
  auto first = DataLock::Acquire(tmp.path());
  ASSERT_TRUE(first) << first.error().what();
  // flock goes by open descriptors, not processes: a second open of the same folder conflicts even
  // within one process.
  auto second = DataLock::Acquire(tmp.path());
  ASSERT_FALSE(second);
  EXPECT_TRUE(Is(second.error(), ErrServiceRunning));
  // Resets the pointer inside the Result, which runs the destructor and closes the descriptor.
  first->reset();
  EXPECT_TRUE(DataLock::Acquire(tmp.path()));
}

TEST(CheckWritable, MakesTheFolderAndLeavesNothing) {
  TempDir tmp;
  const std::string dir = tmp.File("a/b");
  ASSERT_TRUE(CheckWritable(dir));
  EXPECT_TRUE(std::filesystem::is_empty(dir));
  // A regular file in the folder's place makes the check fail for any user, while missing write
  // permission would not stop root.
  ASSERT_TRUE(WriteFile(tmp.File("file"), "", 0600));
  EXPECT_FALSE(CheckWritable(tmp.File("file")));
}

}  // namespace
}  // namespace orvane::nvr
