// The appliance's systemd units, checked by systemd itself over a copy of the
// host's units with ours and the built program in place.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/e2e/process.hpp"

namespace orvane::e2e {
namespace {

namespace fs = std::filesystem;

TEST(Units, SystemdFindsNothingToSay) {
  if (!fs::exists("/usr/bin/systemd-analyze") || !fs::exists("/usr/lib/systemd/system"))
    GTEST_SKIP() << "needs systemd-analyze and the host's units";
  TempDir dir;
  const fs::path root = dir.path();
  fs::create_directories(root / "usr/lib/systemd");
  fs::copy("/usr/lib/systemd/system", root / "usr/lib/systemd/system",
           fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  const fs::path units = root / "usr/lib/systemd/system";
  for (const char* unit : {"orvane-nvr.service", "orvane-nvr-disks.socket", "orvane-nvr-disks@.service",
                           "orvane-nvr-mount@.service"})
    fs::copy_file(fs::path(ORVANE_DIST_DIR) / "systemd" / unit, units / unit, fs::copy_options::overwrite_existing);
  fs::create_directories(root / "usr/bin");
  fs::create_directories(root / "bin");
  fs::copy_file(ORVANE_BINARY, root / "usr/bin/orvane-nvr");
  fs::copy_file("/bin/sh", root / "bin/sh");

  auto out = RunProgram({"systemd-analyze", "verify", "--root=" + root.string(), (units / "orvane-nvr.service").string(),
                         (units / "orvane-nvr-disks.socket").string(), (units / "orvane-nvr-disks@.service").string(),
                         (units / "orvane-nvr-mount@sdb1.service").string()},
                        dir.path());
  EXPECT_EQ(out.status, 0);
  EXPECT_EQ(out.out + out.err, "");
}

}  // namespace
}  // namespace orvane::e2e
