/*
 * Tests command dispatch, flag parsing, Windows quoting, and serve and service as a service
 * manager would drive them. FakeManager takes the manager's place: it calls Start and Stop of the
 * Program itself and records the configurations, actions and restart requests that the tests then
 * compare. The tests of service and serve use real files in temporary folders, so lookup of the
 * configuration and rollback of the program file happen on disk.
 */
#include "cmd/orvane-nvr/cli.hpp"
#include "cmd/orvane-nvr/cmdline.hpp"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "cmd/orvane-nvr/flags.hpp"
#include "cmd/orvane-nvr/program.hpp"
#include "cmd/orvane-nvr/serve.hpp"
#include "internal/base/file.hpp"
#include "internal/base/version.hpp"
#include "internal/testing/log_capture.hpp"
#include "internal/testing/temp_dir.hpp"
#include "internal/update/format.hpp"

namespace orvane::cli {
namespace {

TEST(Cli, HelpAndUnknownCommands) {
  for (const char* help : {"-h", "help", "--help"}) {
    std::ostringstream out, err;
    ASSERT_TRUE(cli::Run({help}, out, err)) << help;
    EXPECT_EQ(out.str(), kUsage);
    EXPECT_EQ(err.str(), "");
  }
  // An unknown command must leave out empty, so that a script reading the results does not take
  // the usage text for one.
  std::ostringstream out, err;
  auto s = cli::Run({"frobnicate", "-x"}, out, err);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().what(), "unknown command \"frobnicate\"");
  EXPECT_EQ(err.str(), kUsage);
  EXPECT_EQ(out.str(), "");
}

TEST(Cli, UsageHasThirteenLines) {
  const std::string usage = kUsage;
  // One heading and twelve command forms, each ending in a line feed; a form added to or removed
  // from kUsage changes this number.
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
  // In the second row parsing stops at "extra", so the later "-config" "c" stays in the rest and
  // config keeps "b.json". In the third, "--" itself is dropped and the "-config" behind it is a
  // plain argument. A lone "-" is no flag and ends parsing too, but stays in the rest.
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
      // The values are not compared after a failure, since Parse may already have stored the flags
      // ahead of the bad one.
      EXPECT_NE(err.str().find("Usage of serve:"), std::string::npos);
      continue;
    }
    EXPECT_EQ(config, c.config);
    EXPECT_EQ(verbose, c.verbose);
    EXPECT_EQ(fs.Args(), c.rest);
  }
  // "-h" is not defined in this set, so Parse answers it itself. The distinct ErrHelp lets a
  // caller tell a request for help from a mistake.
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

// A service manager that starts the program, lets `while_running` look,
// and stops it; it records what it was asked.
struct FakeManager : ServiceManager {
  bool Interactive() override { return false; }
  void RequestRestart() override { ++restarts; }
  Status Control(const ServiceConfig& config, std::string_view action) override {
    seen = config;
    actions.emplace_back(action);
    return {};
  }
  Result<std::string> QueryStatus(const ServiceConfig& config) override {
    seen = config;
    return std::string("stopped");
  }
  // Plays a whole service life on the calling thread. A failed Start is returned without a Stop;
  // otherwise while_running, if set, runs between the two, and whatever it waits for holds Stop
  // back.
  Status Run(const ServiceConfig& config, Program& program) override {
    seen = config;
    if (auto s = program.Start(); !s) return s;
    if (while_running) while_running();
    return program.Stop();
  }
  // Atomic because a failing run requests its restart from the Program's task thread, not from the
  // test's.
  std::atomic<int> restarts{0};
  // Overwritten by Control, QueryStatus and Run alike, so it holds the configuration of the latest
  // of these calls.
  ServiceConfig seen;
  std::vector<std::string> actions;
  std::function<void()> while_running;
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
  // When open fails there is no task, so Start gives the error and Stop succeeds with nothing to
  // end. When the run fails, Start has already succeeded and the error comes out of Stop. A
  // restart is expected just in the rows where failed_start says the previous program was put
  // back.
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
                         // Blocks until Stop cancels the context, so a healthy run ends with
                         // success and not on its own.
                         ctx.WaitDone();
                         return {};
                       };
                     },
                     .failed_start = [&](const Error&) { return c.failed_start; }},
                    &restarter);
    EXPECT_EQ(program.Start().has_value(), c.start_ok);
    EXPECT_EQ(program.Stop().has_value(), c.stop_ok);
    // The count is final here: a failed open asks for the restart inside Start, and a failed run
    // asks before it pushes the result that Stop waits for.
    EXPECT_EQ(manager.restarts.load(), c.restarts);
    EXPECT_EQ(restarter.Requested(), c.restarts > 0);
  }
}

