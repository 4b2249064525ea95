/*
 * Wraps SQLite's C API in a connection and move-only statements, and turns result codes into
 * errors that carry SQLite's text. Prepare compiles a text, while PrepareCached first looks for it
 * in the connection's cache. The caller then binds, steps and reads the Stmt, whose end either
 * finalizes the handle or hands it back through Conn::Return. The busy and progress handlers both
 * read the connection's interrupted flag, so one Interrupt can end a long query or a wait for a
 * lock.
 */
#include "internal/store/sqlite.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <limits>
#include <utility>

namespace orvane::store::sql {
namespace {

// The sentinel of an extended result code, or nullptr for codes no caller acts on.
const Error* SentinelOf(int extended_rc) {
  // Full codes go first because the mask below drops the detail: SQLITE_CONSTRAINT_UNIQUE is 2067,
  // and 2067 & 0xff is 19, plain SQLITE_CONSTRAINT.
  switch (extended_rc) {
    case SQLITE_CONSTRAINT_UNIQUE:
    case SQLITE_CONSTRAINT_PRIMARYKEY:
      return &ErrConstraintUnique;
    default:
      break;
  }
  switch (extended_rc & 0xff) {
    case SQLITE_BUSY: return &ErrBusy;
    case SQLITE_LOCKED: return &ErrLocked;
    case SQLITE_CONSTRAINT: return &ErrConstraint;
    case SQLITE_INTERRUPT: return &ErrInterrupted;
    case SQLITE_FULL: return &ErrFull;
    case SQLITE_IOERR: return &ErrIO;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB: return &ErrCorrupt;
    case SQLITE_READONLY: return &ErrReadOnly;
    default: return nullptr;
  }
}

// SQLite's own text, wrapping the sentinel of the extended result code.
Error CodeError(int extended_rc, std::string text) {
  if (const Error* sentinel = SentinelOf(extended_rc)) return WrapAs(*sentinel, std::move(text));
  return NewError(std::move(text));
}

// Call this right after the failure, since another call on the same handle can replace its code
// and text. Without a handle only rc is left to describe the error.
Error SqliteError(sqlite3* db, int rc) {
  if (db != nullptr) return CodeError(sqlite3_extended_errcode(db), sqlite3_errmsg(db));
  return CodeError(rc, sqlite3_errstr(rc));
}

}  // namespace

// The members start out null, so the Release inside the assignment finds nothing to give up.
Stmt::Stmt(Stmt&& other) noexcept { *this = std::move(other); }

Stmt& Stmt::operator=(Stmt&& other) noexcept {
  if (this != &other) {
    // The statement held so far must go first; overwriting stmt_ would leak it or leave its cache
    // entry in use for good.
    Release();
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
    cache_ = std::exchange(other.cache_, nullptr);
  }
  return *this;
}

Stmt::~Stmt() { Release(); }

// Does nothing on an empty or moved-from Stmt. Clearing the pointers afterwards keeps a second
// call from giving up the same handle twice.
void Stmt::Release() {
  if (stmt_ == nullptr) return;
  if (cache_ != nullptr) cache_->Return(stmt_);
  else sqlite3_finalize(stmt_);
  stmt_ = nullptr;
  cache_ = nullptr;
}

// Parameters count from 1; an index the statement lacks comes back as an error without a sentinel.
Status Stmt::BindOne(int i, std::int64_t v) {
  const int rc = sqlite3_bind_int64(stmt_, i, v);
  if (rc != SQLITE_OK) return Fail(SqliteError(db_, rc));
  return {};
}

Status Stmt::BindOne(int i, double v) {
  const int rc = sqlite3_bind_double(stmt_, i, v);
  if (rc != SQLITE_OK) return Fail(SqliteError(db_, rc));
  return {};
}

Status Stmt::BindOne(int i, std::string_view v) {
  // SQLITE_TRANSIENT: SQLite copies the bytes, so the caller's text may go.
  const int rc = sqlite3_bind_text64(stmt_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) return Fail(SqliteError(db_, rc));
  return {};
}

Status Stmt::BindOne(int i, Blob v) {
  // A zero-length BLOB, not NULL: "" bound here must still compare equal to X''.
  const int rc = sqlite3_bind_blob64(stmt_, i, v.bytes.empty() ? "" : v.bytes.data(), v.bytes.size(),
                                     SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) return Fail(SqliteError(db_, rc));
  return {};
}

Status Stmt::BindOne(int i, Null) {
  const int rc = sqlite3_bind_null(stmt_, i);
  if (rc != SQLITE_OK) return Fail(SqliteError(db_, rc));
  return {};
}

// After false, a further Step runs the statement again from the start. The column values of a row
// last only until the next Step.
Result<bool> Stmt::Step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return Fail(SqliteError(db_, rc));
}

