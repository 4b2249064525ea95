/*
 * Runs the wrapper against real database files, a fresh directory for each test. The tests cover
 * how values are bound, how cached statements are shared and evicted, how names reach the file
 * system and which sentinel an error wraps. The last three set an interrupt during a query,
 * between statements and during a wait for a lock; where a second thread does it, that thread is
 * declared after the connection and so is joined before the connection closes.
 */
#include "internal/store/sqlite.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <filesystem>
#include <thread>

#include "internal/store/sqlite3_testing.hpp"

namespace orvane::store::sql {
namespace {

using testing::TempDir;

// Uses EXPECT because a failing ASSERT returns without a value, which does not compile in a
// function that returns a pointer.
std::unique_ptr<Conn> MustOpen(const std::string& path) {
  auto c = Conn::Open(path);
  EXPECT_TRUE(c) << c.error().what();
  return std::move(*c);
}

TEST(Sqlite, BlobsCompareOnlyWithBlobs) {
  TempDir dir;
  auto conn = MustOpen(dir.File("t.db"));
  ASSERT_TRUE(conn->Exec("CREATE TABLE t (h BLOB UNIQUE)"));
  // The length is needed because a plain literal would end at its first byte, a NUL. The space
  // after \x10 keeps the "a" from being read as another hex digit.
  const std::string hash("\x00\xff\x10 a\x00", 6);  // NUL bytes inside
  ASSERT_TRUE(conn->Run("INSERT INTO t (h) VALUES (?)", Blob{hash}));

  // The argument's type picks the BindOne overload, so the same bytes go in once as a BLOB and
  // once as TEXT.
  auto count = [&](auto arg) {
    auto st = conn->Prepare("SELECT COUNT(*), typeof(h) FROM t WHERE h = ?");
    EXPECT_TRUE(st);
    EXPECT_TRUE(st->Bind(arg));
    // COUNT without GROUP BY gives one row even when nothing matches, so Step is true in both
    // cases.
    EXPECT_TRUE(*st->Step());
    return st->Int(0);
  };
  EXPECT_EQ(count(Blob{hash}), 1);
  EXPECT_EQ(count(hash), 0) << "the same bytes bound as TEXT never match a BLOB";

  auto st = conn->Prepare("SELECT h FROM t");
  ASSERT_TRUE(st);
  ASSERT_TRUE(*st->Step());
  EXPECT_EQ(st->Bytes(0), hash);
}

TEST(Sqlite, CachedStatementsComeBackCleanAndApart) {
  TempDir dir;
  auto conn = MustOpen(dir.File("t.db"));
  ASSERT_TRUE(conn->Exec("CREATE TABLE t (n INTEGER)"));
  ASSERT_TRUE(conn->Run("INSERT INTO t (n) VALUES (1), (2)"));
  {
    // The block ends this Stmt and so returns the statement to the cache for the next block.
    auto st = conn->PrepareCached("SELECT ?");
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->Bind(7));
    ASSERT_TRUE(*st->Step());
    EXPECT_EQ(st->Int(0), 7);
  }
  {
    auto st = conn->PrepareCached("SELECT ?");
    ASSERT_TRUE(st);
    // Nothing is bound this time, and an unbound parameter reads as NULL.
    ASSERT_TRUE(*st->Step());
    EXPECT_TRUE(st->IsNull(0)) << "the last use's binding stayed";
  }
  // The same text while the first still runs: a statement of its own.
  auto outer = conn->PrepareCached("SELECT n FROM t ORDER BY n");
  ASSERT_TRUE(outer);
  ASSERT_TRUE(*outer->Step());
  EXPECT_EQ(outer->Int(0), 1);
  {
    auto inner = conn->PrepareCached("SELECT n FROM t ORDER BY n");
    ASSERT_TRUE(inner);
    ASSERT_TRUE(*inner->Step());
    // Starting at 1 shows that the inner statement has a cursor of its own; the outer one then
    // goes on to 2.
    EXPECT_EQ(inner->Int(0), 1);
  }
  ASSERT_TRUE(*outer->Step());
  EXPECT_EQ(outer->Int(0), 2);
  outer = Stmt();  // back to the cache in the middle of its rows: it starts over next time
  {
    // This block has to end before the DROP below, which fails while a statement is still in the
    // middle of the table's rows.
    auto again = conn->PrepareCached("SELECT n FROM t ORDER BY n");
    ASSERT_TRUE(again);
    ASSERT_TRUE(*again->Step());
    EXPECT_EQ(again->Int(0), 1);
  }
  // A table made anew under a kept statement: SQLite recompiles it.
  ASSERT_TRUE(conn->Exec("DROP TABLE t; CREATE TABLE t (n TEXT); INSERT INTO t (n) VALUES ('x')"));
  {
    auto st = conn->PrepareCached("SELECT n FROM t ORDER BY n");
    ASSERT_TRUE(st);
    ASSERT_TRUE(*st->Step());
    EXPECT_EQ(st->Text(0), "x");
  }
  // More texts than the cache keeps: the oldest go, every one still runs.
  for (int round = 0; round < 2; ++round) {
    // This makes 64 + 8 = 72 texts. After the first round the cache holds 8 to 71; in the second,
    // 0 evicts 8, 1 evicts 9 and so on, so each text is gone by its turn and is compiled again.
    for (std::size_t i = 0; i < Conn::kMaxCachedStatements + 8; ++i) {
      auto st = conn->PrepareCached("SELECT " + std::to_string(i));
      ASSERT_TRUE(st);
      ASSERT_TRUE(*st->Step());
      EXPECT_EQ(st->Int(0), static_cast<std::int64_t>(i));
    }
  }
  // A failing text is not kept.
  EXPECT_FALSE(conn->PrepareCached("SELECT FROM"));
  // Had the first failure left an entry, this call would find it and succeed.
  EXPECT_FALSE(conn->PrepareCached("SELECT FROM"));
}

TEST(Sqlite, EmptyBlobIsNotNull) {
  TempDir dir;
  auto conn = MustOpen(dir.File("t.db"));
  ASSERT_TRUE(conn->Exec("CREATE TABLE t (b BLOB)"));
  // An empty view takes the branch of BindOne that passes a non-null pointer with length 0.
  ASSERT_TRUE(conn->Run("INSERT INTO t (b) VALUES (?)", Blob{""}));
  ASSERT_TRUE(conn->Run("INSERT INTO t (b) VALUES (?)", Null{}));
  // Ordering by rowid gives the rows as inserted: the empty BLOB reads 0, then the NULL reads 1.
  auto st = conn->Prepare("SELECT b IS NULL FROM t ORDER BY rowid");
  ASSERT_TRUE(st);
  ASSERT_TRUE(*st->Step());
  EXPECT_EQ(st->Int(0), 0);
  ASSERT_TRUE(*st->Step());
  EXPECT_EQ(st->Int(0), 1);
}

TEST(Sqlite, FileNamesAreNotURIs) {
  TempDir dir;
  const auto old_cwd = std::filesystem::current_path();
  // Read as a URI, the first name would lose everything from "?" on and the second its "file:"
  // prefix.
  for (const std::string name : {"a?mode=ro#frag.db", "file:plain.db"}) {
    SCOPED_TRACE(name);
    // The second name stays relative because Open looks for "file:" only at the start, and a
    // directory in front would hide it. The working directory set next puts the file where the
    // check expects it.
    const std::string path = name.starts_with("file:") ? name : dir.File(name);
    std::filesystem::current_path(dir.path());
    auto conn = MustOpen(path);
    ASSERT_TRUE(conn->Exec("CREATE TABLE t (x)"));
    EXPECT_TRUE(std::filesystem::exists(dir.File(name))) << "the file carries the whole name";
  }
  // The working directory belongs to the whole process, so later tests would inherit it.
  std::filesystem::current_path(old_cwd);
}

TEST(Sqlite, ErrorsCarrySqliteText) {
  TempDir dir;
  auto conn = MustOpen(dir.File("t.db"));
  ASSERT_TRUE(conn->Exec("CREATE TABLE t (id TEXT PRIMARY KEY, n TEXT UNIQUE, m TEXT NOT NULL DEFAULT '')"));
  ASSERT_TRUE(conn->Run("INSERT INTO t (id, n) VALUES (?, ?)", "a", "x"));
  // Only the key repeats here, and in the next insert only n does, so each error comes from one
  // constraint.
  auto dup_key = conn->Run("INSERT INTO t (id, n) VALUES (?, ?)", "a", "y");
  ASSERT_FALSE(dup_key);
  EXPECT_TRUE(Is(dup_key.error(), ErrConstraintUnique)) << dup_key.error().what();
  auto dup_unique = conn->Run("INSERT INTO t (id, n) VALUES (?, ?)", "b", "x");
  ASSERT_FALSE(dup_unique);
  EXPECT_EQ(dup_unique.error().what(), "UNIQUE constraint failed: t.n");
  // A syntax error has no sentinel of its own; it carries just SQLite's text.
  auto bad = conn->Prepare("SELEC 1");
  ASSERT_FALSE(bad);
  EXPECT_FALSE(Is(bad.error(), ErrConstraintUnique));

  struct Case {
    const char* name;
    std::function<Status()> run;
    const Error* want;        // the sentinel the error must wrap
    const Error* not_wanted;  // one it must not (nullptr: none checked)
  };
  // A failed insert leaves no row behind, so no case depends on the ones before it.
  const Case cases[] = {
      {"primary key through Exec", [&] { return conn->Exec("INSERT INTO t (id, n) VALUES ('a', 'z')"); },
       &ErrConstraintUnique, nullptr},
      {"unique is a constraint", [&]() -> Status {
         // Run returns a row count, so the error is passed on as a Status to fit the table.
         // ErrConstraintUnique wraps ErrConstraint, which is why a duplicate also matches the
         // wider sentinel.
         auto r = conn->Run("INSERT INTO t (id, n) VALUES (?, ?)", "c", "x");
         if (!r) return Fail(r.error());
         return {};
       },
       &ErrConstraint, nullptr},
      {"not null", [&]() -> Status {
         // The explicit NULL matters: leaving m out would store its default '' and the insert
         // would succeed.
         auto r = conn->Run("INSERT INTO t (id, n, m) VALUES (?, ?, NULL)", "d", "w");
         if (!r) return Fail(r.error());
         return {};
       },
       &ErrConstraint, &ErrConstraintUnique},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status s = c.run();
    ASSERT_FALSE(s);
    EXPECT_TRUE(Is(s.error(), *c.want)) << s.error().what();
    if (c.not_wanted != nullptr) {
      EXPECT_FALSE(Is(s.error(), *c.not_wanted)) << s.error().what();
    }
  }

  {
    std::FILE* f = std::fopen(dir.File("junk.db").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    const std::string junk(4096, 'j');
    ASSERT_EQ(std::fwrite(junk.data(), 1, junk.size(), f), junk.size());
    std::fclose(f);
    // Opening succeeds because SQLite does not read the header until the first query, which is
    // where SQLITE_NOTADB appears.
    auto junk_conn = MustOpen(dir.File("junk.db"));
    auto read = junk_conn->Exec("SELECT * FROM sqlite_master");
    ASSERT_FALSE(read);
    EXPECT_TRUE(Is(read.error(), ErrCorrupt)) << read.error().what();
  }
}

TEST(Sqlite, InterruptStopsARunningQuery) {
  TempDir dir;
  auto conn = MustOpen(dir.File("t.db"));
  auto st = conn->Prepare(
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 4000000000) SELECT MAX(x) FROM c");
  ASSERT_TRUE(st);
  std::jthread interrupter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    conn->Interrupt();
  });
  // Blocks this thread until the interrupt lands; counting to four billion takes far longer than
  // the 50 ms delay.
  auto r = st->Step();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().what(), "interrupted");
  EXPECT_TRUE(Is(r.error(), ErrInterrupted));
}

