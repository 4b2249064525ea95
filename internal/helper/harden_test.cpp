/*
 * Runs the hardening against files in a temporary folder and a runner that only records command
 * lines, so the host's services, accounts and SSH settings stay untouched. The helper functions
 * are checked directly, while the HardenTest cases call Apply on a Harden whose paths all lead
 * into that folder. They compare three things: the changes reported, the commands recorded and the
 * files left behind. Entries in `failing` choose the branch Step takes, since it reads some
 * failures as answers. Tests that call Apply again clear the recorded calls in between when they
 * look at the later run's commands.
 */
#include "internal/helper/harden.hpp"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/base/file.hpp"
#include "internal/helper/host_testing.hpp"
#include "internal/testing/temp_dir.hpp"

namespace orvane::helper {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// The mask drops the file type and keeps the permission and special bits, so the result compares
// directly with a value such as 0644. A file that is not there gives 0, which no test here
// expects.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(Harden, HasPasswordAndInGroup) {
  orvane::testing::TempDir dir;
  const std::string shadow = dir.File("shadow"), group = dir.File("group");
  struct Case {
    const char* name;
    std::string shadow;  // empty: no file
    std::string account;
    bool want;
  };
  // In the last case the line "pi" has a single field and is skipped, and the search goes on to
  // "pi:*", which holds no usable password.
  const Case cases[] = {
      {"unreadable file", "", "pi", true},
      {"hash", "root:*:1::\npi:$y$j9T$abc:1::\n", "pi", true},
      {"locked hash", "pi:!$y$j9T$abc:1::\n", "pi", false},
      {"star", "pi:*:1::\n", "pi", false},
      {"empty field", "pi::1::\n", "pi", false},
      {"other account has one", "root:$y$x:1::\npi:*:1::\n", "pi", false},
      {"any account", "root:$y$x:1::\npi:*:1::\n", "", true},
      {"any account, all locked", "root:*:1::\npi:!:1::\nnobody::1::\n", "", false},
      {"name alone on a line", "pi\npi:*\n", "pi", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(shadow.c_str());
    // The file of the case before is gone by now, so an empty text leaves HasPassword with nothing
    // to read.
    if (!c.shadow.empty()) {
      ASSERT_TRUE(WriteFile(shadow, c.shadow, 0600));
    }
    EXPECT_EQ(HasPassword(shadow, c.account), c.want);
  }

  // Each line tests one rule: a plain member, a fourth field "pi" on a line with one field too
  // many, and a name that merely begins with "pi".
  ASSERT_TRUE(WriteFile(group, "sudo:x:27:alice,pi\nadm:x:4:pi:extra\nusers:x:100:pip\n", 0644));
  EXPECT_TRUE(InGroup(group, "sudo", "pi"));
  EXPECT_FALSE(InGroup(group, "adm", "pi"));  // five fields: not a group line
  EXPECT_FALSE(InGroup(group, "users", "pi"));
  EXPECT_FALSE(InGroup(dir.File("none"), "sudo", "pi"));
}

TEST(Harden, SSHDConfigTurnsPasswordsOffOnlyWhenNobodyHasOne) {
  EXPECT_EQ(SSHDConfig(false),
            "# Written by orvane-nvr (the root helper's harden step); edits are replaced.\n"
            "PasswordAuthentication no\nKbdInteractiveAuthentication no\nPermitRootLogin no\nX11Forwarding no\n"
            "AllowTcpForwarding no\nAllowAgentForwarding no\nPermitTunnel no\nBanner none\n");
  // The keyword must be missing altogether, since even a "yes" would override the administrator's
  // own setting.
  EXPECT_THAT(SSHDConfig(true), Not(HasSubstr("PasswordAuthentication")));
  EXPECT_THAT(SocketDropIn(), HasSubstr("[Socket]\nMaxConnections=16\n"));
  EXPECT_THAT(SandboxDropIn(), HasSubstr("[Service]\nProtectSystem=strict\n"));
  EXPECT_TRUE(SandboxDropIn().ends_with("UMask=0077\n"));
}

class HardenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    h_.StateDir = dir_.File("etc/orvane-nvr");
    ASSERT_TRUE(MkdirAll(h_.StateDir, 0755));
    h_.SSHD = dir_.File("etc/ssh/sshd_config.d/05-orvane-nvr.conf");
    h_.Sandbox = dir_.File("etc/systemd/system/orvane-nvr.service.d/50-sandbox.conf");
    h_.Socket = dir_.File("etc/systemd/system/orvane-nvr-disks.socket.d/50-connections.conf");
    // One file for each way through the execute bit step: bits to clear, no file, and nothing to
    // clear.
    h_.UnitFiles = {dir_.File("orvane-nvr.service"), dir_.File("missing.socket"), dir_.File("plain.service")};
    ASSERT_TRUE(WriteFile(h_.UnitFiles[0], "[Unit]\n", 0755));
    ASSERT_TRUE(WriteFile(h_.UnitFiles[2], "[Unit]\n", 0644));
    h_.Shadow = dir_.File("shadow");
    h_.Group = dir_.File("group");
    // Neither account has a usable password, so by default pi loses sudo and the SSH text forbids
    // passwords.
    ASSERT_TRUE(WriteFile(h_.Shadow, "root:*:1::\npi:*:1::\n", 0600));
    ASSERT_TRUE(WriteFile(h_.Group, "sudo:x:27:pi\n", 0644));
    h_.Run = runner_.Hook();
    // A failing "cat" stands for a unit that does not exist, which leaves bluetooth.service as the
    // only one to turn off.
    for (const char* unit : {"userconfig.service", "hciuart.service", "udisks2.service"})
      runner_.failing[std::string("systemctl cat ") + unit] = "No files found";
    // By default the SSH server counts as not running, so writing its file causes no reload.
    runner_.failing["systemctl is-active --quiet ssh.service"] = "";
  }

  orvane::testing::TempDir dir_;
  // Declared before h_ and so destroyed after it: the hook stored in h_.Run captures this object's
  // address.
  testing::RecordingRunner runner_;
  Harden h_;
  Context ctx_;
};

