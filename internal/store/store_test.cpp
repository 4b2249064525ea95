#include "internal/store/store.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/file.hpp"
#include "internal/base/json.hpp"
#include "internal/store/schema.hpp"
#include "internal/store/sqlite.hpp"
#include "internal/store/sqlite3_testing.hpp"
#include "internal/testing/wait.hpp"

namespace orvane::store {
namespace {

using namespace std::chrono_literals;
using testing::Sqlite3;
using testing::TempDir;

std::unique_ptr<Store> MustOpen(const std::string& path) {
  auto s = Store::Open(path);
  EXPECT_TRUE(s) << s.error().what();
  return s ? std::move(*s) : nullptr;
}

// The first `n` migrations, as one text for the command-line client.
std::string MigrationsUpTo(int n) {
  std::string sql;
  for (int i = 0; i < n; ++i) sql += Migrations()[static_cast<std::size_t>(i)] + ";\n";
  return sql + "PRAGMA user_version = " + std::to_string(n) + ";";
}

TEST(StoreOpen, FreshFileReachesTheCurrentSchema) {
  TempDir dir;
  const std::string db = dir.File("orvane-nvr.db");
  ASSERT_FALSE(std::filesystem::exists(db));
  auto store = MustOpen(db);
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->Close());

  auto r = Sqlite3(db,
                   "PRAGMA user_version; PRAGMA journal_mode;"
                   "SELECT group_concat(name, ' ') FROM (SELECT name FROM sqlite_master WHERE type = 'table' "
                   "AND name NOT LIKE 'sqlite_%' ORDER BY name);"
                   "SELECT group_concat(name, ' ') FROM (SELECT name FROM sqlite_master WHERE type = 'index' "
                   "AND name NOT LIKE 'sqlite_%' ORDER BY name);");
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(r.out,
            "18\nwal\n"
            "account_changes audit_log cameras events locations segment_copies segment_totals segments settings tokens "
            "users\n"
            "events_time segment_copies_root segments_age segments_camera_start segments_end segments_open segments_root_bytes "
            "segments_stream_span segments_time tokens_user\n");
  // The schema as SQLite sees it has every column of the last version.
  r = Sqlite3(db, "SELECT COUNT(*) FROM pragma_table_info('cameras');");
  EXPECT_EQ(r.out, "32\n");
}

TEST(StoreOpen, OlderFileIsUpgradedWithItsRows) {
  TempDir dir;
  const std::string db = dir.File("old.db");
  auto r = Sqlite3(db, MigrationsUpTo(7) +
                           "INSERT INTO cameras (id, name, main_url, created_at, updated_at, events) "
                           "VALUES ('door', 'Door', 'rtsp://door/', 1, 2, 0);"
                           "INSERT INTO users (username, password_hash, role, created_at, updated_at) "
                           "VALUES ('admin', 'h', 'admin', 1, 1);");
  ASSERT_EQ(r.exit_code, 0) << r.out;

  auto store = MustOpen(db);
  ASSERT_TRUE(store);
  auto cam = store->Camera(Context(), "door");
  ASSERT_TRUE(cam) << cam.error().what();
  EXPECT_EQ(cam->Name, "Door");
  EXPECT_FALSE(cam->Events) << "a column of an applied migration keeps its value";
  EXPECT_EQ(cam->VideoSource, "rtsp");
  EXPECT_FALSE(cam->KeepDamaged);
  EXPECT_TRUE(cam->RecordWith.empty());
  EXPECT_EQ(cam->CreatedAt, FromUnixNanos(1));
  auto user = store->UserByName(Context(), "admin");
  ASSERT_TRUE(user) << user.error().what();
  ASSERT_TRUE(store->Close());
  EXPECT_EQ(Sqlite3(db, "PRAGMA user_version;").out, "18\n");
}

TEST(StoreOpen, NewerFileIsRefusedUntouched) {
  TempDir dir;
  const std::string db = dir.File("newer.db");
  auto r = Sqlite3(db, "CREATE TABLE future (x); INSERT INTO future VALUES (1); PRAGMA user_version = 19;");
  ASSERT_EQ(r.exit_code, 0) << r.out;
  auto before = ReadFile(db);
  ASSERT_TRUE(before);

  auto s = Store::Open(db);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().what(), "database schema 19 is newer than this program (18)");