TEST(Program, StopBeforeStartDoesNothing) {
  // The open hook would fail if it were called. Stop returns before it touches the result queue,
  // which does not exist until Start has opened the service.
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

// Runs in a working folder of its own, as the commands read
// "orvane-nvr.json" from there.
class InFolder {
 public:
  // The folder is the process's, not the object's, so the old one is saved before the change. dir_
  // is declared first and therefore exists when before_ is set and the body runs.
  InFolder() : before_(std::filesystem::current_path()) { std::filesystem::current_path(dir_.path()); }
  // Runs before dir_ is destroyed, so the process has left the temporary folder by then, also when
  // an ASSERT ends the test early.
  ~InFolder() { std::filesystem::current_path(before_); }
  const testing::TempDir& dir() const { return dir_; }

 private:
  testing::TempDir dir_;
  std::filesystem::path before_;
};

TEST(Service, RegistersServeWithTheConfigurationsAbsolutePath) {
  struct Case {
    const char* name;
    bool config_in_folder;
    std::vector<std::string> args;
    std::vector<std::string> registered;  // after "serve"; "$" is the working folder
    std::string out;
  };
  // The registered command line is used later, from a working folder that may differ, so a path
  // found or given relative to this one must arrive absolute. "conf dir/../orvane-nvr.json" is
  // also expected without its detour. With no configuration file, no -config is registered.
  const Case cases[] = {
      {"no configuration", false, {"install"}, {}, "service install: done\n"},
      {"found in the working folder", true, {"start"}, {"-config", "$/orvane-nvr.json"}, "service start: done\n"},
      {"a relative -config", true, {"stop", "-config", "conf dir/../orvane-nvr.json"},
       {"-config", "$/orvane-nvr.json"}, "service stop: done\n"},
      {"status", false, {"status"}, {}, "stopped\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InFolder folder;
    // The row with a relative -config passes through this folder; on POSIX systems "conf dir/.."
    // resolves only when "conf dir" exists.
    ASSERT_TRUE(MkdirAll(folder.dir().File("conf dir"), 0755));
    if (c.config_in_folder) {
      ASSERT_TRUE(WriteFile(folder.dir().File("orvane-nvr.json"), R"({"data_dir": "data"})", 0644));
    }
    auto manager = std::make_shared<FakeManager>();
    std::ostringstream out, err;
    auto s = ServiceOn(Host{.services = manager}, c.args, out, err);
    ASSERT_TRUE(s) << s.error().what();
    EXPECT_EQ(out.str(), c.out);
    std::vector<std::string> want{"serve"};
    // "$/orvane-nvr.json" loses its first character and gets the temporary folder's path in front.
    for (std::string a : c.registered) want.push_back(a.starts_with("$") ? folder.dir().path() + a.substr(1) : a);
    EXPECT_EQ(manager->seen.arguments, want);
    EXPECT_EQ(manager->seen.name, "orvane-nvr");
  }
  // A Host without services must give an error instead of calling through the empty pointer.
  std::ostringstream out, err;
  auto none = ServiceOn(Host{}, {"status"}, out, err);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().what(), "service: there is no service manager for this program on this system");
}

// `serve` under a service manager, over the real NVR core: a start that
// fails right after a self-update puts the previous program back and asks
// for a restart on it; without a pending update the failure is the
// manager's to see.
class ServeUnderAManager : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(MkdirAll(dir_.File("program dir"), 0755));
    ASSERT_TRUE(MkdirAll(dir_.File("data"), 0700));
    program_ = dir_.File("program dir/orvane-nvr.exe");
    ASSERT_TRUE(WriteFile(program_, "the new program", 0755));
    // The two files differ in content, so reading program_ after a start tells which program is in
    // place.
    ASSERT_TRUE(WriteFile(program_ + ".previous", "the previous program", 0755));
    // Port 0 lets the system pick free ports, so the tests do not collide with another server on
    // this machine.
    ASSERT_TRUE(WriteFile(dir_.File("orvane-nvr.json"),
                          R"({"data_dir": ")" + dir_.File("data") +
                              R"(", "https_address": "127.0.0.1:0", "rtsps_address": "127.0.0.1:0", "update_url": "off"})",
                          0644));
    host_.services = manager_;
    host_.program_file = [this]() -> Result<std::string> { return program_; };
  }
  Status Serve() {
    std::ostringstream err;
    return ServeOn(host_, {"-config", dir_.File("orvane-nvr.json")}, err);
  }
  // 4096 bytes of 'x' are no database, so opening it fails, which gives the tests a start that
  // cannot succeed.
  void BreakTheDatabase() { ASSERT_TRUE(WriteFile(dir_.File("data/orvane-nvr.db"), std::string(4096, 'x'), 0600)); }
  // Empty when no outcome of an update was written, which is how the test with nothing pending
  // tells that no rollback took place.
  std::optional<update::Result> Recorded() { return update::ReadResult(dir_.File("data/update-result.json")); }

  testing::TempDir dir_;
  std::string program_;
  std::shared_ptr<FakeManager> manager_ = std::make_shared<FakeManager>();
  Host host_;
};

