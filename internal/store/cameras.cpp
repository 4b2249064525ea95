// Cameras and storage locations.
#include <fmt/format.h>

#include <charconv>

#include "internal/base/json.hpp"
#include "internal/store/store.hpp"
#include "internal/store/store_impl.hpp"

namespace orvane::store {

using detail::Nanos;
using detail::Session;
using detail::TimeOf;
using detail::WithSession;

namespace {

// One order for every camera insert and read.
constexpr std::string_view kCameraColumns =
    "id, name, enabled, main_url, sub_url, username, password, tls_fingerprint, record_main, record_sub, "
    "retention_days, schedule, vendor, model, firmware, control_port, events, keep_damaged, video_source, "
    "event_retention_days, event_kinds, main_locations, sub_locations, mirror_location, recording_paused, "
    "main_events_only, sub_events_only, sync_clock, lens_of, record_with, created_at, updated_at";

// Joins with bare commas and escapes nothing, so an item that holds a comma would come back from
// SplitTexts as two. {"yard", "gate"} becomes "yard,gate", and an empty list becomes "".
std::string JoinTexts(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    out += items[i];
  }
  return out;
}

// Reverses JoinTexts. The early return makes "" an empty list instead of a list with one empty
// text. Other empty parts are kept and nothing is trimmed: "person, car," gives "person", " car"
// and "".
std::vector<std::string> SplitTexts(std::string_view text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  for (;;) {
    const auto comma = text.find(',');
    // When no comma is left, substr(0, npos) takes the whole rest, so the last part is stored
    // before the loop returns.
    out.emplace_back(text.substr(0, comma));
    if (comma == std::string_view::npos) return out;
    text.remove_prefix(comma + 1);
  }
}

// Writes the plain decimal form that ParseIDs reads, negative ids included: {-2, 7} becomes
// "-2,7".
std::string FormatIDs(const std::vector<std::int64_t>& ids) {
  std::string out;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += ',';
    out += std::to_string(ids[i]);
  }
  return out;
}

// Parts that are not signed 64-bit decimal numbers are skipped.
std::vector<std::int64_t> ParseIDs(std::string_view text) {
  std::vector<std::int64_t> out;
  for (const std::string& part : SplitTexts(text)) {
    // A view into part, which outlives it within one pass of the loop; the sign is cut off without
    // copying the text.
    std::string_view digits = part;
    if (digits.size() > 1 && digits[0] == '+') digits.remove_prefix(1);  // as strconv allows
    std::int64_t v = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    // from_chars stops at the first character it can't use, so the end check is what rejects "5x".
    // Overflow such as 9223372036854775808 arrives as an error in ec. A rejected part is dropped
    // and the rest of the list still counts.
    if (ec == std::errc() && end == digits.data() + digits.size() && !digits.empty()) out.push_back(v);
  }
  return out;
}

// Reads by position, counted from 0 in the order of kCameraColumns: id is 0 and updated_at is 31.
// A column put in the middle of that list shifts every index after it, here and in BindCameraBody.
Result<store::Camera> ReadCamera(const sql::Stmt& st) {
  store::Camera c;
  c.ID = st.Text(0);
  c.Name = st.Text(1);
  c.Enabled = st.Int(2) != 0;
  c.MainURL = st.Text(3);
  c.SubURL = st.Text(4);
  c.Username = st.Text(5);
  c.Password = st.Bytes(6);
  c.TLSFingerprint = st.Text(7);
  c.RecordMain = st.Int(8) != 0;
  c.RecordSub = st.Int(9) != 0;
  c.RetentionDays = static_cast<int>(st.Int(10));
  // The only column whose content can make the read fail. An undecodable schedule returns the
  // error instead of a camera with an empty one.
  ORVANE_TRY_ASSIGN(c.Schedule, schedule::Parse(st.Text(11)));
  c.Vendor = st.Text(12);
  c.Model = st.Text(13);
  c.Firmware = st.Text(14);
  c.ControlPort = static_cast<int>(st.Int(15));
  c.Events = st.Int(16) != 0;
  c.KeepDamaged = st.Int(17) != 0;
  c.VideoSource = st.Text(18);
  c.EventRetentionDays = static_cast<int>(st.Int(19));
  c.EventKinds = SplitTexts(st.Text(20));
  c.MainLocations = ParseIDs(st.Text(21));
  c.SubLocations = ParseIDs(st.Text(22));
  c.MirrorLocation = st.Int(23);
  c.RecordingPaused = st.Int(24) != 0;
  c.MainEventsOnly = st.Int(25) != 0;
  c.SubEventsOnly = st.Int(26) != 0;
  c.SyncClock = st.Int(27) != 0;
  c.LensOf = st.Text(28);
  c.RecordWith = SplitTexts(st.Text(29));
  c.CreatedAt = TimeOf(st.Int(30));
  c.UpdatedAt = TimeOf(st.Int(31));
  return c;
}

