#include "internal/base/path.hpp"

#include <gtest/gtest.h>

namespace orvane {
namespace {

TEST(Path, CleanMatchesGo) {
  struct Case {
    const char *in, *want;
  };
  const Case cases[] = {
      {"", "."},         {"/", "/"},           {"abc/", "abc"},        {"a//b", "a/b"},       {"./a/./b/.", "a/b"},
      {"a/../b", "b"},   {"/../a", "/a"},      {"../../a", "../../a"}, {"a/b/../../..", ".."}, {"/a/b/..", "/a"},
      {"a/..", "."},     {"//x//", "/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(path::Clean(c.in), c.want) << c.in;
}

TEST(Path, JoinDirBaseWithin) {
  EXPECT_EQ(path::Join({"/srv/rec", "door/main", "x.mp4"}), "/srv/rec/door/main/x.mp4");
  EXPECT_EQ(path::Join({"", ""}), "");
  EXPECT_EQ(path::Join({"", "a"}), "a");
  EXPECT_EQ(path::Dir("/a/b/c.mp4"), "/a/b");
  EXPECT_EQ(path::Dir("c.mp4"), ".");
  EXPECT_EQ(path::Base("/a/b/"), "b");
  EXPECT_EQ(path::Ext("/a.b/c.mp4"), ".mp4");
  EXPECT_EQ(path::Ext("/a.b/c"), "");
  struct Case {
    const char *root, *p;
    bool within;
  };
  const Case cases[] = {
      {"/srv/rec", "/srv/rec/a", true},      {"/srv/rec", "/srv/rec", true},  {"/srv/rec", "/srv/recordings", false},
      {"/srv/rec", "/srv/rec/../etc", false}, {"/", "/etc", true},           {"/srv/rec/", "/srv/rec/x/../y", true},
  };
  for (const auto& c : cases) EXPECT_EQ(path::IsWithin(c.root, c.p), c.within) << c.root << " " << c.p;
  auto abs = path::Abs("x/../y");
  ASSERT_TRUE(abs);
  EXPECT_TRUE(path::IsAbs(*abs));
  EXPECT_EQ(path::Base(*abs), "y");
}

}  // namespace
}  // namespace orvane
