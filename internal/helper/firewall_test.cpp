/*
 * Tests the firewall in three layers. Parsing and ruleset text are checked with tables of inputs.
 * Firewall itself runs with a recording runner and a setting file in a temporary folder, so the
 * tests compare commands, nft input and saved JSON without touching the host. The NftNamespace
 * tests feed generated rulesets to the real nft inside fresh network namespaces, and are skipped
 * where the tools or the rights are missing.
 */
#include "internal/helper/firewall.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/base/file.hpp"
#include "internal/helper/host_testing.hpp"
#include "internal/testing/process.hpp"
#include "internal/testing/temp_dir.hpp"

namespace orvane::helper {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::vector<std::string> Texts(const std::vector<IPNet>& nets) {
  std::vector<std::string> out;
  for (const auto& n : nets) out.push_back(n.String());
  return out;
}

// For lists that are meant to be valid. A function that returns a value cannot use ASSERT, so a
// bad list is recorded as a failure and the test goes on with no networks.
std::vector<IPNet> Nets(const std::vector<std::string>& entries) {
  auto nets = CheckRanges(entries);
  EXPECT_TRUE(nets) << nets.error().what();
  return nets ? *nets : std::vector<IPNet>{};
}

TEST(CheckRanges, NormalisesEachEntry) {
  struct Case {
    std::vector<std::string> in;
    std::vector<std::string> want;
  };
  // The mapped /120 loses the 96 bits of its prefix and becomes /24. In the /64 case the 1 is the
  // fifth group, past bit 64, so it is cleared, and the text comes back in lower case.
  const Case cases[] = {
      {{"10.0.0.5"}, {"10.0.0.5/32"}},
      {{"2001:db8::1"}, {"2001:db8::1/128"}},
      {{"::ffff:192.168.1.0/120"}, {"192.168.1.0/24"}},
      {{"::ffff:10.1.2.3"}, {"10.1.2.3/32"}},
      {{"  192.168.1.9/24\t"}, {"192.168.1.0/24"}},
      {{"2001:DB8:0:0:1::/64"}, {"2001:db8::/64"}},
      {{"0.0.0.0/0", "::/0"}, {"0.0.0.0/0", "::/0"}},
      {{"", "  ", "\n"}, {}},
      {{"10.0.0.1", "", "10.0.0.1"}, {"10.0.0.1/32", "10.0.0.1/32"}},  // repeats kept, order kept
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.empty() ? "" : c.in[0]);
    auto got = CheckRanges(c.in);
    ASSERT_TRUE(got) << got.error().what();
    EXPECT_EQ(Texts(*got), c.want);
  }
}

TEST(CheckRanges, RefusesWhatIsNoNetwork) {
  struct Case {
    std::string entry;
    std::string quoted;
  };
  // The entries fail for different reasons: a zone, a mapped prefix under 96, a length over 32, a
  // leading zero or nothing after the slash, a leading zero in the address, a host name, two
  // addresses in one entry. The last has 50 characters, of which the message quotes 40.
  const Case cases[] = {
      {"fe80::1%eth0", "\"fe80::1%eth0\""},
      {"fe80::1%eth0/64", "\"fe80::1%eth0/64\""},
      {"::ffff:0.0.0.0/95", "\"::ffff:0.0.0.0/95\""},
      {"10.0.0.0/33", "\"10.0.0.0/33\""},
      {"10.0.0.0/024", "\"10.0.0.0/024\""},
      {"10.0.0.0/", "\"10.0.0.0/\""},
      {"010.0.0.1", "\"010.0.0.1\""},
      {"example.com", "\"example.com\""},
      {"10.0.0.1 10.0.0.2", "\"10.0.0.1 10.0.0.2\""},
      {std::string(50, 'x'), "\"" + std::string(40, 'x') + "\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    // The valid network in front shows that one bad entry fails the whole list; the spaces show
    // that the message quotes the trimmed text.
    auto got = CheckRanges({"10.0.0.0/8", " " + c.entry + " "});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().what(), c.quoted + " is not an address or a network such as 192.168.1.0/24");
  }
}

