// The firewall as an administrator sets it: the service and the real system
// helper in a network and mount namespace of their own, reached over a veth
// pair from a second namespace holding 10.9.0.2 and 10.9.0.3, and over
// loopback. The rules the helper loads with nft land in the namespace's
// ruleset, never the host's.
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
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
using ::testing::Not;
using ::testing::StartsWith;

constexpr const char* kPassword = "a long new passphrase";

HostOptions FirewallHost() {
  return {.network = true, .overlays = {"/etc", "/usr/bin", "/usr/lib/systemd/system"}, .tmpfs = {"/run"}};
}

class HostFirewallE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string gap = PrivilegeGap(FirewallHost()); !gap.empty()) GTEST_SKIP() << gap;
    for (const char* tool : {"nft", "curl", "ip"})
      if (testing::FindOnPath(tool).empty()) GTEST_SKIP() << tool << " is not installed (scripts/deps)";
    ASSERT_TRUE(MkdirAll(dir_.File("ns"), 0700));
    ns_.emplace(dir_.File("ns"), FirewallHost());
    ASSERT_EQ(ns_->error(), "");
    host_.emplace(*ns_, ORVANE_BINARY, ORVANE_STUB_SYSTEMCTL);
    ASSERT_EQ(host_->error(), "") << host_->Log();

    // The second namespace, at the far end of a veth pair.
    auto peer = testing::PeerProcess::Start({"unshare", "-n", "--", "sh", "-c", "ip link set lo up; echo ready; exec cat"},
                                            {.collect = testing::PeerOptions::Collect::kBoth,
                                             .input = testing::PeerOptions::Stdin::kPipe});
    ASSERT_TRUE(peer);
    peer_.emplace(std::move(*peer));
    ASSERT_TRUE(peer_->WaitForText("ready", 20s)) << peer_->Output();
    const std::string p = std::to_string(peer_->pid());
    for (const auto& argv : std::vector<std::vector<std::string>>{
             {"ip", "link", "add", "v0", "type", "veth", "peer", "name", "v1", "netns", p},
             {"ip", "addr", "add", "10.9.0.1/24", "dev", "v0"},
             {"ip", "link", "set", "v0", "up"}}) {
      auto r = ns_->Run(argv, {.merge_stderr = true});
      ASSERT_EQ(r.exit_code, 0) << r.out;
    }
    for (const auto& argv : std::vector<std::vector<std::string>>{
             {"ip", "addr", "add", "10.9.0.2/24", "dev", "v1"},
             {"ip", "addr", "add", "10.9.0.3/24", "dev", "v1"},
             {"ip", "link", "set", "v1", "up"}}) {
      std::vector<std::string> in_peer = {"nsenter", "-t", p, "-n", "--"};
      in_peer.insert(in_peer.end(), argv.begin(), argv.end());
      auto r = testing::Run(in_peer, {.merge_stderr = true});
      ASSERT_EQ(r.exit_code, 0) << r.out;
    }

    std::ofstream(dir_.File("orvane-nvr.json"))
        << R"({"data_dir": "data", "https_address": "0.0.0.0:0", "rtsps_address": "127.0.0.1:0"})";
    service_.emplace(ns_->Inside({ORVANE_BINARY, "serve"}, dir_.path()), dir_.path());
    auto started = service_->WaitForLine("Orvane-NVR " ORVANE_VERSION_TEXT ": HTTPS on ", 120s);
    ASSERT_TRUE(started) << service_->Log();
    // "HTTPS on [::]:43211, RTSPS on ...": every address, so the veth's too.
    const std::string addr = started->substr(started->find("HTTPS on ") + 9);
    port_ = std::atoi(addr.substr(addr.substr(0, addr.find(',')).rfind(':') + 1).c_str());
    ASSERT_GT(port_, 0) << *started;

    // Signed in over loopback, the one-time password replaced.
    std::string password = ReadFile(dir_.File("data/initial-admin-password.txt")).value_or("");
    ASSERT_FALSE(password.empty());
    password.pop_back();
    const std::string login = Call("", "POST", "login", R"({"username":"admin","password":")" + password + R"("})");
    const auto at = login.find("\"csrf_token\":\"");
    ASSERT_NE(at, std::string::npos) << login << "\n" << service_->Log();
    csrf_ = login.substr(at + 14, login.find('"', at + 14) - at - 14);
    ASSERT_EQ(Call("", "POST", "me/password",
                   R"({"current_password":")" + password + R"(","new_password":")" + kPassword + R"("})"),
              "204 ");
  }
  void TearDown() override {
    if (service_) {
      service_->Signal(SIGTERM);
      (void)service_->Wait(60s);
      service_.reset();
    }
    host_.reset();
    peer_.reset();
    ns_.reset();
  }

  // curl's arguments for one API call with the session, from loopback
  // (empty `from`) or an address of the second namespace.
  std::vector<std::string> CurlArgv(const std::string& from, const std::string& method, const std::string& path,
                                    const std::string& body) {
    std::vector<std::string> argv = {"curl", "-sk", "--connect-timeout", "3", "-b", dir_.File("jar"), "-c",
                                     dir_.File("jar"), "-X", method, "-w", " %{http_code}", "-H",
                                     "X-CSRF-Token: " + csrf_};
    if (!body.empty()) argv.insert(argv.end(), {"-H", "Content-Type: application/json", "--data-binary", body});
    // One host name for both ways in, so that the session cookie goes along.
    argv.insert(argv.end(), {"--resolve", fmt::format("nvr.test:{}:{}", port_, from.empty() ? "127.0.0.1" : "10.9.0.1")});
    argv.push_back(fmt::format("https://nvr.test:{}/api/v1/{}", port_, path));
    return argv;
  }
  // "<status> <body>" of one API call from `from` (10.9.0.x in the second
  // namespace; empty: loopback in the service's own); "curl <code>" when no
  // answer came (28: the connection timed out, dropped).
  std::string Call(const std::string& from, const std::string& method, const std::string& path,
                   const std::string& body = "") {
    std::vector<std::string> argv = CurlArgv(from, method, path, body);
    testing::RunResult r;
    if (from.empty()) {
      r = ns_->Run(argv);
    } else {
      argv.insert(argv.begin() + 1, {"--interface", from});
      std::vector<std::string> in_peer = {"nsenter", "-t", std::to_string(peer_->pid()), "-n", "--"};
      in_peer.insert(in_peer.end(), argv.begin(), argv.end());
      r = testing::Run(in_peer);
    }
    if (r.exit_code != 0) return "curl " + std::to_string(r.exit_code);
    const auto blank = r.out.rfind(' ');
    std::string text = r.out.substr(blank + 1) + " " + r.out.substr(0, blank);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }
  std::string Firewall(const std::string& from, const std::string& allowed, bool enabled = true) {
    return Call(from, "PUT", "system/firewall",
                fmt::format(R"({{"enabled":{},"allowed":{},"password":"{}"}})", enabled, allowed, kPassword));
  }
  // Our table in the namespace's ruleset; empty when there is none.
  std::string Table() const { return ns_->Run({"nft", "list", "table", "inet", "orvane_nvr"}).out; }

  TempDir dir_;
  std::optional<HostNamespace> ns_;
  std::optional<HelperHost> host_;
  std::optional<testing::PeerProcess> peer_;
  std::optional<Background> service_;
  int port_ = 0;
  std::string csrf_;
};