  auto after = ReadFile(db);
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, *before) << "the file's bytes must not change";
  EXPECT_FALSE(std::filesystem::exists(db + "-wal"));
  EXPECT_EQ(Sqlite3(db, "PRAGMA journal_mode;").out, "delete\n") << "not switched to WAL";
}

TEST(StoreOpen, FailedMigrationStopsAtTheLastCommittedVersion) {
  TempDir dir;
  const std::string db = dir.File("clash.db");
  // Version 2, but someone already added the column migration 3 adds.
  auto r = Sqlite3(db, MigrationsUpTo(2) + "ALTER TABLE cameras ADD COLUMN vendor TEXT;");
  ASSERT_EQ(r.exit_code, 0) << r.out;
  auto s = Store::Open(db);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().what(), "migration 3: duplicate column name: vendor");
  EXPECT_EQ(Sqlite3(db, "PRAGMA user_version;").out, "2\n");
}

TEST(StoreOpen, MigrationByAnotherProcessMeanwhileIsKept) {
  TempDir dir;
  const std::string db = dir.File("race.db");
  // Another program holds the write lock of a fresh file while this one opens it ...
  auto other = sql::Conn::Open(db);
  ASSERT_TRUE(other);
  // ... and waits for locks as every client of the file does (Store::Open
  // too). Its COMMIT of a rollback-journal file needs every reader gone, and
  // the opener reads the file at each try of its WAL switch; SQLite fails the
  // opener's try at once (a reader that wants the write lock held here would
  // deadlock) and expects the writer to wait for that read to end. Without a
  // timeout the COMMIT failed whenever it met one of those reads.
  (*other)->SetBusyTimeout(10s);
  ASSERT_TRUE((*other)->Exec("BEGIN IMMEDIATE"));
  Result<std::unique_ptr<Store>> opened = Fail("not run");
  std::jthread opener([&] { opened = Store::Open(db); });
  // Time to read version 0 and start waiting for the lock; an opener slower
  // than that reads version 1 instead, and must succeed just the same.
  std::this_thread::sleep_for(300ms);
  // ... and applies the first migration itself.
  ASSERT_TRUE((*other)->Exec(Migrations()[0]));
  ASSERT_TRUE((*other)->Exec("PRAGMA user_version = 1"));
  ASSERT_TRUE((*other)->Exec("COMMIT"));
  opener.join();
  ASSERT_TRUE(opened) << opened.error().what();
  ASSERT_TRUE((*opened)->Close());
  EXPECT_EQ(Sqlite3(db, "PRAGMA user_version;").out, "18\n");
}

// Programs started together on a new file (the service and a command line
// beside it): each waits for the others' WAL switch and migrations, and none
// fails on a lock.
TEST(StoreOpen, OpensOfANewFileAtOnceAllSucceed) {
  TempDir dir;
  const std::string db = dir.File("together.db");
  constexpr int kOpeners = 3;
  std::vector<Result<std::unique_ptr<Store>>> opened;
  for (int i = 0; i < kOpeners; ++i) opened.emplace_back(Fail("not run"));
  {
    std::vector<std::jthread> openers;
    for (auto& o : opened) openers.emplace_back([&db, &o] { o = Store::Open(db); });
  }
  for (auto& o : opened) {
    ASSERT_TRUE(o) << o.error().what();
    ASSERT_TRUE((*o)->Close());
  }
  EXPECT_EQ(Sqlite3(db, "PRAGMA journal_mode; PRAGMA user_version;").out, "wal\n18\n");
}