TEST(CheckRanges, CountsAfterEveryEntryIsChecked) {
  // One address repeated 64 times fills the list, as repeats are counted.
  std::vector<std::string> many(64, "10.0.0.1");
  EXPECT_TRUE(CheckRanges(many));
  many.push_back("10.0.0.2");
  auto over = CheckRanges(many);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().what(), "at most 64 addresses or networks");
  // Now 66 entries, too many and one of them bad: the bad entry is what gets reported.
  many.push_back("bad");
  auto bad = CheckRanges(many);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().what(), "\"bad\" is not an address or a network such as 192.168.1.0/24");
}

// Spells the ruleset out by hand instead of calling Ruleset, so a change to the generated text has
// to be made here as well. An empty argument leaves out that set's elements line.
std::string Golden(const std::string& elements4, const std::string& elements6) {
  std::string out =
      "table inet orvane_nvr\n"
      "delete table inet orvane_nvr\n"
      "table inet orvane_nvr {\n"
      "\tset allowed4 {\n"
      "\t\ttype ipv4_addr\n"
      "\t\tflags interval\n";
  if (!elements4.empty()) out += "\t\telements = { " + elements4 + " }\n";
  out +=
      "\t}\n"
      "\tset allowed6 {\n"
      "\t\ttype ipv6_addr\n"
      "\t\tflags interval\n";
  if (!elements6.empty()) out += "\t\telements = { " + elements6 + " }\n";
  out +=
      "\t}\n"
      "\tchain input {\n"
      "\t\ttype filter hook input priority filter; policy accept;\n"
      "\t\tiif \"lo\" accept\n"
      "\t\tct state established,related accept\n"
      "\t\tmeta l4proto { icmp, ipv6-icmp } accept\n"
      "\t\tudp dport { 68, 546, 5353 } accept\n"
      "\t\tip saddr @allowed4 accept\n"
      "\t\tip6 saddr @allowed6 accept\n"
      "\t\tcounter drop\n"
      "\t}\n"
      "}\n";
  return out;
}

TEST(Ruleset, ByteForByte) {
  struct Case {
    const char* name;
    std::vector<std::string> in;
    std::string want;
  };
  const Case cases[] = {
      {"IPv4 only", {"192.168.1.0/24", "10.0.0.5"}, Golden("192.168.1.0/24, 10.0.0.5/32", "")},
      {"IPv6 only: allowed4 without elements", {"2001:db8::/32"}, Golden("", "2001:db8::/32")},
      {"mixed", {"2001:db8::1", "10.0.0.0/8", "::ffff:172.16.0.0/108"},
       Golden("10.0.0.0/8, 172.16.0.0/12", "2001:db8::1/128")},
      {"nothing", {}, Golden("", "")},
      // nft refuses overlapping intervals in one set: the narrower and the
      // repeats go, the wider stays where it was listed.
      {"overlapping", {"10.0.0.5/32", "10.0.0.0/24", "10.0.0.0/24", "10.1.0.0/16", "10.0.0.0/8", "192.168.1.1",
                       "192.168.1.1", "2001:db8::/32", "2001:db8:1::1"},
       Golden("10.0.0.0/8, 192.168.1.1/32", "2001:db8::/32")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Ruleset(Nets(c.in)), c.want);
  }
}

class FirewallTest : public ::testing::Test {
 protected:
  // Both replacements are needed before any call: the defaults would write under /etc and run the
  // real nft.
  void SetUp() override {
    fw_.State = dir_.File("firewall.json");
    fw_.Run = runner_.Hook();
  }
  // The marker stands in for a file that cannot be read, so a comparison fails with a readable
  // text instead of an exception.
  std::string Saved() { return ReadFile(fw_.State).value_or("<none>"); }

