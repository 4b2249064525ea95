#include "internal/testing/process.hpp"

#include <signal.h>

#include <gtest/gtest.h>

#include "internal/testing/temp_dir.hpp"

namespace orvane::testing {
namespace {

using namespace std::chrono_literals;

TEST(PeerProcess, CollectsTheChosenOutput) {
  struct Case {
    const char* name;
    PeerOptions::Collect collect;
    const char* wanted;
    const char* not_wanted;
  };
  const Case cases[] = {
      {"stdout", PeerOptions::Collect::kStdout, "to-out", "to-err"},
      {"stderr", PeerOptions::Collect::kStderr, "to-err", "to-out"},
      {"both", PeerOptions::Collect::kBoth, "to-err", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = PeerProcess::Start({"sh", "-c", "echo to-out; echo to-err >&2; echo end >&2; echo end"},
                                {.collect = c.collect, .input = PeerOptions::Stdin::kNull});
    ASSERT_TRUE(p) << p.error().what();
    EXPECT_EQ(p->Wait(), 0);
    ASSERT_TRUE(p->WaitForText("end", 10s));
    const std::string out = p->Output();
    EXPECT_NE(out.find(c.wanted), std::string::npos) << out;
    if (c.not_wanted != nullptr) {
      EXPECT_EQ(out.find(c.not_wanted), std::string::npos) << out;
    }
  }
}

TEST(PeerProcess, WaitForLineReadsOnWhileWaitForTextLooksAtEverything) {
  auto p = PeerProcess::Start({"sh", "-c", "echo 'port: 1'; echo 'port: 2'; echo done"});
  ASSERT_TRUE(p) << p.error().what();
  EXPECT_EQ(p->WaitForLine("port: ", 10s).value_or(""), "1");
  EXPECT_EQ(p->WaitForLine("port: ", 10s).value_or(""), "2");
  EXPECT_EQ(p->WaitForText("port: ", 10s).value_or(""), "port: 1");
  EXPECT_EQ(p->WaitForText("don", 10s).value_or(""), "done");
  auto missing = p->WaitForLine("never", 10s);  // ends with the output, not the time limit
  ASSERT_FALSE(missing);
  EXPECT_NE(std::string(missing.error().what()).find("closed its output"), std::string::npos);
}

TEST(PeerProcess, InputIsHeldOpenOnlyAsAPipe) {
  auto held = PeerProcess::Start({"cat"}, {.input = PeerOptions::Stdin::kPipe});
  ASSERT_TRUE(held) << held.error().what();
  EXPECT_FALSE(held->Wait(200ms).has_value());  // still reading its input
  auto closed = PeerProcess::Start({"cat"}, {.input = PeerOptions::Stdin::kNull});
  ASSERT_TRUE(closed) << closed.error().what();
  EXPECT_EQ(closed->Wait(10s), 0);
}

TEST(PeerProcess, RunsInTheFolderItIsGiven) {
  TempDir dir;
  auto p = PeerProcess::Start({"pwd"}, {.cwd = dir.path()});
  ASSERT_TRUE(p) << p.error().what();
  EXPECT_EQ(p->WaitForLine("", 10s).value_or(""), dir.path());
  auto r = testing::Run({"pwd"}, {.cwd = dir.path()});
  EXPECT_EQ(r.out, dir.path() + "\n");
}

TEST(PeerProcess, FailsToStartAMissingProgram) {
  auto p = PeerProcess::Start({"orvane-no-such-program"});
  ASSERT_FALSE(p);
  EXPECT_NE(std::string(p.error().what()).find("orvane-no-such-program"), std::string::npos);
}

// A peer's own child keeps the output open after the peer is gone: the helper
// must still go away at once.
TEST(PeerProcess, GoesAwayWhileAGrandchildHoldsItsOutput) {
  auto p = PeerProcess::Start({"sh", "-c", "sleep 30 & echo started; wait"});
  ASSERT_TRUE(p) << p.error().what();
  ASSERT_TRUE(p->WaitForLine("started", 10s));
  p->Signal(SIGKILL);
  EXPECT_EQ(p->Wait(), 128 + SIGKILL);
}  // the destructor returns although sleep still holds the pipe

TEST(Run, KillsAProgramPastItsTimeout) {
  auto r = testing::Run({"sleep", "30"}, {.timeout = 100ms});
  EXPECT_EQ(r.exit_code, 128 + SIGKILL);
}

TEST(Run, MergesStandardErrorWhenAsked) {
  auto r = testing::Run({"sh", "-c", "echo a; echo b >&2"}, {.merge_stderr = true});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "a\nb\n");
  EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace orvane::testing
