#include "cmd/orvane-nvr/cli.hpp"

#include <algorithm>
#include <sstream>

#include <gtest/gtest.h>

#include "cmd/orvane-nvr/flags.hpp"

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
