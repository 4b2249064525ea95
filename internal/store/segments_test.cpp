/*
 * Exercises the segment, copy and event queries of Store against a real SQLite file. Each test
 * starts from an empty database in its own directory, adds rows through small helpers and compares
 * the returned ids, order included. Where the store's own view is not enough, a separate sqlite3
 * process reads or changes the same file, to check raw rows, act as another writer or install a
 * trigger. Many rows exist only to be left out: another camera, another stream, an incomplete
 * segment or one that touches a boundary.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include <fmt/format.h>

#include "internal/store/store.hpp"
#include "internal/store/sqlite3_testing.hpp"

namespace orvane::store {
namespace {

using namespace std::chrono_literals;
using testing::Sqlite3;
using testing::TempDir;

// Whole seconds keep the expected values short; the nanosecond precision of stored times is
// checked in CreateUpdateRead.
Time Sec(std::int64_t s) { return Time(std::chrono::seconds(s)); }

// Keeps the order of the rows, so a comparison with a list of ids checks the sorting as well as
// the selection.
std::vector<std::int64_t> IDs(const std::vector<store::Segment>& rows) {
  std::vector<std::int64_t> out;
  for (const auto& r : rows) out.push_back(r.ID);
  return out;
}

// For results whose order the store does not promise, such as RecordingRoots and EventCameraIDs.
// Takes a copy, so the caller's vector is unchanged.
std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// GoogleTest builds a new fixture for each test, so no rows carry over. Members are destroyed in
// reverse order: the store goes before the directory object that its file lives under.
class SegmentsTest : public ::testing::Test {
 protected:
  // A failed ASSERT in SetUp keeps the test body from running, so tests can use store_ without
  // checking it.
  void SetUp() override {
    auto s = Store::Open(db());
    ASSERT_TRUE(s) << s.error().what();
    store_ = std::move(*s);
  }
  std::string db() const { return dir_.File("s.db"); }
  // Adds one segment and returns its id. It uses EXPECT, because ASSERT returns without a value
  // and does not compile in a function that returns one.
  std::int64_t Add(const std::string& camera, const std::string& stream, std::int64_t start_s, std::int64_t end_s,
                   bool complete = true, const std::string& root = "", std::int64_t bytes = 100) {
    store::Segment s{.Root = root,
                     .CameraID = camera,
                     .Stream = stream,
                     .Start = Sec(start_s),
                     .End = Sec(end_s),
                     .Path = camera + "/" + stream + "/" + std::to_string(++n_) + ".mp4",
                     .Bytes = bytes,
                     .Codec = "h264,aac",
                     .Complete = complete};
    EXPECT_TRUE(store_->CreateSegment(ctx_, s));
    return s.ID;
  }
  // An end_s of 0 stands for an open event, so an event ending at second 0 cannot be made with
  // this helper.
  std::int64_t AddEvent(const std::string& camera, const std::string& kind, std::int64_t start_s,
                        std::int64_t end_s) {
    store::Event e{.CameraID = camera, .Kind = kind, .Start = Sec(start_s), .End = end_s ? Sec(end_s) : Time{}};
    EXPECT_TRUE(store_->CreateEvent(ctx_, e));
    return e.ID;
  }
  TempDir dir_;
  Context ctx_;
  std::unique_ptr<Store> store_;
  // Goes into each path, because a second segment with the same path would be refused even with
  // another camera or root.
  int n_ = 0;
};

// The times use all nine decimals, so rounding to micro- or milliseconds anywhere on the way to
// the database and back would fail the comparison. Start and End are equal, as for a segment that
// has only just been opened.
TEST_F(SegmentsTest, CreateUpdateRead) {
  store::Segment s{.Root = "/mnt/a",
                   .CameraID = "door",
                   .Stream = "main",
                   .Start = Time(1'700'000'000'123'456'789ns),
                   .End = Time(1'700'000'000'123'456'789ns),
                   .Path = "door/main/2026/x.mp4",
                   .Codec = "h265"};
  ASSERT_TRUE(store_->CreateSegment(ctx_, s));
  EXPECT_GT(s.ID, 0);
  auto got = store_->Segment(ctx_, s.ID);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, s);

  // These are the fields UpdateSegment writes. Comparing the whole struct afterwards also shows
  // that it left the others alone.
  s.End = s.Start + 60s;
  s.Bytes = 1 << 20;
  s.Complete = true;
  ASSERT_TRUE(store_->UpdateSegment(ctx_, s));
  EXPECT_EQ(*store_->Segment(ctx_, s.ID), s);
  store::Segment ghost{.ID = 999};
  EXPECT_TRUE(store_->UpdateSegment(ctx_, ghost)) << "a missing row is no error";

  // The copy carries the old ID too, but CreateSegment does not insert that field, so the id
  // cannot be what clashes.
  store::Segment dup = s;
  auto r = store_->CreateSegment(ctx_, dup);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrAlreadyExists)) << "paths are unique over all roots";
  EXPECT_TRUE(Is(store_->Segment(ctx_, 999).error(), ErrNotFound));
  EXPECT_TRUE(*store_->SegmentPathExists(ctx_, "door/main/2026/x.mp4"));
  EXPECT_FALSE(*store_->SegmentPathExists(ctx_, "door/main/2026/y.mp4"));
}

// Stats of all cameras, StatsByRoot and TotalBytes read trigger-kept
// totals: they must follow every way rows change, also writes of another
// process (the command line), and be counted afresh for a file whose
// triggers are missing. Compared with a scan of the rows after each step.
TEST_F(SegmentsTest, TotalsFollowEveryChange) {
  // Builds the expected text straight from the rows: a line with count, bytes, oldest and newest,
  // one line per root for complete rows, and the bytes outside one root. The last part counts
  // incomplete rows too, as TotalBytes does.
  const auto scan = [&] {
    return Sqlite3(db(), "SELECT COUNT(*) || ' ' || COALESCE(SUM(bytes),0) || ' ' || COALESCE(MIN(start_ns),0) || "
                         "' ' || COALESCE(MAX(end_ns),0) FROM segments;"
                         "SELECT root || ':' || COUNT(*) || ':' || SUM(bytes) FROM segments WHERE complete = 1 "
                         "GROUP BY root ORDER BY root;"
                         "SELECT 'outside /mnt/x ' || COALESCE(SUM(bytes),0) FROM segments WHERE root != '/mnt/x';")
        .out;
  };
  // Produces the same text from the store's answers, so a step needs no expected numbers of its
  // own. A change to the format here must be made in scan as well.
  const auto totals = [&] {
    auto st = store_->Stats(ctx_, "");
    auto roots = store_->StatsByRoot(ctx_, {});
    auto outside = store_->TotalBytes(ctx_, {"/mnt/x"});
    EXPECT_TRUE(st && roots && outside);
    std::string out =
        fmt::format("{} {} {} {}\n", st->Segments, st->Bytes, UnixNanos(st->Oldest), UnixNanos(st->Newest));
    for (const auto& r : *roots) out += fmt::format("{}:{}:{}\n", r.Root, r.Segments, r.Bytes);
    return out + fmt::format("outside /mnt/x {}\n", *outside);
  };
  // With no rows the sums and times are 0 and there is no line for a root.
  EXPECT_EQ(totals(), "0 0 0 0\noutside /mnt/x 0\n");
  // Incomplete, so it counts in the overall figures but has no root line yet. With the next row
  // the text is 2 segments, 12 bytes, newest end 70 s, then /mnt/x:1:7, then 5 bytes outside
  // /mnt/x.
  const std::int64_t a = Add("door", "main", 10, 70, false, "", 5);
  Add("yard", "sub", 0, 40, true, "/mnt/x", 7);
  EXPECT_EQ(totals(), scan());
  // The steps run in the order listed and each builds on the rows the one before it left.
  struct Step {
    const char* name;
    std::function<void()> change;
  };
  const Step steps[] = {
      {"a recorder grows its open segment",
       [&] {
         auto seg = store_->Segment(ctx_, a);
         ASSERT_TRUE(seg);
         // Size, end and completeness change in one update, so the totals must take 5 bytes from
         // the incomplete group and add 900 to the complete one.
         seg->Bytes = 900;
         seg->End = Sec(200);
         seg->Complete = true;
         ASSERT_TRUE(store_->UpdateSegment(ctx_, *seg));
       }},
      {"a move changes the root only", [&] { ASSERT_TRUE(store_->MoveSegment(ctx_, a, "", "/mnt/x")); }},
      {"retention deletes the newest row", [&] { ASSERT_TRUE(store_->DeleteSegment(ctx_, a)); }},
      {"another process inserts and rewrites rows",
       [&] {
         // These rows never pass through Store, so only triggers inside the file can count them.
         // The sizes 11 and 13 become 22 and 26, which with the remaining 7 makes 55 bytes in
         // three segments.
         ASSERT_EQ(Sqlite3(db(), "INSERT INTO segments (camera_id, stream, start_ns, end_ns, path, bytes) "
                                 "VALUES ('cli', 'main', 5, 6, 'cli/1.mp4', 11), ('cli', 'main', 7, 9, 'cli/2.mp4', 13);"
                                 "UPDATE segments SET bytes = bytes * 2 WHERE camera_id = 'cli';")
                       .exit_code,
                   0);
       }},
      {"a file whose triggers were dropped is counted again on open",
       [&] {
         // The trigger is dropped before the delete, so the totals still contain the deleted rows
         // when the file is closed. Only counting afresh during Open can make them match again.
         ASSERT_TRUE(store_->Close());
         ASSERT_EQ(Sqlite3(db(), "DROP TRIGGER segment_totals_delete; DELETE FROM segments WHERE camera_id = 'cli';")
                       .exit_code,
                   0);
         auto s = Store::Open(db());
         ASSERT_TRUE(s) << s.error().what();
         store_ = std::move(*s);
       }},
      {"and its triggers are back", [&] { ASSERT_EQ(Sqlite3(db(), "DELETE FROM segments;").exit_code, 0); }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    // An ASSERT that fails inside a step returns from its lambda only. The loop goes on, and the
    // trace names the step in each failure message.
    step.change();
    EXPECT_EQ(totals(), scan());
  }
  // Guards against scan and totals being wrong in the same way: after the last delete the text
  // must be exactly that of an empty database.
  EXPECT_EQ(totals(), "0 0 0 0\noutside /mnt/x 0\n");
}

TEST_F(SegmentsTest, SegmentsBetweenIsAnOpenIntervalByStart) {
  // The three segments follow each other without a gap, so each boundary is the end of one and the
  // start of the next. The sub stream and the other camera cover 60..120 s too and must never show
  // up.
  const auto a = Add("door", "main", 0, 60);
  const auto b = Add("door", "main", 60, 120);
  const auto c = Add("door", "main", 120, 150, /*complete=*/false);  // still being written
  Add("door", "sub", 60, 120);
  Add("yard", "main", 60, 120);
  struct Case {
    std::int64_t from, to;
    std::vector<std::int64_t> want;
  };
  const Case cases[] = {
      {60, 120, {b}},         // a ends at from, c starts at to: both left out
      {59, 121, {a, b, c}},   // one nanosecond-range in
      {0, 1000, {a, b, c}},   // the incomplete row too
      {150, 200, {}},         // from equal to the last end
      {-10, 0, {}},
  };
  // The last two cases probe the outer edges: from 150 fails against c's end at 150, and to 0
  // fails against a's start at 0.
  for (const Case& k : cases) {
    auto rows = store_->SegmentsBetween(ctx_, "door", "main", Sec(k.from), Sec(k.to));
    ASSERT_TRUE(rows);
    EXPECT_EQ(IDs(*rows), k.want) << k.from << ".." << k.to;
  }
}