// The segment queries' own indexes come with every open, also of a file
// already at the current version, and leave the version as it is.
TEST(StoreOpen, QueryIndexesAreAddedWithoutANewVersion) {
  TempDir dir;
  const std::string db = dir.File("current.db");
  ASSERT_EQ(Sqlite3(db, MigrationsUpTo(18)).exit_code, 0);
  auto store = MustOpen(db);
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->Close());
  EXPECT_EQ(Sqlite3(db, "PRAGMA user_version;"
                        "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('segments_camera_start', "
                        "'segments_stream_span');")
                .out,
            "18\n2\n");
  EXPECT_NE(Sqlite3(db, "EXPLAIN QUERY PLAN SELECT id FROM segments WHERE complete = 1 AND camera_id = 'a' "
                        "AND end_ns < 5 ORDER BY start_ns LIMIT 200;")
                .out.find("segments_camera_start"),
            std::string::npos);
  // Recovery's look for open rows at every start reads the few open rows, not the archive.
  const std::string plan =
      Sqlite3(db, "EXPLAIN QUERY PLAN SELECT * FROM segments WHERE complete = 0 ORDER BY id;").out;
  EXPECT_NE(plan.find("segments_open"), std::string::npos) << plan;
  EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
}

// A database file shrunk under the open handle (a failing drive reads the
// same way): the next read is an error, not a signal that ends the process.
TEST(StoreOpen, ReadPastTheEndOfAShrunkFileIsAnError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  const std::string db = dir.File("shrunk.db");
  EXPECT_EXIT(
      {
        auto store = Store::Open(db);
        if (!store) std::_Exit(2);
        const Context ctx;
        const std::string detail(1000, 'x');
        for (int i = 0; i < 2000; ++i)
          if (!(*store)->Audit(ctx, "u", "r", "a", detail)) std::_Exit(3);
        // Into the file itself, so the rows are read from it and not from the log.
        auto conn = sql::Conn::Open(db);
        if (!conn || !(*conn)->Exec("PRAGMA wal_checkpoint(TRUNCATE)")) std::_Exit(5);
        if (!(*store)->AuditLog(ctx, 0, 10)) std::_Exit(6);
        if (::truncate(db.c_str(), 64 * 1024) != 0) std::_Exit(7);
        auto rows = (*store)->AuditLog(ctx, 0, 5000);
        std::_Exit(rows ? 8 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(StoreOpen, NotADatabase) {
  TempDir dir;
  const std::string db = dir.File("text.db");
  ASSERT_TRUE(WriteFile(db, std::string(4096, 'x'), 0600));
  auto s = Store::Open(db);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().what(), "file is not a database");
}

TEST(StoreOpen, PathWithQueryAndFragmentCharacters) {
  TempDir dir;
  const std::string db = dir.File("odd?_pragma=x#y.db");
  auto store = MustOpen(db);
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->Audit(Context(), "(cli)", "local", "test", ""));
  ASSERT_TRUE(store->Close());
  EXPECT_EQ(Sqlite3(db, "SELECT COUNT(*) FROM audit_log;").out, "1\n");
}

TEST(StoreOpen, EveryHandleHasForeignKeysOn) {
  TempDir dir;
  auto store = MustOpen(dir.File("fk.db"));
  ASSERT_TRUE(store);
  Token t{.UserID = 999, .Hash = "h", .Kind = "session", .ExpiresAt = FromUnixNanos(1)};
  auto s = store->CreateToken(Context(), t);
  ASSERT_FALSE(s) << "a token of a missing user breaks the foreign key";
  EXPECT_EQ(s.error().what(), "FOREIGN KEY constraint failed");
}

TEST(StoreConcurrency, SecondHandleWritesWhileFirstReads) {
  TempDir dir;
  const std::string db = dir.File("two.db");
  auto writer = MustOpen(db);
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->Audit(Context(), "a", "local", "one", ""));

  // A reader holding an open read transaction (a snapshot) on its own connection.
  auto reader = sql::Conn::Open(db);
  ASSERT_TRUE(reader);
  ASSERT_TRUE((*reader)->Exec("BEGIN"));
  auto count = [&] {
    auto st = (*reader)->Prepare("SELECT COUNT(*) FROM audit_log");
    EXPECT_TRUE(st && *st->Step());
    return st->Int(0);
  };
  EXPECT_EQ(count(), 1);

  ASSERT_TRUE(writer->Audit(Context(), "a", "local", "two", "")) << "WAL: a reader never blocks the writer";
  EXPECT_EQ(count(), 1) << "the reader keeps its snapshot";
  ASSERT_TRUE((*reader)->Exec("COMMIT"));
  EXPECT_EQ(count(), 2);
}

TEST(StoreConcurrency, SecondWriterWaitsForTheLock) {
  TempDir dir;
  const std::string db = dir.File("lock.db");
  auto store = MustOpen(db);
  ASSERT_TRUE(store);
  auto other = sql::Conn::Open(db);
  ASSERT_TRUE(other);
  ASSERT_TRUE((*other)->Exec("BEGIN IMMEDIATE"));
  std::jthread release([&] {
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE((*other)->Exec("COMMIT"));
  });
  // Waits (busy timeout) instead of failing with "database is locked".
  EXPECT_TRUE(store->Audit(Context(), "a", "local", "x", ""));
}

TEST(StoreConcurrency, ContextEndsBothWaits) {
  TempDir dir;
  const std::string db = dir.File("cancel.db");
  auto store = MustOpen(db);
  ASSERT_TRUE(store);
  auto other = sql::Conn::Open(db);
  ASSERT_TRUE(other);
  ASSERT_TRUE((*other)->Exec("BEGIN IMMEDIATE"));  // every write of the store now waits

  auto [busy_ctx, cancel_busy] = WithCancel(Context());
  Status busy_result;
  std::jthread busy([&, ctx = busy_ctx] { busy_result = store->Audit(ctx, "a", "local", "x", ""); });

  // A second caller waits for the store's connection only as long as its context
  // allows. Until the busy caller has taken the connection a read gets through,
  // so ask again until it holds it (however late its thread starts).
  Result<store::Settings> settings = Fail("not asked");
  ASSERT_TRUE(orvane::testing::WaitUntil([&] {
    auto [short_ctx, cancel_short] = WithTimeout(Context(), 100ms);
    settings = store->Settings(short_ctx);
    cancel_short();
    return !settings.has_value();
  }));
  ASSERT_FALSE(settings);
  EXPECT_TRUE(Is(settings.error(), ErrDeadlineExceeded)) << settings.error().what();

  // Cancelling the first caller ends its wait for the file lock.
  cancel_busy();
  busy.join();
  ASSERT_FALSE(busy_result);
  EXPECT_TRUE(Is(busy_result.error(), ErrCanceled)) << busy_result.error().what();

  ASSERT_TRUE((*other)->Exec("COMMIT"));
  EXPECT_TRUE(store->Audit(Context(), "a", "local", "after", "")) << "the connection is free again";
}

TEST(StoreConcurrency, CancelledContextFailsAtOnce) {
  TempDir dir;
  auto store = MustOpen(dir.File("c.db"));
  ASSERT_TRUE(store);
  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  auto s = store->Audit(ctx, "a", "local", "x", "");
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), ErrCanceled));
}

