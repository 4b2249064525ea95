/*
 * Drives the Mover from Start to its end over real files and a real database, with tmpfs as the
 * source and the disk as the destination. The hooks steer it: MinFreePercent, which the task also
 * calls before it moves a segment, is the point where a test holds the move or takes the
 * destination away, and DiskUsage supplies invented volume sizes. The work runs on another thread,
 * so the tests call Wait before they read a final status. Two small tests check the size text and
 * the JSON form.
 */
#include "internal/storage/mover.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "internal/base/json.hpp"
#include "internal/storage/two_volumes_testing.hpp"
#include "internal/testing/wait.hpp"

namespace orvane::storage {
namespace {

constexpr std::int64_t kGiB = std::int64_t{1} << 30;

TEST(HumanBytes, PrintsWithOneDecimalAboveAKilobyte) {
  // One byte below 1 MiB still counts as K, because the unit is chosen by whole division (1048575
  // / 1024 gives 1023); rounding to one decimal then prints 1024.0.
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "0 B"},           {1023, "1023 B"},          {1024, "1.0 KB"},
      {1536, "1.5 KB"},     {1024 * 1024 - 1, "1024.0 KB"}, {kGiB, "1.0 GB"},
      {60 * kGiB, "60.0 GB"}, {std::int64_t{1} << 50, "1.0 PB"}, {std::int64_t{1} << 62, "4.0 EB"},
  };
  for (const auto& [n, want] : cases) EXPECT_EQ(HumanBytes(n), want) << n;
}

TEST(MoveStatus, JSONLeavesOutWhatIsEmpty) {
  EXPECT_EQ(ToJSON(MoveStatus{}).dump(),
            R"({"state":"idle","total":0,"total_bytes":0,"moved":0,"moved_bytes":0,"skipped":0,"failed":0})");
  const MoveStatus full{.State = "failed", .Destination = "/d", .Total = 3, .TotalBytes = 30, .Moved = 1,
                        .MovedBytes = 10, .Skipped = 1, .Failed = 1, .Errors = {"a.mp4: boom"}, .Error = "gone",
                        .Started = FromUnixNanos(1), .Finished = FromUnixNanos(2)};
  const json::OrderedJson j = ToJSON(full);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"state", "destination", "total", "total_bytes", "moved", "moved_bytes",
                                            "skipped", "failed", "errors", "error", "started", "finished"}));
  EXPECT_EQ(j["errors"], json::OrderedJson::array({"a.mp4: boom"}));
}

// The primary folder on the disk; a former record folder on tmpfs, disabled,
// so its recordings are to be moved.
class MoverTest : public testing::TwoVolumes {
 protected:
  void SetUp() override {
    TwoVolumes::SetUp();
    old_ = Shm("old");
    storage_->SetLocations({{.ID = 1, .Path = old_, .Role = "record", .Enabled = false}});
  }
  std::string Dest() const { return storage_->DefaultDir(); }
  std::string old_;
  std::int64_t free_ = 0;  // what the DiskUsage hook answers
};