// Two segments share start 60, the case where a walk by start alone would either skip one or never
// get past it.
TEST_F(SegmentsTest, WalkVisitsEqualStartsOnce) {
  const auto a = Add("door", "main", 0, 60);
  const auto b1 = Add("door", "main", 60, 120);
  const auto b2 = Add("door", "main", 60, 90);  // same start, larger id
  const auto c = Add("door", "main", 120, 180);
  Add("door", "sub", 61, 62);

  auto first = store_->SegmentAt(ctx_, "door", "main", Sec(30));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->ID, a);
  // Segment a ends exactly at 60 and so no longer counts, which makes the first one starting at 60
  // the answer.
  auto at_end = store_->SegmentAt(ctx_, "door", "main", Sec(60));
  ASSERT_TRUE(at_end);
  EXPECT_EQ(at_end->ID, b1) << "equal starts come back in id order";
  // The last segment ends at 180, so nothing ends after that time.
  EXPECT_TRUE(Is(store_->SegmentAt(ctx_, "door", "main", Sec(180)).error(), ErrNotFound));

  std::vector<std::int64_t> walked{first->ID};
  store::Segment cur = *first;
  // Each result becomes the cursor for the next call. ErrNotFound is the regular end, and the
  // check makes sure the walk did not stop on some other error.
  for (;;) {
    auto next = store_->NextSegment(ctx_, cur);
    if (!next) {
      EXPECT_TRUE(Is(next.error(), ErrNotFound));
      break;
    }
    walked.push_back(next->ID);
    cur = *next;
  }
  // The exact list shows that nothing was skipped or repeated and that the sub stream's segment at
  // 61 did not slip in.
  EXPECT_EQ(walked, (std::vector<std::int64_t>{a, b1, b2, c}));
}