TEST(StoreSettings, DefaultsOverlaidByTheStoredDocument) {
  TempDir dir;
  const std::string db = dir.File("s.db");
  auto store = MustOpen(db);
  ASSERT_TRUE(store);
  auto fresh = store->Settings(Context());
  ASSERT_TRUE(fresh);
  EXPECT_EQ(*fresh, DefaultSettings);
  EXPECT_EQ(fresh->EventKindsKept, (std::vector<std::string>{"person", "vehicle", "animal"}));

  struct Case {
    const char* name;
    const char* doc;
    std::function<void(Settings&)> want;  // applied to the defaults
    const char* err;                      // "" = no error
  };
  const Case cases[] = {
      {"one key", R"({"segment_seconds": 120})", [](Settings& s) { s.SegmentSeconds = 120; }, ""},
      {"null list empties it", R"({"event_kinds_kept": null})", [](Settings& s) { s.EventKindsKept.clear(); }, ""},
      {"null number keeps it", R"({"min_free_percent": null})", [](Settings&) {}, ""},
      {"unknown key ignored", R"({"colour": "blue", "archive_after_days": 3})",
       [](Settings& s) { s.ArchiveAfterDays = 3; }, ""},
      {"wrong type", R"({"segment_seconds": "60", "max_storage_gb": 2.5})",
       [](Settings& s) { s.MaxStorageGB = 2.5; },
       "json: cannot unmarshal string into field \"segment_seconds\" of type integer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Sqlite3(db, std::string("INSERT OR REPLACE INTO settings (key, value) VALUES ('settings', '") + c.doc +
                             "');");
    ASSERT_EQ(r.exit_code, 0) << r.out;
    auto got = store->Settings(Context());
    if (*c.err != '\0') {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().what(), c.err);
      Settings partial = DefaultSettings;
      EXPECT_FALSE(DecodeSettings(*json::Parse(c.doc), partial));
      Settings want = DefaultSettings;
      c.want(want);
      EXPECT_EQ(partial, want) << "the other keys are still decoded";
      continue;
    }
    ASSERT_TRUE(got) << got.error().what();
    Settings want = DefaultSettings;
    c.want(want);
    EXPECT_EQ(*got, want);
  }
}

