/*
 * Exercises the update switch against a temporary directory and a recording command runner, so
 * neither APT nor the system's own files are touched. The fixture redirects each path and wraps
 * the runner to capture the pending marker at every command. The tests then compare commands,
 * files and reported status. The last test stands apart: it runs real shell processes to check how
 * a command is stopped when its context ends.
 */
#include "internal/helper/autoupdates.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "internal/base/file.hpp"
#include "internal/disks/disk.hpp"
#include "internal/helper/host_testing.hpp"
#include "internal/testing/temp_dir.hpp"

namespace orvane::helper {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// Holds the object under test with all its paths inside dir_. The wrapped runner captures this, so
// the hook works on the same au_ whose Change calls it.
class AutoUpdatesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    au_.Conf = dir_.File("apt.conf.d/52orvane-nvr-auto-upgrades");
    au_.Log = dir_.File("unattended-upgrades.log");
    au_.Binary = dir_.File("unattended-upgrade");
    au_.Pending = dir_.File("auto-updates.pending");
    au_.Proc = dir_.File("proc");
    // Stands in for a running process with id 4242; 4243 has no directory and so counts as gone.
    ASSERT_TRUE(MkdirAll(au_.Proc + "/4242", 0755));
    auto hook = runner_.Hook();
    au_.Run = [this, hook](const Context& ctx, std::string_view in, const std::string& p,
                           const std::vector<std::string>& a) {
      // What another helper process would see while the change runs.
      seen_.push_back(ReadFile(au_.Pending).value_or(""));
      // The env command is the install step, so creating the program here makes the later Exists
      // checks succeed as after a real install.
      if (p == "env") (void)WriteFile(au_.Binary, "", 0755);
      return hook(ctx, in, p, a);
    };
  }
  // The expected text is spelled out again rather than taken from the code under test, so an
  // unintended change to the file's wording fails the comparison.
  std::string Conf(const char* v) {
    return fmt::format(
        "// Written by orvane-nvr (Settings → Security); edits are replaced.\n"
        "APT::Periodic::Update-Package-Lists \"{0}\";\nAPT::Periodic::Unattended-Upgrade \"{0}\";\n",
        v);
  }

  orvane::testing::TempDir dir_;
  testing::RecordingRunner runner_;
  // One entry for each command run, holding the marker's text at that moment, or empty if there
  // was none.
  std::vector<std::string> seen_;
  AutoUpdates au_;
  Context ctx_;
};

TEST_F(AutoUpdatesTest, TurningOnInstallsOnceAndOffKeepsThePackage) {
  auto on = au_.Apply(ctx_, true);
  ASSERT_TRUE(on.status) << on.status.error().what();
  EXPECT_THAT(runner_.Lines(), ElementsAre("apt-get update -q",
                                           "env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "
                                           "--no-install-recommends unattended-upgrades"));
  // Two equal entries, one per command: the marker is in place before the first and still there
  // during the second.
  EXPECT_THAT(seen_, ElementsAre(fmt::format("on {}\n", ::getpid()), fmt::format("on {}\n", ::getpid())));
  EXPECT_EQ(ReadFile(au_.Conf).value_or(""), Conf("1"));
  EXPECT_EQ(on.value, (AutoUpdatesConfig{.Enabled = true, .Installed = true}));
  EXPECT_FALSE(Exists(au_.Pending));

  // Cleared so that the next checks see only commands from the later calls.
  runner_.calls.clear();
  EXPECT_TRUE(au_.Apply(ctx_, true).status);
  EXPECT_TRUE(runner_.calls.empty());  // present: only the settings file

  auto off = au_.Apply(ctx_, false);
  ASSERT_TRUE(off.status);
  EXPECT_TRUE(runner_.calls.empty());
  EXPECT_EQ(ReadFile(au_.Conf).value_or(""), Conf("0"));
  EXPECT_EQ(off.value, (AutoUpdatesConfig{.Enabled = false, .Installed = true}));
}

TEST_F(AutoUpdatesTest, AnAptFailureIsReturnedAndTheMarkerRemoved) {
  // The key is the whole command line. Since this first step fails, the install is not reached and
  // the program stays absent.
  runner_.failing["apt-get update -q"] = "E: Could not get lock /var/lib/apt/lists/lock\n";
  auto on = au_.Apply(ctx_, true);
  ASSERT_FALSE(on.status);
  EXPECT_EQ(on.status.error().what(), "apt-get: exit status 1: E: Could not get lock /var/lib/apt/lists/lock");
  EXPECT_EQ(on.value, (AutoUpdatesConfig{}));  // the status beside the failure
  EXPECT_FALSE(Exists(au_.Conf));
  EXPECT_FALSE(Exists(au_.Pending));
}

