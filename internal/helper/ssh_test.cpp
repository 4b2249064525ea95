#include "internal/helper/ssh.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <sstream>

#include "internal/base/bytes.hpp"
#include "internal/base/file.hpp"
#include "internal/helper/host_testing.hpp"
#include "internal/testing/process.hpp"
#include "internal/testing/temp_dir.hpp"

namespace orvane::helper {
namespace {

using ::testing::ElementsAre;

// The SSH wire form, to build key blobs the key tools cannot make here
// (security keys) or will not make (damaged ones).
std::string U32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
std::string Str(std::string_view s) { return U32(static_cast<std::uint32_t>(s.size())) + std::string(s); }
std::string Line(std::string_view type, const std::string& blob, std::string_view comment = "") {
  std::string out = std::string(type) + " " + Base64Encode(blob);
  if (!comment.empty()) out += " " + std::string(comment);
  return out;
}
std::string Point256() { return "\x04" + std::string(64, '\x07'); }

std::string ReadKey(const std::string& path) {
  auto text = ReadFile(path);
  EXPECT_TRUE(text) << path;
  return std::string(TrimSpace(text.value_or("")));
}

// Keys of every type the key tool makes, made once per run.
class KeyFiles {
 public:
  static const KeyFiles& Get() {
    static KeyFiles keys;
    return keys;
  }
  std::map<std::string, std::string> lines;  // name → the .pub line

