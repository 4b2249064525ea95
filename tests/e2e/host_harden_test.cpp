// Hardening and automatic OS updates through the real system helper, in a
// mount and network namespace whose /etc, /usr/bin and unit folder are
// overlays: the real useradd, gpasswd, nft and apt-config run, while
// systemctl and apt-get are stubs that record what they were told.
#include <sys/stat.h>

#include <chrono>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/file.hpp"
#include "tests/e2e/host_ns.hpp"
#include "tests/e2e/process.hpp"

namespace orvane::e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::IsEmpty;
using ::testing::Not;

// Ends in a slash because unit names are appended straight to it, and it has to lie under an
// overlay of HardenHost().
constexpr const char* kUnitDir = "/usr/lib/systemd/system/";
constexpr const char* kAutoUpgrades = "/etc/apt/apt.conf.d/52orvane-nvr-auto-upgrades";

HostOptions HardenHost() {
  // The list replaces HostOptions' default instead of adding to it, so /etc and /usr/bin are named
  // again. The unit folder joins them because the test installs unit files there and the helper
  // changes their modes.
  return {.network = true, .overlays = {"/etc", "/usr/bin", "/usr/lib/systemd/system"}, .tmpfs = {"/run"}};
}

// Each test gets its own namespace and helper, so accounts, files and stub records of one test
// never reach the next.
class HostHardenE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string gap = PrivilegeGap(HardenHost()); !gap.empty()) GTEST_SKIP() << gap;
    // Looking on the host is enough: the namespace shows the host's own folders, through an
    // overlay or directly.
    for (const char* tool : {"nft", "useradd", "usermod", "groupadd", "gpasswd", "apt-config"})
      if (testing::FindOnPath(tool).empty()) GTEST_SKIP() << tool << " is not installed";
    ASSERT_TRUE(MkdirAll(dir_.File("ns"), 0700));
    ns_.emplace(dir_.File("ns"), HardenHost());
    ASSERT_EQ(ns_->error(), "");
    // host_ keeps a reference to *ns_, so ns_ is filled first here and emptied last in TearDown.
    host_.emplace(*ns_, ORVANE_BINARY, ORVANE_STUB_SYSTEMCTL);
    ASSERT_EQ(host_->error(), "") << host_->Log();
  }
  // Runs after a skipped or failed SetUp too, when either optional may still be empty; reset()
  // then does nothing.
  void TearDown() override {
    host_.reset();
    ns_.reset();
  }
  mode_t Mode(const std::string& inside) const {
    struct stat st {};
    // The mask drops the file type and keeps the permission bits: 0100644 becomes 0644. A file
    // that cannot be read gives 0, which fails a comparison with a real mode.
    return ::stat(ns_->Outside(inside).c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }

  TempDir dir_;
  std::optional<HostNamespace> ns_;
  std::optional<HelperHost> host_;
  Context ctx_;
};

