#include "cmd/orvane-nvr/cli.hpp"
#include "cmd/orvane-nvr/cmdline.hpp"

#include <algorithm>
#include <sstream>

#include <gtest/gtest.h>

#include "cmd/orvane-nvr/flags.hpp"
#include "cmd/orvane-nvr/program.hpp"

namespace orvane::cli {
namespace {

TEST(Cli, HelpAndUnknownCommands) {
  for (const char* help : {"-h", "help", "--help"}) {
    std::ostringstream out, err;
    ASSERT_TRUE(cli::Run({help}, out, err)) << help;
    EXPECT_EQ(out.str(), kUsage);
    EXPECT_EQ(err.str(), "");
  }
  std::ostringstream out, err;
  auto s = cli::Run({"frobnicate", "-x"}, out, err);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().what(), "unknown command \"frobnicate\"");
  EXPECT_EQ(err.str(), kUsage);
  EXPECT_EQ(out.str(), "");
}

TEST(Cli, UsageHasThirteenLines) {
  const std::string usage = kUsage;
  EXPECT_EQ(std::count(usage.begin(), usage.end(), '\n'), 13);
}

TEST(Flags, ParsesTheFormsAndStopsAtTheFirstArgument) {
  struct Case {
    std::vector<std::string> args;
    bool ok;
    std::string config;
    bool verbose;
    std::vector<std::string> rest;
  };
  const Case cases[] = {
      {{"-config", "a.json"}, true, "a.json", false, {}},
      {{"--config=b.json", "-v", "extra", "-config", "c"}, true, "b.json", true, {"extra", "-config", "c"}},
      {{"-v=false", "--", "-config"}, true, "", false, {"-config"}},
      {{"-config"}, false, "", false, {}},
      {{"-nope"}, false, "", false, {}},
      {{"-v=maybe"}, false, "", false, {}},
      {{"-"}, true, "", false, {"-"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "" : c.args[0]);
    std::ostringstream err;
    FlagSet fs("serve", err);
    std::string config;
    bool verbose = false;
    fs.String(&config, "config", "", "bootstrap configuration file (JSON)");
    fs.Bool(&verbose, "v", false, "verbose");
    auto s = fs.Parse(c.args);
    EXPECT_EQ(s.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_NE(err.str().find("Usage of serve:"), std::string::npos);
      continue;
    }
    EXPECT_EQ(config, c.config);
    EXPECT_EQ(verbose, c.verbose);
    EXPECT_EQ(fs.Args(), c.rest);
  }
  std::ostringstream err;
  FlagSet fs("user", err);
  auto s = fs.Parse({"-h"});
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), ErrHelp));
}

}  // namespace
}  // namespace orvane::cli

namespace orvane::cli {
namespace {

struct FakeManager : ServiceManager {
  bool Interactive() override { return false; }
  void RequestRestart() override { ++restarts; }
  std::atomic<int> restarts{0};
};

TEST(Program, StartAndStop) {
  struct Case {
    const char* name;
    bool open_fails;
    bool run_fails;
    bool failed_start;  // the self-updater put the previous program back
    bool start_ok;
    bool stop_ok;
    int restarts;
  };
  const Case cases[] = {
      {"runs until stopped", false, false, false, true, true, 0},
      {"open fails, no pending update", true, false, false, false, true, 0},
      {"open fails after a self-update", true, false, true, false, true, 1},
      {"run fails after a self-update", false, true, true, true, false, 1},
      {"run fails, no pending update", false, true, false, true, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeManager manager;
    Restarter restarter(manager);
    Program program({.open = [&]() -> Result<std::function<Status(const Context&)>> {
                       if (c.open_fails) return Fail("open database: gone");
                       return [&](const Context& ctx) -> Status {
                         if (c.run_fails) return Fail("https: broken");
                         ctx.WaitDone();
                         return {};
                       };
                     },
                     .failed_start = [&](const Error&) { return c.failed_start; }},
                    &restarter);
    EXPECT_EQ(program.Start().has_value(), c.start_ok);
    EXPECT_EQ(program.Stop().has_value(), c.stop_ok);
    EXPECT_EQ(manager.restarts.load(), c.restarts);
    EXPECT_EQ(restarter.Requested(), c.restarts > 0);
  }
}

TEST(Program, StopBeforeStartDoesNothing) {
  Program program({.open = []() -> Result<std::function<Status(const Context&)>> { return Fail("never"); }}, nullptr);
  EXPECT_TRUE(program.Stop());
}

}  // namespace
}  // namespace orvane::cli

namespace orvane::cli {
namespace {

// Checked against CommandLineToArgvW itself by the Windows test under wine.
TEST(WindowsCommandLine, QuotesPathsAndArgumentsAsWindowsReadsThem) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  const Case cases[] = {
      {{"serve"}, R"("C:\Program Files\Orvane NVR\orvane-nvr.exe" serve)"},
      {{"serve", "-config", R"(C:\Orvane data\orvane-nvr.json)"},
       R"("C:\Program Files\Orvane NVR\orvane-nvr.exe" serve -config "C:\Orvane data\orvane-nvr.json")"},
      {{""}, R"("C:\Program Files\Orvane NVR\orvane-nvr.exe" "")"},
      {{R"(a"b)"}, R"("C:\Program Files\Orvane NVR\orvane-nvr.exe" "a\"b")"},
      {{R"(c\"d)"}, R"("C:\Program Files\Orvane NVR\orvane-nvr.exe" "c\\\"d")"},
      {{R"(dir with space\)"}, R"("C:\Program Files\Orvane NVR\orvane-nvr.exe" "dir with space\\")"},
      {{R"(C:\plain\path\)"}, R"("C:\Program Files\Orvane NVR\orvane-nvr.exe" C:\plain\path\)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(WindowsCommandLine(R"(C:\Program Files\Orvane NVR\orvane-nvr.exe)", c.args), c.want);
  }
}

}  // namespace
}  // namespace orvane::cli
