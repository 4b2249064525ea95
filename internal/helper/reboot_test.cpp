/*
 * Runs Reboot against a temporary folder instead of the host's paths. The fixture points the three
 * path fields there, and each test writes the flag, release or kernel folders it needs before
 * calling Status. Kernel folders get set modification times, so the results do not hang on how
 * fast the test runs.
 */
#include "internal/helper/reboot.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/base/file.hpp"
#include "internal/testing/temp_dir.hpp"

namespace orvane::helper {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(Reboot, KernelFlavour) {
  struct Case {
    const char* release;
    const char* flavour;
  };
  // After a first digit, digits and dots are taken in any mix, so "6..1.x" leaves "x"; "v6.6"
  // starts with no digit and stays whole.
  const Case cases[] = {
      {"6.6.51+rpt-rpi-2712", "+rpt-rpi-2712"}, {"6.1.0-28-arm64", "-28-arm64"}, {"6.6.62", ""},
      {"v6.6", "v6.6"},                         {"", ""},                        {"6..1.x", "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(KernelFlavour(c.release), c.flavour) << c.release;
}

class RebootTest : public ::testing::Test {
 protected:
  // Creates just the modules folder; the flag and release files stay absent until a test writes
  // them.
  void SetUp() override {
    r_.Flag = dir_.File("reboot-required");
    r_.Modules = dir_.File("modules");
    r_.Release = dir_.File("osrelease");
    ASSERT_TRUE(MkdirAll(r_.Modules, 0755));
  }
  void Module(const std::string& name, time_t mtime) {
    const std::string path = r_.Modules + "/" + name;
    ASSERT_TRUE(MkdirAll(path, 0755));
    // Access time first, then modification time, which is the one Status compares.
    const timespec t[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), t, 0), 0);
  }

  orvane::testing::TempDir dir_;
  Reboot r_;
};

TEST_F(RebootTest, FlagAndPackagesEachOnce) {
  EXPECT_EQ(r_.Status(), RebootStatus{});
  ASSERT_TRUE(WriteFile(r_.Flag, "*** System restart required ***\n", 0644));
  // The flag's own text is not read: without a .pkgs file there is no reason to show.
  EXPECT_EQ(r_.Status(), (RebootStatus{.Required = true}));
  ASSERT_TRUE(WriteFile(r_.Flag + ".pkgs", "libc6\nlinux-image-rpi-2712\n  libc6 openssl\n", 0644));
  EXPECT_EQ(r_.Status(), (RebootStatus{.Required = true, .Reasons = {"libc6", "linux-image-rpi-2712", "openssl"}}));
}

TEST_F(RebootTest, NewerKernelsOfTheRunningFlavour) {
  ASSERT_TRUE(WriteFile(r_.Release, "6.6.51+rpt-rpi-2712\n", 0444));
  Module("6.6.51+rpt-rpi-2712", 1'700'000'000);
  Module("6.6.62+rpt-rpi-2712", 1'700'000'100);  // newer
  Module("6.6.62+rpt-rpi-2711", 1'700'000'100);  // other flavour
  Module("6.6.40+rpt-rpi-2712", 1'600'000'000);  // older
  // Written just now, so it is newer than the running kernel and of its flavour; being a plain
  // file is what rules it out.
  ASSERT_TRUE(WriteFile(r_.Modules + "/6.6.70+rpt-rpi-2712", "", 0644));  // not a folder
  EXPECT_EQ(r_.Status(),
            (RebootStatus{.Required = true, .Reasons = {"kernel 6.6.62+rpt-rpi-2712 (running 6.6.51+rpt-rpi-2712)"}}));

  // Without the running kernel's own folder every other of its flavour counts.
  ASSERT_EQ(::rmdir((r_.Modules + "/6.6.51+rpt-rpi-2712").c_str()), 0);
  // The older 6.6.40 appears too, and first, as names are sorted.
  EXPECT_THAT(r_.Status().Reasons, ElementsAre("kernel 6.6.40+rpt-rpi-2712 (running 6.6.51+rpt-rpi-2712)",
                                               "kernel 6.6.62+rpt-rpi-2712 (running 6.6.51+rpt-rpi-2712)"));

  // Flag reasons first, then kernels.
  ASSERT_TRUE(WriteFile(r_.Flag, "", 0644));
  ASSERT_TRUE(WriteFile(r_.Flag + ".pkgs", "libc6\n", 0644));
  EXPECT_EQ(r_.Status().Reasons.front(), "libc6");
}

TEST_F(RebootTest, UnreadableSourcesCountAsAbsent) {
  r_.Modules = dir_.File("no-modules");
  ASSERT_TRUE(WriteFile(r_.Release, "6.6.51+rpt-rpi-2712", 0444));
  EXPECT_EQ(r_.Status(), RebootStatus{});
  r_.Release = dir_.File("no-release");
  r_.Modules = dir_.File("modules");
  Module("7.0.0+rpt-rpi-2712", 1'800'000'000);
  // With no running release there is no flavour to compare, so even a newer kernel gives no
  // reason.
  EXPECT_THAT(r_.Status().Reasons, IsEmpty());
}

}  // namespace
}  // namespace orvane::helper
