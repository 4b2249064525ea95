// A small RAII layer over the SQLite C API: one connection, its prepared
// statements and their bindings. Only the store uses it; sqlite3.h stays in
// sqlite.cpp.
//
//   ORVANE_TRY_ASSIGN(auto conn, sql::Conn::Open(path));
//   ORVANE_TRY_ASSIGN(auto stmt, conn->Prepare("SELECT id FROM users WHERE username = ?"));
//   ORVANE_TRY(stmt.Bind(name));
//   for (;;) { ORVANE_TRY_ASSIGN(bool row, stmt.Step()); if (!row) break; use(stmt.Int(0)); }
//
// A Conn is not thread-safe; the store serialises every use of it. Interrupt
// is the one call another thread may make while a statement runs.
//
// PrepareCached keeps the compiled statement with the connection, keyed by
// its text, so that a query run again skips SQLite's parser and planner
// (bench/auth_bench.cpp BM_VerifyToken: two queries per API request).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>

#include "internal/base/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace orvane::store::sql {

// Bytes bound as a BLOB (a std::string binds as TEXT, and a TEXT never equals
// a BLOB in SQLite, so a lookup by hash bound as text silently misses).
struct Blob {
  std::string_view bytes;
};
// SQL NULL.
struct Null {};

// The SQLite result codes callers act on. Every error a connection or
// statement returns keeps SQLite's own text ("UNIQUE constraint failed: t.n")
// and wraps the sentinel its extended result code maps to; test with Is.
// Another connection holds the lock past the busy timeout: retry later.
inline const Error ErrBusy = NewError("database is locked");
// A table is locked by this connection's own unfinished statement.
inline const Error ErrLocked = NewError("database table is locked");
// Any constraint failure (NOT NULL, CHECK, FOREIGN KEY, UNIQUE...).
inline const Error ErrConstraint = NewError("constraint failed");
// A UNIQUE or PRIMARY KEY constraint failure: the row exists already.
inline const Error ErrConstraintUnique = WrapAs(ErrConstraint, "UNIQUE constraint failed");
// The statement was stopped by Interrupt.
inline const Error ErrInterrupted = NewError("interrupted");
// The disk or the database is full.
inline const Error ErrFull = NewError("database or disk is full");
// The file could not be read or written; the drive may be failing.
inline const Error ErrIO = NewError("disk I/O error");
// The file is not a database or is damaged.
inline const Error ErrCorrupt = NewError("database disk image is malformed");
// The file or the folder is read-only.
inline const Error ErrReadOnly = NewError("attempt to write a readonly database");

class Conn;

class Stmt {
 public:
  Stmt() = default;
  Stmt(Stmt&& other) noexcept;
  Stmt& operator=(Stmt&& other) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt();

  // Binds the arguments to parameters 1, 2, ... in order.
  template <class... Args>
  [[nodiscard]] Status Bind(const Args&... args) {
    int i = 0;
    Status s;
    ((s ? (s = BindOne(++i, args), void()) : void()), ...);
    return s;
  }
  [[nodiscard]] Status BindOne(int i, std::int64_t v);
  [[nodiscard]] Status BindOne(int i, double v);
  [[nodiscard]] Status BindOne(int i, std::string_view v);
  [[nodiscard]] Status BindOne(int i, Blob v);
  [[nodiscard]] Status BindOne(int i, Null);
  [[nodiscard]] Status BindOne(int i, bool v) { return BindOne(i, std::int64_t{v ? 1 : 0}); }
  [[nodiscard]] Status BindOne(int i, const std::string& v) { return BindOne(i, std::string_view(v)); }
  [[nodiscard]] Status BindOne(int i, const char* v) { return BindOne(i, std::string_view(v)); }
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, std::int64_t>)
  [[nodiscard]] Status BindOne(int i, T v) {
    return BindOne(i, static_cast<std::int64_t>(v));
  }

  // Runs one step: true with a row to read, false when done.
  [[nodiscard]] Result<bool> Step();
  // Steps until done, ignoring rows.
  [[nodiscard]] Status Run();
  // Makes the statement ready to run again with new bindings.
  void Reset();

  // Columns of the current row, from 0.
  std::int64_t Int(int col) const;
  double Double(int col) const;
  std::string Text(int col) const;
  std::string Bytes(int col) const;  // a BLOB (or any value) as raw bytes; NULL gives ""
  bool IsNull(int col) const;

 private:
  friend class Conn;
  Stmt(sqlite3* db, sqlite3_stmt* stmt, Conn* cache = nullptr) : db_(db), stmt_(stmt), cache_(cache) {}
  void Release();
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  Conn* cache_ = nullptr;  // the connection whose cache takes the statement back; null: finalized at the end
};