TEST_F(HardenTest, FirstRunChangesWhatDiffersAndASecondRunNothing) {
  auto fw = std::make_shared<helper::Firewall>();
  // This state file is never created; loading the rules then shows up as the single nft command
  // that ends both lists of calls.
  fw->State = dir_.File("firewall.json");
  fw->Run = runner_.Hook();
  h_.Firewall = fw;
  ASSERT_EQ(::rmdir(h_.StateDir.c_str()), 0);  // a fresh image has no settings folder yet

  auto first = h_.Apply(ctx_);
  ASSERT_TRUE(first.status) << first.status.error().what();
  EXPECT_THAT(first.value,
              ElementsAre("turned off bluetooth.service", "removed pi, which has no password, from the sudo group",
                          "made " + h_.UnitFiles[0] + " not executable", "wrote " + h_.SSHD,
                          "wrote " + h_.Sandbox + " (from the next restart)", "wrote " + h_.Socket));
  // The first daemon-reload belongs to the sandbox file and the second to the socket file, where
  // it must precede the restart. The is-active call is recorded although it fails.
  EXPECT_THAT(runner_.Lines(),
              ElementsAre("systemctl cat userconfig.service", "systemctl cat bluetooth.service",
                          "systemctl disable --now bluetooth.service", "systemctl reset-failed bluetooth.service",
                          "systemctl cat hciuart.service", "systemctl cat udisks2.service", "gpasswd -d pi sudo",
                          "systemctl is-active --quiet ssh.service", "systemctl daemon-reload", "systemctl daemon-reload",
                          "systemctl restart --no-block orvane-nvr-disks.socket", "nft delete table inet orvane_nvr"));
  for (const char* m : {"userconfig.service", "bluetooth.service", "hciuart.service", "udisks2.service", "pi-sudo"}) {
    SCOPED_TRACE(m);
    EXPECT_EQ(ModeOf(h_.StateDir + "/hardened-" + m), 0644u);  // also for units that do not exist
  }
  EXPECT_EQ(ModeOf(h_.UnitFiles[0]), 0644u);
  EXPECT_EQ(ModeOf(h_.UnitFiles[2]), 0644u);
  EXPECT_EQ(ReadFile(h_.SSHD).value_or(""), SSHDConfig(false));  // every password locked
  EXPECT_EQ(ModeOf(h_.SSHD), 0644u);
  EXPECT_EQ(ModeOf(dir_.File("etc/ssh/sshd_config.d")), 0755u);
  EXPECT_EQ(ReadFile(h_.Sandbox).value_or(""), SandboxDropIn());
  EXPECT_EQ(ReadFile(h_.Socket).value_or(""), SocketDropIn());

  runner_.calls.clear();
  auto second = h_.Apply(ctx_);
  ASSERT_TRUE(second.status);
  // The markers answer before "systemctl cat" is reached, and files that already hold the wanted
  // text need no command, so nothing is left to report.
  EXPECT_THAT(second.value, IsEmpty());
  EXPECT_THAT(runner_.Lines(), ElementsAre("nft delete table inet orvane_nvr"));  // the rules still reload
}