  orvane::testing::TempDir dir_;
  testing::RecordingRunner runner_;
  Firewall fw_;
  Context ctx_;
};

TEST_F(FirewallTest, TurningOnLoadsThenSavesTheListAsGiven) {
  auto got = fw_.Apply(ctx_, true, {" 10.0.0.5 ", "10.0.0.0/24", "10.0.0.0/24"});
  ASSERT_TRUE(got.status) << got.status.error().what();
  ASSERT_TRUE(got.value);
  // The answer and the file keep all three entries, normalised, while nft gets the one network
  // that covers them.
  EXPECT_THAT(got.value->Allowed, ElementsAre("10.0.0.5/32", "10.0.0.0/24", "10.0.0.0/24"));
  ASSERT_EQ(runner_.calls.size(), 1u);
  EXPECT_EQ(runner_.calls[0].line, "nft -f -");
  EXPECT_EQ(runner_.calls[0].input, Golden("10.0.0.0/24", ""));
  EXPECT_EQ(Saved(), R"({"enabled":true,"allowed":["10.0.0.5/32","10.0.0.0/24","10.0.0.0/24"]})");
  struct stat st {};
  ASSERT_EQ(::stat(fw_.State.c_str(), &st), 0);
  // The mask strips the file type but keeps the setuid, setgid and sticky bits, so those would
  // show up as well.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // The atomic write must leave no temporary file beside the setting.
  EXPECT_FALSE(Exists(fw_.State + ".tmp"));

  auto status = fw_.Status(ctx_);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, *got.value);
}

TEST_F(FirewallTest, TurningOffRemovesTheTableAndKeepsTheList) {
  // Stands for a host where the table was never loaded: the delete fails, yet turning off still
  // succeeds and is saved.
  runner_.failing["nft delete table inet orvane_nvr"] = "No such file or directory";
  auto got = fw_.Apply(ctx_, false, {"192.168.1.9/24"});
  ASSERT_TRUE(got.status) << got.status.error().what();
  EXPECT_THAT(runner_.Lines(), ElementsAre("nft delete table inet orvane_nvr"));
  EXPECT_EQ(Saved(), R"({"enabled":false,"allowed":["192.168.1.0/24"]})");
}