TEST_F(HostFirewallE2E, OnlyTheListedAddressesGetThrough) {
  ASSERT_THAT(Call("10.9.0.3", "GET", "system/firewall"), StartsWith(R"(200 {"available":true,"enabled":false)"));

  // A list that would shut out the administrator making the change.
  EXPECT_EQ(Firewall("10.9.0.3", R"(["10.0.0.0/16"])"),
            R"(409 {"error":"your address 10.9.0.3 is not in the list, so this page would stop working for you; )"
            R"(add it (or 10.9.0.0/24) first"})");
  EXPECT_EQ(Table(), "");

  EXPECT_THAT(Firewall("10.9.0.3", R"(["10.9.0.3/32"])"),
              StartsWith(R"(200 {"available":true,"enabled":true,"allowed":["10.9.0.3/32"])"));
  EXPECT_THAT(Table(), HasSubstr("10.9.0.3"));
  EXPECT_EQ(Call("10.9.0.2", "GET", "system/firewall"), "curl 28");  // dropped
  EXPECT_THAT(Call("10.9.0.3", "GET", "system/firewall"), StartsWith("200 "));
  EXPECT_THAT(Call("", "GET", "system/firewall"), StartsWith("200 "));  // loopback always

  // A network and an address inside it: the list is kept as given, the set
  // holds the network once (nft refuses overlapping intervals).
  EXPECT_THAT(Firewall("", R"(["10.9.0.0/24","10.9.0.3/32"])"),
              StartsWith(R"(200 {"available":true,"enabled":true,"allowed":["10.9.0.0/24","10.9.0.3/32"])"));
  const std::string table = Table();
  EXPECT_THAT(table, HasSubstr("10.9.0.0/24"));
  EXPECT_THAT(table, Not(HasSubstr("10.9.0.3")));
  EXPECT_THAT(Call("10.9.0.2", "GET", "system/firewall"), StartsWith("200 "));

  EXPECT_THAT(Firewall("", R"(["10.9.0.0/24"])", false), StartsWith(R"(200 {"available":true,"enabled":false)"));
  EXPECT_EQ(Table(), "");
}

