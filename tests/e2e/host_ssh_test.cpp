// SSH maintenance access through the real system helper, in a mount and
// network namespace whose /etc and /usr/bin are overlays and whose /run,
// /home and /root are empty: the real useradd, usermod and ssh-keygen run,
// and the stub systemctl starts a real sshd (unpacked by scripts/deps, never
// installed) on the namespace's own loopback. Nothing of the host's SSH
// setup is read or changed, and no sshd runs outside the namespace.
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/file.hpp"
#include "internal/testing/wait.hpp"
#include "tests/e2e/host_ns.hpp"
#include "tests/e2e/process.hpp"

namespace orvane::e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr const char* kSudoers = "/etc/sudoers.d/010-orvane-nvr-ssh";
constexpr const char* kPidFile = "/run/sshd.pid";

HostOptions SSHHost() {
  return {.network = true, .overlays = {"/etc", "/usr/bin"}, .tmpfs = {"/run", "/home", "/root"}};
}

class HostSSHE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string gap = PrivilegeGap(SSHHost()); !gap.empty()) GTEST_SKIP() << gap;
    for (const char* tool : {"ssh", "ssh-keygen", "useradd", "usermod", "sudo", "visudo"})
      if (testing::FindOnPath(tool).empty()) GTEST_SKIP() << tool << " is not installed (scripts/deps)";
    if (!Exists(ORVANE_SSHD)) GTEST_SKIP() << ORVANE_SSHD << " is missing: scripts/deps unpacks openssh-server there";
    ASSERT_TRUE(MkdirAll(dir_.File("ns"), 0700));
    ns_.emplace(dir_.File("ns"), SSHHost());
    ASSERT_EQ(ns_->error(), "");
    host_.emplace(*ns_, ORVANE_BINARY, ORVANE_STUB_SYSTEMCTL);
    ASSERT_EQ(host_->error(), "") << host_->Log();

    // What the openssh-server package would have set up, inside only.
    if (ns_->Run({"id", "sshd"}).exit_code != 0) {
      auto r = ns_->Run({"useradd", "--system", "--no-create-home", "--home-dir", "/run/sshd", "--shell",
                         "/usr/sbin/nologin", "sshd"},
                        {.merge_stderr = true});
      ASSERT_EQ(r.exit_code, 0) << r.out;
    }
    ASSERT_TRUE(MkdirAll(ns_->Outside("/etc/ssh"), 0755));
    ASSERT_TRUE(WriteFile(ns_->Outside("/etc/ssh/sshd_config"),
                          fmt::format("Include /etc/ssh/sshd_config.d/*.conf\nListenAddress 127.0.0.1\nUsePAM no\n"
                                      "PasswordAuthentication no\nKbdInteractiveAuthentication no\nPidFile {}\n",
                                      kPidFile),
                          0644));
    // ssh.service as the stub plays it: enabling starts sshd; stopping is
    // left out, so that a refusal after "off" is sshd's own, not a closed port.
    host_->SetSystemctl("on-enable",
                        fmt::format("#!/bin/sh\nmkdir -p /run/sshd\nexec {} -f /etc/ssh/sshd_config -E /run/sshd.log\n",
                                    ORVANE_SSHD),
                        0755);
    host_->SetSystemctl("on-is-active", fmt::format("#!/bin/sh\n[ -s {0} ] && kill -0 \"$(cat {0})\"\n", kPidFile), 0755);
    host_->SetSystemctl("on-disable", "#!/bin/sh\nexit 0\n", 0755);

    for (const char* name : {"key", "other"}) {
      auto r = RunProgram({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", name, "-f", dir_.File(name)},
                          dir_.path());
      ASSERT_EQ(r.status, 0) << r.err;
    }
  }
  void TearDown() override {
    // sshd leaves its starter behind: it is ours to end before the namespace goes.
    if (ns_) {
      const pid_t sshd = std::atoi(ReadFile(ns_->Outside(kPidFile)).value_or("0").c_str());
      if (sshd > 0 && ::kill(sshd, SIGTERM) == 0) {
        EXPECT_TRUE(testing::WaitUntil([&] { return ::kill(sshd, 0) != 0; }, 20s)) << "sshd " << sshd << " still runs";
      }
    }
    host_.reset();
    ns_.reset();
  }

  // `command` run over SSH as `user` with the key `key` (a file in the test
  // folder); standard error merged, so that a refusal shows why.
  testing::RunResult SSH(const std::string& user, const char* key, const std::string& command) {
    return ns_->Run({"ssh", "-F", "/dev/null", "-i", dir_.File(key), "-o", "BatchMode=yes", "-o", "IdentitiesOnly=yes",
                     "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR",
                     "-o", "ConnectTimeout=20", user + "@127.0.0.1", command},
                    {.merge_stderr = true, .timeout = 60s});
  }
  std::string PublicKey(const char* key) const {
    std::string text = ReadFile(dir_.File(std::string(key) + ".pub")).value_or("");
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

  TempDir dir_;
  std::optional<HostNamespace> ns_;
  std::optional<HelperHost> host_;
  Context ctx_;
};