TEST(StoreSettings, SaveAndReadBack) {
  TempDir dir;
  const std::string db = dir.File("s.db");
  auto store = MustOpen(db);
  ASSERT_TRUE(store);
  Settings s{.MaxStorageGB = 1.5,
             .MinFreePercent = 7,
             .DefaultRetentionDays = 9,
             .SegmentSeconds = 30,
             .RecordingsDir = "/srv/rec",
             .NoRecordingsDir = true,
             .EventRetentionDays = 60,
             .EventKindsKept = {"person"},
             .MinMotionSeconds = 0.5,
             .EventPreSeconds = 1,
             .EventPostSeconds = 2,
             .CameraTimeZone = "Europe/Berlin",
             .ArchiveAfterDays = 4};
  ASSERT_TRUE(store->SaveSettings(Context(), s));
  ASSERT_TRUE(store->SaveSettings(Context(), s));
  auto got = store->Settings(Context());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, s);
  EXPECT_EQ(Sqlite3(db, "SELECT COUNT(*) FROM settings;").out, "1\n");
  // Every key is written, in order.
  EXPECT_EQ(Sqlite3(db, "SELECT value FROM settings WHERE key = 'settings';").out,
            R"({"max_storage_gb":1.5,"min_free_percent":7.0,"default_retention_days":9,"segment_seconds":30,)"
            R"("recordings_dir":"/srv/rec","no_recordings_dir":true,"event_retention_days":60,)"
            R"("event_kinds_kept":["person"],"min_motion_seconds":0.5,"event_pre_seconds":1,)"
            R"("event_post_seconds":2,"camera_time_zone":"Europe/Berlin","archive_after_days":4})"
            "\n");
}

