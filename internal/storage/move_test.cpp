/*
 * Runs MoveSegment and CopyFile against real files, with folders on the disk and on tmpfs, so that
 * both the rename and the copy are taken. The fixture supplies the storage, the store and helpers
 * that add a segment file with its row; the tests then compare the stored row with what lies at
 * source and target. A table covers successful, refused and undone moves, and two further tests
 * cover skipped rows with a missing source, and CopyFile alone.
 */
#include "internal/storage/move.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/base/file.hpp"
#include "internal/storage/two_volumes_testing.hpp"

namespace orvane::storage {
namespace {

using MoveStep = testing::TwoVolumes;

// A missing file gives -1, which equals no byte count, so comparing sizes also proves that the
// file exists.
std::int64_t SizeOf(const std::string& file) {
  struct stat st {};
  return ::stat(file.c_str(), &st) == 0 ? st.st_size : -1;
}

TEST_F(MoveStep, MovesOneSegmentWithItsRow) {
  enum class Target { kNone, kSameSize, kOtherSize };
  struct Case {
    const char* name;
    bool source_on_shm;  // the destination is on the disk: a copy, not a rename
    Target target;
    bool refuse_index;
    const char* error;  // empty: moved
  };
  const Case cases[] = {
      {"rename on one file system", false, Target::kNone, false, ""},
      {"copy across file systems", true, Target::kNone, false, ""},
      {"same-size target is the copy", true, Target::kSameSize, false, ""},
      {"same-size target on one file system", false, Target::kSameSize, false, ""},
      {"different-size target refused", true, Target::kOtherSize, false, "a different file already exists at "},
      {"index failure undoes a rename", false, Target::kNone, true, "update index: "},
      {"index failure undoes a copy", true, Target::kNone, true, "update index: "},
  };
  const std::string dest = Disk("dest");
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string old_dir = c.source_on_shm ? Shm("old" + std::to_string(n)) : Disk("old" + std::to_string(n));
    // The counter goes up only here, so folder and file of a case share one number, and no case
    // finds an earlier case's file at its target in the shared destination.
    const std::string rel = "cam/main/2026-12-01/" + std::to_string(n++) + ".mp4";
    const store::Segment row = AddSegment(old_dir, rel);
    const std::string source = path::Join({old_dir, rel}), target = path::Join({dest, rel});
    if (c.target != Target::kNone) {
      ASSERT_TRUE(MkdirAll(path::Dir(target), 0750));
      // The filler is not a real recording. The move compares sizes only, so equal length is
      // enough to count as the earlier copy, while 7 extra bytes make it a different file.
      const std::string bytes(c.target == Target::kSameSize ? row.Bytes : row.Bytes + 7, 'x');
      ASSERT_TRUE(WriteFile(target, bytes, 0640));
    }
    if (c.refuse_index) RefuseRootChanges();

    auto moved = MoveSegment(*storage_, *store_, row, dest, storage_->RootFor(dest));

    if (std::string(c.error).empty()) {
      ASSERT_TRUE(moved) << moved.error().what();
      EXPECT_TRUE(*moved);
      EXPECT_EQ(Stored(row.ID).Root, dest);
      EXPECT_FALSE(Exists(source));
      EXPECT_EQ(SizeOf(target), row.Bytes);
      // The day, stream and camera folders went with the file; the old root stays.
      EXPECT_FALSE(Exists(path::Join({old_dir, "cam"})));
      EXPECT_TRUE(Exists(path::Join({old_dir, kMarkerName})));
      if (c.target == Target::kNone) {
        EXPECT_TRUE(Playable(Stored(row.ID)));
      }
    } else {
      ASSERT_FALSE(moved);
      EXPECT_EQ(moved.error().what().rfind(c.error, 0), 0u) << moved.error().what();
      EXPECT_EQ(Stored(row.ID).Root, row.Root);
      EXPECT_EQ(SizeOf(source), row.Bytes);
      EXPECT_TRUE(Playable(row));
      if (c.target == Target::kOtherSize)
        EXPECT_EQ(SizeOf(target), row.Bytes + 7);  // untouched
      else
        EXPECT_FALSE(Exists(target));
    }
    EXPECT_TRUE(FilesEnding(dest, ".moving").empty());
    if (c.refuse_index) {
      // The cases share one database, so the trigger has to go before the next case adds and moves
      // its row.
      ASSERT_EQ(store::testing::Sqlite3(disk_.File("db.sqlite"), "DROP TRIGGER refuse;").exit_code, 0);
    }
  }
}

TEST_F(MoveStep, SkipsWhatIsNotToBeMovedAndFailsOnAMissingSource) {
  const std::string dest = Disk("dest"), old = Shm("old");
  const std::string dest_root = storage_->RootFor(dest);

  // The row passed on below is the copy from before the delete; the move looks it up again by ID
  // and finds nothing.
  store::Segment gone = AddSegment(old, RelPath(1));
  ASSERT_TRUE(store_->DeleteSegment(Context(), gone.ID));
  store::Segment incomplete = AddSegment(old, RelPath(2));
  incomplete.Complete = false;
  ASSERT_TRUE(store_->UpdateSegment(Context(), incomplete));
  store::Segment there = AddSegment(dest, RelPath(3));
  const std::string unplugged = shm_ + "/unplugged";  // no marker: not connected
  ASSERT_TRUE(MkdirAll(unplugged, 0750));
  store::Segment off = AddRow(unplugged, RelPath(4), 10);

  for (const store::Segment& row : {gone, incomplete, there, off}) {
    SCOPED_TRACE(row.Path);
    auto moved = MoveSegment(*storage_, *store_, row, dest, dest_root);
    ASSERT_TRUE(moved) << moved.error().what();
    EXPECT_FALSE(*moved);
  }

  // This row names a file that was not written. Its folder is connected, so the move gets past the
  // skip checks and fails at the stat of the source, before it makes a folder at the destination.
  store::Segment missing = AddRow(storage_->RootFor(old), RelPath(5), 10);
  auto moved = MoveSegment(*storage_, *store_, missing, dest, dest_root);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().what().rfind("source: ", 0), 0u) << moved.error().what();
  EXPECT_TRUE(Is(moved.error(), ErrNotExist));
}

TEST_F(MoveStep, CopyFileChecksTheSizeAndLeavesNoPartialFile) {
  const std::string dir = Shm("copy");
  const std::string source = dir + "/a.mp4";
  const std::int64_t size = WriteSegment(source);
  const std::string target = disk_.File("recordings/b.mp4");

  // One byte too many is expected, so the whole file is copied and only the count made afterwards
  // rejects it, before the rename.
  auto short_copy = CopyFile(source, target, size + 1);
  ASSERT_FALSE(short_copy);
  EXPECT_EQ(short_copy.error().what(), fmt::format("copy: copied {} of {} bytes", size, size + 1));
  EXPECT_FALSE(Exists(target));
  EXPECT_FALSE(Exists(target + ".moving"));

  ASSERT_TRUE(CopyFile(source, target, size));
  EXPECT_EQ(SizeOf(target), size);
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The mask drops the file type bits. The value holds under a umask that clears none of the 0640
  // bits.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(*ReadFile(target), *ReadFile(source));
}

}  // namespace
}  // namespace orvane::storage