 private:
  KeyFiles() {
    const auto gen = [this](const std::string& name, std::vector<std::string> args) {
      const std::string file = dir_.File(name);
      args.insert(args.begin(), {"ssh-keygen", "-q", "-N", "", "-C", "me@host   with\tblanks", "-f", file});
      auto r = orvane::testing::Run(args);
      if (r.exit_code == 0) lines[name] = ReadKey(file + ".pub");
    };
    gen("ed25519", {"-t", "ed25519"});
    gen("rsa", {"-t", "rsa", "-b", "2048"});
    gen("dsa", {"-t", "dsa"});
    gen("ecdsa256", {"-t", "ecdsa", "-b", "256"});
    gen("ecdsa384", {"-t", "ecdsa", "-b", "384"});
    gen("ecdsa521", {"-t", "ecdsa", "-b", "521"});
    gen("ca", {"-t", "rsa", "-b", "2048"});
    auto r = orvane::testing::Run(
        {"ssh-keygen", "-q", "-s", dir_.File("ca"), "-I", "id", "-n", "orvane", dir_.File("ed25519.pub")});
    if (r.exit_code == 0) lines["certificate"] = ReadKey(dir_.File("ed25519-cert.pub"));
  }
  orvane::testing::TempDir dir_;
};

TEST(CheckKeys, AcceptsEveryKnownTypeInItsNormalForm) {
  if (orvane::testing::FindOnPath("ssh-keygen").empty()) GTEST_SKIP() << "ssh-keygen is not installed";
  const auto& keys = KeyFiles::Get().lines;
  for (const char* name : {"ed25519", "rsa", "ecdsa256", "ecdsa384", "ecdsa521", "certificate"})
    EXPECT_TRUE(keys.contains(name)) << name;
  for (const auto& [name, line] : keys) {
    SCOPED_TRACE(name);
    auto got = CheckKeys({"  " + line + "  \n"});
    ASSERT_TRUE(got) << got.error().what();
    std::istringstream fields(line);
    std::string type, data;
    fields >> type >> data;
    EXPECT_THAT(*got, ElementsAre(type + " " + data + " me@host with blanks"));  // blanks collapse
  }
}

TEST(CheckKeys, HandMadeBlobs) {
  const std::string ed = Str("ssh-ed25519") + Str(std::string(32, 'k'));
  const std::string sk_ed = Str("sk-ssh-ed25519@openssh.com") + Str(std::string(32, 'k')) + Str("ssh:");
  const std::string sk_ec = Str("sk-ecdsa-sha2-nistp256@openssh.com") + Str("nistp256") + Str(Point256()) + Str("ssh:");
  struct Case {
    const char* name;
    std::string entry;
    std::string want;  // empty: refused
  };
  const Case cases[] = {
      {"ed25519 without a comment", Line("ssh-ed25519", ed), Line("ssh-ed25519", ed)},
      {"security key ed25519", Line("sk-ssh-ed25519@openssh.com", sk_ed, "a  b"),
       Line("sk-ssh-ed25519@openssh.com", sk_ed, "a b")},
      {"security key ecdsa", Line("sk-ecdsa-sha2-nistp256@openssh.com", sk_ec),
       Line("sk-ecdsa-sha2-nistp256@openssh.com", sk_ec)},
      {"comment of blanks only", Line("ssh-ed25519", ed) + " \t ", Line("ssh-ed25519", ed)},
      {"outer type differs from the blob's", Line("ssh-rsa", ed), ""},
      {"security key without its application", Line("sk-ssh-ed25519@openssh.com", Str("sk-ssh-ed25519@openssh.com") + Str(std::string(32, 'k'))), ""},
      {"short ed25519 key", Line("ssh-ed25519", Str("ssh-ed25519") + Str(std::string(31, 'k'))), ""},
      {"bytes after the key", Line("ssh-ed25519", ed + "x"), ""},
      {"truncated", Line("ssh-ed25519", ed.substr(0, ed.size() - 1)), ""},
      {"ecdsa on another curve", Line("ecdsa-sha2-nistp256", Str("ecdsa-sha2-nistp256") + Str("nistp384") + Str(Point256())), ""},
      {"unknown type", Line("ssh-foo", Str("ssh-foo") + Str("x")), ""},
      {"options first", "command=\"/bin/sh\" " + Line("ssh-ed25519", ed), ""},
      {"source restriction first", "from=\"10.0.0.1\" " + Line("ssh-ed25519", ed), ""},
      {"a second line", Line("ssh-ed25519", ed) + "\n" + Line("ssh-ed25519", ed), ""},
      {"a comment line after it", Line("ssh-ed25519", ed) + "\n# more", ""},
      {"type only", "ssh-ed25519", ""},
      {"not base64", "ssh-ed25519 AAAA!!!!", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = CheckKeys({c.entry});
    if (c.want.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().what(), "not an SSH public key: " + QuoteMax(TrimSpace(c.entry), 40) +
                                        " (paste a line such as ssh-ed25519 AAAA… you@host)");
    } else {
      ASSERT_TRUE(got) << got.error().what();
      EXPECT_THAT(*got, ElementsAre(c.want));
    }
  }
}

TEST(CheckKeys, DropsCommentsAndCountsAfterChecking) {
  const std::string key = Line("ssh-ed25519", Str("ssh-ed25519") + Str(std::string(32, 'k')));
  auto none = CheckKeys({"", "  # a note", "\n"});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  std::vector<std::string> many(20, key);
  many.push_back("# not counted");
  EXPECT_TRUE(CheckKeys(many));
  many.push_back(key);
  auto over = CheckKeys(many);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().what(), "at most 20 keys");
  many.push_back("junk");
  auto bad = CheckKeys(many);
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().what(), ::testing::StartsWith("not an SSH public key: \"junk\""));
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

class SSHTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fresh image: the settings folder comes with the first save.
    ssh_.State = dir_.File("etc/orvane-nvr/ssh.json");
    ssh_.Marker = dir_.File("etc/orvane-nvr/ssh-started-by-nvr");
    ssh_.Sudoers = dir_.File("010-orvane-nvr-ssh");
    auto hook = runner_.Hook();
    ssh_.Run = [this, hook](const Context& ctx, std::string_view in, const std::string& p,
                            const std::vector<std::string>& a) {
      if (p == "useradd") created_ = true;
      return hook(ctx, in, p, a);
    };
    ssh_.Lookup = [this](const std::string& name) -> Result<std::optional<Account>> {
      EXPECT_EQ(name, "orvane");
      if (!created_) return std::optional<Account>();
      return std::optional<Account>(Account{::getuid(), ::getgid(), home_});
    };
  }
  void Stopped() { runner_.failing["systemctl is-active --quiet ssh.service"] = ""; }

  orvane::testing::TempDir dir_;
  std::string home_ = dir_.File("home/orvane");
  std::string keys_file_ = home_ + "/.ssh/authorized_keys";
  bool created_ = false;
  testing::RecordingRunner runner_;
  SSH ssh_;
  Context ctx_;
  const std::string key_ = Line("ssh-ed25519", Str("ssh-ed25519") + Str(std::string(32, 'k')), "ops  laptop");
  const std::string normal_ = Line("ssh-ed25519", Str("ssh-ed25519") + Str(std::string(32, 'k')), "ops laptop");
};

TEST_F(SSHTest, StatusOfAHostNeverSetUp) {
  Stopped();
  auto st = ssh_.Status(ctx_);
  ASSERT_TRUE(st) << st.error().what();
  EXPECT_EQ(*st, (SSHConfig{.Enabled = false, .Keys = {}, .User = "orvane", .Running = false}));
  runner_.failing.clear();
  EXPECT_TRUE(ssh_.Status(ctx_)->Running);
  ASSERT_TRUE(MkdirAll(dir_.File("etc/orvane-nvr"), 0755));
  ASSERT_TRUE(WriteFile(ssh_.State, "{\"enabled\":", 0600));
  EXPECT_FALSE(ssh_.Status(ctx_));
}

