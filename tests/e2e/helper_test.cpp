// The system helper as the appliance runs it: the built program socket-
// activated at /run/orvane-nvr-disks.sock, one root process per connection,
// reached by the service's own client. Everything it changes (/usr/bin,
// /etc, /run) is a private overlay or tmpfs of the test's mount namespace,
// and systemctl is a stub, so the real host is left as it was.
#include <signal.h>

#include <chrono>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/bufio.hpp"
#include "internal/base/file.hpp"
#include "internal/testing/wait.hpp"
#include "internal/update/update_testing.hpp"
#include "tests/e2e/host_ns.hpp"
#include "tests/e2e/process.hpp"

namespace orvane::e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kResultFile = "/run/orvane-nvr-update.json";

class HelperE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string gap = PrivilegeGap(); !gap.empty()) GTEST_SKIP() << gap;
    ASSERT_TRUE(MkdirAll(dir_.File("ns"), 0700));
    ns_.emplace(dir_.File("ns"));
    ASSERT_EQ(ns_->error(), "");
    host_.emplace(*ns_, ORVANE_BINARY, ORVANE_STUB_SYSTEMCTL);
    ASSERT_EQ(host_->error(), "") << host_->Log();
  }
  void TearDown() override {
    host_.reset();
    ns_.reset();
  }

  // A lock holder as another change would be: flock(1) on the helper lock.
  testing::PeerProcess HoldLock() {
    auto held = testing::PeerProcess::Start(
        ns_->Inside({"flock", "-o", "/run/orvane-nvr-helper.lock", "-c", "echo locked; exec cat"}),
        {.collect = testing::PeerOptions::Collect::kStdout, .input = testing::PeerOptions::Stdin::kPipe});
    EXPECT_TRUE(held);
    EXPECT_TRUE(held->WaitForText("locked", 20s));
    return std::move(*held);
  }

  // The result file's state once it is one of the ends of an activation.
  std::string FinalResult(std::chrono::milliseconds limit) {
    std::string text;
    testing::WaitUntil(
        [&] {
          text = ReadFile(ns_->Outside(kResultFile)).value_or("");
          return text.find("\"starting\"") == std::string::npos && !text.empty();
        },
        limit);
    return text;
  }

  TempDir dir_;
  std::optional<HostNamespace> ns_;
  std::optional<HelperHost> host_;
  Context ctx_;
};

TEST_F(HelperE2E, StatusOperationsAnswerEvenWhileAChangeHoldsTheLock) {
  auto lock = HoldLock();
  const auto client = host_->Client();
  ASSERT_TRUE(client.Available());
  auto reboot = client.RebootStatus(ctx_);
  ASSERT_TRUE(reboot) << reboot.error().what() << host_->Log();
  auto firewall = client.FirewallStatus(ctx_);
  ASSERT_TRUE(firewall) << firewall.error().what();
  EXPECT_EQ(*firewall, (helper::FirewallConfig{.Enabled = false, .Allowed = {}}));  // never saved here
  auto ssh = client.SSHStatus(ctx_);
  ASSERT_TRUE(ssh) << ssh.error().what();
  EXPECT_FALSE(ssh->Enabled);
  auto updates = client.AutoUpdatesStatus(ctx_);
  ASSERT_TRUE(updates) << updates.error().what();
  EXPECT_EQ(updates->Changing, "");
  EXPECT_EQ(host_->SystemctlCalls(), "is-active --quiet ssh.service\n");  // asked, never told
}

TEST_F(HelperE2E, AUserOtherThanRootOrTheSocketsGroupIsRefused) {
  // Even a socket anyone may open: the helper checks its peer itself.
  ASSERT_EQ(::chmod(ns_->Outside(helper::kSocket).c_str(), 0666), 0);
  ASSERT_TRUE(ns_->Install(ORVANE_HELPER_CALL, "/usr/bin/orvane-helper-call", 0755));
  const auto as_nobody = [&](const std::string& op) {
    return ns_->Run({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/orvane-helper-call",
                     helper::kSocket, op},
                    {.merge_stderr = true, .timeout = 60s});
  };
  for (const char* op : {"reboot-status", "restart"}) {
    SCOPED_TRACE(op);
    auto r = as_nobody(op);
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_EQ(r.out, "error: permission denied: user 65534 may not use the system helper\n");
  }
  auto root = ns_->Run({"/usr/bin/orvane-helper-call", helper::kSocket, "restart"}, {.timeout = 60s});
  EXPECT_EQ(root.out, "{}\n") << root.err;
  EXPECT_EQ(host_->SystemctlCalls(), "restart --no-block orvane-nvr.service\n");
}