TEST_F(MoverTest, MovesCancelsHalfWayAndResumes) {
  const int kSegments = 30;
  std::vector<store::Segment> rows;
  std::int64_t bytes = 0;
  for (int i = 0; i < kSegments; ++i) {
    rows.push_back(AddSegment(old_, RelPath(i)));
    bytes += rows.back().Bytes;
  }
  Mover mover(*storage_, *store_);
  EXPECT_EQ(mover.Status().State, "idle");
  // The hook runs before each segment: it holds the move at the 11th and
  // cancels there, so the move stops after exactly that one.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> calls = 0;
  mover.MinFreePercent = [&] {
    // Calls 2 to 11 belong to the first ten segments and call 12 to the 11th. The task has passed
    // its cancel check for that segment by then, so it still moves it after the release and sees
    // the cancel at the next one.
    if (++calls == 1 + 11) {  // the first call is Start's space check
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return release; });
    }
    return 1.0;
  };

  ASSERT_TRUE(mover.Start(Context()));
  MoveStatus running = mover.Status();
  EXPECT_EQ(running.State, "running");
  EXPECT_EQ(running.Destination, Dest());
  EXPECT_EQ(running.Total, kSegments);
  EXPECT_EQ(running.TotalBytes, bytes);
  EXPECT_FALSE(IsZero(running.Started));

  // From here on the task is held, so exactly ten segments are counted as moved and a second Start
  // must be refused.
  ASSERT_TRUE(orvane::testing::WaitUntil([&] { return calls.load() >= 12; }));
  auto again = mover.Start(Context());
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), ErrMoveRunning));
  EXPECT_EQ(mover.Status().Moved, 10);
  // The cancel must come before the release, or the task could go on to further segments.
  mover.Cancel();
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  mover.Wait();

  const MoveStatus cancelled = mover.Status();
  EXPECT_EQ(cancelled.State, "cancelled");
  EXPECT_EQ(cancelled.Moved, 11);
  EXPECT_EQ(cancelled.Failed, 0);
  EXPECT_EQ(cancelled.Error, "");
  EXPECT_FALSE(IsZero(cancelled.Finished));
  EXPECT_FALSE(ToJSON(cancelled).contains("error"));
  // Moved or not, each row must point to a file that plays, wherever the cancel fell.
  for (const store::Segment& row : rows) {
    const store::Segment now = Stored(row.ID);
    EXPECT_TRUE(Playable(now)) << storage_->File(now);
  }
  EXPECT_TRUE(FilesEnding(Dest(), ".moving").empty());
  auto audit = store_->AuditLog(Context(), 0, 10);
  ASSERT_TRUE(audit);
  ASSERT_EQ(audit->size(), 1u);
  EXPECT_EQ((*audit)[0].Username, "(system)");
  EXPECT_EQ((*audit)[0].Remote, "local");
  EXPECT_EQ((*audit)[0].Action, "storage.move.cancelled");
  EXPECT_EQ((*audit)[0].Detail, Dest() + ": 11 moved, 0 skipped, 0 failed");

  // The next move counts afresh and takes the rest.
  mover.MinFreePercent = [] { return 0.0; };
  ASSERT_TRUE(mover.Start(Context()));
  // The 11 moved rows now lie on a kept root, so only 30 - 11 = 19 are counted.
  EXPECT_EQ(mover.Status().Total, kSegments - 11);
  mover.Wait();
  const MoveStatus done = mover.Status();
  EXPECT_EQ(done.State, "done");
  EXPECT_EQ(done.Moved, kSegments - 11);
  for (const store::Segment& row : rows) {
    const store::Segment now = Stored(row.ID);
    EXPECT_EQ(now.Root, storage_->RootFor(Dest()));
    EXPECT_TRUE(Playable(now));
  }
  EXPECT_FALSE(Exists(old_ + "/cam"));
}

TEST_F(MoverTest, KeepsTheLastTenErrors) {
  // Rows 10 to 21 fail one by one. The eleventh and twelfth failures push out those of rows 10 and
  // 11, so the kept list begins at 12. The move still ends as done, since a single failed segment
  // does not stop it.
  for (int i = 0; i < 12; ++i) AddRow(storage_->RootFor(old_), RelPath(10 + i), 100);  // no files
  Mover mover(*storage_, *store_);
  ASSERT_TRUE(mover.Start(Context()));
  mover.Wait();
  const MoveStatus s = mover.Status();
  EXPECT_EQ(s.State, "done");
  EXPECT_EQ(s.Failed, 12);
  ASSERT_EQ(s.Errors.size(), 10u);
  EXPECT_EQ(s.Errors.front().rfind(RelPath(12) + ": source: stat ", 0), 0u) << s.Errors.front();
  EXPECT_EQ(s.Errors.back().rfind(RelPath(21) + ": source: ", 0), 0u) << s.Errors.back();
}

