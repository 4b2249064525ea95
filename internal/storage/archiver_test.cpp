/*
 * Tests the archiver against real folders with faked free space and a fixed clock. The fixture
 * offers four archives of which two are usable, and the tests read the stored rows back to see
 * where segments ended up. Once is called directly for the choice of segments and archive and for
 * the full-archive error; Run is driven on its own thread and observed through the log.
 */
#include "internal/storage/archiver.hpp"

#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "internal/storage/two_volumes_testing.hpp"
#include "internal/testing/log_capture.hpp"
#include "internal/testing/wait.hpp"

namespace orvane::storage {
namespace {

constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

// Record folders on the disk (the primary one) and on tmpfs (a disabled
// location); archives on the disk whose free space the test decides.
class ArchiverTest : public testing::TwoVolumes {
 protected:
  void SetUp() override {
    TwoVolumes::SetUp();
    record_ = Shm("record");
    small_ = Disk("small");
    big_ = Disk("big");
    bigger_off_ = Disk("bigger-off");
    unplugged_ = disk_.File("unplugged");  // no marker
    ASSERT_TRUE(MkdirAll(unplugged_, 0750));
    // The two unusable archives have the most free space on purpose: a choice by space alone would
    // take one of them instead of "big".
    free_ = {{small_, 10 * kGiB}, {big_, 20 * kGiB}, {bigger_off_, 90 * kGiB}, {unplugged_, 99 * kGiB}};
    // The figures stay as set while segments move, and a folder not in the map reports 0 bytes
    // free.
    storage_->SetDiskUsage([this](const std::string& folder) -> Result<Usage> {
      return Usage{.total_bytes = 100 * kGiB, .free_bytes = free_[folder]};
    });
    storage_->SetLocations({
        {.ID = 1, .Path = record_, .Role = "record", .Enabled = false},
        {.ID = 2, .Path = small_, .Role = "archive", .Enabled = true},
        {.ID = 3, .Path = big_, .Role = "archive", .Enabled = true},
        {.ID = 4, .Path = bigger_off_, .Role = "archive", .Enabled = false},
        {.ID = 5, .Path = unplugged_, .Role = "archive", .Enabled = true},
    });
  }
  Time now_ = FromUnixNanos(std::int64_t{1'800'000'000} * 1'000'000'000);
  std::string record_, small_, big_, bigger_off_, unplugged_;
  std::map<std::string, std::uint64_t> free_;
};

TEST_F(ArchiverTest, MovesOnlyOldSegmentsToTheRoomiestArchive) {
  using std::chrono::hours;
  const store::Segment old_primary = AddSegment(storage_->DefaultDir(), RelPath(1), now_ - hours(24 * 8));
  // One hour either side of the limit: with an age of 7 days the cutoff is 168 hours back, so this
  // segment at 169 hours moves and the next one at 167 stays. Its folder is a disabled location,
  // which still counts as a source.
  const store::Segment old_record = AddSegment(record_, RelPath(2), now_ - hours(24 * 7 + 1));
  const store::Segment young = AddSegment(record_, RelPath(3), now_ - hours(24 * 7 - 1));
  const store::Segment archived = AddSegment(small_, RelPath(4), now_ - hours(24 * 30));

  Archiver archiver(*storage_, *store_);
  archiver.Now = [&] { return now_; };
  auto moved = archiver.Once(Context());  // archive age 0: off
  ASSERT_TRUE(moved) << moved.error().what();
  EXPECT_EQ(*moved, 0);

  archiver.Days = [] { return 7; };
  moved = archiver.Once(Context());
  ASSERT_TRUE(moved) << moved.error().what();
  EXPECT_EQ(*moved, 2);
  for (const store::Segment& row : {old_primary, old_record}) {
    const store::Segment now = Stored(row.ID);
    EXPECT_EQ(now.Root, big_);
    EXPECT_TRUE(Playable(now));
  }
  EXPECT_EQ(Stored(young.ID).Root, young.Root);
  EXPECT_EQ(Stored(archived.ID).Root, small_);  // archives are no source

  // Nothing usable: no pass.
  storage_->SetLocations({{.ID = 4, .Path = bigger_off_, .Role = "archive", .Enabled = false}});
  // Old enough to move, so the 0 below comes from the lack of an enabled archive and not from a
  // lack of segments.
  AddSegment(storage_->DefaultDir(), RelPath(5), now_ - hours(24 * 9));
  moved = archiver.Once(Context());
  ASSERT_TRUE(moved);
  EXPECT_EQ(*moved, 0);
}

TEST_F(ArchiverTest, StopsWhenTheArchiveIsFull) {
  AddSegment(storage_->DefaultDir(), RelPath(1), now_ - std::chrono::hours(24 * 10));
  Archiver archiver(*storage_, *store_);
  archiver.Now = [&] { return now_; };
  archiver.Days = [] { return 1; };
  archiver.MinFreePercent = [] { return 20.0; };  // 20 GiB of 100 kept; "big" has exactly 20 free
  // "big" wins with 20 GiB free, and keeping 20 of 100 GiB leaves no room there. The pass ends
  // with the error and does not fall back to "small".
  auto moved = archiver.Once(Context());
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().what(), "the archive " + big_ + " is full (keeping 20% free)");
}

TEST_F(ArchiverTest, RunPassesUntilItsContextEnds) {
  const store::Segment row = AddSegment(record_, RelPath(1), now_ - std::chrono::hours(24 * 3));
  Archiver archiver(*storage_, *store_);
  archiver.Now = [&] { return now_; };
  archiver.Days = [] { return 2; };
  archiver.FirstWait = std::chrono::milliseconds(1);
  orvane::testing::LogCapture log;
  auto [ctx, cancel] = WithCancel(Context());
  std::jthread task([&, ctx = ctx] { archiver.Run(ctx); });
  EXPECT_TRUE(log.WaitFor("archive: moved 1 recordings"));
  // Run logs the count after Once has returned, so the row already has its new root when the line
  // is seen.
  EXPECT_EQ(Stored(row.ID).Root, big_);
  cancel();
  task.join();  // ends in its hour-long wait
}

}  // namespace
}  // namespace orvane::storage