TEST_F(HostSSHE2E, OnLetsTheKeyInWithSudoOffRefusesItAndALinkedFolderIsLeftAlone) {
  const auto client = host_->Client();
  auto on = client.SetSSH(ctx_, {.Enabled = true, .Keys = {PublicKey("key")}});
  ASSERT_TRUE(on) << on.error().what() << host_->Log();
  EXPECT_THAT(host_->SystemctlCalls(), HasSubstr("enable --now ssh.service\n"));
  ASSERT_TRUE(testing::WaitUntil([&] { return !ReadFile(ns_->Outside(kPidFile)).value_or("").empty(); }, 30s))
      << ReadFile(ns_->Outside("/run/sshd.log")).value_or("");
  auto status = client.SSHStatus(ctx_);
  ASSERT_TRUE(status) << status.error().what();
  EXPECT_TRUE(status->Enabled);
  EXPECT_TRUE(status->Running);

  auto in = SSH("orvane", "key", "id -un && sudo -n true && echo sudo works");
  EXPECT_EQ(in.exit_code, 0) << in.out << ReadFile(ns_->Outside("/run/sshd.log")).value_or("");
  EXPECT_EQ(in.out, "orvane\nsudo works\n");
  auto checked = ns_->Run({"visudo", "-cf", kSudoers}, {.merge_stderr = true});
  EXPECT_EQ(checked.exit_code, 0) << checked.out;
  for (const auto& [user, key] : {std::pair{"root", "key"}, std::pair{"orvane", "other"}}) {
    auto refused = SSH(user, key, "true");
    EXPECT_EQ(refused.exit_code, 255) << user << " " << key;
    EXPECT_THAT(refused.out, HasSubstr("Permission denied (publickey)")) << user << " " << key;
  }

  auto off = client.SetSSH(ctx_, {.Enabled = false, .Keys = {PublicKey("key")}});
  ASSERT_TRUE(off) << off.error().what() << host_->Log();
  EXPECT_THAT(host_->SystemctlCalls(), HasSubstr("disable --now ssh.service\n"));
  EXPECT_FALSE(Exists(ns_->Outside(kSudoers)));
  auto refused = SSH("orvane", "key", "true");
  EXPECT_EQ(refused.exit_code, 255);
  EXPECT_THAT(refused.out, HasSubstr("Permission denied (publickey)"));

  // A ".ssh" replaced by a link to another folder: neither on nor off writes
  // or removes anything behind it.
  const std::string planted = ns_->Outside("/run/planted");
  ASSERT_TRUE(MkdirAll(planted, 0700));
  ASSERT_TRUE(WriteFile(planted + "/authorized_keys", "planted\n", 0600));
  std::filesystem::remove_all(ns_->Outside("/home/orvane/.ssh"));
  std::filesystem::create_symlink("/run/planted", ns_->Outside("/home/orvane/.ssh"));
  auto linked = client.SetSSH(ctx_, {.Enabled = true, .Keys = {PublicKey("other")}});
  ASSERT_FALSE(linked);
  EXPECT_THAT(linked.error().what(), HasSubstr("/home/orvane/.ssh is not a folder")) << linked.error().what();
  EXPECT_TRUE(client.SetSSH(ctx_, {.Enabled = false}));
  EXPECT_EQ(ReadFile(planted + "/authorized_keys").value_or(""), "planted\n");
  EXPECT_TRUE(std::filesystem::is_symlink(ns_->Outside("/home/orvane/.ssh")));
}

}  // namespace
}  // namespace orvane::e2e
