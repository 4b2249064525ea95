/*
 * Holds the database schema as a list of SQL steps, from the first tables to the latest added
 * columns. Later steps alter tables that earlier ones create, so they work only in list order and
 * once each: a repeated CREATE TABLE or ADD COLUMN is an error in SQLite. A table's present shape
 * is therefore its CREATE statement plus the ALTER statements further down. Only tokens has a
 * foreign key; segments, events and segment_copies hold plain ids, so deleting a camera or segment
 * doesn't cascade to them.
 */
#include "internal/store/schema.hpp"

namespace orvane::store {

// Returns the steps, step n at index n - 1. Extend the schema by appending: editing or moving an
// entry doesn't change a database that already has it. A column added with NOT NULL needs a
// default that is not NULL, which SQLite also gives to the rows already there; so cameras older
// than step 7 get events = 1. An entry may hold several statements separated by semicolons, and
// all of them must run. A new cameras column also has to go into the column list and the reading
// and binding code in cameras.cpp.
const std::vector<std::string>& Migrations() {
  // Built on the first call, which C++ makes thread-safe for a function's static variable, and
  // kept until the program ends, so the returned reference stays valid.
  static const std::vector<std::string> kMigrations = {
      // 1
      R"(CREATE TABLE cameras (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  enabled INTEGER NOT NULL DEFAULT 1,
  main_url TEXT NOT NULL,
  sub_url TEXT NOT NULL DEFAULT '',
  username TEXT NOT NULL DEFAULT '',
  password BLOB,
  tls_fingerprint TEXT NOT NULL DEFAULT '',
  record_main INTEGER NOT NULL DEFAULT 1,
  record_sub INTEGER NOT NULL DEFAULT 0,
  retention_days INTEGER NOT NULL DEFAULT 0,
  schedule TEXT NOT NULL DEFAULT '[]',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE TABLE users (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  username TEXT NOT NULL UNIQUE COLLATE NOCASE,
  password_hash TEXT NOT NULL,
  role TEXT NOT NULL,
  cameras TEXT NOT NULL DEFAULT '[]',
  must_change_password INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE TABLE tokens (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  hash BLOB NOT NULL UNIQUE,
  kind TEXT NOT NULL,
  name TEXT NOT NULL DEFAULT '',
  csrf TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL,
  last_used_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL
);
CREATE INDEX tokens_user ON tokens(user_id);
CREATE TABLE segments (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  camera_id TEXT NOT NULL,
  stream TEXT NOT NULL,
  start_ns INTEGER NOT NULL,
  end_ns INTEGER NOT NULL,
  path TEXT NOT NULL UNIQUE,
  bytes INTEGER NOT NULL DEFAULT 0,
  codec TEXT NOT NULL DEFAULT '',
  complete INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX segments_time ON segments(camera_id, stream, start_ns);
CREATE INDEX segments_age ON segments(start_ns);
CREATE TABLE audit_log (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  at INTEGER NOT NULL,
  username TEXT NOT NULL,
  remote TEXT NOT NULL,
  action TEXT NOT NULL,
  detail TEXT NOT NULL DEFAULT ''
);
CREATE TABLE settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
))",
      // 2
      "ALTER TABLE segments ADD COLUMN root TEXT NOT NULL DEFAULT ''",
      // 3
      "ALTER TABLE cameras ADD COLUMN vendor TEXT NOT NULL DEFAULT ''",
      // 4
      "ALTER TABLE cameras ADD COLUMN model TEXT NOT NULL DEFAULT ''",
      // 5
      "ALTER TABLE cameras ADD COLUMN control_port INTEGER NOT NULL DEFAULT 0",
      // 6
      R"(CREATE TABLE events (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  camera_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  start_ns INTEGER NOT NULL,
  end_ns INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX events_time ON events(camera_id, start_ns))",
      // 7
      "ALTER TABLE cameras ADD COLUMN events INTEGER NOT NULL DEFAULT 1",
      // 8
      "ALTER TABLE cameras ADD COLUMN keep_damaged INTEGER NOT NULL DEFAULT 0;"
      "ALTER TABLE cameras ADD COLUMN video_source TEXT NOT NULL DEFAULT 'rtsp'",
      // 9
      "ALTER TABLE events ADD COLUMN snapshot_root TEXT NOT NULL DEFAULT '';"
      "ALTER TABLE events ADD COLUMN snapshot_path TEXT NOT NULL DEFAULT ''",
      // 10
      "ALTER TABLE cameras ADD COLUMN event_retention_days INTEGER NOT NULL DEFAULT 0;"
      "ALTER TABLE cameras ADD COLUMN event_kinds TEXT NOT NULL DEFAULT ''",
      // 11
      R"(CREATE TABLE locations (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  path TEXT NOT NULL UNIQUE,
  role TEXT NOT NULL,
  enabled INTEGER NOT NULL DEFAULT 1
);
ALTER TABLE cameras ADD COLUMN main_locations TEXT NOT NULL DEFAULT '';
ALTER TABLE cameras ADD COLUMN sub_locations TEXT NOT NULL DEFAULT '';
ALTER TABLE cameras ADD COLUMN mirror_location INTEGER NOT NULL DEFAULT 0)",
      // 12
      R"(CREATE TABLE segment_copies (
  segment_id INTEGER NOT NULL,
  root TEXT NOT NULL,
  PRIMARY KEY (segment_id, root)
);
CREATE INDEX segment_copies_root ON segment_copies(root, segment_id))",
      // 13
      "ALTER TABLE cameras ADD COLUMN recording_paused INTEGER NOT NULL DEFAULT 0",
      // 14
      "ALTER TABLE cameras ADD COLUMN firmware TEXT NOT NULL DEFAULT ''",
      // 15
      "ALTER TABLE cameras ADD COLUMN main_events_only INTEGER NOT NULL DEFAULT 0;"
      "ALTER TABLE cameras ADD COLUMN sub_events_only INTEGER NOT NULL DEFAULT 0",
      // 16
      "ALTER TABLE cameras ADD COLUMN sync_clock INTEGER NOT NULL DEFAULT 0",
      // 17
      "ALTER TABLE cameras ADD COLUMN lens_of TEXT NOT NULL DEFAULT ''",
      // 18
      "ALTER TABLE cameras ADD COLUMN record_with TEXT NOT NULL DEFAULT ''",
  };
  return kMigrations;
}

}  // namespace orvane::store