TEST_F(SSHTest, OnWhileStoppedStartsTheServerAndOffStopsIt) {
  Stopped();
  ASSERT_TRUE(ssh_.Apply(ctx_, {.Enabled = true, .Keys = {key_, "# old laptop"}}));
  EXPECT_THAT(runner_.Lines(),
              ElementsAre("useradd --create-home --shell /bin/bash --groups sudo,adm,systemd-journal --comment "
                          "Orvane-NVR maintenance orvane",
                          "usermod -p * orvane", "systemctl is-active --quiet ssh.service", "ssh-keygen -A",
                          "systemctl enable --now ssh.service"));
  EXPECT_EQ(ReadFile(keys_file_).value_or(""), normal_ + "\n");
  EXPECT_EQ(ModeOf(keys_file_), 0600u);
  EXPECT_EQ(ModeOf(home_ + "/.ssh"), 0700u);
  EXPECT_FALSE(Exists(keys_file_ + ".tmp"));
  EXPECT_EQ(ReadFile(ssh_.Sudoers).value_or(""), "orvane ALL=(ALL) NOPASSWD: ALL\n");
  EXPECT_EQ(ModeOf(ssh_.Sudoers), 0440u);
  EXPECT_TRUE(Exists(ssh_.Marker));
  EXPECT_EQ(ReadFile(ssh_.State).value_or(""), "{\"enabled\":true,\"keys\":[\"" + normal_ + "\"],\"running\":false}");
  EXPECT_EQ(ModeOf(ssh_.State), 0600u);

  runner_.calls.clear();
  ASSERT_TRUE(ssh_.Apply(ctx_, {.Enabled = false, .Keys = {key_}}));
  EXPECT_THAT(runner_.Lines(), ElementsAre("systemctl disable --now ssh.service"));
  EXPECT_FALSE(Exists(keys_file_));
  EXPECT_FALSE(Exists(ssh_.Sudoers));
  EXPECT_FALSE(Exists(ssh_.Marker));
  EXPECT_TRUE(Exists(home_ + "/.ssh"));  // the account and its folder stay
  auto st = ssh_.Status(ctx_);
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, (SSHConfig{.Enabled = false, .Keys = {normal_}, .User = "orvane", .Running = false}));
}

TEST_F(SSHTest, AServerStartedByOthersIsLeftRunning) {
  created_ = true;  // an existing account is used unchanged
  ASSERT_TRUE(ssh_.Apply(ctx_, {.Enabled = true, .Keys = {key_}}));
  EXPECT_THAT(runner_.Lines(), ElementsAre("systemctl is-active --quiet ssh.service"));
  EXPECT_FALSE(Exists(ssh_.Marker));
  runner_.calls.clear();
  ASSERT_TRUE(ssh_.Apply(ctx_, {.Enabled = false}));
  EXPECT_TRUE(runner_.calls.empty());
  EXPECT_FALSE(Exists(keys_file_));
}

TEST_F(SSHTest, RefusalsWriteNothing) {
  struct Case {
    const char* name;
    SSHConfig want;
    const char* error;
  };
  const Case cases[] = {
      {"on with only comments", {.Enabled = true, .Keys = {"# mine", " "}},
       "add a public key first: the account has no password"},
      {"off with a bad key", {.Enabled = false, .Keys = {"ssh-rsa AAAA"}},
       "not an SSH public key: \"ssh-rsa AAAA\" (paste a line such as ssh-ed25519 AAAA… you@host)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = ssh_.Apply(ctx_, c.want);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().what(), c.error);
  }
  EXPECT_TRUE(runner_.calls.empty());
  EXPECT_FALSE(Exists(ssh_.State));
}

TEST_F(SSHTest, ALinkedSSHFolderIsNeverFollowed) {
  created_ = true;
  const std::string elsewhere = dir_.File("root-ssh");
  ASSERT_TRUE(MkdirAll(elsewhere, 0700));
  ASSERT_TRUE(WriteFile(elsewhere + "/authorized_keys", "root's key\n", 0600));
  ASSERT_TRUE(MkdirAll(home_, 0755));
  ASSERT_EQ(::symlink(elsewhere.c_str(), (home_ + "/.ssh").c_str()), 0);

  auto on = ssh_.Apply(ctx_, {.Enabled = true, .Keys = {key_}});
  ASSERT_FALSE(on);
  EXPECT_THAT(on.error().what(), ::testing::HasSubstr("/.ssh is not a folder"));
  EXPECT_FALSE(Exists(ssh_.Sudoers));
  EXPECT_TRUE(ssh_.Apply(ctx_, {.Enabled = false}));
  EXPECT_EQ(ReadFile(elsewhere + "/authorized_keys").value_or(""), "root's key\n");
  EXPECT_FALSE(Exists(elsewhere + "/authorized_keys.tmp"));
}

TEST_F(SSHTest, AFailingStepIsReportedAndTheSettingStaysSaved) {
  Stopped();
  runner_.failing["ssh-keygen -A"] = "ssh-keygen: cannot write";
  auto s = ssh_.Apply(ctx_, {.Enabled = true, .Keys = {key_}});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().what(), "ssh-keygen: exit status 1: ssh-keygen: cannot write");
  EXPECT_FALSE(Exists(ssh_.Marker));
  EXPECT_TRUE(ssh_.Status(ctx_)->Enabled);
}

}  // namespace
}  // namespace orvane::helper