TEST(StoreSettings, NetworkAndCertificate) {
  TempDir dir;
  const std::string db = dir.File("n.db");
  auto store = MustOpen(db);
  ASSERT_TRUE(store);
  auto none = store->Network(Context());
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  auto no_cert = store->Certificate(Context());
  ASSERT_TRUE(no_cert);
  EXPECT_FALSE(no_cert->has_value());

  const Network n{.HTTPSAddress = ":443", .RTSPSAddress = "127.0.0.1:322", .TLSHostnames = {"nvr.lan", "10.0.0.2"}};
  const Certificate c{.CertificatePEM = "-----BEGIN CERTIFICATE-----\n", .SealedKey = std::string("\x00\x01\xfe", 3)};
  ASSERT_TRUE(store->SaveNetwork(Context(), n));
  ASSERT_TRUE(store->SaveCertificate(Context(), c));
  ASSERT_TRUE(store->SaveSettings(Context(), DefaultSettings));
  EXPECT_EQ(**store->Network(Context()), n);
  EXPECT_EQ(**store->Certificate(Context()), c);
  EXPECT_EQ(Sqlite3(db, "SELECT value FROM settings WHERE key = 'tls_certificate';").out,
            "{\"certificate\":\"-----BEGIN CERTIFICATE-----\\n\",\"key\":\"AAH+\"}\n");

  ASSERT_TRUE(store->DeleteCertificate(Context()));
  EXPECT_FALSE(store->Certificate(Context())->has_value());
  ASSERT_TRUE(store->DeleteCertificate(Context())) << "deleting nothing is no error";

  ASSERT_TRUE(store->SaveCertificate(Context(), c));
  ASSERT_TRUE(store->ResetNetwork(Context()));
  EXPECT_FALSE(store->Network(Context())->has_value());
  EXPECT_FALSE(store->Certificate(Context())->has_value());
  EXPECT_EQ(Sqlite3(db, "SELECT key FROM settings;").out, "settings\n") << "only the two keys go";
}

TEST(StoreAudit, PagesNewestFirstAndPrunes) {
  TempDir dir;
  const std::string db = dir.File("a.db");
  auto store = MustOpen(db);
  ASSERT_TRUE(store);
  const Time before = Now();
  for (int i = 0; i < 250; ++i) ASSERT_TRUE(store->Audit(Context(), "admin", "10.0.0.1", "act" + std::to_string(i), "d"));

  auto page1 = store->AuditLog(Context(), 0, 100);
  ASSERT_TRUE(page1);
  ASSERT_EQ(page1->size(), 100u);
  EXPECT_EQ(page1->front().Action, "act249");
  EXPECT_EQ(page1->back().Action, "act150");
  EXPECT_EQ(page1->front().Username, "admin");
  EXPECT_EQ(page1->front().Remote, "10.0.0.1");
  EXPECT_GE(page1->front().At, before);

  auto page2 = store->AuditLog(Context(), page1->back().ID, 100);
  ASSERT_TRUE(page2);
  ASSERT_EQ(page2->size(), 100u);
  EXPECT_EQ(page2->front().Action, "act149");
  auto page3 = store->AuditLog(Context(), (*page2).back().ID, 100);
  ASSERT_TRUE(page3);
  EXPECT_EQ(page3->size(), 50u);

  ASSERT_TRUE(Sqlite3(db, "UPDATE audit_log SET at = 5 WHERE id <= 10;").exit_code == 0);
  ASSERT_TRUE(store->PruneAudit(Context(), FromUnixNanos(6)));
  EXPECT_EQ(Sqlite3(db, "SELECT COUNT(*) FROM audit_log;").out, "240\n");

  const auto j = ToJSON(AuditEntry{.ID = 3, .At = FromUnixNanos(1'500'000'000), .Username = "u", .Remote = "r",
                                   .Action = "a", .Detail = "d"});
  EXPECT_EQ(j["id"], 3);
  EXPECT_EQ(json::Dump(j).substr(0, 16), R"({"id":3,"at":"19)");
  EXPECT_NE(j["at"].get<std::string>().find(".5"), std::string::npos);
}

TEST(StoreMaintenance, CheckAndCopy) {
  TempDir dir;
  auto store = MustOpen(dir.File("m.db"));
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->Check(Context()));
  ASSERT_TRUE(store->Audit(Context(), "(cli)", "local", "copy", ""));
  const std::string copy = dir.File("copy.db");
  ASSERT_TRUE(store->CopyTo(Context(), copy));
  EXPECT_EQ(Sqlite3(copy, "PRAGMA user_version; SELECT action FROM audit_log;").out, "18\ncopy\n");
  EXPECT_FALSE(store->CopyTo(Context(), copy)) << "the target must not exist";
  ASSERT_TRUE(store->Audit(Context(), "(cli)", "local", "still usable", ""));

  auto copied = MustOpen(copy);
  ASSERT_TRUE(copied);
  EXPECT_TRUE(copied->Check(Context()));
}

