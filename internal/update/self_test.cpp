/*
 * Takes the self-updater through whole update cycles on real files in a temporary folder, with
 * small shell scripts as the programs and a counter in place of the service restart. Make builds
 * an updater that believes a given version is running. A second one over the same folder plays the
 * restarted process, which learns of the attempt only from the files the first left behind.
 * Install signs an update file and passes it through Self::Update, so the default preparation runs
 * too unless a test replaces it. The tests then compare the program files, the two records and the
 * restart count.
 */
#include "internal/update/self.hpp"

#include <sys/stat.h>

#include <atomic>
#include <filesystem>

#include <gtest/gtest.h>

#include "internal/base/exec.hpp"
#include "internal/base/file.hpp"
#include "internal/testing/temp_dir.hpp"
#include "internal/testing/wait.hpp"
#include "internal/update/update_testing.hpp"

namespace orvane::update {
namespace {

using namespace std::chrono_literals;
using orvane::testing::TempDir;

// A missing file reads as "<missing>", so a failed comparison shows the cause instead of an empty
// text.
std::string Read(const std::string& path) { return ReadFile(path).value_or("<missing>"); }

// A program file that says its version, as the preparation checks it.
std::string Program(const std::string& version) { return "#!/bin/sh\necho 'orvane-nvr " + version + "'\n"; }

// The members outlive each updater a test makes, because those are locals of the test body. This
// matters for restarts_, which the restart thread may still increment while an updater's
// destructor joins it.
class SelfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    key_ = testing::NewKey(keys_.path());
    ASSERT_TRUE(MkdirAll(dir_.File("program dir"), 0755));
    ASSERT_TRUE(MkdirAll(dir_.File("data"), 0700));
    // The folder name contains a space, so the swap and the version check both have to cope with
    // one in the path.
    binary_ = dir_.File("program dir/orvane-nvr.exe");
    ASSERT_TRUE(WriteFile(binary_, Program("2026.11.7"), 0755));
  }
  // One process's self-updater: the one that installs, or the restarted one.
  std::unique_ptr<Self> Make(const std::string& running) {
    auto s = std::make_unique<Self>();
    s->Binary = binary_;
    s->Current = {.Version = running};
    s->Keys = {key_.public_key};
    // Called on the updater's restart thread while the test reads the count on its own, hence the
    // atomic.
    s->Restart = [this] { ++restarts_; };
    s->Dir = dir_.File("data");
    s->RestartAfter = 10ms;
    // Really executes the prepared file, so the version check sees what the script prints. The
    // program path goes first in argv, followed by the arguments the preparation chose.
    s->Output = [](const Context& ctx, const std::string& program, const std::vector<std::string>& args) {
      std::vector<std::string> argv{program};
      argv.insert(argv.end(), args.begin(), args.end());
      return orvane::Output(ctx, argv);
    };
    return s;
  }
  orvane::Status Install(Self& s, const std::string& version) { return Install(s, version, Program(version)); }
  // Passes an Update error on to the caller, so tests of refusals can examine it. On success the
  // returned version must be the one that was signed.
  orvane::Status Install(Self& s, const std::string& version, const std::string& body) {
    const std::string file = testing::SignedUpdate(key_, version, body);
    StringSource src(file);
    auto r = s.Update(Background(), src, false);
    if (!r) return Fail(r.error());
    EXPECT_EQ(*r, version);
    return {};
  }
  std::optional<Result> Recorded() { return ReadResult(dir_.File("data/update-result.json")); }
  bool PendingExists() { return Exists(dir_.File("data/update-pending.json")); }

  TempDir dir_, keys_;
  testing::TestKey key_;
  std::string binary_;
  std::atomic<int> restarts_{0};
};