TEST_F(HardenTest, PiWithARealPasswordStaysAndTheStepNeverRunsAgain) {
  // One real hash answers both questions Step asks: pi has a password, and so does at least one
  // account.
  ASSERT_TRUE(WriteFile(h_.Shadow, "pi:$y$j9T$salt$hash:1::\n", 0600));
  auto run = h_.Apply(ctx_);
  ASSERT_TRUE(run.status);
  EXPECT_THAT(runner_.Lines(), Not(::testing::Contains("gpasswd -d pi sudo")));
  EXPECT_EQ(ReadFile(h_.SSHD).value_or(""), SSHDConfig(true));
  EXPECT_TRUE(Exists(h_.StateDir + "/hardened-pi-sudo"));
  // Now pi would qualify for removal, so only the marker left by the first run can keep gpasswd
  // from being called.
  ASSERT_TRUE(WriteFile(h_.Shadow, "pi:*:1::\n", 0600));
  runner_.calls.clear();
  ASSERT_TRUE(h_.Apply(ctx_).status);
  EXPECT_THAT(runner_.Lines(), Not(::testing::Contains("gpasswd -d pi sudo")));
}

TEST_F(HardenTest, AnUnreadableShadowKeepsPasswordSignIn) {
  // The file does not exist, so HasPassword answers true for pi as well as for any account.
  h_.Shadow = dir_.File("no-shadow");
  ASSERT_TRUE(h_.Apply(ctx_).status);
  EXPECT_EQ(ReadFile(h_.SSHD).value_or(""), SSHDConfig(true));
  EXPECT_THAT(runner_.Lines(), Not(::testing::Contains("gpasswd -d pi sudo")));  // counted as having one
}

TEST_F(HardenTest, AFailureEndsTheRunWithTheChangesSoFar) {
  // Without this entry the SSH server counts as active, so the reload is tried and its failure
  // ends the run.
  runner_.failing.erase("systemctl is-active --quiet ssh.service");
  runner_.failing["systemctl reload ssh.service"] = "Job failed";
  auto run = h_.Apply(ctx_);
  ASSERT_FALSE(run.status);
  EXPECT_EQ(run.status.error().what(), "systemctl: exit status 1: Job failed");
  ASSERT_FALSE(run.value.empty());
  // The change is noted before the reload, so the file already written is reported although the
  // step failed.
  EXPECT_EQ(run.value.back(), "wrote " + h_.SSHD);
  EXPECT_FALSE(Exists(h_.Sandbox));

  // With no failures left, each "systemctl cat" would succeed, but all four units were marked in
  // the first run and none is turned off now.
  runner_.failing.clear();
  runner_.calls.clear();
  auto next = h_.Apply(ctx_);  // goes on from there
  ASSERT_TRUE(next.status);
  // The SSH file kept its text from the failed run, so only the two files after it are new.
  EXPECT_THAT(next.value, ElementsAre("wrote " + h_.Sandbox + " (from the next restart)", "wrote " + h_.Socket));
}

TEST_F(HardenTest, ATurnOffFailureKeepsTheMarkerAway) {
  runner_.failing["systemctl disable --now bluetooth.service"] = "Access denied";
  auto run = h_.Apply(ctx_);
  ASSERT_FALSE(run.status);
  EXPECT_TRUE(run.value.empty());
  // This unit comes first in the list and does not exist in the setup, so it was marked without
  // adding a change before bluetooth.service failed.
  EXPECT_TRUE(Exists(h_.StateDir + "/hardened-userconfig.service"));
  EXPECT_FALSE(Exists(h_.StateDir + "/hardened-bluetooth.service"));
}

TEST(WriteIfChanged, WritesOnlyADifferentText) {
  orvane::testing::TempDir dir;
  // Neither "a" nor "b" exists yet, so the first write also shows that parent folders are made.
  const std::string path = dir.File("a/b/x.conf");
  const auto wrote = [&path](std::string_view text) {
    auto r = WriteIfChanged(path, text, 0640);
    EXPECT_TRUE(r) << r.error().what();
    // A failed write gives false here, after the expectation above has already reported its error.
    return r && *r;
  };
  EXPECT_TRUE(wrote("one\n"));
  EXPECT_EQ(ModeOf(path), 0640u);
  EXPECT_FALSE(wrote("one\n"));
  EXPECT_TRUE(wrote("two\n"));
  EXPECT_EQ(ReadFile(path).value_or(""), "two\n");
  // The temporary file was renamed over the target, so none may remain.
  EXPECT_FALSE(Exists(path + ".tmp"));
}

}  // namespace
}  // namespace orvane::helper