Status Stmt::Run() {
  for (;;) {
    ORVANE_TRY_ASSIGN(const bool row, Step());
    if (!row) return {};
  }
}

void Stmt::Reset() {
  // The reset's result repeats the error Step already returned, so it is dropped. A reset keeps
  // the bindings, hence the separate clear.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

// A NULL reads as 0 here, so only IsNull can tell the two apart.
std::int64_t Stmt::Int(int col) const { return sqlite3_column_int64(stmt_, col); }
double Stmt::Double(int col) const { return sqlite3_column_double(stmt_, col); }

std::string Stmt::Text(int col) const {
  // The text is fetched before its length because fetching may convert the value, and the count
  // must describe the converted bytes.
  const auto* p = sqlite3_column_text(stmt_, col);
  const int n = sqlite3_column_bytes(stmt_, col);
  if (p == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
}

std::string Stmt::Bytes(int col) const {
  // The pointer is null for a zero-length BLOB as well as for NULL, so both give "".
  const void* p = sqlite3_column_blob(stmt_, col);
  const int n = sqlite3_column_bytes(stmt_, col);
  if (p == nullptr) return {};
  return std::string(static_cast<const char*>(p), static_cast<std::size_t>(n));
}

bool Stmt::IsNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

Result<std::unique_ptr<Conn>> Conn::Open(const std::string& path) {
  // Without SQLITE_OPEN_URI a name is a name, unless the library was built to
  // read every "file:" name as a URI; "./" keeps such a relative name plain.
  std::string name = path;
  if (name.starts_with("file:")) name = "./" + name;
  sqlite3* db = nullptr;
  // FULLMUTEX gives the connection the mutex that WalIndex enters.
  const int rc = sqlite3_open_v2(name.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                                 nullptr);
  if (rc != SQLITE_OK) {
    // The message belongs to the handle, so it is copied into the error before the close.
    Error err = SqliteError(db, rc);
    sqlite3_close_v2(db);  // a handle comes back even on failure
    return Fail(std::move(err));
  }
  sqlite3_extended_result_codes(db, 1);
  std::unique_ptr<Conn> conn(new Conn(db));
  // SQLite keeps this raw pointer. It stays valid because the Conn lives on the heap and is never
  // moved, only its unique_ptr is.
  sqlite3_busy_handler(db, &Conn::OnBusy, conn.get());
  // Polls the flag about every 1000 virtual-machine instructions.
  sqlite3_progress_handler(db, 1000, &Conn::OnProgress, conn.get());
  return conn;
}

const std::uint32_t* Conn::WalIndex(std::size_t bytes) {
  // SQLite maps the wal-index in regions of 32 KiB; the first holds the headers.
  constexpr int kRegion = 32 * 1024;
  // Only one region is mapped below, so a longer read would run past its end.
  if (bytes > static_cast<std::size_t>(kRegion)) return nullptr;
  sqlite3_mutex* mu = sqlite3_db_mutex(db_);
  sqlite3_mutex_enter(mu);
  sqlite3_file* file = nullptr;
  volatile void* region = nullptr;
  // A version 1 method table ends before xShmMap, so the version is checked before that field is
  // read.
  if (sqlite3_file_control(db_, "main", SQLITE_FCNTL_FILE_POINTER, &file) == SQLITE_OK && file != nullptr &&
      file->pMethods != nullptr && file->pMethods->iVersion >= 2 && file->pMethods->xShmMap != nullptr) {
    // Not extending: only a region this connection's log already mapped.
    if (file->pMethods->xShmMap(file, 0, kRegion, 0, &region) != SQLITE_OK) region = nullptr;
  }
  sqlite3_mutex_leave(mu);
  return static_cast<const std::uint32_t*>(const_cast<const void*>(region));
}

// Returns 1 to try the lock again, 0 to give up with SQLITE_BUSY. The time slept is rebuilt from
// count: with a 20 ms timeout the waits are 1, 2, 5 and 10, then 2 instead of 15, and the next
// call finds nothing left. A timeout of 0 gives up at once.
int Conn::OnBusy(void* self, int count) {
  // SQLite's own back-off: short sleeps first, then 100 ms ones.
  static constexpr int kDelaysMs[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
  static constexpr int kSteps = sizeof kDelaysMs / sizeof kDelaysMs[0];
  auto* conn = static_cast<Conn*>(self);
  std::int64_t slept_ms = 0;
  for (int i = 0; i < count; ++i) slept_ms += i < kSteps ? kDelaysMs[i] : 100;
  const std::int64_t left_ms = conn->busy_timeout_.count() - slept_ms;
  if (left_ms <= 0 || conn->interrupted_.load()) return 0;
  std::int64_t delay_ms = count < kSteps ? kDelaysMs[count] : 100;
  if (delay_ms > left_ms) delay_ms = left_ms;
  // Sleep in small steps so that an interrupt ends the wait soon.
  for (std::int64_t waited = 0; waited < delay_ms; waited += 5) {
    if (conn->interrupted_.load()) return 0;
    sqlite3_sleep(static_cast<int>(std::min<std::int64_t>(5, delay_ms - waited)));
  }
  return 1;
}

int Conn::OnProgress(void* self) { return static_cast<Conn*>(self)->interrupted_.load() ? 1 : 0; }

// Cached handles are finalized here, whoever still holds them. An uncached Stmt may end later, as
// sqlite3_close_v2 keeps the handle until its last statement is finalized.
Conn::~Conn() {
  for (auto& [text, c] : cache_) sqlite3_finalize(c.stmt);
  sqlite3_close_v2(db_);
}

Result<Stmt> Conn::Prepare(std::string_view sql) {
  // The length is passed as an int, and a negative one would make SQLite read on to a NUL byte.
  if (sql.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return Fail("statement too long");
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return Fail(SqliteError(db_, rc));
  }
  return Stmt(db_, stmt);
}

Result<Stmt> Conn::PrepareCached(std::string_view sql) {
  const auto it = cache_.find(sql);
  if (it != cache_.end()) {
    // This extra Stmt has no cache pointer, so it is finalized at its end and leaves the entry
    // alone.
    if (it->second.in_use) return Prepare(sql);
    it->second.in_use = true;
    it->second.last_use = ++uses_;
    return Stmt(db_, it->second.stmt, this);
  }
  // Compiling comes before evicting, so a text that fails costs no cached statement.
  ORVANE_TRY_ASSIGN(Stmt fresh, Prepare(sql));
  if (cache_.size() >= kMaxCachedStatements) {
    auto oldest = cache_.end();
    // Looks for the smallest last_use among the idle entries; one in use is skipped because a Stmt
    // still points to its handle.
    for (auto c = cache_.begin(); c != cache_.end(); ++c)
      if (!c->second.in_use && (oldest == cache_.end() || c->second.last_use < oldest->second.last_use)) oldest = c;
    if (oldest == cache_.end()) return fresh;  // all in use: this one stays uncached
    sqlite3_finalize(oldest->second.stmt);
    cache_.erase(oldest);
  }
  // The cache pointer is set only after the insert. Should the insert throw, fresh still owns the
  // handle and finalizes it.
  cache_.emplace(std::string(sql), Cached{.stmt = fresh.stmt_, .in_use = true, .last_use = ++uses_});
  fresh.cache_ = this;
  return fresh;
}

void Conn::Return(sqlite3_stmt* stmt) {
  // Reset ends the statement's read transaction, as finalizing would.
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  for (auto& [text, c] : cache_) {
    if (c.stmt == stmt) {
      c.in_use = false;
      return;
    }
  }
  sqlite3_finalize(stmt);  // evicted from the cache meanwhile: not possible while in use, but never leak it
}

Status Conn::Exec(std::string_view sql) {
  // sqlite3_exec needs a terminating NUL, which a string_view does not promise.
  const std::string text(sql);
  char* msg = nullptr;
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) {
    // SQLite allocates msg, so it is copied into the error and then freed with sqlite3_free. It
    // can be null, and then the connection's own text serves.
    Error err = msg != nullptr ? CodeError(sqlite3_extended_errcode(db_), msg) : SqliteError(db_, rc);
    sqlite3_free(msg);
    return Fail(std::move(err));
  }
  return {};
}

std::int64_t Conn::Changes() const { return sqlite3_changes64(db_); }
std::int64_t Conn::LastInsertRowID() const { return sqlite3_last_insert_rowid(db_); }
// The Conn must outlive this call when it comes from another thread.
void Conn::Interrupt() {
  interrupted_.store(true);
  sqlite3_interrupt(db_);
}
// Asks SQLite instead of keeping a flag, because some errors make it roll the transaction back by
// itself.
bool Conn::InTransaction() const { return sqlite3_get_autocommit(db_) == 0; }

}  // namespace orvane::store::sql