class Conn {
 public:
  // Opens (creating when missing) the file at `path` as a plain file name: no
  // URI parsing, so "?" and "#" are ordinary characters of the name. Extended
  // result codes are on.
  [[nodiscard]] static Result<std::unique_ptr<Conn>> Open(const std::string& path);
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn();

  [[nodiscard]] Result<Stmt> Prepare(std::string_view sql);
  // The same, from the connection's cache of statements: the Stmt gives its
  // statement back (reset, bindings cleared, so no value it was bound to
  // stays behind) when it ends, and every Stmt must end before the Conn.
  // While one Stmt holds the cached statement of a text, another Prepare of
  // that text gets a statement of its own (a query run inside another's row
  // loop). At most kMaxCachedStatements stay; the least recently used goes.
  // A change of the schema needs nothing here: SQLite recompiles a kept
  // statement whose tables changed at its next step.
  [[nodiscard]] Result<Stmt> PrepareCached(std::string_view sql);
  static constexpr std::size_t kMaxCachedStatements = 64;
  // Runs a text of one or more statements separated by ";", without arguments.
  [[nodiscard]] Status Exec(std::string_view sql);
  // Runs one statement with arguments; returns the number of rows it changed.
  template <class... Args>
  [[nodiscard]] Result<std::int64_t> Run(std::string_view sql, const Args&... args) {
    ORVANE_TRY_ASSIGN(Stmt stmt, PrepareCached(sql));
    ORVANE_TRY(stmt.Bind(args...));
    ORVANE_TRY(stmt.Run());
    return Changes();
  }
  std::int64_t Changes() const;
  std::int64_t LastInsertRowID() const;
  // Makes the running statement fail with SQLITE_INTERRUPT, and every later
  // one, and any wait for a lock, until ClearInterrupt. Callable from any
  // thread while the connection is in use.
  void Interrupt();
  void ClearInterrupt() { interrupted_.store(false); }
  // How long a statement waits for another connection's lock before failing
  // with ErrBusy (an interrupt ends the wait early).
  void SetBusyTimeout(std::chrono::milliseconds timeout) { busy_timeout_ = timeout; }
  // Whether a transaction is open (not in autocommit mode).
  bool InTransaction() const;
  // The first `bytes` of the wal-index ("-shm") as this connection's own
  // SQLite maps it, or null when it maps none (not in WAL mode, no shared
  // memory, or not read since the log was opened). The mapping is SQLite's
  // and stays valid until the connection closes; opening the file again
  // instead would give up this process's locks on it at the close.
  [[nodiscard]] const std::uint32_t* WalIndex(std::size_t bytes);

 private:
  friend class Stmt;
  struct Cached {
    sqlite3_stmt* stmt = nullptr;
    bool in_use = false;
    std::uint64_t last_use = 0;
  };
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  explicit Conn(sqlite3* db) : db_(db) {}
  // A cached statement coming back from its Stmt.
  void Return(sqlite3_stmt* stmt);
  static int OnBusy(void* self, int count);
  static int OnProgress(void* self);
  sqlite3* db_;
  // sqlite3_interrupt alone is lost when it lands between two statements (the
  // next one clears it) and does not end a wait for a lock: this flag covers both.
  std::atomic<bool> interrupted_{false};
  std::chrono::milliseconds busy_timeout_{0};
  std::unordered_map<std::string, Cached, TextHash, std::equal_to<>> cache_;
  std::uint64_t uses_ = 0;  // orders the cached statements by last use
};

}  // namespace orvane::store::sql