// The starts are 0 for a, d and e, 30 for c and 60 for b, so the order by start differs from the
// order of creation. The incomplete segment 10..20 would come fourth if it were not filtered out.
TEST_F(SegmentsTest, OldestSegmentsFilters) {
  const auto a = Add("door", "main", 0, 60, true, "");
  const auto b = Add("door", "main", 60, 120, true, "/mnt/x");
  const auto c = Add("yard", "main", 30, 90, true, "/mnt/y");
  Add("door", "main", 10, 20, /*complete=*/false);
  const auto d = Add("door", "sub", 0, 60, true, "/mnt/x");
  const auto e = Add("door", "sub", 0, 30, true, "/mnt/z");  // equal start, earlier end, larger id
  struct Case {
    const char* name;
    int limit;
    std::string camera;
    Time before;
    std::optional<std::string> root;
    std::vector<std::string> excluded;
    std::vector<std::int64_t> want;
  };
  const Case cases[] = {
      {"all complete, oldest first", 10, "", Time{}, std::nullopt, {}, {a, d, e, c, b}},
      {"limit", 2, "", Time{}, std::nullopt, {}, {a, d}},
      {"one root", 10, "", Time{}, "/mnt/x", {}, {d, b}},
      {"the empty root", 10, "", Time{}, "", {}, {a}},
      {"excluded roots", 10, "", Time{}, std::nullopt, {"/mnt/x", "", "/mnt/z"}, {c}},
      {"one camera", 10, "yard", Time{}, std::nullopt, {}, {c}},
      {"one camera, equal starts in id order", 10, "door", Time{}, std::nullopt, {}, {a, d, e, b}},
      {"ended before", 10, "", Sec(90), std::nullopt, {}, {a, d, e}},
  };
  // In the "ended before" case c ends exactly at 90 and is left out, as the comparison is strict.
  // An empty root selects a, whereas no root at all means every root.
  for (const Case& k : cases) {
    auto rows = store_->OldestSegments(ctx_, k.limit, k.camera, k.before, k.root, k.excluded, std::nullopt);
    ASSERT_TRUE(rows) << rows.error().what();
    EXPECT_EQ(IDs(*rows), k.want) << k.name;
  }
}