TEST_F(MoverTest, RefusesToStart) {
  // With 10 percent to keep, 100 GiB must stay free. Of the 150 GiB free by default, 50 remain for
  // recordings, too little for 60; with 90 GiB free nothing remains, and even one byte is refused.
  const std::int64_t kTotal = 1000 * kGiB;
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string want;
  };
  const Case cases[] = {
      {"nothing outside the kept folders", [] {}, "there are no recordings to move (in connected folders)"},
      {"only on a folder not connected",
       [this] {
         AddRow(shm_ + "/unplugged", RelPath(1), 100);
         storage_->SetLocations({{.ID = 2, .Path = shm_ + "/unplugged", .Role = "record", .Enabled = false}});
       },
       "there are no recordings to move (in connected folders)"},
      {"too little room on the destination",
       [this] { AddRow(storage_->RootFor(old_), RelPath(2), 60 * kGiB); },
       "not enough space in {dest}: the recordings need 60.0 GB, 50.0 GB is available (keeping 10% free)"},
      {"no room at all beyond what is kept",
       [this] {
         AddRow(storage_->RootFor(old_), RelPath(3), 1);
         free_ = 90 * kGiB;
       },
       "not enough space in {dest}: the recordings need 1 B, 0 B is available (keeping 10% free)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Renews the fixture by hand, since a case changes locations or rows that the next one must
    // not see.
    TearDown();
    SetUp();
    ASSERT_EQ(store::testing::Sqlite3(disk_.File("db.sqlite"), "DELETE FROM segments;").exit_code, 0);
    free_ = 150 * kGiB;
    c.setup();
    Mover mover(*storage_, *store_);
    mover.DiskUsage = [&](const std::string&) -> Result<Usage> {
      return Usage{.total_bytes = kTotal, .free_bytes = static_cast<std::uint64_t>(free_)};
    };
    mover.MinFreePercent = [] { return 10.0; };
    auto s = mover.Start(Context());
    ASSERT_FALSE(s);
    std::string want = c.want;
    if (auto at = want.find("{dest}"); at != std::string::npos) want.replace(at, 6, Dest());
    EXPECT_EQ(s.error().what(), want);
    // The status is replaced only after the checks have passed, so a refusal leaves it as it was.
    EXPECT_EQ(mover.Status().State, "idle");
  }

  // An unavailable destination gives its availability error.
  AddRow(storage_->RootFor(old_), RelPath(4), 1);
  // Without its marker the folder counts as not connected. Start asks for the destination before
  // it counts recordings, so this error comes first.
  ASSERT_EQ(::unlink(path::Join({Dest(), kMarkerName}).c_str()), 0);
  Mover mover(*storage_, *store_);
  auto s = mover.Start(Context());
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), ErrFolderUnavailable)) << s.error().what();
}

TEST_F(MoverTest, FailsWhenTheDestinationGoesAway) {
  for (int i = 0; i < 3; ++i) AddSegment(old_, RelPath(i));
  Mover mover(*storage_, *store_);
  std::atomic<int> calls = 0;
  mover.MinFreePercent = [&] {
    // Call 1 is Start's. Call 2 comes after the availability check for the first segment, so that
    // one is still moved into the folder, which lacks only its marker, and the check before the
    // second segment ends the move.
    if (++calls == 2) (void)::unlink(path::Join({Dest(), kMarkerName}).c_str());  // while at the 1st segment
    return 0.5;
  };
  ASSERT_TRUE(mover.Start(Context()));
  mover.Wait();
  const MoveStatus s = mover.Status();
  EXPECT_EQ(s.State, "failed");
  EXPECT_EQ(s.Error, "the destination folder is no longer available");
  EXPECT_EQ(s.Moved, 1);
  EXPECT_EQ(ToJSON(s)["error"], "the destination folder is no longer available");
}

}  // namespace
}  // namespace orvane::storage