// A change whose caller gave up while another held the lock must not run
// minutes later behind the service's back.
TEST_F(HelperE2E, ARestartWhoseClientLeftDuringTheLockWaitNeverRuns) {
  auto lock = HoldLock();
  const auto client = host_->Client();
  {
    auto [ctx, cancel] = WithTimeout(ctx_, 1s);
    auto restart = client.Restart(ctx);
    ASSERT_FALSE(restart);
    EXPECT_THAT(restart.error().what(), HasSubstr("the system helper did not answer"));
  }
  // The restart's helper notices its client left and ends, still waiting.
  ASSERT_TRUE(host_->WaitIdle(30s)) << host_->Log();
  lock.Signal(SIGKILL);
  ASSERT_TRUE(lock.Wait(20s));
  // The next change gets the lock at once and is the only one to reach systemctl.
  auto reboot = client.Reboot(ctx_);
  ASSERT_TRUE(reboot) << reboot.error().what() << host_->Log();
  EXPECT_EQ(host_->SystemctlCalls(), "reboot --no-block\n");
}

class HelperUpdateE2E : public HelperE2E {
 protected:
  void SetUp() override {
    HelperE2E::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    key_ = update::testing::BuildKey();
    if (!key_) GTEST_SKIP() << "this build trusts the project's release key, not a key of its own";
    program_ = ReadFile(ORVANE_BINARY).value_or("");
    ASSERT_FALSE(program_.empty());
  }

  // Sends a signed update whose program answers "version" as it should.
  helper::Partial<std::string> SendUpdate() {
    const std::string bytes = update::testing::SignedUpdate(*key_, "2026.12.900", kNewProgram);
    StringSource file(bytes);  // borrows `bytes`
    return host_->Client().Update(ctx_, file, false);
  }

  static constexpr const char* kNewProgram = "#!/bin/sh\necho orvane-nvr 2026.12.900\n";
  std::optional<update::testing::TestKey> key_;
  std::string program_;
};

TEST_F(HelperUpdateE2E, AnUpdateIsInstalledOnceTheServiceSettled) {
  const auto sent = std::chrono::steady_clock::now();
  auto version = SendUpdate();
  ASSERT_TRUE(version.status) << version.status.error().what() << host_->Log();
  EXPECT_EQ(version.value, "2026.12.900");
  const std::string result = FinalResult(120s);
  EXPECT_THAT(result, HasSubstr(R"("state":"installed")")) << result << host_->Log();
  EXPECT_THAT(result, HasSubstr(R"("version":"2026.12.900")"));
  EXPECT_GE(std::chrono::steady_clock::now() - sent, 30s) << "the service's main process is watched for 30 s";
  EXPECT_EQ(ReadFile(ns_->Outside("/usr/bin/orvane-nvr")).value_or(""), kNewProgram);
  EXPECT_TRUE(ReadFile(ns_->Outside("/usr/bin/orvane-nvr.previous")).value_or("") == program_)
      << "the previous program is kept byte for byte";
  EXPECT_FALSE(Exists(ns_->Outside("/usr/bin/orvane-nvr.new")));
  EXPECT_EQ(host_->SystemctlCalls(),
            "restart orvane-nvr.service\n"
            "show -p ActiveState -p MainPID orvane-nvr.service\n"
            "show -p ActiveState -p MainPID orvane-nvr.service\n");
  EXPECT_THAT(host_->Log(), HasSubstr("update: installed 2026.12.900 (was " ORVANE_VERSION_TEXT
                                      "); restarting orvane-nvr.service"));
}

TEST_F(HelperUpdateE2E, AServiceThatKeepsRestartingGetsItsPreviousProgramBack) {
  host_->SetSystemctl("flapping", "1");
  auto version = SendUpdate();
  ASSERT_TRUE(version.status) << version.status.error().what() << host_->Log();
  EXPECT_EQ(version.value, "2026.12.900");  // the answer comes before the watch
  const std::string result = FinalResult(180s);
  EXPECT_THAT(result, HasSubstr(R"("state":"rolled back")")) << result << host_->Log();
  EXPECT_THAT(result, HasSubstr("it stopped and was restarted"));
  EXPECT_TRUE(ReadFile(ns_->Outside("/usr/bin/orvane-nvr")).value_or("") == program_)
      << "the program that ran before is back";
  EXPECT_FALSE(Exists(ns_->Outside("/usr/bin/orvane-nvr.previous")));
  EXPECT_THAT(host_->Log(), HasSubstr("update: 2026.12.900 did not start: it stopped and was restarted"));
  EXPECT_THAT(host_->SystemctlCalls(), Not(HasSubstr("reboot")));
}

}  // namespace
}  // namespace orvane::e2e
