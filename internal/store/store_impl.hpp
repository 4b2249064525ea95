// Inside the store: the connection, its lock and the per-operation Session.
// Included only by the store's own .cpp files.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/store/sqlite.hpp"
#include "internal/store/store.hpp"

namespace orvane::store {

struct Store::Impl {
  std::mutex mu;
  std::condition_variable cv;
  bool busy = false;               // a Session holds the connection
  std::unique_ptr<sql::Conn> conn;  // null once closed
  std::string path;

  // ChangeVersion's own connection, opened at its first use: "PRAGMA
  // data_version" tells about commits of other connections only, which for
  // it are all of them. It never writes and never waits for a lock.
  std::mutex watch_mu;  // guards the three below; held for one step at most
  bool closed = false;
  std::unique_ptr<sql::Conn> watch;
  std::optional<sql::Stmt> watch_stmt;  // ends before `watch`
  std::optional<sql::Stmt> accounts_stmt;  // AccountsVersion's read, on `watch`; ends before it

  // In WAL mode every commit, by any connection of any process, ends by
  // rewriting the wal-index header at the start of the "-shm" file, which
  // SQLite maps into every process: read through `watch`'s own mapping, the
  // header answers ChangeVersion with two loads instead of a read
  // transaction and its file locks. Never through a descriptor of our own:
  // closing it would drop every lock this process holds on the file, and
  // another process finding none rebuilds the file under SQLite's feet.
  // Set once, by the first ChangeVersion; not set for a database that is
  // not in WAL mode, which keeps "PRAGMA data_version": the two kinds of
  // number are never mixed.
  bool shm_decided = false;  // guarded by watch_mu
  std::atomic<bool> use_shm{false};
  std::shared_mutex shm_mu;          // shared: a read of the header; unique: unmapping
  const std::uint32_t* shm = nullptr;  // the mapping; null once closed

  // AccountsVersion's last reading: the account count at ChangeVersion
  // `accounts_at`.
  std::mutex accounts_mu;
  bool accounts_known = false;
  std::uint64_t accounts_at = 0, accounts_count = 0;
};

namespace detail {

inline const Error ErrClosed = NewError("database is closed");

// An argument of a statement built at run time.
using Value = std::variant<std::int64_t, std::string>;
[[nodiscard]] Status BindValues(sql::Stmt& stmt, const std::vector<Value>& values);

// Exclusive use of the connection for one operation. Waiting for it honours
// the Context; while the Session lives, cancelling the Context interrupts
// the statement that runs (or the next one), whose failure then reads as the
// Context's error.
class Session {
 public:
  Session(Store::Impl& impl, const Context& ctx);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Ok when the connection is ours; else the Context's error or ErrClosed.
  [[nodiscard]] Status Ready() const { return ready_; }
  sql::Conn& conn() { return *impl_.conn; }
  // The error to return for a failure of SQLite: the Context's own when it is
  // done (the failure was our interrupt), else the failure unchanged.
  Error Failed(const Error& err) const;

  // Runs one statement; returns the number of rows it changed.
  template <class... Args>
  [[nodiscard]] Result<std::int64_t> Exec(std::string_view sql, const Args&... args) {
    if (auto s = ctx_.Err(); !s) return std::unexpected(s.error());
    auto r = conn().Run(sql, args...);
    if (!r) return std::unexpected(Failed(r.error()));
    return r;
  }
  // Runs one statement whose arguments `bind` binds.
  [[nodiscard]] Result<std::int64_t> ExecBound(std::string_view sql, const std::function<Status(sql::Stmt&)>& bind);
  // Runs a query: `bind` binds its arguments, `row` reads each row (and may fail).
  [[nodiscard]] Status Query(std::string_view sql, const std::function<Status(sql::Stmt&)>& bind,
                             const std::function<Status(const sql::Stmt&)>& row);
  // Runs `body` in a write transaction (BEGIN IMMEDIATE: the write lock is
  // taken at once, so a second writer waits instead of failing half-way).
  // Rolled back when `body` or the commit fails.
  [[nodiscard]] Status Transaction(const std::function<Status()>& body);

 private:
  Store::Impl& impl_;
  const Context& ctx_;
  Status ready_;
  bool owned_ = false;  // this Session marked the connection busy
  CancelRegistration cancel_;
};

// Runs `body` with the connection, as one operation.
[[nodiscard]] inline Status WithSession(Store::Impl& impl, const Context& ctx,
                                        const std::function<Status(Session&)>& body) {
  Session s(impl, ctx);
  ORVANE_TRY(s.Ready());
  return body(s);
}

// Times as stored: Unix nanoseconds, the zero time as 0.
inline std::int64_t Nanos(Time t) { return UnixNanos(t); }
inline Time TimeOf(std::int64_t ns) { return FromUnixNanos(ns); }

// ErrNotFound when no row changed.
[[nodiscard]] inline Status ExpectOne(std::int64_t changed) {
  if (changed == 0) return std::unexpected(ErrNotFound);
  return {};
}
// ErrAlreadyExists for a UNIQUE violation, else `err`.
inline Error UniqueAsExists(const Error& err) { return Is(err, sql::ErrConstraintUnique) ? ErrAlreadyExists : err; }

// "?" with ",?" for every further one: n placeholders for an IN list.
std::string Placeholders(std::size_t n);

}  // namespace detail
}  // namespace orvane::store
