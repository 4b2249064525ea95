/*
 * Holds the helper's JSON records to an exact wire text in both directions. A table row pairs a
 * record with its line; the test writes the record with Line, then separately parses and decodes
 * the literal text and compares the result with the record. One row thus fixes key order, left-out
 * keys and the defaults that decoding restores. The last test feeds the decoders input these rows
 * lack: unknown keys, wrong types and nulls.
 */
#include "internal/helper/protocol.hpp"

#include <gtest/gtest.h>

#include "internal/base/json.hpp"
#include "internal/base/text.hpp"

namespace orvane::helper {
namespace {

// Each record written and read back, and the exact line on the wire.
TEST(Protocol, RequestsRoundTrip) {
  // The text comparison makes key order part of the contract, with the drive keys last. Fields a
  // row leaves out keep their defaults, and decoding must restore them: the first row has no
  // "allow_older" and has to come back with false.
  const struct {
    const char* name;
    Request request;
    // Without the newline that Line adds, so the same literal serves both directions.
    const char* line;
  } cases[] = {
      {"status: the drive keys still written", {.Op = "ssh-status"},
       R"({"op":"ssh-status","name":"","serial":"","size_bytes":0,"label":""})"},
      {"format: no op", {.Drive = {.Name = "sdb", .Serial = "X1", .SizeBytes = 1'000'204'886'016, .Label = "NVR"}},
       R"({"name":"sdb","serial":"X1","size_bytes":1000204886016,"label":"NVR"})"},
      {"auto updates off keeps the key", {.Op = "auto-updates", .AutoUpdates = false},
       R"({"op":"auto-updates","auto_updates":false,"name":"","serial":"","size_bytes":0,"label":""})"},
      {"update allowing older", {.Op = "update", .AllowOlder = true},
       R"({"op":"update","allow_older":true,"name":"","serial":"","size_bytes":0,"label":""})"},
      {"ssh", {.Op = "ssh", .SSH = SSHConfig{.Enabled = true, .Keys = {"ssh-ed25519 AAAA a@b"}}},
       R"({"op":"ssh","ssh":{"enabled":true,"keys":["ssh-ed25519 AAAA a@b"],"running":false},"name":"","serial":"","size_bytes":0,"label":""})"},
      {"firewall with an empty list", {.Op = "firewall", .Firewall = FirewallConfig{}},
       R"({"op":"firewall","firewall":{"enabled":false,"allowed":[]},"name":"","serial":"","size_bytes":0,"label":""})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Line(c.request), std::string(c.line) + "\n");
    // Decoding starts from the literal, not from what Line wrote, so a mistake shared by writer
    // and reader cannot cancel itself out. The parse result is dereferenced unchecked: a row must
    // hold valid JSON.
    auto back = RequestFromJSON(*json::Parse(c.line));
    ASSERT_TRUE(back) << back.error().what();
    EXPECT_EQ(*back, c.request);
  }
}

TEST(Protocol, ResponsesRoundTrip) {
  // The fraction has to be written back as .25, neither dropped nor padded with zeros.
  const Time run = *ParseRFC3339("2026-12-17T03:04:05.25Z");
  // A record that is present but holds only defaults is not the same as an absent one:
  // RebootStatus{} still writes "reboot" with "required":false, while an empty Response writes {}.
  const struct {
    const char* name;
    Response response;
    const char* line;
  } cases[] = {
      {"nothing to say", {}, "{}"},
      {"format", {.Path = "/media/sdb1/recordings"}, R"({"path":"/media/sdb1/recordings"})"},
      {"failed harden with its changes", {.Changes = {"a", "b"}, .Error = "boom"},
       R"({"changes":["a","b"],"error":"boom"})"},
      {"auto updates", {.AutoUpdates = AutoUpdatesConfig{.Enabled = true, .Installed = true, .Changing = "on", .LastRun = run}},
       R"({"auto_updates":{"enabled":true,"installed":true,"changing":"on","last_run":"2026-12-17T03:04:05.25Z"}})"},
      {"auto updates never run", {.AutoUpdates = AutoUpdatesConfig{}},
       R"({"auto_updates":{"enabled":false,"installed":false}})"},
      {"reboot without reasons", {.Reboot = RebootStatus{}}, R"({"reboot":{"required":false}})"},
      {"ssh status", {.SSH = SSHConfig{.Enabled = true, .User = "orvane", .Running = true}},
       R"({"ssh":{"enabled":true,"keys":[],"user":"orvane","running":true}})"},
      {"mount and version", {.Paths = {"/media/a"}, .Version = "2027.1"}, R"({"paths":["/media/a"],"version":"2027.1"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Line(c.response), std::string(c.line) + "\n");
    auto back = ResponseFromJSON(*json::Parse(c.line));
    ASSERT_TRUE(back) << back.error().what();
    // Optional members compare by presence as well as value, so an absent record decoded as a
    // default one fails here.
    EXPECT_EQ(*back, c.response);
  }
}

TEST(Protocol, DecodingIgnoresUnknownKeysAndRefusesWrongTypes) {
  auto r = RequestFromJSON(*json::Parse(R"({"op":"harden","future":1,"size_bytes":0})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Op, "harden");
  EXPECT_FALSE(RequestFromJSON(*json::Parse(R"({"op":5})")));
  // A type error inside a nested record must fail the whole request.
  EXPECT_FALSE(RequestFromJSON(*json::Parse(R"({"ssh":{"keys":"one"}})")));
  EXPECT_FALSE(RequestFromJSON(*json::Parse(R"([1])")));
  // A string is the right JSON type here, but its text must also parse as a time.
  EXPECT_FALSE(ResponseFromJSON(*json::Parse(R"({"auto_updates":{"last_run":"yesterday"}})")));
  // Null counts as a missing key: "ssh" stays an empty optional instead of becoming a default
  // SSHConfig.
  auto nulls = ResponseFromJSON(*json::Parse(R"({"ssh":null,"paths":null})"));
  ASSERT_TRUE(nulls);
  EXPECT_EQ(*nulls, Response{});
}

}  // namespace
}  // namespace orvane::helper