// Returned means the segment may be listed for deletion, so `returned` is false where an event
// protects it.
TEST_F(SegmentsTest, OldestSegmentsKeepsRecordingsNearEvents) {
  // A segment 1000..1060 s; a person event starts 10 s after it ends.
  const auto seg = Add("door", "main", 1000, 1060);
  // With 30 s of padding the protected window is 970..1090 s: an event must start before 1090 and,
  // unless open, end after 970. That keeps the one ending at 980 and lets go of those starting at
  // 1100 or ending at 960. The case with Since at 1060 fails because the segment's end must be
  // later than Since, not equal.
  const EventKeep keep{.Kinds = {"person", "vehicle"}, .Since = Sec(500), .Padding = 30s};
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::optional<EventKeep> keep;
    bool returned;
  };
  const Case cases[] = {
      {"person event 10 s after", [&] { AddEvent("door", "person", 1070, 1080); }, keep, false},
      {"an open person event", [&] { AddEvent("door", "person", 1070, 0); }, keep, false},
      {"person event ended 20 s before", [&] { AddEvent("door", "person", 900, 980); }, keep, false},
      {"motion instead", [&] { AddEvent("door", "motion", 1070, 1080); }, keep, true},
      {"another camera's person", [&] { AddEvent("yard", "person", 1070, 1080); }, keep, true},
      {"person 40 s after the end", [&] { AddEvent("door", "person", 1100, 1110); }, keep, true},
      {"person ended 40 s before", [&] { AddEvent("door", "person", 900, 960); }, keep, true},
      {"segment ended before Since", [&] { AddEvent("door", "person", 1070, 1080); },
       EventKeep{.Kinds = {"person"}, .Since = Sec(1060), .Padding = 30s}, true},
      {"empty kinds ignore the keep record", [&] { AddEvent("door", "person", 1070, 1080); },
       EventKeep{.Kinds = {}, .Since = Sec(0), .Padding = 30s}, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Removes the previous case's events so that each case is judged by its own. The segment stays
    // in place through all cases.
    ASSERT_EQ(Sqlite3(db(), "DELETE FROM events;").exit_code, 0);
    k.setup();
    auto rows = store_->OldestSegments(ctx_, 200, "", Time{}, std::nullopt, {}, k.keep);
    ASSERT_TRUE(rows) << rows.error().what();
    EXPECT_EQ(IDs(*rows), k.returned ? std::vector<std::int64_t>{seg} : std::vector<std::int64_t>{});
  }
}