// Binds columns 2 to 30 (name to record_with) from parameter `first` on.
Status BindCameraBody(sql::Stmt& st, int first, const store::Camera& c) {
  // The caller chooses the start because INSERT has the id in front of the body and UPDATE has it
  // at the end. The 29 values take 2 to 30 in the first case and 1 to 29 in the second.
  int i = first;
  // Each call uses up one parameter number, so the order of the calls below is the column order.
  // Swapping two of them would store values in the wrong columns without an error where the types
  // agree.
  auto next = [&](const auto& v) { return st.BindOne(i++, v); };
  ORVANE_TRY(next(c.Name));
  ORVANE_TRY(next(c.Enabled));
  ORVANE_TRY(next(c.MainURL));
  ORVANE_TRY(next(c.SubURL));
  ORVANE_TRY(next(c.Username));
  // No password is NULL; a sealed one is a BLOB.
  if (c.Password.empty()) {
    ORVANE_TRY(next(sql::Null{}));
  } else {
    ORVANE_TRY(next(sql::Blob{c.Password}));
  }
  ORVANE_TRY(next(c.TLSFingerprint));
  ORVANE_TRY(next(c.RecordMain));
  ORVANE_TRY(next(c.RecordSub));
  ORVANE_TRY(next(c.RetentionDays));
  // OrEmpty makes a camera without a schedule store "[]", the same text as the column's default,
  // and not a JSON null.
  ORVANE_TRY(next(json::Dump(schedule::ToJSON(c.Schedule.OrEmpty()))));
  ORVANE_TRY(next(c.Vendor));
  ORVANE_TRY(next(c.Model));
  ORVANE_TRY(next(c.Firmware));
  ORVANE_TRY(next(c.ControlPort));
  ORVANE_TRY(next(c.Events));
  ORVANE_TRY(next(c.KeepDamaged));
  // Source() and not the field: an empty VideoSource is stored as "rtsp". The caller's struct
  // keeps its empty value, so it differs from the stored row until it is read again.
  ORVANE_TRY(next(c.Source()));
  ORVANE_TRY(next(c.EventRetentionDays));
  ORVANE_TRY(next(JoinTexts(c.EventKinds)));
  ORVANE_TRY(next(FormatIDs(c.MainLocations)));
  ORVANE_TRY(next(FormatIDs(c.SubLocations)));
  ORVANE_TRY(next(c.MirrorLocation));
  ORVANE_TRY(next(c.RecordingPaused));
  ORVANE_TRY(next(c.MainEventsOnly));
  ORVANE_TRY(next(c.SubEventsOnly));
  ORVANE_TRY(next(c.SyncClock));
  ORVANE_TRY(next(c.LensOf));
  ORVANE_TRY(next(JoinTexts(c.RecordWith)));
  return {};
}

// Runs a SELECT whose result columns must be kCameraColumns and collects the rows in the order of
// the query. A row that ReadCamera can't decode ends the query with its error, and the rows
// gathered before it are dropped, so one bad schedule fails the whole list.
Result<std::vector<store::Camera>> QueryCameras(Store::Impl& impl, const Context& ctx, const std::string& sql,
                                                const std::function<Status(sql::Stmt&)>& bind) {
  std::vector<store::Camera> out;
  ORVANE_TRY(WithSession(impl, ctx, [&](Session& s) {
    return s.Query(sql, bind, [&](const sql::Stmt& st) -> Status {
      ORVANE_TRY_ASSIGN(store::Camera c, ReadCamera(st));
      out.push_back(std::move(c));
      return {};
    });
  }));
  return out;
}

// The counterpart of QueryCameras for locations. Its queries must select id, path, role, enabled
// in this order, as the fields are read by position.
Result<std::vector<store::Location>> QueryLocations(Store::Impl& impl, const Context& ctx, const std::string& sql,
                                                    const std::function<Status(sql::Stmt&)>& bind) {
  std::vector<store::Location> out;
  ORVANE_TRY(WithSession(impl, ctx, [&](Session& s) {
    return s.Query(sql, bind, [&](const sql::Stmt& st) -> Status {
      out.push_back({.ID = st.Int(0), .Path = st.Text(1), .Role = st.Text(2), .Enabled = st.Int(3) != 0});
      return {};
    });
  }));
  return out;
}

}  // namespace