// Caches of rows trust them while the version stays: it must move with every
// commit, from this store or another process, and not with reads.
TEST(StoreChangeVersion, MovesWithEveryCommitByAnyone) {
  TempDir dir;
  const std::string db = dir.File("orvane.db");
  auto s = Store::Open(db);
  ASSERT_TRUE(s) << s.error().what();
  Context ctx;
  auto v = (*s)->ChangeVersion();
  ASSERT_TRUE(v) << v.error().what();
  ASSERT_TRUE((*s)->Users(ctx));
  ASSERT_TRUE((*s)->Settings(ctx));
  EXPECT_EQ(*(*s)->ChangeVersion(), *v) << "a read moved it";

  User u{.Username = "alice", .PasswordHash = "h", .Role = "admin"};
  ASSERT_TRUE((*s)->CreateUser(ctx, u));
  auto after_write = (*s)->ChangeVersion();
  ASSERT_TRUE(after_write);
  EXPECT_NE(*after_write, *v);

  auto r = testing::Sqlite3(db, "UPDATE users SET role = 'viewer'");
  ASSERT_EQ(r.exit_code, 0) << r.out;
  auto after_other = (*s)->ChangeVersion();
  ASSERT_TRUE(after_other);
  EXPECT_NE(*after_other, *after_write);
  EXPECT_EQ(*(*s)->ChangeVersion(), *after_other);

  ASSERT_TRUE((*s)->Close());
  EXPECT_FALSE((*s)->ChangeVersion());
}

