// Segments, their copies on other roots, and events.
#include <fmt/format.h>

#include "internal/store/store.hpp"
#include "internal/store/store_impl.hpp"

namespace orvane::store {

using detail::Nanos;
using detail::Session;
using detail::TimeOf;
using detail::Value;
using detail::WithSession;

namespace {

// The order is a contract with ReadSegment, which reads by position: a new column goes at the end
// here and gets the next index there.
constexpr std::string_view kSegmentColumns = "id, root, camera_id, stream, start_ns, end_ns, path, bytes, codec, complete";
// Read by position in ReadEvent, so the two change together.
constexpr std::string_view kEventColumns = "id, camera_id, kind, start_ns, end_ns, snapshot_root, snapshot_path";

// The zero time is stored as 0 (an open event's end).
std::int64_t UnixOrZero(Time t) { return IsZero(t) ? 0 : Nanos(t); }

// Expects a row selected with kSegmentColumns, as QuerySegments does. Any nonzero value in the
// last column reads as complete.
store::Segment ReadSegment(const sql::Stmt& st) {
  return {.ID = st.Int(0),
          .Root = st.Text(1),
          .CameraID = st.Text(2),
          .Stream = st.Text(3),
          .Start = TimeOf(st.Int(4)),
          .End = TimeOf(st.Int(5)),
          .Path = st.Text(6),
          .Bytes = st.Int(7),
          .Codec = st.Text(8),
          .Complete = st.Int(9) != 0};
}

// The counterpart of ReadSegment for kEventColumns. An end stored as 0 comes back as the zero
// time, which is how callers recognise an open event.
store::Event ReadEvent(const sql::Stmt& st) {
  return {.ID = st.Int(0),
          .CameraID = st.Text(1),
          .Kind = st.Text(2),
          .Start = TimeOf(st.Int(3)),
          .End = TimeOf(st.Int(4)),
          .SnapshotRoot = st.Text(5),
          .SnapshotPath = st.Text(6)};
}

// The segment column list with a WHERE/ORDER tail and its arguments.
Result<std::vector<store::Segment>> QuerySegments(Store::Impl& impl, const Context& ctx, std::string_view tail,
                                                  const std::vector<Value>& args) {
  // Rows gather in this local vector, so when a later row or the session fails the caller gets the
  // error alone and no partial list.
  std::vector<store::Segment> out;
  // The tail becomes part of the SQL text, so it holds only fixed text and placeholders. Values
  // travel in args, bound in the order their question marks appear.
  const std::string sql = fmt::format("SELECT {} FROM segments {}", kSegmentColumns, tail);
  ORVANE_TRY(WithSession(impl, ctx, [&](Session& s) {
    return s.Query(
        sql, [&](sql::Stmt& st) { return detail::BindValues(st, args); },
        [&](const sql::Stmt& st) -> Status {
          out.push_back(ReadSegment(st));
          return {};
        });
  }));
  return out;
}

// Returns the first row of the result, so a tail that can match several rows needs its own ORDER
// BY and LIMIT 1. Without the limit the whole result would be read just to keep one row.
Result<store::Segment> QueryOneSegment(Store::Impl& impl, const Context& ctx, std::string_view tail,
                                       const std::vector<Value>& args) {
  ORVANE_TRY_ASSIGN(auto rows, QuerySegments(impl, ctx, tail, args));
  // An empty result is a success for QuerySegments; here it becomes ErrNotFound, which
  // NextSegment's callers use as the end of a walk.
  if (rows.empty()) return Fail(ErrNotFound);
  return std::move(rows.front());
}

// Works like QuerySegments, but on the events table. No row is an empty list, and Store::Event
// turns that into ErrNotFound itself.
Result<std::vector<store::Event>> QueryEvents(Store::Impl& impl, const Context& ctx, std::string_view tail,
                                              const std::vector<Value>& args) {
  std::vector<store::Event> out;
  const std::string sql = fmt::format("SELECT {} FROM events {}", kEventColumns, tail);
  ORVANE_TRY(WithSession(impl, ctx, [&](Session& s) {
    return s.Query(
        sql, [&](sql::Stmt& st) { return detail::BindValues(st, args); },
        [&](const sql::Stmt& st) -> Status {
          out.push_back(ReadEvent(st));
          return {};
        });
  }));
  return out;
}

// The distinct values of an indexed column of segments, in order, one index
// probe per value: SELECT DISTINCT would read every one of millions of rows,
// once a minute, for a handful of cameras or roots.
std::string SkipScan(std::string_view column) {
  // The recursion starts at the smallest value and each step asks for the smallest one above it.
  // With values a, a, b it yields a, then b, then NULL; the NULL row ends the recursion and the
  // outer WHERE drops it. An empty table gives NULL at once and so no rows. The column name is
  // formatted into the text because SQL cannot bind a name, so callers pass literals.
  return fmt::format(
      "WITH RECURSIVE v(x) AS (SELECT MIN({0}) FROM segments UNION ALL "
      "SELECT (SELECT MIN({0}) FROM segments WHERE {0} > x) FROM v WHERE x IS NOT NULL) "
      "SELECT x FROM v WHERE x IS NOT NULL",
      column);
}

// Runs a complete statement rather than a tail, and reads only the first column of each row as
// text.
Result<std::vector<std::string>> QueryTexts(Store::Impl& impl, const Context& ctx, std::string_view sql,
                                            const std::vector<Value>& args) {
  std::vector<std::string> out;
  ORVANE_TRY(WithSession(impl, ctx, [&](Session& s) {
    return s.Query(
        sql, [&](sql::Stmt& st) { return detail::BindValues(st, args); },
        [&](const sql::Stmt& st) -> Status {
          out.push_back(st.Text(0));
          return {};
        });
  }));
  return out;
}

// Runs one statement that returns no rows. Matching no row counts as success here; a caller that
// cares passes `changed` and checks the count, as MoveSegment and SetEventSnapshot do through
// ExpectOne.
Status Exec(Store::Impl& impl, const Context& ctx, std::string_view sql, const std::vector<Value>& args,
            std::int64_t* changed = nullptr) {
  return WithSession(impl, ctx, [&](Session& s) -> Status {
    ORVANE_TRY_ASSIGN(const std::int64_t n,
                      s.ExecBound(sql, [&](sql::Stmt& st) { return detail::BindValues(st, args); }));
    // Written only after the statement succeeded, so on an error the caller's variable keeps its
    // earlier value.
    if (changed != nullptr) *changed = n;
    return {};
  });
}

}  // namespace

// Inserts the row and writes the new id back into seg. An ID already set in seg is not part of the
// insert, and on failure seg stays as it was.
Status Store::CreateSegment(const Context& ctx, store::Segment& seg) {
  return WithSession(*impl_, ctx, [&](Session& s) -> Status {
    auto r = s.Exec(
        "INSERT INTO segments (root, camera_id, stream, start_ns, end_ns, path, bytes, codec, complete) "
        "VALUES (?,?,?,?,?,?,?,?,?)",
        seg.Root, seg.CameraID, seg.Stream, Nanos(seg.Start), Nanos(seg.End), seg.Path, seg.Bytes, seg.Codec,
        seg.Complete);
    // A path that is already taken surfaces as ErrAlreadyExists, so callers can tell it from other
    // database errors.
    if (!r) return Fail(detail::UniqueAsExists(r.error()));
    // The last row id belongs to a connection, so it is read inside the same session as the
    // insert, before anything else can insert through it.
    seg.ID = s.conn().LastInsertRowID();
    return {};
  });
}

// Writes just the fields that change while a recording grows: end, size and completeness. Changes
// to other fields of seg are ignored, the root among them, which has its own MoveSegment. An id
// without a row is no error.
Status Store::UpdateSegment(const Context& ctx, const store::Segment& seg) {
  return Exec(*impl_, ctx, "UPDATE segments SET end_ns = ?, bytes = ?, complete = ? WHERE id = ?",
              {Nanos(seg.End), seg.Bytes, std::int64_t{seg.Complete ? 1 : 0}, seg.ID});
}

// Deletes rows only; the recording named by the path is not touched here. Deleting an id that has
// no row succeeds.
Status Store::DeleteSegment(const Context& ctx, std::int64_t id) {
  // One transaction: never a segment row whose copy rows are already gone.
  return WithSession(*impl_, ctx, [&](Session& s) {
    return s.Transaction([&]() -> Status {
      // If the second delete fails, the error leaves the lambda and the transaction takes this
      // delete back as well.
      ORVANE_TRY(s.Exec("DELETE FROM segment_copies WHERE segment_id = ?", id));
      ORVANE_TRY(s.Exec("DELETE FROM segments WHERE id = ?", id));
      return {};
    });
  });
}

Result<store::Segment> Store::Segment(const Context& ctx, std::int64_t id) {
  return QueryOneSegment(*impl_, ctx, "WHERE id = ?", {id});
}

// Finds segments overlapping the open interval from..to, complete or not. For 60..120 s a segment
// 0..60 fails end > 60 and one 120..180 fails start < 120, so neighbours that only touch the
// interval stay out.
Result<std::vector<store::Segment>> Store::SegmentsBetween(const Context& ctx, std::string_view camera_id,
                                                           std::string_view stream, Time from, Time to) {
  return QuerySegments(*impl_, ctx, "WHERE camera_id = ? AND stream = ? AND end_ns > ? AND start_ns < ? ORDER BY start_ns",
                       {std::string(camera_id), std::string(stream), Nanos(from), Nanos(to)});
}

// Picks the earliest segment that ends after t. Its start is not compared with t, so when t falls
// in a gap the result is the next segment after the gap. A segment ending exactly at t is passed
// over.
Result<store::Segment> Store::SegmentAt(const Context& ctx, std::string_view camera_id, std::string_view stream,
                                        Time t) {
  return QueryOneSegment(*impl_, ctx, "WHERE camera_id = ? AND stream = ? AND end_ns > ? ORDER BY start_ns LIMIT 1",
                         {std::string(camera_id), std::string(stream), Nanos(t)});
}

// Steps through one camera's stream in (start, id) order. The id breaks ties: after start 60 with
// id 2 comes start 60 with id 3, which a plain start_ns > ? would skip and >= would return
// forever. Just the field values of seg are used, so the walk can go on even after its row has
// been deleted.
Result<store::Segment> Store::NextSegment(const Context& ctx, const store::Segment& seg) {
  return QueryOneSegment(*impl_, ctx,
                         "WHERE camera_id = ? AND stream = ? AND (start_ns > ? OR (start_ns = ? AND id > ?)) "
                         "ORDER BY start_ns, id LIMIT 1",
                         {seg.CameraID, seg.Stream, Nanos(seg.Start), Nanos(seg.Start), seg.ID});
}

// Builds the query from optional filters joined by AND. Each block adds its placeholders and its
// arguments together and in the same order, because binding is by position; a block moved or
// changed must move both.
Result<std::vector<store::Segment>> Store::OldestSegments(const Context& ctx, int limit, std::string_view camera_id,
                                                          Time before, const std::optional<std::string>& root,
                                                          const std::vector<std::string>& excluded_roots,
                                                          const std::optional<EventKeep>& keep) {
  std::string tail = "WHERE complete = 1";
  std::vector<Value> args;
  // An absent root means no filter. A present one is compared even when its text is empty, because
  // the empty string is a root value like the others.
  if (root) {
    tail += " AND root = ?";
    args.emplace_back(*root);
  }
  for (const std::string& r : excluded_roots) {
    tail += " AND root != ?";
    args.emplace_back(r);
  }
  // For the camera an empty string does mean no filter, unlike for the root above.
  if (!camera_id.empty()) {
    tail += " AND camera_id = ?";
    args.emplace_back(std::string(camera_id));
  }
  if (!IsZero(before)) {
    // No row ends before it starts: the bound on the start lets an index in
    // start order stop at `before` instead of reading the camera's every row.
    tail += " AND end_ns < ? AND start_ns < ?";
    args.emplace_back(Nanos(before));
    args.emplace_back(Nanos(before));
  }
  // With no kinds the whole clause is left out, so nothing is kept, whatever Since and Padding
  // say.
  if (keep && !keep->Kinds.empty()) {
    // Kept: ended after Since, and an event of a kept kind of the same camera
    // overlaps the segment widened by Padding on both sides.
    tail += " AND NOT (end_ns > ? AND EXISTS (SELECT 1 FROM events e WHERE e.camera_id = segments.camera_id AND e.kind IN (" +
            detail::Placeholders(keep->Kinds.size()) +
            ") AND e.start_ns < segments.end_ns + ? AND (e.end_ns = 0 OR e.end_ns > segments.start_ns - ?)))";
    // Argument order follows the clause: Since, the kinds, then Padding for the late side and
    // again for the early side. With 30 s of padding, a segment 1000..1060 s is kept by an event
    // that starts before 1090 s and ends after 970 s, or has not ended.
    args.emplace_back(Nanos(keep->Since));
    for (const std::string& k : keep->Kinds) args.emplace_back(k);
    args.emplace_back(static_cast<std::int64_t>(keep->Padding.count()));
    args.emplace_back(static_cast<std::int64_t>(keep->Padding.count()));
  }
  // The limit applies after the filters, so kept or excluded segments do not use up places in the
  // result.
  tail += " ORDER BY start_ns LIMIT ?";
  args.emplace_back(std::int64_t{limit});
  return QuerySegments(*impl_, ctx, tail, args);
}

// Lists the rows still marked as being written, for all cameras and roots, in the order they were
// created.
Result<std::vector<store::Segment>> Store::IncompleteSegments(const Context& ctx) {
  return QuerySegments(*impl_, ctx, "WHERE complete = 0 ORDER BY id", {});
}

Result<bool> Store::SegmentPathExists(const Context& ctx, std::string_view path) {
  // COUNT(*) yields one row even when nothing matches, so n is set by the callback and a missing
  // path gives 0.
  std::int64_t n = 0;
  ORVANE_TRY(WithSession(*impl_, ctx, [&](Session& s) {
    return s.Query(
        "SELECT COUNT(*) FROM segments WHERE path = ?", [&](sql::Stmt& st) { return st.Bind(path); },
        [&](const sql::Stmt& st) -> Status {
          n = st.Int(0);
          return {};
        });
  }));
  return n > 0;
}

Result<std::vector<std::string>> Store::SegmentRoots(const Context& ctx) {
  return QueryTexts(*impl_, ctx, SkipScan("root"), {});
}

// Includes roots that hold nothing but copies, which SegmentRoots does not see. UNION also removes
// duplicates, so a root with both originals and copies appears once.
Result<std::vector<std::string>> Store::RecordingRoots(const Context& ctx) {
  return QueryTexts(*impl_, ctx, "SELECT root FROM segments UNION SELECT root FROM segment_copies", {});
}

Result<std::vector<std::string>> Store::SegmentCameraIDs(const Context& ctx) {
  return QueryTexts(*impl_, ctx, SkipScan("camera_id"), {});
}

// Sums complete and incomplete segments alike, while StatsByRoot counts complete ones. Copies are
// not included, since the sum comes from the totals of the segments table.
Result<std::int64_t> Store::TotalBytes(const Context& ctx, const std::vector<std::string>& excluded_roots) {
  // WHERE 1 is always true and lets the loop append each exclusion with AND, the first one too.
  // SUM over no rows is NULL, which COALESCE turns into 0.
  std::string sql = "SELECT COALESCE(SUM(bytes),0) FROM segment_totals WHERE 1";  // trigger-kept
  std::vector<Value> args;
  for (const std::string& r : excluded_roots) {
    sql += " AND root != ?";
    args.emplace_back(r);
  }
  std::int64_t total = 0;
  ORVANE_TRY(WithSession(*impl_, ctx, [&](Session& s) {
    return s.Query(
        sql, [&](sql::Stmt& st) { return detail::BindValues(st, args); },
        [&](const sql::Stmt& st) -> Status {
          total = st.Int(0);
          return {};
        });
  }));
  return total;
}

Result<std::vector<RootStats>> Store::StatsByRoot(const Context& ctx, const std::vector<std::string>& excluded_roots) {
  // The trigger-kept totals: a few rows whatever the number of segments.
  std::string sql = "SELECT root, segments, bytes FROM segment_totals WHERE complete = 1 AND segments > 0";
  std::vector<Value> args;
  for (const std::string& r : excluded_roots) {
    sql += " AND root != ?";
    args.emplace_back(r);
  }
  sql += " ORDER BY root";
  std::vector<RootStats> out;
  ORVANE_TRY(WithSession(*impl_, ctx, [&](Session& s) {
    return s.Query(
        sql, [&](sql::Stmt& st) { return detail::BindValues(st, args); },
        [&](const sql::Stmt& st) -> Status {
          out.push_back({.Root = st.Text(0), .Segments = st.Int(1), .Bytes = st.Int(2)});
          return {};
        });
  }));
  return out;
}

// Pages through complete segments on roots that are not in the list. Pass 0 first, then the last
// id received; ordering by id keeps a page boundary stable when rows are deleted between calls. An
// empty list matches every root.
Result<std::vector<store::Segment>> Store::SegmentsOutside(const Context& ctx, const std::vector<std::string>& roots,
                                                           std::int64_t after_id, int limit) {
  std::string tail = "WHERE complete = 1 AND id > ?";
  std::vector<Value> args{after_id};
  for (const std::string& r : roots) {
    tail += " AND root != ?";
    args.emplace_back(r);
  }
  tail += " ORDER BY id LIMIT ?";
  args.emplace_back(std::int64_t{limit});
  return QuerySegments(*impl_, ctx, tail, args);
}

// Changes the root only if it is still old_root, so of two movers working from the same old state
// the second finds no match. A wrong old root and a missing id both leave n at 0 and fail the same
// way. Only the row changes here.
Status Store::MoveSegment(const Context& ctx, std::int64_t id, std::string_view old_root, std::string_view new_root) {
  std::int64_t n = 0;
  ORVANE_TRY(Exec(*impl_, ctx, "UPDATE segments SET root = ? WHERE id = ? AND root = ?",
                  {std::string(new_root), id, std::string(old_root)}, &n));
  return detail::ExpectOne(n);
}

Result<std::optional<Time>> Store::OldestStart(const Context& ctx, std::string_view camera_id) {
  std::optional<Time> out;
  ORVANE_TRY(WithSession(*impl_, ctx, [&](Session& s) {
    return s.Query(
        "SELECT MIN(start_ns) FROM segments WHERE camera_id = ?", [&](sql::Stmt& st) { return st.Bind(camera_id); },
        [&](const sql::Stmt& st) -> Status {
          // MIN over no rows still returns one row, holding NULL. The check keeps "no recordings"
          // as an empty optional instead of a time made from 0.
          if (!st.IsNull(0)) out = FromUnixNanos(st.Int(0));
          return {};
        });
  }));
  return out;
}

// Counts incomplete segments too. With no rows the COALESCE calls give zeros, so Oldest and Newest
// come back as the zero time.
Result<RecordingStats> Store::Stats(const Context& ctx, std::string_view camera_id) {
  // All cameras: the trigger-kept totals and two index ends, whatever the
  // number of rows (bench/api_status_bench.cpp).
  std::string sql =
      "SELECT COALESCE(SUM(segments),0), COALESCE(SUM(bytes),0), COALESCE((SELECT MIN(start_ns) FROM segments),0), "
      "COALESCE((SELECT MAX(end_ns) FROM segments),0) FROM segment_totals";
  std::vector<Value> args;
  // One camera cannot use the totals, which this code groups by root and completeness, so its rows
  // are aggregated directly. Both statements must return the same four columns in the same order,
  // as one callback reads them.
  if (!camera_id.empty()) {
    sql = "SELECT COUNT(*), COALESCE(SUM(bytes),0), COALESCE(MIN(start_ns),0), COALESCE(MAX(end_ns),0) "
          "FROM segments WHERE camera_id = ?";
    args.emplace_back(std::string(camera_id));
  }
  RecordingStats out;
  ORVANE_TRY(WithSession(*impl_, ctx, [&](Session& s) {
    return s.Query(
        sql, [&](sql::Stmt& st) { return detail::BindValues(st, args); },
        [&](const sql::Stmt& st) -> Status {
          out = {.Segments = st.Int(0), .Bytes = st.Int(1), .Oldest = TimeOf(st.Int(2)), .Newest = TimeOf(st.Int(3))};
          return {};
        });
  }));
  return out;
}

// A segment belongs to the window by its start alone: one that began before `since` is left out
// entirely, even if it ended later. Cameras with nothing in the window have no entry.
Result<std::vector<store::Recorded>> Store::RecordedSince(const Context& ctx, Time since) {
  std::vector<store::Recorded> out;
  ORVANE_TRY(WithSession(*impl_, ctx, [&](Session& s) {
    return s.Query(
        // "+camera_id": without it the planner walks a camera-ordered index
        // over every row to skip the sort; the time range through
        // segments_age reads only the window (a day of a month: 1.2 s -> 0.2 s).
        "SELECT camera_id, COALESCE(SUM(bytes),0), MIN(start_ns) FROM segments WHERE start_ns >= ? "
        "GROUP BY +camera_id ORDER BY camera_id",
        [&](sql::Stmt& st) { return st.Bind(Nanos(since)); },
        [&](const sql::Stmt& st) -> Status {
          out.push_back({.CameraID = st.Text(0), .Bytes = st.Int(1), .First = TimeOf(st.Int(2))});
          return {};
        });
  }));
  return out;
}

// Recording the same copy twice leaves one row and is no error, so a copy job can repeat its last
// step.
Status Store::AddSegmentCopy(const Context& ctx, std::int64_t segment_id, std::string_view root) {
  return Exec(*impl_, ctx, "INSERT OR IGNORE INTO segment_copies (segment_id, root) VALUES (?, ?)",
              {segment_id, std::string(root)});
}

Status Store::DeleteSegmentCopy(const Context& ctx, std::int64_t segment_id, std::string_view root) {
  return Exec(*impl_, ctx, "DELETE FROM segment_copies WHERE segment_id = ? AND root = ?",
              {segment_id, std::string(root)});
}

Result<std::vector<std::string>> Store::SegmentCopies(const Context& ctx, std::int64_t segment_id) {
  return QueryTexts(*impl_, ctx, "SELECT root FROM segment_copies WHERE segment_id = ? ORDER BY root", {segment_id});
}

// Skips segments whose own root is the target as well as those with a copy row for it, which is
// why root is bound twice. Segments still being written wait until they are complete.
Result<std::vector<store::Segment>> Store::SegmentsWithoutCopy(const Context& ctx, std::string_view camera_id,
                                                               std::string_view root, int limit, Time since) {
  return QuerySegments(*impl_, ctx,
                       "WHERE camera_id = ? AND complete = 1 AND end_ns > ? AND root != ? "
                       "AND id NOT IN (SELECT segment_id FROM segment_copies WHERE root = ?) ORDER BY start_ns LIMIT ?",
                       {std::string(camera_id), Nanos(since), std::string(root), std::string(root), std::int64_t{limit}});
}

Result<std::vector<store::Segment>> Store::SegmentsIn(const Context& ctx, const std::vector<std::string>& roots,
                                                      Time before, std::int64_t after_id, int limit) {
  // No roots can match no rows, so the answer is given without a query.
  if (roots.empty()) return std::vector<store::Segment>{};
  // The roots sit between after_id and the limit in the statement, so they are added in that
  // place.
  std::vector<Value> args{Nanos(before), after_id};
  for (const std::string& r : roots) args.emplace_back(r);
  args.emplace_back(std::int64_t{limit});
  return QuerySegments(*impl_, ctx,
                       "WHERE complete = 1 AND end_ns < ? AND id > ? AND root IN (" + detail::Placeholders(roots.size()) +
                           ") ORDER BY id LIMIT ?",
                       args);
}

// The rows are the segments themselves: their Root is where the original lies, not the root passed
// in.
Result<std::vector<store::Segment>> Store::OldestCopies(const Context& ctx, std::string_view root, int limit) {
  return QuerySegments(*impl_, ctx,
                       "WHERE id IN (SELECT segment_id FROM segment_copies WHERE root = ?) ORDER BY start_ns LIMIT ?",
                       {std::string(root), std::int64_t{limit}});
}

// Leaves the snapshot columns to their defaults; SetEventSnapshot fills them later. A zero End
// creates an open event. The id is written back to e on success only.
Status Store::CreateEvent(const Context& ctx, store::Event& e) {
  return WithSession(*impl_, ctx, [&](Session& s) -> Status {
    ORVANE_TRY(s.Exec("INSERT INTO events (camera_id, kind, start_ns, end_ns) VALUES (?,?,?,?)", e.CameraID, e.Kind,
                      Nanos(e.Start), UnixOrZero(e.End)));
    e.ID = s.conn().LastInsertRowID();
    return {};
  });
}

// Passing the zero time stores 0 and so opens the event again. An unknown id is silently accepted.
Status Store::EndEvent(const Context& ctx, std::int64_t id, Time end) {
  return Exec(*impl_, ctx, "UPDATE events SET end_ns = ? WHERE id = ?", {UnixOrZero(end), id});
}

// Unlike EndEvent this reports a missing event, so the caller learns that the snapshot has no row
// to belong to.
Status Store::SetEventSnapshot(const Context& ctx, std::int64_t id, std::string_view root, std::string_view path) {
  std::int64_t n = 0;
  ORVANE_TRY(Exec(*impl_, ctx, "UPDATE events SET snapshot_root = ?, snapshot_path = ? WHERE id = ?",
                  {std::string(root), std::string(path), id}, &n));
  return detail::ExpectOne(n);
}

Result<store::Event> Store::Event(const Context& ctx, std::int64_t id) {
  ORVANE_TRY_ASSIGN(auto rows, QueryEvents(*impl_, ctx, "WHERE id = ?", {id}));
  if (rows.empty()) return Fail(ErrNotFound);
  return std::move(rows.front());
}

// Overlap test as in SegmentsBetween, except that an open event has no end yet and matches
// whenever it started before `to`. The id makes the order of equal starts definite.
Result<std::vector<store::Event>> Store::EventsBetween(const Context& ctx, std::string_view camera_id, Time from,
                                                       Time to) {
  return QueryEvents(*impl_, ctx,
                     "WHERE camera_id = ? AND start_ns < ? AND (end_ns = 0 OR end_ns > ?) ORDER BY start_ns, id",
                     {std::string(camera_id), Nanos(to), Nanos(from)});
}

// Without end_ns != 0 open events would match, since their stored 0 is below any later time. The
// oldest start comes first, not the oldest end.
Result<std::vector<store::Event>> Store::EventsEndedBefore(const Context& ctx, std::string_view camera_id, Time t,
                                                           int limit) {
  return QueryEvents(*impl_, ctx, "WHERE camera_id = ? AND end_ns != 0 AND end_ns < ? ORDER BY start_ns LIMIT ?",
                     {std::string(camera_id), Nanos(t), std::int64_t{limit}});
}

Result<std::vector<std::string>> Store::EventCameraIDs(const Context& ctx) {
  return QueryTexts(*impl_, ctx, "SELECT DISTINCT camera_id FROM events", {});
}

Status Store::DeleteEvent(const Context& ctx, std::int64_t id) {
  return Exec(*impl_, ctx, "DELETE FROM events WHERE id = ?", {id});
}

// Gives every open event, of all cameras, an end one second after its start: start 100 s becomes
// end 101 s. An event still in progress is closed as well, because the stored 0 is all that is
// looked at.
Status Store::EndOpenEvents(const Context& ctx) {
  constexpr std::int64_t kOneSecondNs = 1'000'000'000;
  return Exec(*impl_, ctx, "UPDATE events SET end_ns = start_ns + ? WHERE end_ns = 0", {kOneSecondNs});
}

}  // namespace orvane::store