// The id breaks ties between equal names, which keeps the order the same from call to call. Names
// compare by bytes, SQLite's default, so "Yard" comes before "attic".
Result<std::vector<store::Camera>> Store::Cameras(const Context& ctx) {
  return QueryCameras(*impl_, ctx, fmt::format("SELECT {} FROM cameras ORDER BY name, id", kCameraColumns), nullptr);
}

Result<store::Camera> Store::Camera(const Context& ctx, std::string_view id) {
  ORVANE_TRY_ASSIGN(auto rows, QueryCameras(*impl_, ctx, fmt::format("SELECT {} FROM cameras WHERE id = ?", kCameraColumns),
                                            [&](sql::Stmt& st) { return st.Bind(id); }));
  // id is the primary key, so there is one row or none; no row is an ErrNotFound error and not an
  // empty camera.
  if (rows.empty()) return Fail(ErrNotFound);
  return std::move(rows.front());
}

// Inserts the camera under the id the caller has set and writes the creation time back into c.
Status Store::CreateCamera(const Context& ctx, store::Camera& c) {
  // Read once, so that created_at and updated_at of a new row are equal.
  const Time now = Now();
  return WithSession(*impl_, ctx, [&](Session& s) -> Status {
    auto r = s.ExecBound(fmt::format("INSERT INTO cameras ({}) VALUES ({})", kCameraColumns, detail::Placeholders(32)),
                         [&](sql::Stmt& st) -> Status {
                           // The id is parameter 1, the body fills 2 to 30 and the two times take
                           // 31 and 32, which makes the 32 placeholders of the statement.
                           ORVANE_TRY(st.BindOne(1, c.ID));
                           ORVANE_TRY(BindCameraBody(st, 2, c));
                           ORVANE_TRY(st.BindOne(31, Nanos(now)));
                           return st.BindOne(32, Nanos(now));
                         });
    // A duplicate id breaks the PRIMARY KEY, which SQLite reports as a UNIQUE failure.
    if (!r) return Fail(detail::UniqueAsExists(r.error()));
    // Set only after the insert has succeeded; on an error c keeps the times it came with.
    c.CreatedAt = c.UpdatedAt = now;
    return {};
  });
}

// Replaces the whole row but id and created_at: a field the caller left at its default overwrites
// the stored value. Start from a camera that was read, not from a fresh struct. The SET list must
// stay in the order of BindCameraBody.
Status Store::UpdateCamera(const Context& ctx, store::Camera& c) {
  const Time now = Now();
  return WithSession(*impl_, ctx, [&](Session& s) -> Status {
    auto r = s.ExecBound(
        "UPDATE cameras SET name=?, enabled=?, main_url=?, sub_url=?, username=?, password=?, tls_fingerprint=?, "
        "record_main=?, record_sub=?, retention_days=?, schedule=?, vendor=?, model=?, firmware=?, control_port=?, "
        "events=?, keep_damaged=?, video_source=?, event_retention_days=?, event_kinds=?, main_locations=?, "
        "sub_locations=?, mirror_location=?, recording_paused=?, main_events_only=?, sub_events_only=?, "
        "sync_clock=?, lens_of=?, record_with=?, updated_at=? WHERE id=?",
        [&](sql::Stmt& st) -> Status {
          ORVANE_TRY(BindCameraBody(st, 1, c));
          ORVANE_TRY(st.BindOne(30, Nanos(now)));
          return st.BindOne(31, c.ID);
        });
    if (!r) return Fail(detail::UniqueAsExists(r.error()));
    // An unknown id is no SQL error, it just matches no row. This check turns that into
    // ErrNotFound, and it stands before the assignment so that c.UpdatedAt changes only for a row
    // that was written.
    ORVANE_TRY(detail::ExpectOne(*r));
    c.UpdatedAt = now;
    return {};
  });
}

// Writes just the four control columns and leaves updated_at alone, so it doesn't count as an edit
// of the camera and can't overwrite other settings with older values.
Status Store::SetCameraControl(const Context& ctx, std::string_view id, std::string_view vendor,
                               std::string_view model, std::string_view firmware, int control_port) {
  return WithSession(*impl_, ctx, [&](Session& s) -> Status {
    ORVANE_TRY_ASSIGN(const std::int64_t n,
                      s.Exec("UPDATE cameras SET vendor=?, model=?, firmware=?, control_port=? WHERE id=?", vendor,
                             model, firmware, control_port, id));
    return detail::ExpectOne(n);
  });
}

