/*
 * Each test works on the real file system in a new folder of its own and checks the helpers'
 * results partly through stat and std::filesystem.
 */
#include "internal/base/file.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

namespace orvane {
namespace {

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orvane-file-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so the template has to be a writable array.
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(FileTest, AtomicReplaceLeavesNoTemporaryAndKeepsTheMode) {
  const std::string p = dir_ + "/master.key";
  ASSERT_TRUE(WriteFileAtomic(p, "old", 0644));
  // The modes differ on purpose: 0600 below shows that the replacement takes the mode of its own
  // call, not the old file's 0644.
  ASSERT_TRUE(WriteFileAtomic(p, "new", 0600));
  EXPECT_EQ(*ReadFile(p), "new");
  EXPECT_FALSE(Exists(p + ".tmp"));
  struct stat st {};
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(FileTest, ErrorsNameTheOperationAndKeepTheKind) {
  auto r = ReadFile(dir_ + "/missing");
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrNotExist));
  EXPECT_EQ(r.error().what(), "open " + dir_ + "/missing: no such file or directory");
  auto w = WriteFileAtomic(dir_ + "/no/such/folder/f", "x", 0600);
  ASSERT_FALSE(w);
  EXPECT_TRUE(Is(w.error(), ErrNotExist));
}

TEST_F(FileTest, MkdirAllCreatesParents) {
  const std::string p = dir_ + "/a/b/c";
  ASSERT_TRUE(MkdirAll(p, 0750));
  EXPECT_TRUE(std::filesystem::is_directory(p));
  EXPECT_TRUE(MkdirAll(p, 0750)) << "an existing folder is fine";
  ASSERT_TRUE(WriteFile(dir_ + "/file", "x", 0600));
  // A plain file in the folder's place is an error, although the path exists.
  EXPECT_FALSE(MkdirAll(dir_ + "/file", 0750));
}

}  // namespace
}  // namespace orvane