TEST_F(SegmentsTest, RootsStatsAndMoves) {
  // The sizes add up to 100 with the incomplete row, and the distinct values make it visible which
  // rows went into a sum.
  const auto a = Add("door", "main", 0, 60, true, "", 10);
  const auto b = Add("door", "main", 60, 120, true, "/mnt/x", 20);
  const auto c = Add("yard", "sub", 30, 90, true, "/mnt/x", 30);
  const auto inc = Add("yard", "main", 100, 130, false, "/mnt/y", 40);
  // Only a copy lies on /mnt/z, so RecordingRoots must list that root and SegmentRoots must not.
  ASSERT_TRUE(store_->AddSegmentCopy(ctx_, a, "/mnt/z"));

  EXPECT_EQ(Sorted(*store_->SegmentRoots(ctx_)), (std::vector<std::string>{"", "/mnt/x", "/mnt/y"}));
  EXPECT_EQ(Sorted(*store_->RecordingRoots(ctx_)), (std::vector<std::string>{"", "/mnt/x", "/mnt/y", "/mnt/z"}));
  EXPECT_EQ(Sorted(*store_->SegmentCameraIDs(ctx_)), (std::vector<std::string>{"door", "yard"}));

  auto by_root = store_->StatsByRoot(ctx_, {});
  ASSERT_TRUE(by_root);
  EXPECT_EQ(*by_root, (std::vector<RootStats>{{"", 1, 10}, {"/mnt/x", 2, 50}})) << "complete rows only";
  EXPECT_EQ(*store_->StatsByRoot(ctx_, {""}), (std::vector<RootStats>{{"/mnt/x", 2, 50}}));

  // Of the segments not on /mnt/x, one is incomplete, which leaves a alone.
  auto outside = store_->SegmentsOutside(ctx_, {"/mnt/x"}, 0, 200);
  ASSERT_TRUE(outside);
  EXPECT_EQ(IDs(*outside), (std::vector<std::int64_t>{a}));
  EXPECT_EQ(IDs(*store_->SegmentsOutside(ctx_, {}, a, 1)), (std::vector<std::int64_t>{b})) << "pages after an id";

  auto all = store_->Stats(ctx_, "");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->Segments, 4);
  EXPECT_EQ(all->Bytes, 100);
  EXPECT_EQ(all->Oldest, Sec(0));
  EXPECT_EQ(all->Newest, Sec(130)) << "incomplete rows count";
  // A camera without rows is no error: it gives zero counts and zero times.
  auto none = store_->Stats(ctx_, "ghost");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->Segments, 0);
  EXPECT_EQ(none->Bytes, 0);
  EXPECT_TRUE(IsZero(none->Oldest));
  EXPECT_TRUE(IsZero(none->Newest));

  // Starts from 30 s on count, the bound included. For door that is b with 20 bytes; a started at
  // 0 and is out. For yard c and the incomplete row give 30 + 40 = 70, with the first start at 30.
  auto since = store_->RecordedSince(ctx_, Sec(30));
  ASSERT_TRUE(since);
  EXPECT_EQ(*since, (std::vector<Recorded>{{"door", 20, Sec(60)}, {"yard", 70, Sec(30)}}));

  ASSERT_TRUE(store_->MoveSegment(ctx_, b, "/mnt/x", "/mnt/z"));
  EXPECT_EQ(store_->Segment(ctx_, b)->Root, "/mnt/z");
  // The call still names the root b had before the first move, so it matches no row.
  EXPECT_TRUE(Is(store_->MoveSegment(ctx_, b, "/mnt/x", "/mnt/y").error(), ErrNotFound)) << "already moved";
  EXPECT_EQ(store_->Segment(ctx_, b)->Root, "/mnt/z") << "and nothing changed";
  EXPECT_TRUE(Is(store_->MoveSegment(ctx_, 999, "", "/mnt/y").error(), ErrNotFound));

  auto incomplete = store_->IncompleteSegments(ctx_);
  ASSERT_TRUE(incomplete);
  EXPECT_EQ(IDs(*incomplete), (std::vector<std::int64_t>{inc}));
  (void)c;
}

