/*
 * Runs real cleaning passes against a database and small files in a temporary directory, with the
 * clock fixed at kNow and free space computed from the files left on disk. A test saves settings,
 * adds rows and files through the fixture's helpers, calls Once and then looks at rows and files
 * separately, since a pass has to remove both. Settings are read from the store during the pass,
 * so they must be saved before it. One test drives Run on a thread of its own and watches the log,
 * and the Horizon tests are plain arithmetic on estimates without the fixture.
 */
#include "internal/retention/cleaner.hpp"

#include <cmath>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/file.hpp"
#include "internal/base/json.hpp"
#include "internal/base/log.hpp"
#include "internal/mp4/stream_testing.hpp"
#include "internal/testing/temp_dir.hpp"
#include "internal/segment/rel_path.hpp"

namespace orvane::retention {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::int64_t kMiB = 1 << 20;
const Time kNow = FromUnixNanos(1'780'000'000'000'000'000);  // mid-2026

// Real folders and a real store; the clock and the volume sizes are the test's.
class CleanerTest : public ::testing::Test {
 protected:
  // AgeTable also calls this by hand after TearDown, which has removed dir_ itself. Folder("rec")
  // therefore comes before Store::Open: it creates the directory again for the database to go
  // into.
  void SetUp() override {
    dir_ = tmp_.path();
    rec_ = Folder("rec", true);
    auto s = store::Store::Open(dir_ + "/db.sqlite");
    ASSERT_TRUE(s.has_value()) << s.error().what();
    store_ = std::move(*s);
    storage_ = std::make_unique<storage::Storage>(rec_, "");
    cleaner_ = std::make_unique<Cleaner>(*store_, *storage_);
    cleaner_->Now = [] { return kNow; };
    // Each volume's free space is its size less the recordings in its folder, so
    // it grows as the cleaner removes files.
    cleaner_->DiskUsage = [this](const std::string& folder) -> Result<storage::Usage> {
      // A folder without an entry reads as a wholly free volume, 100 %, so no floor up to 100
      // deletes anything there.
      const auto it = volume_bytes_.find(folder);
      if (it == volume_bytes_.end()) return storage::Usage{1 << 30, 1 << 30};
      std::uint64_t used = 0;
      for (const auto& e : fs::recursive_directory_iterator(folder))
        if (e.is_regular_file() && e.path().extension() == ".mp4") used += e.file_size();
      // Both numbers are unsigned: without the test, files larger than the volume would wrap round
      // to a huge free space and the pass would never see it as low.
      return storage::Usage{it->second, it->second > used ? it->second - used : 0};
    };
    // Zero switches the default age limit and the free-space pass off, so that a test turns on
    // just the limit it is about.
    store::Settings st;
    st.DefaultRetentionDays = 0;
    st.MinFreePercent = 0;
    Save(st);
  }
  // The order matters: the Cleaner holds references to the store and the storage and goes first,
  // and the store is gone before its database file is removed.
  void TearDown() override {
    cleaner_.reset();
    store_.reset();
    fs::remove_all(dir_);
  }
  std::string Folder(const std::string& name, bool prepared) {
    const std::string f = dir_ + "/" + name;
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and so can't be
    // used in a function that returns one. The same goes for Add.
    EXPECT_TRUE(MkdirAll(f, 0750).has_value());
    if (prepared) {
      EXPECT_TRUE(storage::Prepare(f).has_value());
    }
    return f;
  }
  // A failed ASSERT leaves only this helper, not the test that called it; AddCamera and Once
  // behave the same way.
  void Save(const store::Settings& st) { ASSERT_TRUE(store_->SaveSettings(ctx_, st).has_value()); }
  // Zero days fall back to the settings: `days` to DefaultRetentionDays, `event_days` to
  // EventRetentionDays.
  void AddCamera(const std::string& id, int days, int event_days = 0) {
    store::Camera c{.ID = id, .Name = id, .RetentionDays = days, .EventRetentionDays = event_days};
    ASSERT_TRUE(store_->CreateCamera(ctx_, c).has_value());
  }
  // A complete segment with a file of `file_bytes` on `root` ("" = rec); the
  // row claims `row_bytes` (the file's size when negative).
  store::Segment Add(const std::string& camera, Time start, Duration length, const std::string& root = "",
                     std::int64_t file_bytes = 100, std::int64_t row_bytes = -1, bool complete = true) {
    // The path is made from camera, stream and start, so segments of one camera on the same root
    // need different starts or they would share a file.
    store::Segment s{.Root = root,
                     .CameraID = camera,
                     .Stream = "main",
                     .Start = start,
                     .End = start + length,
                     .Path = segment::RelPath(camera, "main", start),
                     .Bytes = row_bytes < 0 ? file_bytes : row_bytes,
                     .Codec = "h264",
                     .Complete = complete};
    const std::string file = storage_->File(s);
    EXPECT_TRUE(MkdirAll(fs::path(file).parent_path().string(), 0750).has_value());
    // The two sizes serve different passes: the size cap adds up the bytes in the rows, while the
    // DiskUsage hook measures the files. A row can thus claim 300 MiB with only 100 bytes on disk.
    EXPECT_TRUE(WriteFile(file, std::string(static_cast<std::size_t>(file_bytes), 'x'), 0640).has_value());
    // Gives `s` the ID by which Kept and the copy calls find the row, so `s` is returned only
    // after this call.
    EXPECT_TRUE(store_->CreateSegment(ctx_, s).has_value());
    return s;
  }
  // Asks for the row alone; whether the file is still there is checked with Exists.
  bool Kept(const store::Segment& s) { return store_->Segment(ctx_, s.ID).has_value(); }
  void Once() {
    Status s = cleaner_->Once(ctx_);
    ASSERT_TRUE(s.has_value()) << s.error().what();
  }

