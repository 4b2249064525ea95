/*
 * Drives Load and Validate through real files in temporary folders and through tables of
 * hand-built records. The Load tests check where relative paths end up, what the defaults are,
 * which errors carry the "parse" prefix and which keys cause a warning. The table tests call
 * Validate directly with "/base", so they need no file, and compare error texts word for word;
 * rewording a message in the configuration code means changing it here too.
 */
#include "internal/config/config.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "internal/base/file.hpp"
#include "internal/base/path.hpp"
#include "internal/testing/log_capture.hpp"
#include "internal/testing/temp_dir.hpp"

namespace orvane::config {
namespace {

using orvane::testing::TempDir;

// The unknown key is there on purpose: the file must load in spite of it. The recordings folder is
// left out, so it must follow the given data folder, not the default one.
TEST(Config, RelativeFoldersFollowTheFile) {
  TempDir dir;
  const std::string file = dir.path() + "/orvane-nvr.json";
  ASSERT_TRUE(WriteFile(file, R"({"data_dir": "d", "unknown": 1, "web_setup": true})", 0600));
  auto c = Load(file);
  ASSERT_TRUE(c) << c.error().what();
  EXPECT_EQ(c->DataDir, dir.path() + "/d");
  EXPECT_EQ(c->RecordingsDir, dir.path() + "/d/recordings");
  EXPECT_TRUE(c->RecordingsDirDefault);
  EXPECT_TRUE(c->WebSetup);
  EXPECT_EQ(c->HTTPSAddress, ":8443");
  EXPECT_EQ(c->RTSPSAddress, ":8322");
}

// Covers an absolute path with a trailing slash, which is cleaned away, and relative ones, which
// start at the file's folder. "../rec" therefore lands beside that folder, with the ".." folded
// in.
TEST(Config, GivenPathsAreResolved) {
  TempDir dir;
  const std::string file = dir.path() + "/c.json";
  ASSERT_TRUE(WriteFile(file,
                        R"({"data_dir": "/var/lib/nvr/", "recordings_dir": "../rec",
                            "tls": {"certificate": "c.pem", "key": "/etc/k.pem", "hostnames": ["nvr.lan"]},
                            "https_address": "127.0.0.1:443", "rtsps_address": "[::1]:322"})",
                        0600));
  auto c = Load(file);
  ASSERT_TRUE(c) << c.error().what();
  EXPECT_EQ(c->DataDir, "/var/lib/nvr");
  EXPECT_EQ(c->RecordingsDir, path::Dir(dir.path()) + "/rec");
  EXPECT_FALSE(c->RecordingsDirDefault);
  EXPECT_EQ(c->TLS.Certificate, dir.path() + "/c.pem");
  EXPECT_EQ(c->TLS.Key, "/etc/k.pem");
  EXPECT_EQ(c->TLS.Hostnames, (std::vector<std::string>{"nvr.lan"}));
}

// An empty path validates against ".", so the expected folders hang off the working directory of
// the test process.
TEST(Config, NoFileGivesTheDefaults) {
  auto c = Load("");
  ASSERT_TRUE(c) << c.error().what();
  EXPECT_EQ(c->DataDir, std::filesystem::current_path().string() + "/data");
  EXPECT_EQ(c->RecordingsDir, c->DataDir + "/recordings");
  EXPECT_EQ(c->HTTPSAddress, ":8443");
  EXPECT_EQ(c->RTSPSAddress, ":8322");
  EXPECT_EQ(c->UpdateURL, DefaultUpdateURL());
  EXPECT_TRUE(c->UpdateURL.starts_with("https://"));
  EXPECT_NE(c->UpdateURL.find("/orvane-nvr/latest-"), std::string::npos);
  EXPECT_FALSE(c->WebSetup);
}

// Takes one failure from each stage in turn: reading, decoding a value of the wrong type, parsing
// broken JSON, and validating. Each step rewrites the same file.
TEST(Config, LoadErrors) {
  TempDir dir;
  const std::string file = dir.path() + "/c.json";
  auto missing = Load(file);
  ASSERT_FALSE(missing);
  // Callers can tell a missing file from a bad one only if this error keeps its identity.
  EXPECT_TRUE(Is(missing.error(), ErrNotExist)) << "the read error comes unchanged";

  ASSERT_TRUE(WriteFile(file, R"({"data_dir": 5})", 0600));
  auto wrong = Load(file);
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().what().starts_with("parse " + file + ": json: cannot unmarshal number"))
      << wrong.error().what();

  ASSERT_TRUE(WriteFile(file, "{", 0600));
  auto broken = Load(file);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().what().starts_with("parse " + file + ": ")) << broken.error().what();

  // Only one address is set; it collides with the default ":8443" of the other, which shows that
  // ports are compared after the defaults are filled in.
  ASSERT_TRUE(WriteFile(file, R"({"rtsps_address": ":8443"})", 0600));
  auto same = Load(file);
  ASSERT_FALSE(same);
  EXPECT_EQ(same.error().what(), "https_address and rtsps_address use the same port");
}

