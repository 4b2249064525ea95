// Test fixture of the mover, archiver and mirror: a store and recordings
// folders on two file systems, the system's temporary folder (a disk here)
// and /dev/shm (tmpfs), so that moves between them really copy.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/file.hpp"
#include "internal/base/path.hpp"
#include "internal/segment/reader.hpp"
#include "internal/segment/writer.hpp"
#include "internal/storage/storage.hpp"
#include "internal/store/sqlite3_testing.hpp"
#include "internal/store/store.hpp"
#include "internal/testing/temp_dir.hpp"

namespace orvane::storage::testing {

class TwoVolumes : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/dev/shm/orvane-storage-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr) << "/dev/shm is needed for a second file system";
    shm_ = tmpl;
    ASSERT_FALSE(SameDevice(disk_.path(), shm_)) << "the temporary folder is on tmpfs too";
    auto s = store::Store::Open(disk_.File("db.sqlite"));
    ASSERT_TRUE(s) << s.error().what();
    store_ = std::move(*s);
    storage_ = std::make_unique<Storage>(disk_.File("recordings"), "");
    Prepared(disk_.File("recordings"));
  }
  void TearDown() override {
    if (store_) (void)store_->Close();
    std::filesystem::remove_all(shm_);
  }

  // A disk folder and a tmpfs folder, both prepared.
  std::string Disk(const std::string& name) { return Prepared(disk_.File(name)); }
  std::string Shm(const std::string& name) { return Prepared(shm_ + "/" + name); }
  static std::string Prepared(const std::string& folder) {
    EXPECT_TRUE(MkdirAll(folder, 0750));
    EXPECT_TRUE(Prepare(folder));
    return folder;
  }

  // Writes a playable segment file of `samples` one-frame fragments; its size.
  static std::int64_t WriteSegment(const std::string& file, int samples = 2) {
    auto w = segment::Writer::Create(file, {{1, 90000, mp4::MJPEG{64, 48}}});
    EXPECT_TRUE(w) << w.error().what();
    if (!w) return 0;
    for (int i = 0; i < samples; ++i) (*w)->WriteSample(0, 3000 * i, 0, {0xff, 0xd8, 0xff, 0xd9}, true);
    EXPECT_TRUE((*w)->Close());
    struct stat st {};
    EXPECT_EQ(::stat(file.c_str(), &st), 0) << file;
    return st.st_size;
  }
  static std::string RelPath(int n) { return "cam/main/2026-12-0" + std::to_string(1 + n % 9) + "/" + std::to_string(n) + ".mp4"; }

  // A complete row of `bytes` under `root` ended at `end`.
  store::Segment AddRow(const std::string& root, const std::string& rel, std::int64_t bytes,
                        Time end = FromUnixNanos(2'000'000'000)) {
    store::Segment row{.ID = 0, .Root = root, .CameraID = "cam", .Stream = "main", .Start = end - std::chrono::minutes(1),
                       .End = end, .Path = rel, .Bytes = bytes, .Codec = "mjpeg", .Complete = true};
    EXPECT_TRUE(store_->CreateSegment(Context(), row));
    return row;
  }
  // A row with its file in `folder`.
  store::Segment AddSegment(const std::string& folder, const std::string& rel, Time end = FromUnixNanos(2'000'000'000)) {
    const std::int64_t size = WriteSegment(path::Join({folder, rel}));
    return AddRow(storage_->RootFor(folder), rel, size, end);
  }
  store::Segment Stored(std::int64_t id) {
    auto r = store_->Segment(Context(), id);
    EXPECT_TRUE(r) << r.error().what();
    return r ? *r : store::Segment{};
  }
  // Whether the row's file opens and its first fragment reads.
  bool Playable(const store::Segment& row) {
    auto r = segment::Reader::Open(storage_->File(row));
    if (!r) return false;
    return (*r)->ReadFragment((*r)->DataStart()).has_value();
  }
  // Every file under `folder` whose name ends with `suffix`.
  static std::vector<std::string> FilesEnding(const std::string& folder, const std::string& suffix) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(folder))
      if (e.path().string().ends_with(suffix)) out.push_back(e.path().string());
    return out;
  }
  // Makes the store refuse every change of a row's root.
  void RefuseRootChanges() {
    auto r = store::testing::Sqlite3(disk_.File("db.sqlite"),
                                     "CREATE TRIGGER refuse BEFORE UPDATE OF root ON segments "
                                     "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    ASSERT_EQ(r.exit_code, 0) << r.out;
  }

  orvane::testing::TempDir disk_;
  std::string shm_;
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<Storage> storage_;
};

}  // namespace orvane::storage::testing
