/*
 * Exercises the Installer on real files and real shell scripts in a temporary folder, with only
 * systemctl and the waiting replaced by lambdas. A signed update goes through Prepare, which
 * leaves a checked ".new" file beside the program; PrepareRollback makes the same file from
 * ".previous". Activate then puts the ".new" program in place, restarts the service and asks
 * systemctl whether it stays up, going back to the old program if it does not. The tests judge by
 * file contents, recorded systemctl calls and the result file.
 */
#include "internal/update/installer.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/base/exec.hpp"
#include "internal/testing/temp_dir.hpp"
#include "internal/update/update_testing.hpp"

namespace orvane::update {
namespace {

using namespace std::chrono_literals;
using orvane::testing::TempDir;

// The script ignores its arguments, so a "version" call prints `says` too. The text lands between
// single quotes and must not contain one itself.
std::string Script(const std::string& says) { return "#!/bin/sh\necho '" + says + "'\n"; }

// A file that can't be opened comes back as an empty string, not as an error, so a missing file
// shows up as a difference in content.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Programs are real scripts in a temporary folder; systemctl is scripted:
// "show" answers from `shows` in order.
class InstallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    key_ = testing::NewKey(dir_.path());
    in_.Binary = dir_.File("orvane-nvr");
    // The same version as the script written to in_.Binary at the end of SetUp; "older" and
    // "already installed" are judged against it.
    in_.Current = Current("2026.12.5");
    in_.Keys = {key_.public_key};
    in_.ResultFile = dir_.File("update.json");
    // No test sleeps for this: the Wait below notes the duration and returns at once.
    in_.Settle = 10ms;
    in_.Wait = [this](const Context&, Duration d) {
      waited_.push_back(d);
      return true;
    };
    in_.Output = [this](const Context& ctx, const std::string& program,
                        const std::vector<std::string>& args) -> orvane::Result<std::string> {
      // Other programs are really executed. This is how the version scripts answer and how a file
      // that is no program fails to start.
      if (program != "systemctl") {
        std::vector<std::string> argv{program};
        argv.insert(argv.end(), args.begin(), args.end());
        return orvane::Output(ctx, argv);
      }
      std::string line = program;
      for (const auto& a : args) line += " " + a;
      systemctl_.push_back(line);
      if (args[0] != "show") return std::string();
      // One "show" more than a test has queued fails like a failing systemctl, instead of
      // repeating the last answer.
      if (shows_.empty()) return Fail("systemctl: exit status 1: no more answers");
      std::string out = shows_.front();
      shows_.pop_front();
      return out;
    };
    Write(in_.Binary, Script("orvane-nvr 2026.12.5"));
  }
  static void Write(const std::string& path, const std::string& text) {
    // The unnamed stream closes at the end of this statement. That has to happen before the script
    // is started, as Linux refuses to execute a file that is still open for writing.
    std::ofstream(path, std::ios::binary) << text;
    ::chmod(path.c_str(), 0755);
  }
  Status Prepare(const std::string& file, bool allow_older = false, Manifest* m = nullptr) {
    StringSource source(file, 1000);
    BufferedReader r(source);
    return in_.Prepare(Context(), r, allow_older, m);
  }

  TempDir dir_;
  testing::TestKey key_;
  Installer in_;
  std::deque<std::string> shows_;
  // One line per systemctl call, program and arguments joined by spaces, as in "systemctl restart
  // orvane-nvr.service".
  std::vector<std::string> systemctl_;
  std::vector<Duration> waited_;
};