  Context ctx_;
  orvane::testing::TempDir tmp_;
  std::string dir_, rec_;
  // The key must be spelled exactly like the location path that the free-space pass hands to
  // DiskUsage, otherwise the lookup falls back to the wholly free volume.
  std::map<std::string, std::uint64_t> volume_bytes_;
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<storage::Storage> storage_;
  std::unique_ptr<Cleaner> cleaner_;
};

// Every case has one segment of the given age and one from the last minute, which must survive
// whatever the limits are. The row, the file and the day folder of the older one have to share the
// same fate.
TEST_F(CleanerTest, AgeTable) {
  struct Case {
    const char* name;
    int default_days;
    int camera_days;  // -1: the camera is not configured (deleted)
    // 0: settings_event_days applies.
    int camera_event_days;
    int settings_event_days;
    std::vector<std::string> kept_kinds;
    Duration ended_ago;
    const char* event_kind;  // nullptr: none; an event starting 20 s after the segment's end
    bool deleted;
  };
  // With 7 days of retention and 30 event days, a segment 10 days old is past its cutoff but stays
  // beside a "person" event; at 40 days the event itself is older than the 30 days and protects
  // nothing. Equal day counts (7 and 7) set up no event rule at all. 2'000'000'000 days overflow
  // the nanosecond range, so DaysBefore returns its minimum: as a retention cutoff this means
  // nothing is old enough, as an event bound it means no event is too old.
  const Case cases[] = {
      {"own days, older", 30, 7, 0, 0, {}, 8 * 24h, nullptr, true},
      {"own days, younger", 30, 7, 0, 0, {}, 6 * 24h, nullptr, false},
      {"default days, older", 30, 0, 0, 0, {}, 31 * 24h, nullptr, true},
      {"default days, younger", 30, 0, 0, 0, {}, 29 * 24h, nullptr, false},
      {"no limit at all", 0, 0, 0, 0, {}, 3000 * 24h, nullptr, false},
      {"deleted camera: the default", 30, -1, 0, 0, {}, 31 * 24h, nullptr, true},
      {"beside a kept event", 30, 7, 30, 0, {"person"}, 10 * 24h, "person", false},
      {"event days from the settings", 30, 7, 0, 30, {"person"}, 10 * 24h, "person", false},
      {"beside an event of another kind", 30, 7, 30, 0, {"person"}, 10 * 24h, "motion", true},
      {"kept event too old", 30, 7, 30, 0, {"person"}, 40 * 24h, "person", true},
      {"event days not longer", 30, 7, 7, 0, {"person"}, 10 * 24h, "person", true},
      {"no kinds kept", 30, 7, 30, 0, {}, 10 * 24h, "person", true},
      {"days past the time range", 30, 2'000'000'000, 0, 0, {}, 3000 * 24h, nullptr, false},
      {"event days past the time range", 30, 7, 2'000'000'000, 0, {"person"}, 10 * 24h, "person", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Gives each case an empty store and empty folders; rows left from the case before would
    // change the outcome.
    TearDown();
    SetUp();
    store::Settings st;
    st.DefaultRetentionDays = c.default_days;
    st.EventRetentionDays = c.settings_event_days;
    st.EventKindsKept = c.kept_kinds;
    st.MinFreePercent = 0;
    Save(st);
    // Without a camera row the segment still names "cam", and the age pass goes by the cameras
    // found in segments, so the default days apply to it.
    if (c.camera_days >= 0) AddCamera("cam", c.camera_days, c.camera_event_days);
    const Time end = kNow - c.ended_ago;
    const store::Segment old = Add("cam", end - 60s, 60s);
    // Today's segment keeps the camera's folder; the old one's day folder empties.
    const store::Segment recent = Add("cam", kNow - 60s, 30s);
    if (c.event_kind) {
      // The 20 s gap lies within kEventPadding (30 s). The event doesn't overlap the segment, so
      // only the padding can save it.
      store::Event e{.CameraID = "cam", .Kind = c.event_kind, .Start = end + 20s, .End = end + 25s};
      ASSERT_TRUE(store_->CreateEvent(ctx_, e).has_value());
    }
    Once();
    EXPECT_EQ(Kept(old), !c.deleted);
    EXPECT_EQ(Exists(storage_->File(old)), !c.deleted);
    // The emptied day folder goes; the camera's folder with today's stays.
    EXPECT_EQ(fs::exists(fs::path(storage_->File(old)).parent_path()), !c.deleted);
    EXPECT_TRUE(Kept(recent));
  }
}

TEST_F(CleanerTest, SizeCapCountsConnectedDrivesOnly) {
  const std::string usb = Folder("usb", true);
  const std::string gone = dir_ + "/unplugged";  // no folder: an unplugged drive
  store::Settings st;
  st.DefaultRetentionDays = 0;
  st.MinFreePercent = 0;
  st.MaxStorageGB = 1.5;  // 1536 MiB
  Save(st);
  AddCamera("cam", 0);
  const Time t0 = kNow - 10 * 24h;
  std::vector<store::Segment> away, connected;
  // 5 GiB on the unplugged drive: alone over the cap, and not deletable.
  for (int i = 0; i < 5; i++) {
    // Written straight to the store, as there is no file to create. These rows are older than all
    // the connected ones, so an oldest-first pass that didn't exclude their root would take them
    // first.
    store::Segment s{.Root = gone, .CameraID = "cam", .Stream = "main", .Start = t0 - (i + 1) * 1h,
                     .End = t0 - (i + 1) * 1h + 60s, .Path = segment::RelPath("cam", "main", t0 - (i + 1) * 1h),
                     .Bytes = 1024 * kMiB, .Codec = "h264", .Complete = true};
    ASSERT_TRUE(store_->CreateSegment(ctx_, s).has_value());
    away.push_back(s);
  }
  // 8 x 300 MiB on the connected drives, oldest first alternating, and an
  // open segment of 100 MiB that counts but is never deleted.
  for (int i = 0; i < 8; i++)
    connected.push_back(Add("cam", t0 + i * 1min, 60s, i % 2 ? usb : "", 100, 300 * kMiB));
  // Its 100 MiB decide the result: without them the total would be 2400 MiB, and three deletions
  // (1500 MiB) would already meet the cap of 1536.
  const store::Segment open = Add("cam", kNow - 30s, 30s, "", 100, 100 * kMiB, false);

  Once();
  // 2500 MiB counted: four deletions bring it to 1300 MiB; three leave 1600.
  for (std::size_t i = 0; i < connected.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Kept(connected[i]), i >= 4);
    EXPECT_EQ(Exists(storage_->File(connected[i])), i >= 4);
  }
  EXPECT_TRUE(Kept(open));
  for (const store::Segment& s : away) {
    auto row = store_->Segment(ctx_, s.ID);
    ASSERT_TRUE(row.has_value());
    // Compares the whole row, so the pass must not have altered it either.
    EXPECT_EQ(*row, s);
  }
  // A second pass finds the cap met.
  Once();
  for (std::size_t i = 4; i < connected.size(); i++) EXPECT_TRUE(Kept(connected[i]));
}

TEST_F(CleanerTest, FreeSpaceFloorPerLocationAndMirrorCopies) {
  const std::string usb = Folder("usb", true);
  const std::string mirror = Folder("mirror", true);
  storage_->SetLocations({{1, usb, "record", true}, {2, mirror, "mirror", true}});
  store::Settings st;
  st.DefaultRetentionDays = 0;
  // The test is "less than", so a volume at exactly 50 % is left alone.
  st.MinFreePercent = 50;
  Save(st);
  volume_bytes_[rec_] = 1000;    // 8 x 100 bytes: 20 % free
  volume_bytes_[usb] = 1000;     // 2 x 100 bytes: 80 % free
  // After one copy is gone 300 of 500 bytes are used, 40 % free and still low; after the second it
  // is 60 %, and the pass stops.
  volume_bytes_[mirror] = 500;   // 4 copies of 100 bytes: 20 % free
  std::vector<store::Segment> on_rec, on_usb;
  const Time t0 = kNow - 24h;
  for (int i = 0; i < 8; i++) on_rec.push_back(Add("cam", t0 + i * 1min, 60s));
  // An hour older than everything on rec: if the pass for rec weren't limited to its own root,
  // these would be deleted first.
  for (int i = 0; i < 2; i++) on_usb.push_back(Add("cam", t0 - 1h + i * 1min, 60s, usb));
  for (int i = 0; i < 4; i++) {
    // Copies of the four newest segments. Deleting a segment also removes its copies, so copies of
    // the three that rec loses would vanish for the wrong reason.
    store::Segment copy = on_rec[static_cast<std::size_t>(4 + i)];
    copy.Root = mirror;
    const std::string file = storage_->File(copy);
    ASSERT_TRUE(MkdirAll(fs::path(file).parent_path().string(), 0750).has_value());
    ASSERT_TRUE(WriteFile(file, std::string(100, 'x'), 0640).has_value());
    ASSERT_TRUE(store_->AddSegmentCopy(ctx_, copy.ID, mirror).has_value());
  }

  Once();
  // rec: three deletions leave 500 bytes used, 50 % free; the rest stays.
  for (std::size_t i = 0; i < on_rec.size(); i++) EXPECT_EQ(Kept(on_rec[i]), i >= 3) << i;
  // usb has space: its older segments stay.
  for (const store::Segment& s : on_usb) EXPECT_TRUE(Kept(s));
  // The mirror loses its two oldest copies, the segments keep their rows and files.
  for (int i = 0; i < 4; i++) {
    const store::Segment& s = on_rec[static_cast<std::size_t>(4 + i)];
    store::Segment copy = s;
    copy.Root = mirror;
    auto copies = store_->SegmentCopies(ctx_, s.ID);
    ASSERT_TRUE(copies.has_value());
    EXPECT_EQ(copies->size(), i < 2 ? 0u : 1u) << i;
    EXPECT_EQ(Exists(storage_->File(copy)), i >= 2) << i;
    EXPECT_TRUE(Kept(s));
    EXPECT_TRUE(Exists(storage_->File(s)));
  }
}

TEST_F(CleanerTest, SkipsARowRemovedMeanwhile) {
  store::Settings st;
  st.DefaultRetentionDays = 0;
  st.MinFreePercent = 50;
  Save(st);
  volume_bytes_[rec_] = 600;  // 6 x 100 bytes: three must go
  std::vector<store::Segment> rows;
  for (int i = 0; i < 6; i++) rows.push_back(Add("cam", kNow - 24h + i * 1min, 60s));
  // Another task removes the second row (and its file) after the batch was
  // read, when the condition is tested before it.
  auto usage = cleaner_->DiskUsage;
  int calls = 0;
  cleaner_->DiskUsage = [&](const std::string& folder) -> Result<storage::Usage> {
    // The first call comes before the batch is read, and the batch's first segment is deleted
    // without asking again. The second call is therefore the test just before rows[1], which by
    // then is in the batch. With it gone, 400 of 600 bytes remain in use; DeleteSegment finds no
    // row and frees nothing, so rows[2] goes too and leaves 300, exactly 50 %.
    if (folder == rec_ && ++calls == 2) {
      EXPECT_TRUE(store_->DeleteSegment(ctx_, rows[1].ID).has_value());
      fs::remove(storage_->File(rows[1]));
    }
    // `usage` is a copy of the fixture's hook taken before the replacement; calling
    // cleaner_->DiskUsage here would recurse without end.
    return usage(folder);
  };
  Once();
  // The removed row is passed over and the space is still short: the next one goes.
  for (std::size_t i = 0; i < rows.size(); i++) EXPECT_EQ(Kept(rows[i]), i >= 3) << i;
}

// Covers the three ways a cutoff is chosen: the start of the oldest segment, the camera's
// retention when it has no segments, and the present for a camera that is neither configured nor
// recorded.
TEST_F(CleanerTest, EventsFollowTheirRecordings) {
  store::Settings st;
  st.DefaultRetentionDays = 0;
  st.MinFreePercent = 0;
  Save(st);
  AddCamera("kept", 0);     // no segments, no limit: its events stay
  AddCamera("recorded", 0);  // events before its oldest segment go
  const Time oldest = kNow - 5 * 24h;
  Add("recorded", oldest, 60s);
  auto event = [&](const std::string& camera, Time start, Time end, const std::string& snapshot = "") {
    store::Event e{.CameraID = camera, .Kind = "motion", .Start = start, .End = end};
    EXPECT_TRUE(store_->CreateEvent(ctx_, e).has_value());
    if (!snapshot.empty()) {
      // The empty root resolves to rec_, which is why the file is written below that folder. The
      // pass removes a snapshot only when its path lies within its root.
      EXPECT_TRUE(store_->SetEventSnapshot(ctx_, e.ID, "", snapshot).has_value());
      EXPECT_TRUE(MkdirAll(fs::path(rec_ + "/" + snapshot).parent_path().string(), 0750).has_value());
      EXPECT_TRUE(WriteFile(rec_ + "/" + snapshot, "jpeg", 0640).has_value());
    }
    return e;
  };
  const store::Event gone_ended = event("gone", kNow - 2h, kNow - 1h, "snapshots/gone/1.jpg");
  // A zero end marks an event still going on. It hasn't ended before any cutoff, so it stays even
  // though its camera is gone.
  const store::Event gone_open = event("gone", kNow - 2h, Time{});
  const store::Event kept = event("kept", kNow - 900 * 24h, kNow - 899 * 24h);
  const store::Event before = event("recorded", oldest - 2h, oldest - 1h, "snapshots/recorded/1.jpg");
  // Ends exactly at the cutoff, and only events that ended before it are deleted.
  const store::Event at = event("recorded", oldest - 2h, oldest);
  const store::Event after = event("recorded", oldest + 1h, oldest + 2h);

  Once();
  auto exists = [&](const store::Event& e) { return store_->Event(ctx_, e.ID).has_value(); };
  EXPECT_FALSE(exists(gone_ended));
  EXPECT_FALSE(Exists(rec_ + "/snapshots/gone/1.jpg"));
  EXPECT_TRUE(exists(gone_open));
  EXPECT_TRUE(exists(kept));
  EXPECT_FALSE(exists(before));
  EXPECT_FALSE(Exists(rec_ + "/snapshots/recorded/1.jpg"));
  EXPECT_TRUE(exists(at));
  EXPECT_TRUE(exists(after));
}

TEST_F(CleanerTest, RunLogsAFailedPassAndStopsWithItsContext) {
  store::Settings st;
  // A floor above zero is needed for the pass to call DiskUsage at all.
  st.MinFreePercent = 10;
  Save(st);
  cleaner_->DiskUsage = [](const std::string&) -> Result<storage::Usage> {
    return std::unexpected(NewError("statfs: input/output error"));
  };
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;
  // The sink runs on the cleaner's thread, hence the lock around `lines`. It refers to locals of
  // this test and must be taken out before they go.
  SetLogSink([&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
    cv.notify_all();
  });
  auto [ctx, cancel] = WithCancel(Background());
  std::jthread run([&, c = ctx] { cleaner_->Run(c); });
  {
    std::unique_lock lock(mu);
    // EXPECT and not ASSERT: an early return would skip cancel(), and the jthread's destructor
    // would then join a Run that nothing has told to stop.
    EXPECT_TRUE(cv.wait_for(lock, 30s, [&] {
      return !lines.empty() && lines.back().ends_with("retention: statfs: input/output error");
    }));
  }
  // After the failed pass Run waits out the rest of its minute; ending the context cuts that wait
  // short, so the join returns promptly.
  cancel();
  run.join();
  SetLogSink(nullptr);
}

TEST(Horizon, Table) {
  constexpr double kGB = 1e9;
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Want {
    double kept;
    bool by_space;
  };
  struct Case {
    const char* name;
    std::vector<std::pair<double, int>> cameras;  // bytes per day, retention days
    double capacity;
    double result;
    std::vector<Want> want;
  };
  // First case: both cameras together write 20 GB a day, so 7 days take 140 GB. The remaining 160
  // GB go to the unlimited camera at 10 GB a day, 16 more days, which makes 23. With 100 GB the
  // space runs out before the first limit, after 100 / 20 = 5 days for both. Retention days of 0
  // and -3 both mean no limit.
  const Case cases[] = {
      {"one reaches its limit, the other grows alone", {{10 * kGB, 7}, {10 * kGB, 0}}, 300 * kGB, 23,
       {{7, false}, {23, true}}},
      {"both limited by space", {{10 * kGB, 7}, {10 * kGB, 0}}, 100 * kGB, 5, {{5, true}, {5, true}}},
      {"no limits, nothing recorded", {{0, 0}, {0, -3}}, 100 * kGB, kInf, {{0, false}, {0, false}}},
      {"every limit reached", {{10 * kGB, 3}, {5 * kGB, 2}}, 1000 * kGB, kInf, {{3, false}, {2, false}}},
      {"no capacity", {{10 * kGB, 7}}, 0, 0, {{0, true}}},
      {"order by limit, not by place", {{10 * kGB, 0}, {10 * kGB, 7}}, 300 * kGB, 23, {{23, true}, {7, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<CameraEstimate> est;
    for (const auto& [bpd, days] : c.cameras) est.push_back({.BytesPerDay = bpd, .RetentionDays = days});
    const double got = Horizon(est, c.capacity);
    // Infinity needs its own check: EXPECT_NEAR would subtract infinity from infinity, get NaN and
    // fail.
    if (std::isinf(c.result)) {
      EXPECT_TRUE(std::isinf(got)) << got;
    } else {
      EXPECT_NEAR(got, c.result, 1e-9);
    }
    // Horizon sorts indexes and not the estimates, so results stand in the order of the input.
    for (std::size_t i = 0; i < est.size(); i++) {
      EXPECT_NEAR(est[i].KeptDays, c.want[i].kept, 1e-9) << i;
      EXPECT_EQ(est[i].BySpace, c.want[i].by_space) << i;
    }
  }
}

TEST(Horizon, JSONKeysInOrder) {
  const CameraEstimate e{.ID = "door", .Name = "Door", .BytesPerDay = 5, .RetentionDays = 7, .KeptDays = 2.5,
                         .BySpace = true};
  // Compares the text and not parsed values, since parsing could hide a change in the order of the
  // keys.
  EXPECT_EQ(json::Dump(ToJSON(e)),
            R"({"id":"door","name":"Door","bytes_per_day":5.0,"retention_days":7,"kept_days":2.5,"by_space":true})");
}

}  // namespace
}  // namespace orvane::retention