TEST_F(FirewallTest, RefusalsTouchNothing) {
  // A setting saved beforehand makes the last check meaningful: it shows that the old file
  // survived, not merely that none was written.
  ASSERT_TRUE(WriteFile(fw_.State, R"({"enabled":true,"allowed":["10.0.0.0/8"]})", 0644));
  struct Case {
    const char* name;
    bool enabled;
    std::vector<std::string> allowed;
    const char* error;
  };
  // The list is checked when turning off too, since it is saved either way. Blank entries count as
  // nothing, so the first case is refused like an empty list.
  const Case cases[] = {
      {"on with nothing", true, {" ", ""}, "add the addresses or networks to allow first"},
      {"off with a bad entry", false, {"10.0.0.0/8", "nope"},
       "\"nope\" is not an address or a network such as 192.168.1.0/24"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = fw_.Apply(ctx_, c.enabled, c.allowed);
    ASSERT_FALSE(got.status);
    EXPECT_EQ(got.status.error().what(), c.error);
    // No value beside the error tells the caller that nothing was put into force.
    EXPECT_FALSE(got.value);
  }
  EXPECT_THAT(runner_.calls, IsEmpty());
  EXPECT_EQ(Saved(), R"({"enabled":true,"allowed":["10.0.0.0/8"]})");
}

TEST_F(FirewallTest, AFailedLoadSavesNothing) {
  ASSERT_TRUE(WriteFile(fw_.State, R"({"enabled":false,"allowed":[]})", 0644));
  // The runner looks failures up by command line; the text becomes the command's output, and its
  // final newline is gone from the error below.
  runner_.failing["nft -f -"] = "Error: Could not process rule\n";
  auto got = fw_.Apply(ctx_, true, {"10.0.0.1"});
  ASSERT_FALSE(got.status);
  EXPECT_EQ(got.status.error().what(), "nft: exit status 1: Error: Could not process rule");
  EXPECT_FALSE(got.value);
  // The file still says off, matching the rules that the refused load left in place.
  EXPECT_EQ(Saved(), R"({"enabled":false,"allowed":[]})");
}

TEST_F(FirewallTest, AMissingSettingsFolderIsMade) {
  fw_.State = dir_.File("orvane-nvr/firewall.json");  // a fresh image's /etc
  auto got = fw_.Apply(ctx_, true, {"10.0.0.1"});
  ASSERT_TRUE(got.status) << got.status.error().what();
  EXPECT_EQ(Saved(), R"({"enabled":true,"allowed":["10.0.0.1/32"]})");
}

TEST_F(FirewallTest, AnUnwritableSettingFailsAfterTheRulesLoaded) {
  // A plain file where the folder should be makes creating it fail even for root, whom permission
  // bits would not stop.
  ASSERT_TRUE(WriteFile(dir_.File("blocker"), "", 0644));
  fw_.State = dir_.File("blocker/firewall.json");  // its folder is a file
  auto got = fw_.Apply(ctx_, true, {"10.0.0.1"});
  ASSERT_FALSE(got.status);
  // One command in all: the loaded rules are not taken back when saving fails.
  EXPECT_THAT(runner_.Lines(), ElementsAre("nft -f -"));
  // The rules are in force: the answer says so beside the failure.
  EXPECT_EQ(got.value, (FirewallConfig{.Enabled = true, .Allowed = {"10.0.0.1/32"}}));
}

TEST_F(FirewallTest, StatusAndLoadFollowTheSavedSetting) {
  struct Case {
    const char* name;
    const char* saved;  // nullptr: no file
    std::vector<std::string> lines;
    bool ok;
  };
  // The last three run no nft command at all, so a setting that cannot be understood leaves the
  // rules in force as they are. "On but empty" is handled like off.
  const Case cases[] = {
      {"never set", nullptr, {"nft delete table inet orvane_nvr"}, true},
      {"on", R"({"enabled":true,"allowed":["10.0.0.0/8"]})", {"nft -f -"}, true},
      {"on but empty", R"({"enabled":true,"allowed":[]})", {"nft delete table inet orvane_nvr"}, true},
      {"off", R"({"enabled":false,"allowed":["10.0.0.0/8"]})", {"nft delete table inet orvane_nvr"}, true},
      {"damaged", R"({"enabled":tr)", {}, false},
      {"wrong type", R"({"enabled":"yes"})", {}, false},
      {"bad entry", R"({"enabled":true,"allowed":["x"]})", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(fw_.State.c_str());
    if (c.saved != nullptr) {
      ASSERT_TRUE(WriteFile(fw_.State, c.saved, 0644));
    }
    // The runner is shared by all cases, so its record is emptied to compare each case with its
    // own commands.
    runner_.calls.clear();
    EXPECT_EQ(fw_.Load(ctx_).has_value(), c.ok);
    EXPECT_EQ(runner_.Lines(), c.lines);
    if (c.saved == nullptr) {
      EXPECT_EQ(*fw_.Status(ctx_), FirewallConfig{});
    }
  }
  // Status reports a damaged file as an error too, and does not fall back to the default it gives
  // for a missing one.
  ASSERT_TRUE(WriteFile(fw_.State, "{", 0644));
  EXPECT_FALSE(fw_.Status(ctx_));
}

// Real nft in a network namespace of the test's own: the host's rules are
// never touched.
class NftNamespace : public ::testing::Test {
 protected:
  // Having the tools is not enough, as making a namespace needs rights the test may lack, so it is
  // tried once. A skip here keeps the test body from running.
  void SetUp() override {
    for (const char* tool : {"nft", "unshare", "nsenter", "ip", "curl"})
      if (orvane::testing::FindOnPath(tool).empty()) GTEST_SKIP() << tool << " is not installed";
    if (orvane::testing::Run({"unshare", "-n", "true"}).exit_code != 0)
      GTEST_SKIP() << "cannot make a network namespace here";
  }
  std::string File(const std::string& name, const std::string& text) {
    const std::string path = dir_.File(name);
    EXPECT_TRUE(WriteFile(path, text, 0644));
    return path;
  }
  orvane::testing::TempDir dir_;
};

TEST_F(NftNamespace, EveryRulesetLoads) {
  const std::vector<std::vector<std::string>> lists = {
      {"192.168.1.0/24", "10.0.0.5"},
      {"2001:db8::/32"},
      {},
      {"10.0.0.5/32", "10.0.0.0/24", "10.0.0.0/24", "10.0.0.0/8", "192.168.1.1", "192.168.1.1", "2001:db8::/32",
       "2001:db8:1::1", "::ffff:172.16.0.0/108"},
  };
  for (const auto& list : lists) {
    SCOPED_TRACE(list.empty() ? "empty" : list[0]);
    // Every run gets a new namespace, so no list meets the table of the one before. nft's messages
    // are merged into the output to explain a failure.
    auto r = orvane::testing::Run({"unshare", "-n", "nft", "-f", "-"}, {.input = Ruleset(Nets(list)), .merge_stderr = true});
    EXPECT_EQ(r.exit_code, 0) << r.out;
  }
  // What the overlapping list would give without the pruning: nft refuses it.
  std::string overlapping = Ruleset(Nets({"10.0.0.0/24"}));
  overlapping.replace(overlapping.find("10.0.0.0/24"), 11, "10.0.0.0/24, 10.0.0.5/32");
  auto r = orvane::testing::Run({"unshare", "-n", "nft", "-f", "-"}, {.input = overlapping, .merge_stderr = true});
  EXPECT_NE(r.exit_code, 0);
  EXPECT_THAT(r.out, ::testing::HasSubstr("conflicting intervals"));
}

TEST_F(NftNamespace, OnlyListedSourcesGetInAndAFailedLoadKeepsTheTable) {
  std::string bad = Ruleset(Nets({"10.9.0.3/32"}));
  bad.replace(bad.find("10.9.0.3/32"), 11, "10.9.0.0/24, 10.9.0.3/32");  // refused: the old table stays
  auto r = orvane::testing::Run({"unshare", "-n", "sh", ORVANE_HELPER_TESTDATA "/nft_veth.sh",
                                 File("good.nft", Ruleset(Nets({"10.9.0.2/32"}))), File("bad.nft", bad)},
                                {.merge_stderr = true});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  // The loopback line checks the rule that accepts "lo", which is in neither allowed set.
  EXPECT_EQ(r.out, "10.9.0.2 passed\n10.9.0.3 dropped\nlo passed\n");
}

TEST(IPNet, ContainsAndCanonicalText) {
  const auto net = *CheckRanges({"192.168.1.0/24"});
  EXPECT_TRUE(net[0].Contains(*ParseIP("192.168.1.37")));
  // ParseIP turns the mapped form into IPv4, so a client seen through an IPv6 socket still matches
  // an IPv4 network.
  EXPECT_TRUE(net[0].Contains(*ParseIP("::ffff:192.168.1.37")));
  EXPECT_FALSE(net[0].Contains(*ParseIP("192.168.2.1")));
  // Networks of different families never contain one another, whatever their bytes.
  EXPECT_FALSE(net[0].Contains(*ParseIP("::1")));
  // 64 bits are four groups of 16, so the last four groups are cleared.
  EXPECT_EQ(Masked(*ParseIP("2001:db8:1:2:3:4:5:6"), 64).String(), "2001:db8:1:2::/64");
  EXPECT_FALSE(ParseIP("fe80::1%eth0"));
}

}  // namespace
}  // namespace orvane::helper