TEST_F(SelfTest, AnUpdateSwapsTheFilesRestartsAndIsConfirmedByTheNewProgram) {
  auto running = Make("2026.11.7");
  ASSERT_TRUE(running->Available());
  ASSERT_TRUE(Install(*running, "2026.12.900"));
  EXPECT_EQ(Read(binary_), Program("2026.12.900"));
  EXPECT_EQ(Read(binary_ + ".previous"), Program("2026.11.7"));
  EXPECT_FALSE(Exists(binary_ + ".new"));
  // The exact text also fixes the key order and shows that a plain update writes no rollback key.
  EXPECT_EQ(Read(dir_.File("data/update-pending.json")), R"({"version":"2026.12.900","from":"2026.11.7"})");
  struct stat st {};
  ASSERT_EQ(::stat(dir_.File("data/update-pending.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir_.File("data/update-result.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(Recorded()->State, "starting");
  // The restart runs on another thread after RestartAfter, so the count has to be waited for.
  EXPECT_TRUE(orvane::testing::WaitUntil([&] { return restarts_.load() == 1; })) << "the restart follows a moment later";

  // Only Current differs from the first updater: the program file now in place is the new one, so
  // the restarted process reports the new version.
  auto restarted = Make("2026.12.900");
  restarted->Started();
  ASSERT_TRUE(Recorded().has_value());
  EXPECT_EQ(Recorded()->State, "installed");
  EXPECT_EQ(Recorded()->Version, "2026.12.900");
  EXPECT_FALSE(PendingExists());
  restarted->Started();  // nothing pending any more: nothing changes
  EXPECT_EQ(Recorded()->State, "installed");
}

TEST_F(SelfTest, AnOlderProgramRunningAfterTheRestartRecordsFailed) {
  auto running = Make("2026.11.7");
  ASSERT_TRUE(Install(*running, "2026.12.900"));
  // The restarted process still reports 2026.11.7 while 2026.12.900 is pending, so Started takes
  // its last branch and names the running version in the error.
  auto restarted = Make("2026.11.7");
  restarted->Started();
  EXPECT_EQ(Recorded()->State, "failed");
  EXPECT_EQ(Recorded()->Error, "version 2026.11.7 is running after the restart");
  EXPECT_FALSE(PendingExists());
}

// Goes forward to 2026.12.900, confirms it, then rolls back to 2026.11.7. The rollback swaps the
// same two files, so the newer program ends up at ".previous".
TEST_F(SelfTest, AFinishedRollbackLeavesNoResultRecord) {
  auto running = Make("2026.11.7");
  ASSERT_TRUE(Install(*running, "2026.12.900"));
  auto updated = Make("2026.12.900");
  updated->Started();
  auto r = updated->Rollback(Background());
  ASSERT_TRUE(r.has_value()) << r.error().what();
  EXPECT_EQ(*r, "2026.11.7");
  EXPECT_EQ(Read(binary_), Program("2026.11.7"));
  EXPECT_EQ(Read(binary_ + ".previous"), Program("2026.12.900")) << "a second rollback returns to it";
  EXPECT_EQ(Read(dir_.File("data/update-pending.json")),
            R"({"version":"2026.11.7","from":"2026.12.900","rollback":true})");
  // A rollback whose target fails to start is not put back.
  auto back = Make("2026.11.7");
  // The pending version matches here, so the rollback flag alone makes FailedStart refuse. The
  // record survives the call, which lets Started below still finish the rollback.
  EXPECT_FALSE(back->FailedStart(NewError("open database: locked")));
  EXPECT_EQ(Read(binary_), Program("2026.11.7"));
  back->Started();
  // Activate had written a "starting" result for the rollback, so its absence shows that Started
  // deleted it.
  EXPECT_FALSE(Recorded().has_value());
  EXPECT_FALSE(PendingExists());
}

TEST_F(SelfTest, FailedStartPutsThePreviousProgramBack) {
  auto running = Make("2026.11.7");
  ASSERT_TRUE(Install(*running, "2026.12.900"));
  auto restarted = Make("2026.12.900");
  EXPECT_TRUE(restarted->FailedStart(NewError("open database: file is not a database")));
  EXPECT_EQ(Read(binary_), Program("2026.11.7"));
  EXPECT_FALSE(Exists(binary_ + ".new")) << "the program that failed is deleted";
  // The previous program was moved back, not copied, so nothing is left for a further rollback.
  EXPECT_FALSE(Exists(binary_ + ".previous"));
  EXPECT_EQ(Recorded()->State, "rolled back");
  EXPECT_EQ(Recorded()->Error, "open database: file is not a database");
  EXPECT_FALSE(PendingExists());
  EXPECT_FALSE(restarted->FailedStart(NewError("again"))) << "nothing pending any more";
}

TEST_F(SelfTest, FailedStartWithoutAPreviousProgramRecordsFailed) {
  auto running = Make("2026.11.7");
  ASSERT_TRUE(Install(*running, "2026.12.900"));
  // Takes away the file FailedStart would restore. It must then give up before moving anything, so
  // the program that failed stays in place.
  ASSERT_EQ(::unlink((binary_ + ".previous").c_str()), 0);
  auto restarted = Make("2026.12.900");
  EXPECT_FALSE(restarted->FailedStart(NewError("https: broken")));
  EXPECT_EQ(Recorded()->State, "failed");
  EXPECT_EQ(Recorded()->Error, "https: broken, and there is no previous binary to put back");
  EXPECT_EQ(Read(binary_), Program("2026.12.900"));
}

// A process of a third version, neither the pending one nor the one before it, must not settle an
// attempt that is not its own.
TEST_F(SelfTest, FailedStartOfAnotherVersionChangesNothing) {
  auto running = Make("2026.11.7");
  ASSERT_TRUE(Install(*running, "2026.12.900"));
  auto other = Make("2026.12.5");
  EXPECT_FALSE(other->FailedStart(NewError("boom")));
  EXPECT_EQ(Read(binary_), Program("2026.12.900"));
  EXPECT_TRUE(PendingExists());
  EXPECT_EQ(Recorded()->State, "starting");
}

TEST_F(SelfTest, AFailedSwapLeavesTheRunningProgramAndNoPendingRecord) {
  auto running = Make("2026.11.7");
  // A preparation that leaves no new file: it cannot be moved into place.
  running->NewPreparer = [](const Self& self) {
    // Reads the real header, so Activate gets a valid version, writes the pending record and moves
    // the running program aside. Only the second rename fails, for want of a ".new" file, and both
    // earlier steps have to be undone.
    struct NoFile final : Preparer {
      const Self& self;
      explicit NoFile(const Self& s) : self(s) {}
      orvane::Status Prepare(const Context&, BufferedReader& file, bool, Manifest* m) override {
        ORVANE_TRY_ASSIGN(*m, ReadHeader(file, self.Keys));
        return {};
      }
      orvane::Result<Manifest> PrepareRollback(const Context&) override { return Fail("no"); }
      void Unprepare(bool) override {}
    };
    return std::make_unique<NoFile>(self);
  };
  auto s = Install(*running, "2026.12.900");
  ASSERT_FALSE(s.has_value());
  // Only the start is compared, as the system's own error text follows the path.
  EXPECT_TRUE(s.error().what().starts_with("rename " + binary_ + ".new: ")) << s.error().what();
  EXPECT_EQ(Read(binary_), Program("2026.11.7")) << "back under its own name";
  EXPECT_FALSE(PendingExists());
  EXPECT_FALSE(Recorded().has_value());
  EXPECT_EQ(restarts_.load(), 0);
}

// Whatever the preparation refuses never reaches the swap: the running
// program stays, nothing is pending, nothing is recorded or restarted.
TEST_F(SelfTest, ARefusedUpdateChangesNothing) {
  struct Case {
    const char* name;
    std::string version, body;
    std::string error;
  };
  // Each case fails at a different check: the version against the running one, the script's output
  // against the manifest, and finally whether the body can be executed at all.
  const Case cases[] = {
      {"the running version", "2026.11.7", Program("2026.11.7"), "version 2026.11.7 is already installed"},
      {"a program that says another version", "2026.12.900", Program("2026.12.1"),
       "the new binary says \"orvane-nvr 2026.12.1\", not version 2026.12.900"},
      {"a program that does not run", "2026.12.900", "not a program",
       "the new binary does not run here: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No case changes the program file, so all of them can share one folder, each with a fresh
    // updater.
    auto running = Make("2026.11.7");
    auto s = Install(*running, c.version, c.body);
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(s.error().what().starts_with(c.error)) << s.error().what();
    EXPECT_EQ(Read(binary_), Program("2026.11.7"));
    EXPECT_FALSE(Exists(binary_ + ".new"));
    EXPECT_FALSE(Exists(binary_ + ".previous"));
    EXPECT_FALSE(PendingExists());
    EXPECT_FALSE(Recorded().has_value());
  }
  // Checked after the loop, when the updaters are destroyed and a restart scheduled by mistake
  // would have been joined and counted.
  EXPECT_EQ(restarts_.load(), 0);
}

TEST_F(SelfTest, AvailableNeedsARestartAndAWritableProgramFolder) {
  auto s = Make("2026.11.7");
  EXPECT_TRUE(s->Available());
  // Counts the folder's entries: only the program file may remain after the call above.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.File("program dir")), {}), 1)
      << "the probe file is gone again";
  s->Restart = nullptr;
  EXPECT_FALSE(s->Available()) << "no restart in the foreground";
  auto elsewhere = Make("2026.11.7");
  // The parent folder does not exist, so creating the probe file fails even though Restart is set.
  elsewhere->Binary = dir_.File("no such folder/orvane-nvr.exe");
  EXPECT_FALSE(elsewhere->Available());
}

}  // namespace
}  // namespace orvane::update
