#include <stdlib.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/base/file.hpp"
#include "internal/base/path.hpp"
#include "internal/segment/reader.hpp"
#include "internal/segment/writer.hpp"
#include "internal/storage/storage.hpp"

namespace orvane::storage {
namespace {

// A store and three recordings folders: the default one, an archive and a mirror.
class OpenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/storage-open-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    auto s = store::Store::Open(dir_ + "/db.sqlite");
    ASSERT_TRUE(s) << s.error().what();
    store_ = std::move(*s);
    storage_ = std::make_unique<Storage>(dir_ + "/default", "");
    archive_ = dir_ + "/archive";
    mirror_ = dir_ + "/mirror";
  }
  void TearDown() override {
    if (store_) (void)store_->Close();
    std::filesystem::remove_all(dir_);
  }
  // Writes a one-fragment segment file under `folder`.
  void WriteFile(const std::string& folder, const std::string& rel) {
    auto w = segment::Writer::Create(path::Join({folder, rel}), {{1, 90000, mp4::MJPEG{64, 48}}});
    ASSERT_TRUE(w) << w.error().what();
    (*w)->WriteSample(0, 0, 0, {0xff, 0xd8, 0xff, 0xd9}, true);
    (*w)->WriteSample(0, 3000, 0, {0xff, 0xd8, 0xff, 0xd9}, true);
    ASSERT_TRUE((*w)->Close());
  }
  store::Segment Row() {
    store::Segment row{.ID = 0, .Root = "", .CameraID = "cam", .Stream = "main", .Start = FromUnixNanos(1'000'000'000),
                       .End = FromUnixNanos(2'000'000'000), .Path = "cam/main/2001-09-09/x.mp4", .Bytes = 1,
                       .Codec = "mjpeg", .Complete = true};
    EXPECT_TRUE(store_->CreateSegment(Context(), row));
    return row;
  }
  std::string dir_, archive_, mirror_;
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<Storage> storage_;
};

TEST_F(OpenTest, FindsTheFileWhereverItWent) {
  const Context ctx;
  store::Segment row = Row();
  EXPECT_EQ(storage_->File(row), dir_ + "/default/cam/main/2001-09-09/x.mp4");

  // Where the row says.
  WriteFile(storage_->DefaultDir(), row.Path);
  auto opened = storage_->Open(ctx, *store_, row);
  ASSERT_TRUE(opened) << opened.error().what();
  EXPECT_EQ(opened->row, row);
  EXPECT_TRUE(opened->reader);

  // Moved by the archiver after the row was read: the stored row has the new root.
  WriteFile(archive_, row.Path);
  ASSERT_EQ(::unlink(storage_->File(row).c_str()), 0);
  ASSERT_TRUE(store_->MoveSegment(ctx, row.ID, "", archive_));
  opened = storage_->Open(ctx, *store_, row);
  ASSERT_TRUE(opened) << opened.error().what();
  EXPECT_EQ(opened->row.Root, archive_);

  // Gone from its root but kept by the mirror: a copy of the row with the mirror's root.
  store::Segment moved = row;
  moved.Root = archive_;
  ASSERT_EQ(::unlink(storage_->File(moved).c_str()), 0);
  WriteFile(mirror_, row.Path);
  ASSERT_TRUE(store_->AddSegmentCopy(ctx, row.ID, mirror_));
  opened = storage_->Open(ctx, *store_, moved);
  ASSERT_TRUE(opened) << opened.error().what();
  EXPECT_EQ(opened->row.Root, mirror_);
  EXPECT_EQ(opened->row.ID, row.ID);

  // Nowhere: the first failure, naming the row's own file.
  ASSERT_EQ(::unlink((mirror_ + "/" + row.Path).c_str()), 0);
  opened = storage_->Open(ctx, *store_, moved);
  ASSERT_FALSE(opened);
  EXPECT_NE(opened.error().what().find(storage_->File(moved)), std::string::npos) << opened.error().what();
}

}  // namespace
}  // namespace orvane::storage
