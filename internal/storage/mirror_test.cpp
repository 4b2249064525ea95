/*
 * Tests the mirror with real files, recordings on one volume and copies on another. The catch-up
 * and the queue are driven through Run on a thread of its own, and the tests poll the store and
 * the mirror folder until a copy shows up. Passing 0 as the camera's mirror location turns the
 * catch-up off, so that only queued jobs act.
 */
#include "internal/storage/mirror.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "internal/segment/reader.hpp"
#include "internal/storage/two_volumes_testing.hpp"
#include "internal/testing/wait.hpp"

namespace orvane::storage {
namespace {

// Recordings on the disk, the mirror on tmpfs (location 3).
class MirrorTest : public testing::TwoVolumes {
 protected:
  void SetUp() override {
    TwoVolumes::SetUp();
    mirror_ = Shm("mirror");
    storage_->SetLocations({{.ID = 3, .Path = mirror_, .Role = "mirror", .Enabled = true},
                            {.ID = 4, .Path = Shm("archive"), .Role = "archive", .Enabled = true}});
  }
  Mirror::CameraLister Cameras(std::int64_t mirror_location) {
    return [mirror_location](const Context&) -> Result<std::vector<store::Camera>> {
      store::Camera c;
      c.ID = "cam";
      c.MirrorLocation = mirror_location;
      return std::vector<store::Camera>{c};
    };
  }
  // Needs both halves of a copy, the row and the file, and exactly one copy on record. A failed
  // store query counts as not copied yet, so polling goes on.
  bool Copied(const store::Segment& row) {
    auto copies = store_->SegmentCopies(Context(), row.ID);
    return copies && *copies == std::vector<std::string>{mirror_} && Exists(path::Join({mirror_, row.Path}));
  }
  // Runs the mirror until `done` holds.
  void RunUntil(Mirror& mirror, const Mirror::CameraLister& cameras, const std::function<bool()>& done) {
    // The thread joins when it goes out of scope, which is why cancel must come first: Run would
    // otherwise keep waiting for jobs.
    auto [ctx, cancel] = WithCancel(Context());
    std::jthread task([&, ctx = ctx] { mirror.Run(ctx, cameras); });
    EXPECT_TRUE(orvane::testing::WaitUntil(done));
    cancel();
  }
  Time now_ = FromUnixNanos(std::int64_t{1'800'000'000} * 1'000'000'000);
  std::string mirror_;
};

TEST_F(MirrorTest, CatchesUpOnTheLastDayThenCopiesQueuedSegments) {
  using std::chrono::hours;
  const std::string rec = storage_->DefaultDir();
  // One hour either side of the 24-hour window: 25 hours is too old for the catch-up, 23 is taken.
  const store::Segment stale = AddSegment(rec, RelPath(1), now_ - hours(25));
  const store::Segment recent = AddSegment(rec, RelPath(2), now_ - hours(23));
  Mirror mirror(*storage_, *store_);
  mirror.Now = [&] { return now_; };

  auto [ctx, cancel] = WithCancel(Context());
  std::jthread task([&, ctx = ctx] { mirror.Run(ctx, Cameras(3)); });
  ASSERT_TRUE(orvane::testing::WaitUntil([&] { return Copied(recent); }));
  EXPECT_FALSE(Copied(stale));
  // The same row with the mirror as its root, so that Playable reads the copy and not the primary
  // file.
  store::Segment copy = recent;
  copy.Root = mirror_;
  EXPECT_TRUE(Playable(copy));

  // A finished segment, as ingest queues it.
  const store::Segment fresh = AddSegment(rec, RelPath(3), now_);
  mirror.Enqueue(fresh, 3);
  ASSERT_TRUE(orvane::testing::WaitUntil([&] { return Copied(fresh); }));
  cancel();
  task.join();

  // The primary file lost: readers find the mirror's copy.
  ASSERT_EQ(::unlink(storage_->File(fresh).c_str()), 0);
  auto opened = storage_->Open(Context(), *store_, fresh);
  ASSERT_TRUE(opened) << opened.error().what();
  // The returned row names the root that was really opened, which proves the fallback.
  EXPECT_EQ(opened->row.Root, mirror_);
  EXPECT_TRUE(opened->reader->ReadFragment(opened->reader->DataStart()));
}

TEST_F(MirrorTest, QueueDropsBeyondItsCapacity) {
  const store::Segment row = AddSegment(storage_->DefaultDir(), RelPath(1));
  Mirror mirror(*storage_, *store_);
  for (int i = 0; i < 1500; ++i) mirror.Enqueue(row, 3);  // no task takes them yet
  // Of 1500 pushes 1024 are kept and 476 dropped, with no error to the caller.
  EXPECT_EQ(mirror.Queued(), 1024u);
  // All the jobs are for one row, so this also shows that repeated jobs still leave a single copy.
  // An empty queue alone would not be enough, as the last job may still be running.
  RunUntil(mirror, Cameras(0), [&] { return mirror.Queued() == 0 && Copied(row); });
}

TEST_F(MirrorTest, CopyStepCases) {
  const std::string rec = storage_->DefaultDir();
  // A target of the same size is taken as the copy: only the row is added.
  const store::Segment same = AddSegment(rec, RelPath(1));
  const std::string same_target = path::Join({mirror_, same.Path});
  ASSERT_TRUE(MkdirAll(path::Dir(same_target), 0750));
  // The filler differs from the recording but has its exact size. Finding it unchanged at the end
  // shows that the file was not written again.
  ASSERT_TRUE(WriteFile(same_target, std::string(same.Bytes, 'm'), 0640));
  // Jobs that do nothing: a location that is no mirror, a gone file, a row on the mirror.
  const store::Segment to_archive = AddSegment(rec, RelPath(2));
  const store::Segment lost = AddRow("", RelPath(3), 10);
  const store::Segment on_mirror = AddSegment(mirror_, RelPath(4));

  Mirror mirror(*storage_, *store_);
  mirror.Enqueue(to_archive, 4);
  mirror.Enqueue(lost, 3);
  mirror.Enqueue(on_mirror, 3);
  // Queued last on purpose: one task takes the jobs in turn, so once this one is copied the three
  // before it have been dealt with and their lack of copies can be checked.
  mirror.Enqueue(same, 3);
  RunUntil(mirror, Cameras(0), [&] { return Copied(same); });
  EXPECT_EQ(*ReadFile(same_target), std::string(same.Bytes, 'm'));
  for (const store::Segment& row : {to_archive, lost, on_mirror}) {
    SCOPED_TRACE(row.Path);
    EXPECT_TRUE(store_->SegmentCopies(Context(), row.ID)->empty());
  }
  EXPECT_FALSE(Exists(path::Join({mirror_, to_archive.Path})));
  // No partly written file may stay behind in the mirror either.
  EXPECT_TRUE(FilesEnding(mirror_, ".moving").empty());
}

}  // namespace
}  // namespace orvane::storage