TEST_F(InstallerTest, PrepareChecksEverythingBeforeTheNewFileStays) {
  const std::string next = in_.Binary + ".new";
  const std::string good = Script("orvane-nvr 2026.12.7");
  Manifest m;
  ASSERT_TRUE(Prepare(testing::SignedUpdate(key_, "2026.12.7", good), false, &m));
  EXPECT_EQ(m.Version, "2026.12.7");
  EXPECT_EQ(Slurp(next), good);
  struct stat st {};
  ASSERT_EQ(::stat(next.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  std::string tampered = testing::SignedUpdate(key_, "2026.12.8", Script("orvane-nvr 2026.12.8"));
  // The file ends with the body, so this turns the script's last digit from '8' (0x38) into '9'
  // (0x39). Length and signed header stay as they were, and only the digest can tell.
  tampered[tampered.size() - 3] ^= 1;
  // The first two files are signed and whole, so it takes a trial run of the program to refuse
  // them. `error` is a part of the expected text.
  const struct {
    const char* name;
    std::string file;
    std::string error;
  } cases[] = {
      {"another version inside", testing::SignedUpdate(key_, "2026.12.9", Script("orvane-nvr 2026.12.1")),
       "the new binary says \"orvane-nvr 2026.12.1\", not version 2026.12.9"},
      {"not a program", testing::SignedUpdate(key_, "2026.12.9", "\x7f" "ELF garbage"), "the new binary does not run here"},
      {"tampered", tampered, "the update's checksum does not match its signed manifest"},
      {"cut short", testing::SignedUpdate(key_, "2026.12.9", good).substr(0, 300), "the update file is truncated"},
      {"older", testing::SignedUpdate(key_, "2026.12.1", good), "older than the installed version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A file left by an earlier attempt is replaced, then removed with the failure;
    // a refusal of the header itself touches nothing.
    if (std::string(c.name) == "older") std::filesystem::remove(next);
    else Write(next, "left over");
    const Status st = Prepare(c.file);
    ASSERT_FALSE(st);
    EXPECT_NE(std::string(st.error().what()).find(c.error), std::string::npos) << st.error().what();
    EXPECT_FALSE(std::filesystem::exists(next)) << "no new file is left";
  }
  EXPECT_FALSE(std::filesystem::exists(in_.ResultFile)) << "a failed preparation records nothing";
}

// Steps through the states of ".previous", each Write replacing the one before: absent, the
// installed version itself, a program that names no version, and a usable 2026.12.2.
TEST_F(InstallerTest, RollbackPreparation) {
  auto none = in_.PrepareRollback(Context());
  ASSERT_FALSE(none);
  EXPECT_TRUE(std::string(none.error().what()).starts_with("there is no previous version to go back to: "));

  Write(in_.Binary + ".previous", Script("orvane-nvr 2026.12.5"));
  EXPECT_EQ(in_.PrepareRollback(Context()).error().what(), std::string("version 2026.12.5 is already installed"));
  Write(in_.Binary + ".previous", Script("something else"));
  EXPECT_EQ(in_.PrepareRollback(Context()).error().what(),
            std::string("there is no previous version to go back to: the previous binary says \"something else\""));

  Write(in_.Binary + ".previous", Script("orvane-nvr 2026.12.2"));
  auto m = in_.PrepareRollback(Context());
  ASSERT_TRUE(m) << m.error().what();
  EXPECT_EQ(m->Version, "2026.12.2");
  EXPECT_TRUE(std::filesystem::exists(in_.Binary + ".new"));
  // The prepared copy goes, while ".previous" has to survive so that a rollback can be prepared
  // again.
  in_.Unprepare(true);
  EXPECT_FALSE(std::filesystem::exists(in_.Binary + ".new"));
  EXPECT_EQ(Slurp(in_.Binary + ".previous"), Script("orvane-nvr 2026.12.2"));
}

TEST_F(InstallerTest, ActivateKeepsTheNewProgramWhenItStaysUp) {
  const std::string old = Slurp(in_.Binary);
  ASSERT_TRUE(Prepare(testing::SignedUpdate(key_, "2026.12.7", Script("orvane-nvr 2026.12.7"))));
  // The same process number before and after the settle wait means the program stayed up. The two
  // answers list their properties in opposite order, so parsing must not depend on it.
  shows_ = {"ActiveState=active\nMainPID=4242\n", "MainPID=4242\nActiveState=active\n"};
  ASSERT_TRUE(in_.Activate(Context(), {.Version = "2026.12.7"}));
  EXPECT_EQ(Slurp(in_.Binary), Script("orvane-nvr 2026.12.7"));
  EXPECT_EQ(Slurp(in_.Binary + ".previous"), old);
  EXPECT_EQ(waited_, std::vector<Duration>{10ms});
  auto r = ReadResult(in_.ResultFile);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->State, "installed");
  EXPECT_EQ(r->Version, "2026.12.7");
}

TEST_F(InstallerTest, ActivatePutsThePreviousProgramBackWhenTheNewOneDoesNotStayUp) {
  const struct {
    const char* name;
    std::deque<std::string> shows;
    std::string error;
  } cases[] = {
      {"restarted meanwhile", {"ActiveState=active\nMainPID=1\n", "ActiveState=active\nMainPID=2\n"},
       "it stopped and was restarted"},
      {"no main process", {"ActiveState=active\nMainPID=0\n"}, "the service is not running (systemd: active)"},
      {"failed", {"ActiveState=failed\nMainPID=0\n"}, "the service is not running (systemd: failed)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts the old program in place anew, so that a round does not depend on how the one before
    // ended.
    Write(in_.Binary, Script("orvane-nvr 2026.12.5"));
    const std::string old = Slurp(in_.Binary);
    ASSERT_TRUE(Prepare(testing::SignedUpdate(key_, "2026.12.7", Script("orvane-nvr 2026.12.7"))));
    // The new program's answers come first, then two for the old one. "restarted meanwhile" needs
    // both of its answers, as only the change from process 1 to 2 gives it away; the other cases
    // fail on their first.
    shows_ = c.shows;
    shows_.push_back("ActiveState=active\nMainPID=7\n");  // the previous program runs again
    shows_.push_back("ActiveState=active\nMainPID=7\n");
    systemctl_.clear();
    const Status st = in_.Activate(Context(), {.Version = "2026.12.7"});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().what(), c.error);
    EXPECT_EQ(Slurp(in_.Binary), old);
    EXPECT_FALSE(std::filesystem::exists(in_.Binary + ".previous"));
    // One restart for the new program and one for the old program put back.
    EXPECT_EQ(std::count(systemctl_.begin(), systemctl_.end(), "systemctl restart orvane-nvr.service"), 2);
    auto r = ReadResult(in_.ResultFile);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->State, "rolled back");
    EXPECT_EQ(r->Error, c.error);
  }
}

}  // namespace
}  // namespace orvane::update