TEST_F(ServeUnderAManager, AFailedStartAfterASelfUpdatePutsThePreviousProgramBack) {
  BreakTheDatabase();
  // The pending record names the running version as the one just installed, so the failed start
  // counts against the new program.
  ASSERT_TRUE(WriteFile(dir_.File("data/update-pending.json"),
                        R"({"version":")" + std::string(orvane::Version()) + R"(","from":"2026.1.1"})", 0600));
  auto s = Serve();
  // Serve reports success although the open failed, because the restart has been requested. The
  // streamed s.error() is evaluated only when the check fails, so it is not read from a success.
  EXPECT_TRUE(s) << "a restart is under way: " << s.error().what();
  EXPECT_EQ(manager_->restarts.load(), 1);
  EXPECT_EQ(ReadFile(program_).value_or(""), "the previous program");
  EXPECT_FALSE(Exists(program_ + ".previous"));
  ASSERT_TRUE(Recorded().has_value());
  EXPECT_EQ(Recorded()->State, "rolled back");
  EXPECT_FALSE(Recorded()->Error.empty());
  // A record left behind would make the next start, now of the previous program, still find an
  // update pending.
  EXPECT_FALSE(Exists(dir_.File("data/update-pending.json")));
}

TEST_F(ServeUnderAManager, AFailedStartWithNothingPendingIsReportedAndNotRestarted) {
  BreakTheDatabase();
  // The same broken database without update-pending.json: the error must reach the caller, with
  // the program file untouched and no result written.
  auto s = Serve();
  ASSERT_FALSE(s);
  EXPECT_EQ(manager_->restarts.load(), 0);
  EXPECT_EQ(ReadFile(program_).value_or(""), "the new program");
  EXPECT_FALSE(Recorded().has_value());
}

TEST_F(ServeUnderAManager, RunsUntilTheManagerStopsIt) {
  testing::LogCapture log;
  bool ran = false;
  // Holds Stop back until the line is logged or 60 seconds pass. Without the wait, Stop could
  // cancel the service before it serves, and the test would prove nothing.
  manager_->while_running = [&] { ran = log.WaitFor("Orvane-NVR ", 1, std::chrono::seconds(60)); };
  auto s = Serve();
  EXPECT_TRUE(s) << s.error().what();
  EXPECT_TRUE(ran) << "the service started serving";
  // Run gets plain "serve" although -config was given; the path is part of what the service
  // command registers.
  EXPECT_EQ(manager_->seen.arguments, std::vector<std::string>{"serve"});
  EXPECT_EQ(manager_->restarts.load(), 0);
}

TEST(NewSelfUpdate, OnlyWithARestartAndAProgramFile) {
  config::Config cfg;
  cfg.DataDir = "/var/lib/orvane-nvr";
  Host host{.program_file = []() -> Result<std::string> { return std::string("/opt/orvane/orvane-nvr"); }};
  EXPECT_EQ(NewSelfUpdate(cfg, "2026.12.5", nullptr, host), nullptr) << "the foreground has no restart";
  // An empty function will do as the restart, since the test reads the updater's fields and does
  // not run an update.
  auto self = NewSelfUpdate(cfg, "2026.12.5", [] {}, host);
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(self->Binary, "/opt/orvane/orvane-nvr");
  EXPECT_EQ(self->Current.Version, "2026.12.5");
  EXPECT_EQ(self->Keys.size(), update::ReleaseKeys().size());
  EXPECT_EQ(self->ResultFile(), "/var/lib/orvane-nvr/update-result.json");
  // With no program file known there is nothing to replace, so a restart alone must not give an
  // updater.
  host.program_file = []() -> Result<std::string> { return Fail("no program file"); };
  EXPECT_EQ(NewSelfUpdate(cfg, "2026.12.5", [] {}, host), nullptr);
}

}  // namespace
}  // namespace orvane::cli