// The other host endpoints reach the same helper: a wrong password stops a
// change before it, automatic updates are switched (apt-get a stub), and a
// reboot reaches systemctl.
TEST_F(HostFirewallE2E, TheOtherHostEndpointsReachTheHelper) {
  EXPECT_EQ(Call("", "PUT", "system/firewall", R"({"enabled":true,"allowed":["10.9.0.3"],"password":"wrong"})"),
            R"(403 {"error":"the password is wrong"})");
  EXPECT_EQ(Table(), "");

  ASSERT_TRUE(ns_->Install(ORVANE_STUB_APT_GET, "/usr/bin/apt-get", 0755));
  ::unlink(ns_->Outside("/usr/bin/unattended-upgrade").c_str());
  EXPECT_EQ(Call("", "PUT", "system/auto-updates", R"({"enabled":true})"),
            R"(200 {"available":true,"enabled":true,"installed":true})");
  EXPECT_EQ(Call("", "GET", "system/auto-updates"), R"(200 {"available":true,"enabled":true,"installed":true})");

  EXPECT_THAT(Call("", "GET", "system/power"), StartsWith(R"(200 {"available":true)"));
  EXPECT_THAT(Call("", "POST", "system/power", R"({"action":"reboot"})"), StartsWith("202 "));
  EXPECT_THAT(host_->SystemctlCalls(), HasSubstr("reboot --no-block\n"));
  EXPECT_THAT(host_->SystemctlCalls(), Not(HasSubstr("poweroff")));
}

// Switching automatic updates is not cut short by the client leaving: with
// apt-get held inside its install, curl is killed, and the change still ends
// and is audited. Wrong passwords before a firewall change end in 429, after
// which even the right one is refused until the lock ends.
TEST_F(HostFirewallE2E, AKilledClientStillGetsItsChangeAndWrongPasswordsEndIn429) {
  constexpr const char* kHold = "/run/orvane-test-apt-get.hold";
  constexpr const char* kAptCalls = "/run/orvane-test-apt-get.calls";
  ASSERT_TRUE(ns_->Install(ORVANE_STUB_APT_GET, "/usr/bin/apt-get", 0755));
  ::unlink(ns_->Outside("/usr/bin/unattended-upgrade").c_str());
  ASSERT_TRUE(WriteFile(ns_->Outside(kHold), "", 0644));
  {
    Background client(ns_->Inside(CurlArgv("", "PUT", "system/auto-updates", R"({"enabled":true})"), dir_.path()),
                      dir_.path(), Background::Read::kStdout);
    ASSERT_TRUE(testing::WaitUntil(
        [&] { return !ReadFile(ns_->Outside(kAptCalls)).value_or("").empty(); }, 60s))
        << service_->Log() << host_->Log();
    client.Signal(SIGKILL);
    ASSERT_TRUE(client.Wait(20s));
  }
  ::unlink(ns_->Outside(kHold).c_str());
  const std::string db = dir_.File("data/orvane-nvr.db");
  std::string audits;
  EXPECT_TRUE(testing::WaitUntil(
      [&] {
        audits = RunProgram({"sqlite3", "-cmd", ".timeout 5000", db,
                             "SELECT action || ' ' || detail FROM audit_log WHERE action LIKE 'auto_updates.%'"},
                            dir_.path())
                     .out;
        return !audits.empty();
      },
      60s))
      << service_->Log();
  EXPECT_EQ(audits, "auto_updates.update on\n");
  EXPECT_EQ(Call("", "GET", "system/auto-updates"), R"(200 {"available":true,"enabled":true,"installed":true})");

  const std::string wrong = R"({"enabled":true,"allowed":["10.9.0.3"],"password":"wrong"})";
  std::vector<std::string> answers;
  for (int i = 0; i < 10 && (answers.empty() || answers.back().starts_with("403 ")); ++i)
    answers.push_back(Call("", "PUT", "system/firewall", wrong));
  ASSERT_GE(answers.size(), 2u);
  EXPECT_EQ(answers.front(), R"(403 {"error":"the password is wrong"})");
  EXPECT_EQ(answers.back(), R"(429 {"error":"too many failed attempts, try again later"})");
  EXPECT_EQ(Firewall("", R"(["10.9.0.3"])"), answers.back());
  EXPECT_EQ(Table(), "");
}

}  // namespace
}  // namespace orvane::e2e