// Removes the camera and the references other cameras hold to it, in one transaction: if a later
// step fails, the camera is still there. Its segments and events stay, and the cameras that lose a
// link keep their updated_at.
Status Store::DeleteCamera(const Context& ctx, std::string_view id) {
  return WithSession(*impl_, ctx, [&](Session& s) {
    return s.Transaction([&]() -> Status {
      ORVANE_TRY_ASSIGN(const std::int64_t n, s.Exec("DELETE FROM cameras WHERE id = ?", id));
      // Checked first, so an unknown id ends the transaction before any link is touched.
      ORVANE_TRY(detail::ExpectOne(n));
      // Compares the whole value, so a camera that is a lens of "bb" is left alone when "b" goes.
      // No matching row is normal here, hence the count is ignored.
      ORVANE_TRY(s.Exec("UPDATE cameras SET lens_of = '' WHERE lens_of = ?", id));
      // Framed in commas, every ",id," becomes ","; then the frame goes: "a,b,c" loses b but "bb" stays.
      // replace() takes non-overlapping matches, so of a repeated id (",b,b,")
      // every other one survives a pass: repeat while any row still lists it.
      for (;;) {
        // The WHERE clause is what ends the loop: SQLite counts each row an UPDATE matches,
        // changed or not, so without it the count would stay above 0 while a camera exists. trim()
        // also takes off commas that stood at the ends of the stored list.
        ORVANE_TRY_ASSIGN(const std::int64_t changed,
                          s.Exec("UPDATE cameras SET record_with = "
                                 "trim(replace(',' || record_with || ',', ',' || ? || ',', ','), ',') "
                                 "WHERE instr(',' || record_with || ',', ',' || ? || ',') > 0",
                                 id, id));
        // Zero rows means that no list holds the id any more. This return is the successful end of
        // the transaction.
        if (changed == 0) return {};
      }
    });
  });
}

Result<std::vector<store::Location>> Store::Locations(const Context& ctx) {
  return QueryLocations(*impl_, ctx, "SELECT id, path, role, enabled FROM locations ORDER BY id", nullptr);
}

Result<store::Location> Store::LocationByID(const Context& ctx, std::int64_t id) {
  ORVANE_TRY_ASSIGN(auto rows, QueryLocations(*impl_, ctx, "SELECT id, path, role, enabled FROM locations WHERE id = ?",
                                              [&](sql::Stmt& st) { return st.Bind(id); }));
  if (rows.empty()) return Fail(ErrNotFound);
  return std::move(rows.front());
}

// Stores path, role and enabled; an id set by the caller is ignored and replaced by the one SQLite
// assigns. A path already in the table gives ErrAlreadyExists through its UNIQUE constraint.
Status Store::CreateLocation(const Context& ctx, store::Location& l) {
  return WithSession(*impl_, ctx, [&](Session& s) -> Status {
    auto r = s.Exec("INSERT INTO locations (path, role, enabled) VALUES (?, ?, ?)", l.Path, l.Role, l.Enabled);
    if (!r) return Fail(detail::UniqueAsExists(r.error()));
    // Must be read on the connection that did the insert and before another insert there, so it
    // stays inside the session.
    l.ID = s.conn().LastInsertRowID();
    return {};
  });
}

// Changes role and enabled only. A different l.Path is ignored without an error, so a location
// moves by creating a new one.
Status Store::UpdateLocation(const Context& ctx, const store::Location& l) {
  return WithSession(*impl_, ctx, [&](Session& s) -> Status {
    ORVANE_TRY_ASSIGN(const std::int64_t n,
                      s.Exec("UPDATE locations SET role = ?, enabled = ? WHERE id = ?", l.Role, l.Enabled, l.ID));
    return detail::ExpectOne(n);
  });
}

// Deletes the row alone: cameras that list the id in main_locations, sub_locations or
// mirror_location keep it. The table's AUTOINCREMENT doesn't hand the id out again, so such a
// leftover doesn't come to mean a newer location.
Status Store::DeleteLocation(const Context& ctx, std::int64_t id) {
  return WithSession(*impl_, ctx, [&](Session& s) -> Status {
    ORVANE_TRY_ASSIGN(const std::int64_t n, s.Exec("DELETE FROM locations WHERE id = ?", id));
    return detail::ExpectOne(n);
  });
}

}  // namespace orvane::store
