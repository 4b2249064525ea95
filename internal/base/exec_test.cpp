/*
 * Runs real shell commands and compares what the runner captured with a table of expected streams,
 * exit code and signal. A second test checks that a deadline ends a run with the context's error
 * while a background process holds the output pipe. The programs come from the system, so the
 * tests need a shell and the usual tools.
 */
#include "internal/base/exec.hpp"

#include <signal.h>

#include <gtest/gtest.h>

namespace orvane {
namespace {

using namespace std::chrono_literals;
using Find = RunOptions::Find;

TEST(RunProgram, CapturesWordsStatusAndSignal) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    RunOptions options;
    std::string out, err;
    // code keeps its default of -1 when a signal ended the program.
    int code, signal;
  };
  // Larger than the default Linux pipe buffer of 64 KiB, so cat only finishes if input is fed and
  // output drained in turns.
  const std::string big(100'000, 'y');
  const Case cases[] = {
      {"both streams apart", {"/bin/sh", "-c", "echo out; echo err >&2"}, {}, "out\n", "err\n", 0, 0},
      {"merged in order", {"/bin/sh", "-c", "echo 1; echo 2 >&2; echo 3"}, {.merge_stderr = true}, "1\n2\n3\n", "", 0, 0},
      {"standard input", {"/bin/sh", "-c", "read x; echo got $x"}, {.input = "word\n"}, "got word\n", "", 0, 0},
      {"no input reads as end of file", {"/bin/cat"}, {}, "", "", 0, 0},
      {"an exit status", {"/bin/sh", "-c", "exit 3"}, {}, "", "", 3, 0},
      {"a signal", {"/bin/sh", "-c", "kill -TERM $$"}, {}, "", "", -1, SIGTERM},
      {"output past the cap is dropped", {"/bin/sh", "-c", "head -c 100000 /dev/zero | tr '\\0' y"},
       {.max_output = 10}, std::string(10, 'y'), "", 0, 0},
      {"a large input and output at once", {"/bin/cat"}, {.input = big}, big, "", 0, 0},
      {"PATH", {"sh", "-c", "echo found"}, {.find = Find::kPath}, "found\n", "", 0, 0},
      {"the system folders", {"sh", "-c", "echo found"}, {.find = Find::kSystemDirs}, "found\n", "", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Exited e = RunProgram(Background(), c.argv, c.options);
    EXPECT_EQ(e.spawn_errno, 0);
    EXPECT_EQ(e.out, c.out);
    EXPECT_EQ(e.err, c.err);
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.signal, c.signal);
  }
  EXPECT_NE(RunProgram(Background(), {"sh", "-c", "true"}).spawn_errno, 0) << "a bare name is not searched unless asked";
}

TEST(Output, AStoppedRunDoesNotWaitForAGrandchildHoldingTheOutput) {
  auto [ctx, cancel] = WithTimeout(Background(), 200ms);
  // The background sleep inherits the output pipe, and only the shell is signalled because Output
  // asks for no process group of its own.
  auto stopped = Output(ctx, {"/bin/sh", "-c", "sleep 10 & sleep 10"});
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(Is(stopped.error(), ErrDeadlineExceeded)) << stopped.error().what();
}

}  // namespace
}  // namespace orvane