// A misspelt key would leave its default in force unseen: the keys the
// program does not know are named in one warning line, and the file loads.
TEST(Config, UnknownKeysAreNamedInOneWarning) {
  TempDir dir;
  const std::string file = dir.path() + "/c.json";
  struct Case {
    const char* text;
    std::string warning;  // empty: none
  };
  // The first case has only known keys, with both TLS paths empty, which counts as no pair given.
  // The last one mixes a top-level and a nested key, to check the plural and the "tls." prefix.
  const Case cases[] = {
      {R"({"data_dir": "d", "tls": {"certificate": "", "key": ""}})", ""},
      {R"({"htps_address": ":9443"})", "warning: " + file + ": unknown key \"htps_address\" ignored"},
      {R"({"tls": {"cert": "x"}, "port": 1})", "warning: " + file + ": unknown keys \"port\", \"tls.cert\" ignored"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Made anew for each case, so a warning from an earlier one cannot be counted again.
    orvane::testing::LogCapture log;
    ASSERT_TRUE(WriteFile(file, c.text, 0600));
    auto cfg = Load(file);
    ASSERT_TRUE(cfg) << cfg.error().what();
    const auto warnings = log.Matching("warning: ");
    if (c.warning.empty()) {
      // The message is evaluated only when the expectation fails, so front() is not called on an
      // empty list.
      EXPECT_TRUE(warnings.empty()) << warnings.front();
    } else {
      EXPECT_EQ(warnings, std::vector<std::string>{c.warning});
    }
  }
}

TEST(Config, Validate) {
  struct Case {
    const char* name;
    Config in;
    const char* err;  // "" = valid
  };
  // Fields left out of a case stay empty and get their defaults in Validate. ":65535" and ":65536"
  // sit on both sides of the port limit, and the two zero ports show that 0 is exempt from the
  // same-port rule.
  const Case cases[] = {
      {"defaults", {}, ""},
      {"localhost and IPv6", {.HTTPSAddress = "localhost:443", .RTSPSAddress = "[::1]:322"}, ""},
      {"empty host", {.HTTPSAddress = ":1", .RTSPSAddress = ":65535"}, ""},
      {"both port 0", {.HTTPSAddress = ":0", .RTSPSAddress = "127.0.0.1:0"}, ""},
      {"host name", {.HTTPSAddress = "nvr.lan:443"}, "https_address: host \"nvr.lan\" is not an IP address"},
      {"port too big", {.RTSPSAddress = ":65536"}, "rtsps_address: invalid port \"65536\""},
      {"port with a sign", {.RTSPSAddress = ":+80"}, "rtsps_address: invalid port \"+80\""},
      {"port empty", {.RTSPSAddress = "127.0.0.1:"}, "rtsps_address: invalid port \"\""},
      {"port name", {.RTSPSAddress = ":http"}, "rtsps_address: invalid port \"http\""},
      {"no port", {.HTTPSAddress = "127.0.0.1"}, "https_address: address 127.0.0.1: missing port in address"},
      {"bare IPv6", {.HTTPSAddress = "::1:443"}, "https_address: address ::1:443: too many colons in address"},
      {"same port", {.HTTPSAddress = ":8443", .RTSPSAddress = "0.0.0.0:8443"},
       "https_address and rtsps_address use the same port"},
      {"certificate alone", {.TLS = {.Certificate = "c.pem"}},
       "tls: set both certificate and key, or neither to generate one"},
      {"key alone", {.TLS = {.Key = "k.pem"}}, "tls: set both certificate and key, or neither to generate one"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Validate changes the record in place, so each case works on a copy.
    Config cfg = c.in;
    auto s = cfg.Validate("/base");
    if (*c.err == '\0') {
      EXPECT_TRUE(s) << s.error().what();
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().what(), c.err);
    }
  }
}

// Tells apart the two meanings of an empty address: given as "", it asks for the default; after
// "off", it is the result and means no checks.
TEST(Config, UpdateURL) {
  struct Case {
    const char* given;
    std::string want;
  };
  const Case cases[] = {
      {"", DefaultUpdateURL()},
      {"off", ""},
      {"OFF", "OFF"},  // only the exact word turns checks off
      {"https://mirror.example/u.bin", "https://mirror.example/u.bin"},
  };
  for (const Case& c : cases) {
    Config cfg{.UpdateURL = c.given};
    ASSERT_TRUE(cfg.Validate("/base"));
    EXPECT_EQ(cfg.UpdateURL, c.want) << c.given;
  }
}

// Different hosts with one port still count as the same, whether IPv4, IPv6 or a name. "nonsense"
// has no port to split off, so it matches no real one.
TEST(Config, SamePort) {
  EXPECT_TRUE(SamePort(":80", "10.0.0.1:80"));
  EXPECT_TRUE(SamePort("[::]:80", "localhost:80"));
  EXPECT_FALSE(SamePort(":80", ":81"));
  EXPECT_FALSE(SamePort(":0", ":0"));
  EXPECT_FALSE(SamePort(":80", "nonsense"));
}

}  // namespace
}  // namespace orvane::config