TEST(Sqlite, InterruptBetweenStatementsIsNotLost) {
  TempDir dir;
  auto conn = MustOpen(dir.File("t.db"));
  ASSERT_TRUE(conn->Exec("CREATE TABLE t (x)"));
  conn->Interrupt();  // lands while nothing runs
  // Counting to 100000 takes many times 1000 instructions, so the progress handler is sure to run
  // and see the flag.
  auto r = conn->Prepare("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 100000) "
                         "SELECT MAX(x) FROM c");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->Step());
  // The flag stays set until it is cleared, and after that the same connection works again.
  conn->ClearInterrupt();
  EXPECT_TRUE(conn->Run("INSERT INTO t VALUES (1)"));
}

TEST(Sqlite, InterruptEndsAWaitForALock) {
  TempDir dir;
  auto holder = MustOpen(dir.File("t.db"));
  ASSERT_TRUE(holder->Exec("CREATE TABLE t (x)"));
  auto waiter = MustOpen(dir.File("t.db"));
  // With the default timeout of 0 the insert would fail at once and the interrupt would have no
  // wait to end.
  waiter->SetBusyTimeout(std::chrono::seconds(30));
  // BEGIN IMMEDIATE takes the write lock right away, without any write of its own.
  ASSERT_TRUE(holder->Exec("BEGIN IMMEDIATE"));
  std::jthread interrupter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    waiter->Interrupt();
  });
  const auto start = std::chrono::steady_clock::now();
  auto r = waiter->Run("INSERT INTO t VALUES (1)");
  ASSERT_FALSE(r);
  // The interrupt makes the busy handler give up, so the error is the lock's and not
  // ErrInterrupted.
  EXPECT_EQ(r.error().what(), "database is locked");
  EXPECT_TRUE(Is(r.error(), ErrBusy));
  // Far below the 30 s it would otherwise wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  // The commit succeeds only if the transaction was still open, so the lock was held throughout
  // the wait.
  ASSERT_TRUE(holder->Exec("COMMIT"));
}

}  // namespace
}  // namespace orvane::store::sql