TEST_F(AutoUpdatesTest, StatusReadsTheFilesAndTheMarker) {
  struct Case {
    const char* name;
    bool binary;
    const char* conf;     // nullptr: none
    const char* pending;  // nullptr: none
    AutoUpdatesConfig want;
  };
  // Both path-like ids would resolve to the existing 4242 directory, so only the digit check can
  // turn them down; a plain existence test would report a change.
  const Case cases[] = {
      {"nothing", false, nullptr, nullptr, {}},
      {"settings without the program", false, "APT::Periodic::Unattended-Upgrade \"1\";", nullptr, {}},
      {"on", true, "APT::Periodic::Unattended-Upgrade \"1\";", nullptr, {.Enabled = true, .Installed = true}},
      {"off", true, "APT::Periodic::Unattended-Upgrade \"0\";", nullptr, {.Installed = true}},
      {"changing", true, nullptr, "off 4242\n", {.Installed = true, .Changing = "off"}},
      {"process gone", true, nullptr, "on 4243\n", {.Installed = true}},
      {"no blank", true, nullptr, "on\n", {.Installed = true}},
      {"id that is a path", true, nullptr, "on 4242/../4242\n", {.Installed = true}},
      {"id that climbs out", true, nullptr, "on ../proc/4242\n", {.Installed = true}},
  };
  ASSERT_TRUE(MkdirAll(dir_.File("apt.conf.d"), 0755));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without the three files, so nothing carries over from the one before.
    for (const auto& f : {au_.Binary, au_.Conf, au_.Pending}) ::unlink(f.c_str());
    if (c.binary) {
      ASSERT_TRUE(WriteFile(au_.Binary, "", 0755));
    }
    if (c.conf != nullptr) {
      ASSERT_TRUE(WriteFile(au_.Conf, c.conf, 0644));
    }
    if (c.pending != nullptr) {
      ASSERT_TRUE(WriteFile(au_.Pending, c.pending, 0644));
    }
    auto got = au_.Status(ctx_);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want);
  }
}

TEST_F(AutoUpdatesTest, LastRunIsTheLogsTimeInUTC) {
  ASSERT_TRUE(WriteFile(au_.Log, "2026-12-01 06:00:01 INFO done\n", 0644));
  // The entries are access and modification time. The odd 5 nanoseconds show that the fraction
  // survives: 1'790'000'000 s times 1'000'000'000 plus 5. The date inside the log text differs,
  // proving that it is not what gets read.
  const timespec times[2] = {{1'790'000'000, 5}, {1'790'000'000, 5}};
  ASSERT_EQ(::utimensat(AT_FDCWD, au_.Log.c_str(), times, 0), 0);
  EXPECT_EQ(au_.Status(ctx_)->LastRun, FromUnixNanos(1'790'000'000'000'000'005));
}

TEST(RunCommandGraceful, TermsFirstAndKillsAfterTheGrace) {
  // A tool that finishes its step on SIGTERM gets to do so.
  auto [ctx, cancel] = WithTimeout(Context(), 1s);  // long enough for the shell to set its trap
  // The sleep runs in the background because a shell runs its trap during wait at once, but only
  // after a foreground command has finished. The exit code 3 makes the result a failure whose text
  // carries the output.
  auto s = disks::RunCommandGraceful(ctx, 10s, "", "sh", {"-c", "trap 'echo cleaned; exit 3' TERM; sleep 30 & wait"});
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().what(), ::testing::HasSubstr("cleaned"));

  // One that ignores it is killed once the grace is over.
  auto [ctx2, cancel2] = WithTimeout(Context(), 1s);
  // The empty trap ignores SIGTERM, and child processes inherit that. Both sleeps far outlast the
  // 1 s limit plus 300 ms of grace, so only the kill can end the shell this early.
  s = disks::RunCommandGraceful(ctx2, 300ms, "", "sh", {"-c", "trap '' TERM; sleep 30 & wait; sleep 30"});
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().what(), ::testing::HasSubstr("signal: killed"));
}

}  // namespace
}  // namespace orvane::helper