TEST_F(HostHardenE2E, HardeningChangesTheHostOnceThenNothing) {
  // The image as shipped: executable unit files, an installed bluetooth
  // service, and a "pi" account without a password in the sudo group.
  for (const char* unit : {"orvane-nvr.service", "orvane-nvr-disks.socket", "orvane-nvr-disks@.service",
                           "orvane-nvr-mount@.service"})
    ASSERT_TRUE(ns_->Install(std::string(ORVANE_DIST_DIR "/systemd/") + unit, kUnitDir + std::string(unit), 0755));
  host_->SetSystemctl("unit-bluetooth.service", "1");
  // The order matters: usermod needs both the group and the account. "-f" lets groupadd succeed
  // where the group already exists, and "-M" creates no home, since /home is not overlaid here and
  // the folder would land on the real host.
  for (const auto& argv : std::vector<std::vector<std::string>>{
           {"groupadd", "-f", "sudo"}, {"useradd", "-M", "-s", "/bin/sh", "pi"}, {"usermod", "-aG", "sudo", "pi"}}) {
    auto r = ns_->Run(argv, {.merge_stderr = true});
    ASSERT_EQ(r.exit_code, 0) << r.out;
  }

  auto first = host_->Client().Harden(ctx_);
  ASSERT_TRUE(first.status) << first.status.error().what() << host_->Log();
  EXPECT_THAT(first.value, Contains("turned off bluetooth.service"));
  EXPECT_THAT(first.value, Contains("removed pi, which has no password, from the sudo group"));
  EXPECT_THAT(first.value, Contains("made /usr/lib/systemd/system/orvane-nvr.service not executable"));
  EXPECT_THAT(first.value, Contains("wrote /etc/ssh/sshd_config.d/05-orvane-nvr.conf"));
  // Installed as 0755 above, so 0644 shows that the executable bits were taken away and the rest
  // kept.
  EXPECT_EQ(Mode("/usr/lib/systemd/system/orvane-nvr-mount@.service"), 0644u);
  EXPECT_THAT(ns_->Run({"id", "-nG", "pi"}).out, Not(::testing::HasSubstr("sudo")));
  EXPECT_THAT(ReadFile(ns_->Outside("/etc/systemd/system/orvane-nvr-disks.socket.d/50-connections.conf")).value_or(""),
              ::testing::HasSubstr("MaxConnections=16"));
  EXPECT_THAT(host_->SystemctlCalls(), ::testing::HasSubstr("disable --now bluetooth.service\n"));

  // What is done stays done; an administrator's later choices are left alone.
  ASSERT_EQ(ns_->Run({"usermod", "-aG", "sudo", "pi"}).exit_code, 0);
  // pi is again in sudo without a password, just as before the first run, so the group list alone
  // would call for the same change. The empty result and the kept membership show that a finished
  // step is not repeated.
  auto second = host_->Client().Harden(ctx_);
  ASSERT_TRUE(second.status) << second.status.error().what();
  EXPECT_THAT(second.value, IsEmpty());
  EXPECT_THAT(ns_->Run({"id", "-nG", "pi"}).out, ::testing::HasSubstr("sudo"));
}

TEST_F(HostHardenE2E, AutomaticUpdatesAsAptReadsThem) {
  ASSERT_TRUE(ns_->Install(ORVANE_STUB_APT_GET, "/usr/bin/apt-get", 0755));
  ::unlink(ns_->Outside("/usr/bin/unattended-upgrade").c_str());  // as on a fresh image
  // Asks apt itself instead of matching the file's text, so a syntax error or a misspelt key would
  // show. apt-config reads the file given with "-c" after the default configuration and prints a
  // shell assignment, such as V='1'.
  const auto periodic = [&] {
    auto r = ns_->Run({"apt-config", "-c", kAutoUpgrades, "shell", "V", "APT::Periodic::Unattended-Upgrade"});
    return r.out;
  };
  const auto client = host_->Client();

  auto on = client.SetAutoUpdates(ctx_, true);
  ASSERT_TRUE(on) << on.error().what() << host_->Log();
  EXPECT_TRUE(on->Enabled);
  EXPECT_TRUE(on->Installed);
  EXPECT_EQ(periodic(), "V='1'\n");
  // The whole record is compared, so an extra call or an install before the update fails. /run is
  // a fresh tmpfs, so no earlier calls are in it.
  EXPECT_EQ(ReadFile(ns_->Outside("/run/orvane-test-apt-get.calls")).value_or(""),
            "update -q\ninstall -y -q --no-install-recommends unattended-upgrades\n");

  auto off = client.SetAutoUpdates(ctx_, false);
  ASSERT_TRUE(off) << off.error().what();
  // Off is an explicit '0' in the configuration, not a missing key, and the package stays
  // installed.
  EXPECT_FALSE(off->Enabled);
  EXPECT_TRUE(off->Installed);
  EXPECT_EQ(periodic(), "V='0'\n");
  auto status = client.AutoUpdatesStatus(ctx_);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, *off);
}

}  // namespace
}  // namespace orvane::e2e
