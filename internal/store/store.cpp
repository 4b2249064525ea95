#include "internal/store/store.hpp"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

#include "internal/base/bytes.hpp"
#include "internal/base/json.hpp"
#include "internal/base/text.hpp"
#include "internal/store/schema.hpp"
#include "internal/store/store_impl.hpp"

namespace orvane::store {

using detail::Session;
using detail::WithSession;

namespace detail {

Status BindValues(sql::Stmt& stmt, const std::vector<Value>& values) {
  int i = 0;
  for (const Value& v : values) {
    ++i;
    Status s = std::visit([&](const auto& x) { return stmt.BindOne(i, x); }, v);
    if (!s) return s;
  }
  return {};
}

std::string Placeholders(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ",?";
  return out;
}

Session::Session(Store::Impl& impl, const Context& ctx) : impl_(impl), ctx_(ctx) {
  if (auto s = ctx.Err(); !s) {
    ready_ = s;
    return;
  }
  bool acquired = false;
  {
    std::lock_guard lock(impl.mu);
    if (!impl.busy) impl.busy = acquired = true;
  }
  if (!acquired) {
    // Wake this waiter when its Context ends, so it leaves without the connection.
    CancelRegistration wake = ctx.OnCancel([&impl] {
      std::lock_guard lock(impl.mu);
      impl.cv.notify_all();
    });
    std::unique_lock lock(impl.mu);
    impl.cv.wait(lock, [&] { return !impl.busy || ctx.Done(); });
    if (!ctx.Done()) impl.busy = acquired = true;
    // A release wakes one waiter only; one that leaves instead passes it on.
    else if (!impl.busy) impl.cv.notify_one();
    // `wake` is released after the lock: its callback takes the lock too.
    lock.unlock();
  }
  if (!acquired) {
    ready_ = ctx.Err();
    if (ready_) ready_ = Fail(ErrCanceled);
    return;
  }
  owned_ = true;
  if (!impl.conn) {
    ready_ = Fail(ErrClosed);
    return;
  }
  impl.conn->ClearInterrupt();
  cancel_ = ctx.OnCancel([conn = impl.conn.get()] { conn->Interrupt(); });
}

Session::~Session() {
  cancel_.Release();  // waits for an Interrupt running on another thread
  if (!owned_) return;
  {
    std::lock_guard lock(impl_.mu);
    impl_.busy = false;
  }
  // One waiter can take the connection: waking them all costs each a
  // context switch for nothing.
  impl_.cv.notify_one();
}

Error Session::Failed(const Error& err) const {
  if (auto s = ctx_.Err(); !s) return s.error();
  return err;
}

Status Session::Query(std::string_view sql, const std::function<Status(sql::Stmt&)>& bind,
                      const std::function<Status(const sql::Stmt&)>& row) {
  ORVANE_TRY(ctx_.Err());
  auto stmt = conn().PrepareCached(sql);
  if (!stmt) return Fail(Failed(stmt.error()));
  if (bind) {
    if (auto s = bind(*stmt); !s) return Fail(Failed(s.error()));
  }
  for (;;) {
    auto r = stmt->Step();
    if (!r) return Fail(Failed(r.error()));
    if (!*r) return {};
    ORVANE_TRY(row(*stmt));
  }
}

Result<std::int64_t> Session::ExecBound(std::string_view sql, const std::function<Status(sql::Stmt&)>& bind) {
  ORVANE_TRY(ctx_.Err());
  auto stmt = conn().PrepareCached(sql);
  if (!stmt) return Fail(Failed(stmt.error()));
  if (auto s = bind(*stmt); !s) return Fail(Failed(s.error()));
  if (auto s = stmt->Run(); !s) return Fail(Failed(s.error()));
  return conn().Changes();
}

Status Session::Transaction(const std::function<Status()>& body) {
  ORVANE_TRY(Exec("BEGIN IMMEDIATE"));
  Status s = body();
  if (s) {
    auto c = conn().Exec("COMMIT");
    if (c) return {};
    s = Fail(Failed(c.error()));
  }
  // SQLite may have rolled back already (an interrupt does); a flag left by
  // our own interrupt must not stop the rollback itself.
  if (conn().InTransaction()) {
    conn().ClearInterrupt();
    (void)conn().Exec("ROLLBACK");
  }
  return s;
}

}  // namespace detail

namespace {

constexpr std::chrono::milliseconds kBusyTimeout{10000};

Result<std::int64_t> UserVersion(sql::Conn& conn) {
  ORVANE_TRY_ASSIGN(sql::Stmt stmt, conn.Prepare("PRAGMA user_version"));
  ORVANE_TRY_ASSIGN(const bool row, stmt.Step());
  if (!row) return 0;
  return stmt.Int(0);
}

// The switch needs the file to itself. SQLite does not wait for a writer of
// a rollback-journal file here (its busy handler is skipped to avoid a
// deadlock), so the wait is ours, as long as the busy timeout.
Status SwitchToWAL(sql::Conn& conn) {
  const auto until = std::chrono::steady_clock::now() + kBusyTimeout;
  for (;;) {
    ORVANE_TRY_ASSIGN(sql::Stmt stmt, conn.Prepare("PRAGMA journal_mode = WAL"));
    auto s = stmt.Run();
    if (s || !Is(s.error(), sql::ErrBusy) || std::chrono::steady_clock::now() >= until) return s;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// A larger cache keeps the index pages. No memory map of the file: a read
// error (a failing drive, a file shrunk by another process) would be a
// SIGBUS that ends the service, where a read(2) is an error SQLite returns.
constexpr const char* kReadTuning = "PRAGMA cache_size = -32768";

// Indexes the segment queries need beyond those of the migrations, made at
// every open (the schema version stays): recorders insert in time order
// across every camera, so the rows of one stream lie spread over the whole
// file, and a query that must read each candidate row to test its end or
// completeness reads a page per row. These carry the tested columns:
// one camera's retention order (OldestSegments with a camera, its oldest
// start, which bounds its events), one stream's time span (SegmentsBetween),
// and the roots named by rows with their bytes (the retention size total,
// summed from the index alone). The id right after start_ns keeps rows of
// equal start in id order, as the queries without an id in their ORDER BY
// return them. The partial segments_open holds only the rows not yet complete,
// a handful however large the archive, so that recovery at every start finds
// them without reading the whole table. bench/store_bench.cpp,
// bench/retention_bench.cpp and bench/service_startup.sh measure them.
constexpr const char* kQueryIndexes =
    "CREATE INDEX IF NOT EXISTS segments_camera_start ON segments(camera_id, start_ns, id, end_ns, complete);"
    "CREATE INDEX IF NOT EXISTS segments_stream_span ON segments(camera_id, stream, start_ns, id, end_ns);"
    "CREATE INDEX IF NOT EXISTS segments_root_bytes ON segments(root, bytes);"
    "CREATE INDEX IF NOT EXISTS segments_end ON segments(end_ns);"
    "CREATE INDEX IF NOT EXISTS segments_open ON segments(id) WHERE complete = 0";

// The row count and byte total of the segments table per root and
// completeness, kept by triggers: Stats of all cameras, StatsByRoot and
// TotalBytes read a few rows of it instead of every segment (the status
// page, the storage page and retention ask for them, and a month of rows
// is millions). The earliest start and the latest end come from the
// segments_age and segments_end indexes. Made at every open like the
// indexes above: the totals are counted afresh whenever a trigger is
// missing (a file from before them, or a segments table rebuilt by a
// migration), in the same transaction as the triggers' creation, so no row
// can slip between the count and the first trigger. A group that empties
// keeps its row with zero counts. The gate joined first makes the count's
// scan of every row happen only when the totals are empty: as a WHERE term of
// the scan itself, SQLite tested it once per row, at each start.
constexpr const char* kSegmentTotals =
    "BEGIN IMMEDIATE;"
    "CREATE TABLE IF NOT EXISTS segment_totals ("
    "  root TEXT NOT NULL, complete INTEGER NOT NULL, segments INTEGER NOT NULL, bytes INTEGER NOT NULL,"
    "  PRIMARY KEY (root, complete)) WITHOUT ROWID;"
    "DELETE FROM segment_totals WHERE (SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND name IN "
    "  ('segment_totals_insert', 'segment_totals_delete', 'segment_totals_update')) < 3;"
    "INSERT INTO segment_totals (root, complete, segments, bytes) "
    "  SELECT root, complete, COUNT(*), COALESCE(SUM(bytes), 0) "
    "  FROM (SELECT 1 WHERE NOT EXISTS (SELECT 1 FROM segment_totals)) AS gate CROSS JOIN segments "
    "  GROUP BY root, complete;"
    "CREATE TRIGGER IF NOT EXISTS segment_totals_insert AFTER INSERT ON segments BEGIN"
    "  INSERT INTO segment_totals (root, complete, segments, bytes) VALUES (new.root, new.complete, 1, new.bytes)"
    "  ON CONFLICT (root, complete) DO UPDATE SET segments = segments + 1, bytes = bytes + excluded.bytes; END;"
    "CREATE TRIGGER IF NOT EXISTS segment_totals_delete AFTER DELETE ON segments BEGIN"
    "  UPDATE segment_totals SET segments = segments - 1, bytes = bytes - old.bytes"
    "  WHERE root = old.root AND complete = old.complete; END;"
    "CREATE TRIGGER IF NOT EXISTS segment_totals_update AFTER UPDATE OF bytes, root, complete ON segments BEGIN"
    "  UPDATE segment_totals SET segments = segments - 1, bytes = bytes - old.bytes"
    "  WHERE root = old.root AND complete = old.complete;"
    "  INSERT INTO segment_totals (root, complete, segments, bytes) VALUES (new.root, new.complete, 1, new.bytes)"
    "  ON CONFLICT (root, complete) DO UPDATE SET segments = segments + 1, bytes = bytes + excluded.bytes; END;"
    "COMMIT";

// A count of the commits to the accounts (users and tokens), kept by
// triggers so that every writer counts, the command line beside the service
// included: caches of token checks trust their rows while it stays, where
// the file's own change number moves with every segment and audit row. It
// starts at a random number, so a file put in another's place does not
// repeat the other's counts. Made at every open like the totals above.
constexpr const char* kAccountChanges =
    "BEGIN IMMEDIATE;"
    "CREATE TABLE IF NOT EXISTS account_changes (id INTEGER PRIMARY KEY CHECK (id = 1), count INTEGER NOT NULL);"
    "INSERT OR IGNORE INTO account_changes (id, count) VALUES (1, random() & 4611686018427387903);"
    "CREATE TRIGGER IF NOT EXISTS account_changes_users_insert AFTER INSERT ON users BEGIN"
    "  UPDATE account_changes SET count = count + 1; END;"
    "CREATE TRIGGER IF NOT EXISTS account_changes_users_update AFTER UPDATE ON users BEGIN"
    "  UPDATE account_changes SET count = count + 1; END;"
    "CREATE TRIGGER IF NOT EXISTS account_changes_users_delete AFTER DELETE ON users BEGIN"
    "  UPDATE account_changes SET count = count + 1; END;"
    "CREATE TRIGGER IF NOT EXISTS account_changes_tokens_insert AFTER INSERT ON tokens BEGIN"
    "  UPDATE account_changes SET count = count + 1; END;"
    "CREATE TRIGGER IF NOT EXISTS account_changes_tokens_update AFTER UPDATE ON tokens BEGIN"
    "  UPDATE account_changes SET count = count + 1; END;"
    "CREATE TRIGGER IF NOT EXISTS account_changes_tokens_delete AFTER DELETE ON tokens BEGIN"
    "  UPDATE account_changes SET count = count + 1; END;"
    "COMMIT";

Status Migrate(sql::Conn& conn) {
  ORVANE_TRY_ASSIGN(std::int64_t v, UserVersion(conn));
  const auto& migrations = Migrations();
  const auto n = static_cast<std::int64_t>(migrations.size());
  // Checked before anything is written: a newer program's file stays as it is.
  if (v > n) return Fail(fmt::format("database schema {} is newer than this program ({})", v, n));
  // WAL and the sync level are set only now: switching to WAL writes the file.
  ORVANE_TRY(SwitchToWAL(conn));
  ORVANE_TRY(conn.Exec("PRAGMA synchronous = NORMAL"));
  ORVANE_TRY(conn.Exec(kReadTuning));
  while (v < n) {
    ORVANE_TRY(conn.Exec("BEGIN IMMEDIATE"));
    auto rollback = [&] {
      if (conn.InTransaction()) (void)conn.Exec("ROLLBACK");
    };
    // Another process (the command line beside the service) may have
    // migrated while this one waited for the write lock: go on from its version.
    auto now_at = UserVersion(conn);
    if (!now_at) {
      rollback();
      return Fail(now_at.error());
    }
    if (*now_at != v) {
      rollback();
      v = *now_at;
      if (v > n) return Fail(fmt::format("database schema {} is newer than this program ({})", v, n));
      continue;
    }
    if (auto s = conn.Exec(migrations[static_cast<std::size_t>(v)]); !s) {
      rollback();
      return Fail(s.error(), fmt::format("migration {}", v + 1));
    }
    if (auto s = conn.Exec(fmt::format("PRAGMA user_version = {}", v + 1)); !s) {
      rollback();
      return s;
    }
    if (auto s = conn.Exec("COMMIT"); !s) {
      rollback();
      return s;
    }
    ++v;
  }
  ORVANE_TRY(conn.Exec(kQueryIndexes));
  if (auto s = conn.Exec(kSegmentTotals); !s) {
    if (conn.InTransaction()) (void)conn.Exec("ROLLBACK");
    return Fail(s.error(), "segment totals");
  }
  if (auto s = conn.Exec(kAccountChanges); !s) {
    if (conn.InTransaction()) (void)conn.Exec("ROLLBACK");
    return Fail(s.error(), "account changes");
  }
  return {};
}

// Go-like decoding of one field at a time: a wrong type in one key does not
// stop the others; the first such error is kept.
class FieldDecoder {
 public:
  explicit FieldDecoder(const json::Json& j) : j_(j) {
    if (!j.is_object() && !j.is_null()) err_ = NewError("json: cannot unmarshal " + json::TypeName(j) + " into an object");
  }
  template <class T>
  FieldDecoder& Field(std::string_view key, T& out) {
    if (!j_.is_object()) return *this;
    json::ObjectDecoder d(j_);
    d.Field(key, out);
    Keep(d.Finish());
    return *this;
  }
  // A list: null empties it.
  FieldDecoder& List(std::string_view key, std::vector<std::string>& out) {
    if (!j_.is_object()) return *this;
    auto it = j_.find(key);
    if (it == j_.end()) return *this;
    if (it->is_null()) {
      out.clear();
      return *this;
    }
    std::vector<std::string> v;
    if (!it->is_array()) return Keep(TypeError(key, *it, "[]string"));
    for (const auto& e : *it) {
      if (!e.is_string()) return Keep(TypeError(key, e, "string"));
      v.push_back(e.get<std::string>());
    }
    out = std::move(v);
    return *this;
  }
  FieldDecoder& Bytes(std::string_view key, std::string& out) {
    if (!j_.is_object()) return *this;
    auto it = j_.find(key);
    if (it == j_.end() || it->is_null()) return *this;
    if (!it->is_string()) return Keep(TypeError(key, *it, "[]uint8"));
    auto b = Base64Decode(it->get<std::string>());
    if (!b) return Keep(Fail(b.error()));
    out = std::move(*b);
    return *this;
  }
  Status Finish() const {
    if (err_) return Fail(*err_);
    return {};
  }

 private:
  static Status TypeError(std::string_view key, const json::Json& v, std::string_view want) {
    return Fail("json: cannot unmarshal " + json::TypeName(v) + " into field " + Quote(key) + " of type " +
                std::string(want));
  }
  FieldDecoder& Keep(const Status& s) {
    if (!s && !err_) err_ = s.error();
    return *this;
  }
  const json::Json& j_;
  std::optional<Error> err_;
};

json::OrderedJson ListJSON(const std::vector<std::string>& v) {
  // An empty list is the "not set" one: written as null, read back as empty.
  if (v.empty()) return nullptr;
  return v;
}

Status DecodeNetwork(const json::Json& j, Network& out) {
  return FieldDecoder(j)
      .Field("https_address", out.HTTPSAddress)
      .Field("rtsps_address", out.RTSPSAddress)
      .List("tls_hostnames", out.TLSHostnames)
      .Finish();
}

json::OrderedJson ToJSON(const Network& n) {
  json::OrderedJson j;
  j["https_address"] = n.HTTPSAddress;
  j["rtsps_address"] = n.RTSPSAddress;
  j["tls_hostnames"] = ListJSON(n.TLSHostnames);
  return j;
}

Status DecodeCertificate(const json::Json& j, Certificate& out) {
  return FieldDecoder(j).Field("certificate", out.CertificatePEM).Bytes("key", out.SealedKey).Finish();
}

json::OrderedJson ToJSON(const Certificate& c) {
  json::OrderedJson j;
  j["certificate"] = c.CertificatePEM;
  j["key"] = Base64Encode(c.SealedKey);
  return j;
}

// Reads the JSON document stored under `key`: nullopt without a row.
Result<std::optional<json::Json>> GetJSON(Session& s, std::string_view key) {
  std::optional<std::string> text;
  ORVANE_TRY(s.Query(
      "SELECT value FROM settings WHERE key = ?", [&](sql::Stmt& st) { return st.Bind(key); },
      [&](const sql::Stmt& st) -> Status {
        text = st.Text(0);
        return {};
      }));
  if (!text) return std::optional<json::Json>();
  ORVANE_TRY_ASSIGN(json::Json j, json::Parse(*text));
  return std::optional<json::Json>(std::move(j));
}

// A record stored as one JSON document under `key`: nullopt without a row.
template <class T>
Result<std::optional<T>> LoadRecord(Store::Impl& impl, const Context& ctx, std::string_view key,
                                    Status (*decode)(const json::Json&, T&)) {
  std::optional<T> out;
  ORVANE_TRY(WithSession(impl, ctx, [&](Session& s) -> Status {
    ORVANE_TRY_ASSIGN(auto doc, GetJSON(s, key));
    if (!doc) return {};
    out.emplace();
    return decode(*doc, *out);
  }));
  return out;
}

Status PutJSON(Session& s, std::string_view key, const json::OrderedJson& value) {
  const std::string text = json::Dump(value);
  ORVANE_TRY(s.Exec(
      "INSERT INTO settings (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value", key,
      text));
  return {};
}

}  // namespace

json::OrderedJson ToJSON(const Settings& s) {
  json::OrderedJson j;
  j["max_storage_gb"] = s.MaxStorageGB;
  j["min_free_percent"] = s.MinFreePercent;
  j["default_retention_days"] = s.DefaultRetentionDays;
  j["segment_seconds"] = s.SegmentSeconds;
  j["recordings_dir"] = s.RecordingsDir;
  j["no_recordings_dir"] = s.NoRecordingsDir;
  j["event_retention_days"] = s.EventRetentionDays;
  j["event_kinds_kept"] = ListJSON(s.EventKindsKept);
  j["min_motion_seconds"] = s.MinMotionSeconds;
  j["event_pre_seconds"] = s.EventPreSeconds;
  j["event_post_seconds"] = s.EventPostSeconds;
  j["camera_time_zone"] = s.CameraTimeZone;
  j["archive_after_days"] = s.ArchiveAfterDays;
  return j;
}

Status DecodeSettings(const json::Json& j, Settings& out) {
  return FieldDecoder(j)
      .Field("max_storage_gb", out.MaxStorageGB)
      .Field("min_free_percent", out.MinFreePercent)
      .Field("default_retention_days", out.DefaultRetentionDays)
      .Field("segment_seconds", out.SegmentSeconds)
      .Field("recordings_dir", out.RecordingsDir)
      .Field("no_recordings_dir", out.NoRecordingsDir)
      .Field("event_retention_days", out.EventRetentionDays)
      .List("event_kinds_kept", out.EventKindsKept)
      .Field("min_motion_seconds", out.MinMotionSeconds)
      .Field("event_pre_seconds", out.EventPreSeconds)
      .Field("event_post_seconds", out.EventPostSeconds)
      .Field("camera_time_zone", out.CameraTimeZone)
      .Field("archive_after_days", out.ArchiveAfterDays)
      .Finish();
}

json::OrderedJson ToJSON(const AuditEntry& e) {
  json::OrderedJson j;
  j["id"] = e.ID;
  j["at"] = FormatRFC3339NanoLocal(e.At);
  j["username"] = e.Username;
  j["remote"] = e.Remote;
  j["action"] = e.Action;
  j["detail"] = e.Detail;
  return j;
}

Store::Store(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Store::~Store() { (void)Close(); }

Result<std::unique_ptr<Store>> Store::Open(const std::string& path) {
  ORVANE_TRY_ASSIGN(std::unique_ptr<sql::Conn> conn, sql::Conn::Open(path));
  // Neither of these writes the file; WAL comes after the version check.
  ORVANE_TRY(conn->Exec("PRAGMA foreign_keys = ON"));
  conn->SetBusyTimeout(kBusyTimeout);
  ORVANE_TRY(Migrate(*conn));
  auto impl = std::make_unique<Impl>();
  impl->conn = std::move(conn);
  impl->path = path;
  return std::unique_ptr<Store>(new Store(std::move(impl)));
}

Status Store::Close() {
  if (!impl_) return {};
  {
    std::lock_guard lock(impl_->watch_mu);
    impl_->closed = true;
    {
      // Let go of before `watch`, whose SQLite owns and unmaps the mapping.
      std::unique_lock shm_lock(impl_->shm_mu);
      impl_->shm = nullptr;
    }
    impl_->watch_stmt.reset();
    impl_->accounts_stmt.reset();
    impl_->watch.reset();
  }
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait(lock, [&] { return !impl_->busy; });
  impl_->conn.reset();
  return {};
}

namespace {

// The wal-index header (https://sqlite.org/walformat.html): two copies of 48
// bytes in native byte order. A writer fills the second copy, then the
// first; a reader takes the first, then the second, and trusts them only
// when they agree, as SQLite's own readers do.
constexpr std::size_t kWalIndexHeaderWords = 12;
constexpr std::uint32_t kWalIndexVersion = 3007000;
constexpr std::size_t kShmMapBytes = 136;  // the two headers and the checkpoint information

// The committed state the header names: salt-1 (changed by every restart of
// the log) and mxFrame (grows with every commit in between). Empty while a
// writer is rewriting the header, or when it is not one this code knows.
std::optional<std::uint64_t> WalIndexVersion(const std::uint32_t* shm) {
  std::uint32_t first[kWalIndexHeaderWords];
  std::uint32_t second[kWalIndexHeaderWords];
  for (std::size_t i = 0; i < kWalIndexHeaderWords; ++i) first[i] = __atomic_load_n(&shm[i], __ATOMIC_RELAXED);
  std::atomic_thread_fence(std::memory_order_acquire);
  for (std::size_t i = 0; i < kWalIndexHeaderWords; ++i)
    second[i] = __atomic_load_n(&shm[kWalIndexHeaderWords + i], __ATOMIC_RELAXED);
  if (std::memcmp(first, second, sizeof first) != 0) return std::nullopt;
  std::uint8_t is_init = 0;
  std::memcpy(&is_init, reinterpret_cast<const unsigned char*>(first) + 12, 1);
  if (first[0] != kWalIndexVersion || is_init == 0) return std::nullopt;
  const std::uint32_t max_frame = first[4];
  const std::uint32_t salt1 = first[8];
  return (std::uint64_t{salt1} << 32) | max_frame;
}

// The wal-index header as `watch`'s own SQLite maps it, when `watch` has
// the database in WAL mode (which it cannot leave while `watch` is open) and
// the header is one this code knows; else null.
const std::uint32_t* MapWalIndex(sql::Conn& watch, std::size_t bytes) {
  auto mode = watch.Prepare("PRAGMA journal_mode");
  if (!mode) return nullptr;
  auto row = mode->Step();
  const bool wal = row && *row && mode->Text(0) == "wal";
  mode->Reset();
  if (!wal) return nullptr;
  const std::uint32_t* shm = watch.WalIndex(bytes);
  if (shm == nullptr) return nullptr;
  for (int attempt = 0; attempt < 64; ++attempt) {
    if (WalIndexVersion(shm)) return shm;
    std::this_thread::yield();
  }
  return nullptr;
}

}  // namespace

Result<std::uint64_t> Store::ChangeVersion() {
  if (impl_->use_shm.load(std::memory_order_acquire)) {
    std::shared_lock lock(impl_->shm_mu);
    if (impl_->shm == nullptr) return Fail(detail::ErrClosed);
    // A writer rewrites the 96 bytes in well under a microsecond; a reader
    // that keeps seeing two different copies gives up as for a held lock.
    for (int attempt = 0; attempt < 64; ++attempt) {
      if (auto v = WalIndexVersion(impl_->shm)) return *v;
      std::this_thread::yield();
    }
    return Fail(sql::ErrBusy);
  }
  std::lock_guard lock(impl_->watch_mu);
  if (impl_->closed) return Fail(detail::ErrClosed);
  if (!impl_->watch) {
    ORVANE_TRY_ASSIGN(auto watch, sql::Conn::Open(impl_->path));
    ORVANE_TRY_ASSIGN(sql::Stmt stmt, watch->Prepare("PRAGMA data_version"));
    impl_->watch = std::move(watch);  // the busy timeout stays 0: a lock held elsewhere is ErrBusy at once
    impl_->watch_stmt = std::move(stmt);
  }
  sql::Stmt& st = *impl_->watch_stmt;
  auto row = st.Step();
  const std::int64_t v = row && *row ? st.Int(0) : 0;
  st.Reset();  // ends the read transaction
  if (!row) return Fail(row.error());
  if (!*row) return Fail("data_version: no row");
  if (!impl_->shm_decided) {
    // Decided once, at the first answer, so the two kinds of number never
    // mix. The read above made `watch` open the "-shm" file and hold it.
    impl_->shm_decided = true;
    if (const std::uint32_t* shm = MapWalIndex(*impl_->watch, kShmMapBytes)) {
      {
        std::unique_lock shm_lock(impl_->shm_mu);
        impl_->shm = shm;
      }
      impl_->use_shm.store(true, std::memory_order_release);
      if (auto sv = WalIndexVersion(shm)) return *sv;
      return Fail(sql::ErrBusy);
    }
  }
  return static_cast<std::uint64_t>(v);
}

Result<std::uint64_t> Store::AccountsVersion() {
  ORVANE_TRY_ASSIGN(const std::uint64_t any, ChangeVersion());
  {
    std::lock_guard lock(impl_->accounts_mu);
    if (impl_->accounts_known && impl_->accounts_at == any) return impl_->accounts_count;
  }
  // Something was committed since the count was last read: read it again,
  // after `any`, so that a commit in between only makes the next call read
  // once more.
  std::lock_guard lock(impl_->watch_mu);
  if (impl_->closed || !impl_->watch) return Fail(detail::ErrClosed);
  {
    // Callers that saw the same commit queue here; the first one read it.
    std::lock_guard accounts_lock(impl_->accounts_mu);
    if (impl_->accounts_known && impl_->accounts_at == any) return impl_->accounts_count;
  }
  if (!impl_->accounts_stmt) {
    ORVANE_TRY_ASSIGN(sql::Stmt stmt, impl_->watch->Prepare("SELECT count FROM account_changes WHERE id = 1"));
    impl_->accounts_stmt = std::move(stmt);
  }
  sql::Stmt& st = *impl_->accounts_stmt;
  auto row = st.Step();
  const auto count = static_cast<std::uint64_t>(row && *row ? st.Int(0) : 0);
  st.Reset();  // ends the read transaction
  if (!row) return Fail(row.error());
  if (!*row) return Fail("account changes: no row");
  std::lock_guard accounts_lock(impl_->accounts_mu);
  impl_->accounts_known = true;
  impl_->accounts_at = any;
  impl_->accounts_count = count;
  return count;
}

Status Store::Check(const Context& ctx) {
  return WithSession(*impl_, ctx, [&](Session& s) -> Status {
    std::optional<std::string> first;
    ORVANE_TRY(s.Query("PRAGMA quick_check", nullptr, [&](const sql::Stmt& st) -> Status {
      if (!first) first = st.Text(0);
      return {};
    }));
    if (first && *first == "ok") return {};
    return Fail("database check: " + first.value_or(""));
  });
}

Status Store::Audit(const Context& ctx, std::string_view username, std::string_view remote, std::string_view action,
                    std::string_view detail) {
  return WithSession(*impl_, ctx, [&](Session& s) -> Status {
    ORVANE_TRY(s.Exec("INSERT INTO audit_log (at, username, remote, action, detail) VALUES (?,?,?,?,?)",
                      detail::Nanos(Now()), username, remote, action, detail));
    return {};
  });
}

Result<std::vector<AuditEntry>> Store::AuditLog(const Context& ctx, std::int64_t before, int limit) {
  std::string sql = "SELECT id, at, username, remote, action, detail FROM audit_log";
  if (before > 0) sql += " WHERE id < ?";
  sql += " ORDER BY id DESC LIMIT ?";
  std::vector<AuditEntry> out;
  ORVANE_TRY(WithSession(*impl_, ctx, [&](Session& s) {
    return s.Query(
        sql, [&](sql::Stmt& st) { return before > 0 ? st.Bind(before, limit) : st.Bind(limit); },
        [&](const sql::Stmt& st) -> Status {
          out.push_back({.ID = st.Int(0),
                         .At = detail::TimeOf(st.Int(1)),
                         .Username = st.Text(2),
                         .Remote = st.Text(3),
                         .Action = st.Text(4),
                         .Detail = st.Text(5)});
          return {};
        });
  }));
  return out;
}

Status Store::PruneAudit(const Context& ctx, Time before) {
  return WithSession(*impl_, ctx, [&](Session& s) -> Status {
    ORVANE_TRY(s.Exec("DELETE FROM audit_log WHERE at < ?", detail::Nanos(before)));
    return {};
  });
}

Result<store::Settings> Store::Settings(const Context& ctx) {
  store::Settings out = DefaultSettings;
  ORVANE_TRY(WithSession(*impl_, ctx, [&](Session& s) -> Status {
    ORVANE_TRY_ASSIGN(auto doc, GetJSON(s, "settings"));
    if (!doc) return {};
    return DecodeSettings(*doc, out);
  }));
  return out;
}

Status Store::SaveSettings(const Context& ctx, const store::Settings& settings) {
  return WithSession(*impl_, ctx, [&](Session& s) -> Status {
    ORVANE_TRY(s.Exec(
        "INSERT INTO settings (key, value) VALUES ('settings', ?) ON CONFLICT(key) DO UPDATE SET value = "
        "excluded.value",
        json::Dump(ToJSON(settings))));
    return {};
  });
}

Result<std::optional<store::Network>> Store::Network(const Context& ctx) {
  return LoadRecord<store::Network>(*impl_, ctx, "network", DecodeNetwork);
}

Status Store::SaveNetwork(const Context& ctx, const store::Network& n) {
  return WithSession(*impl_, ctx, [&](Session& s) { return PutJSON(s, "network", ToJSON(n)); });
}

Result<std::optional<store::Certificate>> Store::Certificate(const Context& ctx) {
  return LoadRecord<store::Certificate>(*impl_, ctx, "tls_certificate", DecodeCertificate);
}

Status Store::SaveCertificate(const Context& ctx, const store::Certificate& c) {
  return WithSession(*impl_, ctx, [&](Session& s) { return PutJSON(s, "tls_certificate", ToJSON(c)); });
}

Status Store::DeleteCertificate(const Context& ctx) {
  return WithSession(*impl_, ctx, [&](Session& s) -> Status {
    ORVANE_TRY(s.Exec("DELETE FROM settings WHERE key = 'tls_certificate'"));
    return {};
  });
}

Status Store::ResetNetwork(const Context& ctx) {
  return WithSession(*impl_, ctx, [&](Session& s) -> Status {
    ORVANE_TRY(s.Exec("DELETE FROM settings WHERE key IN ('network', 'tls_certificate')"));
    return {};
  });
}

Status Store::CopyTo(const Context& ctx, const std::string& path) {
  return WithSession(*impl_, ctx, [&](Session& s) -> Status {
    ORVANE_TRY(s.Exec("VACUUM INTO ?", path));
    return {};
  });
}

}  // namespace orvane::store