// Token checks are cached against this one: commits of recordings and of
// the audit log (every failed sign-in) must leave it, and every change to a
// user or a token, by any handle on the file, must move it.
TEST(StoreAccountsVersion, MovesWithTheAccountsAlone) {
  TempDir dir;
  const std::string db = dir.File("orvane.db");
  auto s = MustOpen(db);
  ASSERT_TRUE(s);
  auto other = MustOpen(db);
  ASSERT_TRUE(other);
  Context ctx;
  User u{.Username = "alice", .PasswordHash = "h", .Role = "admin"};
  ASSERT_TRUE(s->CreateUser(ctx, u));
  Token t{.UserID = u.ID, .Hash = "token-hash", .Kind = "session"};
  struct Case {
    const char* name;
    std::function<void()> commit;
    bool moves;
  };
  const Case cases[] = {
      {"an audit row", [&] { ASSERT_TRUE(s->Audit(ctx, "x", "", "login.failed", "")); }, false},
      {"settings", [&] { ASSERT_TRUE(s->SaveSettings(ctx, s->Settings(ctx).value())); }, false},
      {"another process's audit row",
       [&] { ASSERT_EQ(testing::Sqlite3(db, "INSERT INTO audit_log (at, username, remote, action, detail) "
                                            "VALUES (1, '', '', 'x', '')").exit_code, 0); },
       false},
      {"a user created", [&] {
         User b{.Username = "bob", .PasswordHash = "h", .Role = "viewer"};
         ASSERT_TRUE(s->CreateUser(ctx, b));
       }, true},
      {"a user changed by another process",
       [&] { ASSERT_EQ(testing::Sqlite3(db, "UPDATE users SET role = 'viewer' WHERE username = 'alice'").exit_code, 0); },
       true},
      {"a token created", [&] { ASSERT_TRUE(s->CreateToken(ctx, t)); }, true},
      {"a token used", [&] { ASSERT_TRUE(s->TouchToken(ctx, t.ID, Now(), Now() + std::chrono::hours(1))); }, true},
      {"a token revoked by a second store", [&] { ASSERT_TRUE(other->DeleteToken(ctx, u.ID, t.ID)); }, true},
      {"a user removed", [&] { ASSERT_TRUE(other->DeleteUser(ctx, u.ID)); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto before = s->AccountsVersion();
    ASSERT_TRUE(before) << before.error().what();
    c.commit();
    auto after = s->AccountsVersion();
    ASSERT_TRUE(after) << after.error().what();
    EXPECT_EQ(*after != *before, c.moves);
    EXPECT_EQ(*s->AccountsVersion(), *after) << "moved without a commit";
  }
  ASSERT_TRUE(s->Close());
  EXPECT_FALSE(s->AccountsVersion());
}

// The version is read from the log's shared header in WAL mode: every
// commit of a second handle on the file must move it, also across restarts
// of the log after a full checkpoint, and no two states may share a number.
TEST(StoreChangeVersion, MovesWithEveryCommitOfASecondStoreAcrossLogRestarts) {
  TempDir dir;
  const std::string db = dir.File("orvane.db");
  auto s = Store::Open(db);
  ASSERT_TRUE(s) << s.error().what();
  auto other = Store::Open(db);
  ASSERT_TRUE(other) << other.error().what();
  Context ctx;
  auto first = (*s)->ChangeVersion();
  ASSERT_TRUE(first) << first.error().what();
  std::set<std::uint64_t> seen{*first};
  for (int i = 0; i < 40; ++i) {
    SCOPED_TRACE(i);
    if (i % 10 == 9) {
      // Checkpointed and truncated: the next commit starts the log afresh.
      auto r = testing::Sqlite3(db, "PRAGMA wal_checkpoint(TRUNCATE);");
      ASSERT_EQ(r.exit_code, 0) << r.out;
    }
    ASSERT_TRUE((*other)->Audit(ctx, "(cli)", "local", "commit", std::to_string(i)));
    auto v = (*s)->ChangeVersion();
    ASSERT_TRUE(v) << v.error().what();
    EXPECT_TRUE(seen.insert(*v).second) << "a number seen before: " << *v;
    EXPECT_EQ(*(*s)->ChangeVersion(), *v) << "moved without a commit";
  }
}

// SQLite's switch on the "-shm" file: every process using the log holds a
// read lock on byte 128; one that finds no lock there truncates and rebuilds
// the file under the others (a crash or a corrupt index in the service).
// Reading the version must leave this process's lock in place.
TEST(StoreChangeVersion, KeepsTheProcessLockOnTheSharedIndex) {
  TempDir dir;
  const std::string db = dir.File("orvane.db");
  auto s = MustOpen(db);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->Audit(Context(), "(cli)", "local", "commit", ""));
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(s->ChangeVersion());
  // Locks of this process are invisible to itself: a child asks.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int fd = ::open((db + "-shm").c_str(), O_RDWR);
    struct flock l{};
    l.l_type = F_WRLCK;
    l.l_whence = SEEK_SET;
    l.l_start = 128;
    l.l_len = 1;
    ::_exit(fd >= 0 && ::fcntl(fd, F_GETLK, &l) == 0 && l.l_type != F_UNLCK ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "no lock of this process on the shared index";
  auto r = testing::Sqlite3(db, "UPDATE users SET role = 'viewer'");
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_TRUE(s->ChangeVersion());
}

TEST(StoreMaintenance, ClosedStoreRefusesWork) {
  TempDir dir;
  auto store = MustOpen(dir.File("m.db"));
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->Close());
  auto s = store->Audit(Context(), "a", "b", "c", "");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().what(), "database is closed");
}

}  // namespace
}  // namespace orvane::store