// Each row stands for one reason to copy or not: a needs a copy, b already lies on /mnt/m, c has a
// copy there, `old` ended before the time asked for, and the last one is incomplete.
TEST_F(SegmentsTest, Copies) {
  const auto a = Add("door", "main", 0, 60, true, "");
  const auto b = Add("door", "main", 60, 120, true, "/mnt/m");
  const auto c = Add("door", "main", 120, 180, true, "");
  const auto old = Add("door", "main", -100, -40, true, "");
  Add("door", "main", 180, 240, false, "");
  ASSERT_TRUE(store_->AddSegmentCopy(ctx_, c, "/mnt/m"));
  ASSERT_TRUE(store_->AddSegmentCopy(ctx_, c, "/mnt/m")) << "twice is no error";
  ASSERT_TRUE(store_->AddSegmentCopy(ctx_, c, "/mnt/a"));
  EXPECT_EQ(*store_->SegmentCopies(ctx_, c), (std::vector<std::string>{"/mnt/a", "/mnt/m"}));
  // Counts raw rows, since a duplicate would show there directly: three calls, two distinct
  // copies.
  EXPECT_EQ(Sqlite3(db(), "SELECT COUNT(*) FROM segment_copies;").out, "2\n");

  // The mirror's work: complete rows after `since`, not on the root and without a copy there.
  auto todo = store_->SegmentsWithoutCopy(ctx_, "door", "/mnt/m", 1024, Sec(0));
  ASSERT_TRUE(todo);
  EXPECT_EQ(IDs(*todo), (std::vector<std::int64_t>{a}));
  EXPECT_EQ(IDs(*store_->OldestCopies(ctx_, "/mnt/m", 200)), (std::vector<std::int64_t>{c}));

  ASSERT_TRUE(store_->DeleteSegmentCopy(ctx_, c, "/mnt/a"));
  EXPECT_EQ(*store_->SegmentCopies(ctx_, c), (std::vector<std::string>{"/mnt/m"}));

  ASSERT_TRUE(store_->DeleteSegment(ctx_, c));
  EXPECT_TRUE(Is(store_->Segment(ctx_, c).error(), ErrNotFound));
  EXPECT_TRUE(store_->SegmentCopies(ctx_, c)->empty()) << "its copy rows go with it";
  ASSERT_TRUE(store_->DeleteSegment(ctx_, c)) << "a missing row is no error";

  // An empty list of roots means no segments, whereas for SegmentsOutside it means all of them.
  EXPECT_TRUE(store_->SegmentsIn(ctx_, {}, Sec(1000), 0, 200)->empty());
  // The row `old` starts first but was added after a, so the result shows the order by id and not
  // by start.
  auto in = store_->SegmentsIn(ctx_, {"", "/mnt/m"}, Sec(120), 0, 200);
  ASSERT_TRUE(in);
  EXPECT_EQ(IDs(*in), (std::vector<std::int64_t>{a, old})) << "ended before 120 s (b ends at it), by id";
  EXPECT_EQ(IDs(*store_->SegmentsIn(ctx_, {"/mnt/m"}, Sec(121), 0, 200)), (std::vector<std::int64_t>{b}));
  // Paging: after id a with a limit of 1 the next match is b, and `old` would come on the
  // following page.
  EXPECT_EQ(IDs(*store_->SegmentsIn(ctx_, {"", "/mnt/m"}, Sec(1000), a, 1)), (std::vector<std::int64_t>{b}));
}

// Makes the second of the two deletes fail and checks that the first one is undone.
TEST_F(SegmentsTest, DeleteSegmentIsOneTransaction) {
  const auto a = Add("door", "main", 0, 60);
  ASSERT_TRUE(store_->AddSegmentCopy(ctx_, a, "/mnt/m"));
  // The trigger refuses deletes on segments only, so the delete on segment_copies before it still
  // goes through and has to be rolled back.
  ASSERT_EQ(Sqlite3(db(), "CREATE TRIGGER keep_segments BEFORE DELETE ON segments "
                          "BEGIN SELECT RAISE(ABORT, 'refused'); END;")
                .exit_code,
            0);
  auto s = store_->DeleteSegment(ctx_, a);
  ASSERT_FALSE(s);
  // The trigger's own text arrives unchanged in the error, which also proves that the call failed
  // for the intended reason.
  EXPECT_EQ(s.error().what(), "refused");
  EXPECT_EQ(*store_->SegmentCopies(ctx_, a), (std::vector<std::string>{"/mnt/m"}))
      << "the copy rows are not lost when the segment row stays";
}

// Follows events through creation, queries, snapshot, ending, reopening and deletion. Later steps
// depend on the state left by earlier ones.
TEST_F(SegmentsTest, Events) {
  const auto open = AddEvent("door", "motion", 100, 0);
  const auto ended = AddEvent("door", "person", 50, 80);
  const auto later = AddEvent("door", "person", 200, 210);
  const auto same_start = AddEvent("door", "vehicle", 50, 60);
  AddEvent("yard", "motion", 100, 0);
  // Reads the stored number itself: open events are found by comparing with 0 in SQL, so the zero
  // time must not be stored as anything else.
  EXPECT_EQ(Sqlite3(db(), "SELECT end_ns FROM events WHERE id = " + std::to_string(open) + ";").out, "0\n");

  auto e = store_->Event(ctx_, open);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Kind, "motion");
  EXPECT_TRUE(IsZero(e->End));
  EXPECT_TRUE(Is(store_->Event(ctx_, 999).error(), ErrNotFound));

  // In 70..150 s the event 50..80 overlaps and the open one started at 100. The event ending at 60
  // is over before 70, and the one at 200 starts too late.
  auto between = store_->EventsBetween(ctx_, "door", Sec(70), Sec(150));
  ASSERT_TRUE(between);
  std::vector<std::int64_t> ids;
  for (const auto& ev : *between) ids.push_back(ev.ID);
  EXPECT_EQ(ids, (std::vector<std::int64_t>{ended, open})) << "the open event counts as running";
  between = store_->EventsBetween(ctx_, "door", Sec(0), Sec(1000));
  ids.clear();
  for (const auto& ev : *between) ids.push_back(ev.ID);
  EXPECT_EQ(ids, (std::vector<std::int64_t>{ended, same_start, open, later})) << "by start, then id";

  // The open event's stored 0 is less than 100 s, yet it must not count as ended.
  auto old = store_->EventsEndedBefore(ctx_, "door", Sec(100), 200);
  ASSERT_TRUE(old);
  ASSERT_EQ(old->size(), 2u);
  EXPECT_EQ((*old)[0].ID, ended);
  EXPECT_EQ((*old)[1].ID, same_start);

  ASSERT_TRUE(store_->SetEventSnapshot(ctx_, later, "/mnt/a", "door/snap.jpg"));
  e = store_->Event(ctx_, later);
  EXPECT_EQ(e->SnapshotRoot, "/mnt/a");
  EXPECT_EQ(e->SnapshotPath, "door/snap.jpg");
  EXPECT_TRUE(Is(store_->SetEventSnapshot(ctx_, 999, "", "x").error(), ErrNotFound));

  ASSERT_TRUE(store_->EndEvent(ctx_, later, Sec(220)));
  EXPECT_EQ(store_->Event(ctx_, later)->End, Sec(220));
  // Besides testing the reopening, this leaves a second open event for EndOpenEvents below.
  ASSERT_TRUE(store_->EndEvent(ctx_, later, Time{}));
  EXPECT_TRUE(IsZero(store_->Event(ctx_, later)->End)) << "the zero time reopens";
  ASSERT_TRUE(store_->EndEvent(ctx_, 999, Sec(1))) << "a missing row is no error";

  // Both ends are computed from the start, so 100 gives 101 and 200 gives 201. The earlier end of
  // 220 plays no part.
  ASSERT_TRUE(store_->EndOpenEvents(ctx_));
  EXPECT_EQ(store_->Event(ctx_, open)->End, Sec(101));
  EXPECT_EQ(store_->Event(ctx_, later)->End, Sec(201));
  EXPECT_EQ(store_->Event(ctx_, ended)->End, Sec(80)) << "ended events stay";

  EXPECT_EQ(Sorted(*store_->EventCameraIDs(ctx_)), (std::vector<std::string>{"door", "yard"}));
  ASSERT_TRUE(store_->DeleteEvent(ctx_, open));
  EXPECT_TRUE(Is(store_->Event(ctx_, open).error(), ErrNotFound));
  // Deleting an event that is already gone is no error.
  ASSERT_TRUE(store_->DeleteEvent(ctx_, open));
}

}  // namespace
}  // namespace orvane::store
