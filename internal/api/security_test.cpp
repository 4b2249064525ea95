// The host endpoints: SSH access, firewall, automatic updates, network and
// certificate settings and power, over fakes of the helper and the NVR core.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "internal/api/api_testing.hpp"
#include "internal/api/server.hpp"
#include "internal/api/server_internal.hpp"
#include "internal/auth/authenticator.hpp"
#include "internal/auth/limiter.hpp"
#include "internal/auth/password.hpp"
#include "internal/base/text.hpp"
#include "internal/helper/client.hpp"
#include "internal/store/sqlite3_testing.hpp"

namespace orvane::api {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Json = json::Json;

// Must be the password AddUser gives alice, since the changes expected to succeed send it to pass
// the second password check.
constexpr const char* kPassword = "correct horse battery";
// A real ed25519 key line, as the web page would send it.
constexpr const char* kKey = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIDGwYgpKFyNJbdP5F3YVaEU+P/O9lpIfmIPemgWtX72W  me@host";
// kKey has two spaces before its comment, this one has one, so a test can tell the normalized key
// from the one that was sent.
constexpr const char* kKeyNormal = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIDGwYgpKFyNJbdP5F3YVaEU+P/O9lpIfmIPemgWtX72W me@host";

// The system helper as the API sees it: scripted answers, recorded calls.
class FakeHost final : public Power, public SSHAccess, public Security {
 public:
  // One switch for power, SSH and security alike, as all three interfaces share this Available().
  bool available = true;
  std::optional<Error> fail;  // every call fails with this when set
  helper::SSHConfig ssh{.User = "orvane"};
  helper::FirewallConfig firewall;
  helper::AutoUpdatesConfig updates{.Installed = true};
  helper::RebootStatus reboot;
  // Holds reads as well as changes, and calls that were made to fail. Available() is not recorded,
  // so an empty list means that the helper was at most asked whether it is there.
  std::vector<std::string> calls;
  bool saw_cancelled_context = false;
  // Runs inside SetAutoUpdates, to let a test act while the helper is at work. It must stay
  // callable: an empty std::function would throw there.
  std::function<void()> during_auto_updates = [] {};

  bool Available() override { return available; }
  Status PowerOff(const Context&) override { return Record("poweroff"); }
  Status Reboot(const Context&) override { return Record("reboot"); }
  Status Restart(const Context&) override { return Record("restart"); }
  Result<helper::RebootStatus> RebootStatus(const Context&) override {
    if (auto s = Record("reboot-status"); !s) return Fail(s.error());
    return reboot;
  }
  Result<helper::SSHConfig> SSHStatus(const Context&) override {
    if (auto s = Record("ssh-status"); !s) return Fail(s.error());
    return ssh;
  }
  // Changes only Enabled and Keys, so the user "orvane" and the running flag keep their values in
  // the answer. The call is recorded as "ssh true key1|key2", which shows exactly what the API
  // passed on.
  Result<helper::SSHConfig> SetSSH(const Context&, const helper::SSHConfig& want) override {
    if (auto s = Record(fmt::format("ssh {} {}", want.Enabled, fmt::join(want.Keys, "|"))); !s) return Fail(s.error());
    ssh.Enabled = want.Enabled;
    ssh.Keys = want.Keys;
    return ssh;
  }
  Result<helper::AutoUpdatesConfig> AutoUpdatesStatus(const Context&) override {
    if (auto s = Record("auto-updates-status"); !s) return Fail(s.error());
    return updates;
  }
  Result<helper::FirewallConfig> FirewallStatus(const Context&) override {
    if (auto s = Record("firewall-status"); !s) return Fail(s.error());
    return firewall;
  }
  Result<helper::AutoUpdatesConfig> SetAutoUpdates(const Context& ctx, bool on) override {
    // The hook runs before the context is sampled; the other way round, a cancellation made by the
    // hook would go unseen.
    during_auto_updates();
    saw_cancelled_context = ctx.Done();
    if (auto s = Record(fmt::format("auto-updates {}", on)); !s) return Fail(s.error());
    updates.Enabled = on;
    return updates;
  }
  Result<helper::FirewallConfig> SetFirewall(const Context&, const helper::FirewallConfig& want) override {
    if (auto s = Record(fmt::format("firewall {} {}", want.Enabled, fmt::join(want.Allowed, "|"))); !s)
      return Fail(s.error());
    firewall = {.Enabled = want.Enabled};
    for (const auto& a : want.Allowed) firewall.Allowed.push_back(std::string(TrimSpace(a)) + "/32");
    return firewall;
  }

 private:
  // Records before failing, so a failed call still counts in calls.
  Status Record(std::string call) {
    calls.push_back(std::move(call));
    if (fail) return Fail(*fail);
    return {};
  }
};

// The NVR core's network side.
class FakeNetwork final : public Network {
 public:
  // The starting point for the network tests: the "old → new" audit texts and the expected JSON
  // are built on these values.
  api::NetworkState state{.Network = {.HTTPSAddress = ":8443", .RTSPSAddress = ":8322", .TLSHostnames = {"nvr.local"}},
                     .HTTPSListening = "[::]:8443",
                     .RTSPSListening = "[::]:8322",
                     .Certificate = {.Fingerprint = "AA:BB", .Subject = "nvr", .Names = {"nvr.local"}}};
  // Unlike in FakeHost, a failing call returns before anything is recorded or changed.
  std::optional<Error> fail;
  std::vector<store::Network> set;
  // Certificate and key of each successful call; two empty optionals ask for a generated
  // certificate.
  std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> certs;

  api::NetworkState NetworkState() override { return state; }
  Status SetCertificate(const Context&, std::optional<std::string> cert, std::optional<std::string> key) override {
    if (fail) return Fail(*fail);
    certs.emplace_back(cert, key);
    // The two fingerprints show in a response which path was taken, uploaded or generated.
    state.Certificate.Fingerprint = cert ? "UP:LOAD" : "GE:NE";
    state.Certificate.Uploaded = cert.has_value();
    return {};
  }
  Status SetNetwork(const Context&, const store::Network& n) override {
    if (fail) return Fail(*fail);
    set.push_back(n);
    state.Network = n;
    return {};
  }
};

using testing::Call;
using testing::Reply;

// Runs the API over the two fakes, with an administrator signed in. Tests steer the fakes through
// their public fields, send requests with Do or Put, and then look at the response, the recorded
// calls and the audit log.
class HostApiTest : public testing::ApiFixture {
 protected:
  void SetUp() override {
    ApiFixture::SetUp();
    remote_ = "192.168.1.37:40000";
    // One object stands behind all three interfaces, so host_.calls keeps SSH, firewall, update
    // and power calls in a single order.
    srv_.SSH = &host_;
    srv_.Security = &host_;
    srv_.Power = &host_;
    srv_.Network = &net_;
    Serve();
    // The host routes demand admin access, so the token belongs to an administrator.
    token_ = Token(AddUser("alice", "admin"), "device").Text;
  }

  // Takes the call by value, so adding the token does not alter the caller's copy.
  Reply Do(Call c) {
    c.headers.emplace_back(Bearer(token_));
    return Handle(c);
  }
  // An empty remote leaves the fixture's remote_ in force.
  Reply Put(const std::string& path, const std::string& body, const std::string& remote = "") {
    return Do({.method = "PUT", .path = path, .body = body, .remote = remote});
  }

  // "action: detail" of every audit record, oldest first.
  std::vector<std::string> Audits() {
    std::vector<std::string> out;
    // Reads at most 1000 records, newest first, hence the reversal below.
    auto log = store_->AuditLog(Context(), 0, 1000);
    for (auto& e : *log) out.push_back(e.Action + ": " + e.Detail);
    std::reverse(out.begin(), out.end());
    return out;
  }

  FakeHost host_;
  FakeNetwork net_;
  std::string token_;
};

// Reads answer 200 with defaults and changes answer 501 when the helper is absent. Neither reaches
// the helper.
TEST_F(HostApiTest, WithoutTheHelperReadsSayUnavailableAndChangesAre501) {
  host_.available = false;
  // The body is built from a default SSHConfig and not from the fake, so there is no "user" key.
  EXPECT_EQ(Do({.path = "/api/v1/system/ssh"}).body, R"({"available":false,"enabled":false,"keys":[],"running":false})" "\n");
  // The client's own address needs no helper, so it is reported all the same.
  EXPECT_EQ(Do({.path = "/api/v1/system/firewall"}).body,
            R"({"available":false,"enabled":false,"allowed":[],"client_address":"192.168.1.37","suggested":"192.168.1.0/24"})" "\n");
  EXPECT_EQ(Do({.path = "/api/v1/system/auto-updates"}).body, R"({"available":false,"enabled":false,"installed":false})" "\n");
  EXPECT_EQ(Do({.path = "/api/v1/system/power"}).body, R"({"available":false})" "\n");
  struct Case {
    std::string method, path, body, error;
  };
  // Most of these bodies are wrong in themselves, with a junk key, an empty list or an unknown
  // action. Getting 501 and not 400 shows that availability is checked before the values.
  const Case cases[] = {
      {"PUT", "system/ssh", R"({"enabled":true,"keys":["junk"],"password":"x"})",
       "SSH can only be set up here on the Raspberry Pi image"},
      {"PUT", "system/firewall", R"({"enabled":true,"allowed":[],"password":"x"})",
       "the firewall can only be set up here on the Raspberry Pi image"},
      {"PUT", "system/auto-updates", R"({"enabled":true})",
       "automatic system updates can only be set up here on the Raspberry Pi image"},
      {"POST", "system/power", R"({"action":"dance"})",
       "restarting and turning off can only be done here on the Raspberry Pi image"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = Do({.method = c.method, .path = "/api/v1/" + c.path, .body = c.body});
    EXPECT_EQ(r.status, 501);
    EXPECT_EQ(r.error(), c.error);
    // The body is decoded first: an unknown key is refused before the 501.
    EXPECT_EQ(Do({.method = c.method, .path = "/api/v1/" + c.path, .body = R"({"nope":1})"}).status, 400);
  }
  EXPECT_THAT(host_.calls, IsEmpty());
  // Changes refused with 501 or 400 leave no audit record.
  EXPECT_THAT(Audits(), IsEmpty());
}

// Pins the order of checks for SSH: body, keys, then password. The first two cases send a wrong
// password as well and must still get the 400 about the keys; only a body with a valid key gets as
// far as the 403.
TEST_F(HostApiTest, SSHChangesCheckInOrder) {
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {"bad key, also with a wrong password", R"({"enabled":true,"keys":["ssh-rsa AAAA"],"password":"wrong"})", 400,
       "not an SSH public key: \"ssh-rsa AAAA\" (paste a line such as ssh-ed25519 AAAA… you@host)"},
      {"comments only", R"({"enabled":true,"keys":["# laptop",""],"password":"wrong"})", 400,
       "add a public key first: the account has no password"},
      {"wrong password", fmt::format(R"({{"enabled":true,"keys":["{}"],"password":"wrong"}})", kKey), 403,
       "the password is wrong"},
      {"wrong type", R"({"enabled":"yes"})", 400, "invalid JSON: enabled: want bool, got string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Put("/api/v1/system/ssh", c.body);
    EXPECT_EQ(r.status, c.status);
    if (c.name != std::string("wrong type")) {
      EXPECT_EQ(r.error(), c.error);
    }
  }
  EXPECT_THAT(host_.calls, IsEmpty());
  // A wrong password is not audited here either; records start once the helper has been asked.
  EXPECT_THAT(Audits(), IsEmpty());

  // Sends the key with two spaces plus a comment line. The answer, the recorded call and the audit
  // count of 1 must all reflect the normalized list.
  auto on = Put("/api/v1/system/ssh", fmt::format(R"({{"enabled":true,"keys":["{}","# old"],"password":"{}"}})", kKey, kPassword));
  ASSERT_EQ(on.status, 200) << on.body;
  EXPECT_EQ(on.body, fmt::format(R"({{"available":true,"enabled":true,"keys":["{}"],"user":"orvane","running":false}})" "\n", kKeyNormal));
  EXPECT_THAT(host_.calls, ElementsAre(fmt::format("ssh true {}", kKeyNormal)));

  host_.fail = helper::ErrHelperBusy;  // a change answers the busy helper with 500 and its text
  auto busy = Put("/api/v1/system/ssh", fmt::format(R"({{"enabled":false,"keys":["{}"],"password":"{}"}})", kKey, kPassword));
  EXPECT_EQ(busy.status, 500);
  EXPECT_EQ(busy.error(), helper::ErrHelperBusy.what());
  // The failed change has an action of its own and carries the helper's text after the detail.
  // Switching off still reports the number of keys sent.
  EXPECT_THAT(Audits(), ElementsAre("ssh.update: on for orvane, 1 keys",
                                    std::string("ssh.update.failed: off, 1 keys: ") + helper::ErrHelperBusy.what()));
}

// Each wrong password must give 403 until the limiter steps in with 429, within ten tries; the
// exact threshold is left open. The body is valid and switches off, so neither the range check nor
// the lock-out guard can answer before the password check does.
TEST_F(HostApiTest, RepeatedWrongPasswordsEndIn429) {
  const std::string body = R"({"enabled":false,"allowed":[],"password":"wrong"})";
  int status = 0;
  for (int i = 0; i < 10 && status != 429; ++i) {
    status = Put("/api/v1/system/firewall", body).status;
    if (status != 429) {
      EXPECT_EQ(status, 403);
    }
  }
  EXPECT_EQ(status, 429);
  EXPECT_THAT(host_.calls, IsEmpty());
}

// Covers who may switch the firewall on from where, and which check answers first.
TEST_F(HostApiTest, FirewallLockOutGuard) {
  struct Case {
    const char* name;
    std::string remote;
    std::string body;
    int status;
    std::string error;
  };
  // A valid list with the right password, so that in the cases using it only the remote address
  // decides the outcome.
  const std::string on8 = fmt::format(R"({{"enabled":true,"allowed":["10.0.0.0/8"],"password":"{}"}})", kPassword);
  const Case cases[] = {
      {"outside", "192.168.1.37:5000", on8, 409,
       "your address 192.168.1.37 is not in the list, so this page would stop working for you; add it (or "
       "192.168.1.0/24) first"},
      {"IPv6 outside", "[2001:db8::5]:5000", on8, 409,
       "your address 2001:db8::5 is not in the list, so this page would stop working for you; add it (or "
       "2001:db8::/64) first"},
      {"mapped client inside", "[::ffff:10.9.0.3]:5000", on8, 200, ""},
      {"loopback", "127.0.0.1:5000", on8, 200, ""},
      {"IPv6 loopback", "[::1]:5000", on8, 200, ""},
      {"zone dropped", "[fe80::1%eth0]:5000",
       fmt::format(R"({{"enabled":true,"allowed":["fe80::/64"],"password":"{}"}})", kPassword), 200, ""},
      {"off is never guarded", "192.168.1.37:5000",
       fmt::format(R"({{"enabled":false,"allowed":["10.0.0.0/8"],"password":"{}"}})", kPassword), 200, ""},
      {"off with a bad entry", "192.168.1.37:5000", R"({"enabled":false,"allowed":["10.0.0.0/8","x"],"password":"wrong"})",
       400, "\"x\" is not an address or a network such as 192.168.1.0/24"},
      {"on with nothing", "192.168.1.37:5000", R"({"enabled":true,"allowed":[" "],"password":"wrong"})", 400,
       "add the addresses or networks to allow first"},
      {"guard before the password", "192.168.1.37:5000", R"({"enabled":true,"allowed":["10.0.0.0/8"],"password":"wrong"})",
       409, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Put("/api/v1/system/firewall", c.body, c.remote);
    EXPECT_EQ(r.status, c.status) << r.body;
    // An empty error means that only the status is compared.
    if (!c.error.empty()) {
      EXPECT_EQ(r.error(), c.error);
    }
  }
  // One call for each of the five cases that end in 200: a refused change must not reach the
  // helper.
  EXPECT_EQ(host_.calls.size(), 5u);
}

// Checks the response body, what the helper receives and what the audit log keeps, for success and
// for failure.
TEST_F(HostApiTest, FirewallAnswersAndAudits) {
  // A mapped peer is reported, and its network suggested, in IPv4 form.
  auto got = Do({.path = "/api/v1/system/firewall", .remote = "[::ffff:10.9.0.3]:1"});
  EXPECT_EQ(got.body, R"({"available":true,"enabled":false,"allowed":[],"client_address":"10.9.0.3","suggested":"10.9.0.0/24"})" "\n");
  // "pipe" holds no IP address: the read still succeeds, with an empty client_address and no
  // suggestion.
  auto bad_peer = Do({.path = "/api/v1/system/firewall", .remote = "pipe"});
  EXPECT_EQ(bad_peer.body, R"({"available":true,"enabled":false,"allowed":[],"client_address":""})" "\n");

  auto on = Put("/api/v1/system/firewall",
                fmt::format(R"({{"enabled":true,"allowed":[" 192.168.1.37"],"password":"{}"}})", kPassword));
  ASSERT_EQ(on.status, 200) << on.body;
  EXPECT_EQ(on.body, R"({"available":true,"enabled":true,"allowed":["192.168.1.37/32"],"client_address":"192.168.1.37","suggested":"192.168.1.0/24"})" "\n");
  EXPECT_EQ(host_.calls.back(), "firewall true  192.168.1.37");  // as received: the helper checks again

  // A failed change returns the helper's own text with 500, where a failed read would hide it.
  host_.fail = NewError("nft: exit status 1: Error");
  auto failed = Put("/api/v1/system/firewall",
                    fmt::format(R"({{"enabled":true,"allowed":["192.168.1.0/24"],"password":"{}"}})", kPassword));
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.error(), "nft: exit status 1: Error");
  // The first record shows the address in the helper's form, with /32, and not the text that was
  // sent.
  EXPECT_THAT(Audits(), ElementsAre("firewall.update: on for 192.168.1.37/32",
                                    "firewall.update.failed: on for : nft: exit status 1: Error"));
}

// A busy helper may be named to the client with 503, while any other failure is reduced to
// "internal error" so that its text stays out of the response. Each pass sets fail anew, so the
// three paths do not depend on each other.
TEST_F(HostApiTest, ReadingEndpointsAnswerHelperFailures) {
  for (const char* path : {"/api/v1/system/ssh", "/api/v1/system/firewall", "/api/v1/system/auto-updates"}) {
    SCOPED_TRACE(path);
    host_.fail = helper::ErrHelperBusy;
    auto busy = Do({.path = path});
    EXPECT_EQ(busy.status, 503);
    EXPECT_EQ(busy.error(), helper::ErrHelperBusy.what());
    host_.fail = NewError("helper: broken pipe in a strange place");
    auto other = Do({.path = path});
    EXPECT_EQ(other.status, 500);
    EXPECT_EQ(other.error(), "internal error");
  }
}

// Follows the context handed to the helper: it must ignore the client's departure but obey the end
// of the service. The failure answers are checked at the end.
TEST_F(HostApiTest, AutoUpdatesOutliveTheirClient) {
  auto [gone, cancel] = WithCancel(Context());
  host_.during_auto_updates = [&cancel] { cancel(); };  // the client leaves while the helper works
  auto r = Do({.method = "PUT", .path = "/api/v1/system/auto-updates", .body = R"({"enabled":true})", .ctx = gone});
  // The hook refers to the local cancel function, so it is put back to doing nothing before the
  // requests that follow.
  host_.during_auto_updates = [] {};
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"available":true,"enabled":true,"installed":true})" "\n");
  // The fake samples its context after the hook has cancelled the request's, so false proves that
  // the helper was not given the request's context.
  EXPECT_FALSE(host_.saw_cancelled_context);
  // The record is written although the request's context was already cancelled by then.
  EXPECT_THAT(Audits(), ElementsAre("auto_updates.update: on"));

  // The service's own shutdown does end it.
  auto [lifetime, stop] = WithCancel(Context());
  // Lifetime is read on each request, so replacing it on the running server takes effect for the
  // next one. It is stopped beforehand, which makes the helper's context done from the start; the
  // fake notes that and still answers.
  srv_.Lifetime = lifetime;
  stop();
  (void)Do({.method = "PUT", .path = "/api/v1/system/auto-updates", .body = R"({"enabled":false})"});
  EXPECT_TRUE(host_.saw_cancelled_context);

  struct Case {
    Error err;
    int status;
  };
  // Lifetime is still cancelled here, yet the failures are audited, since the audit uses a
  // background context and not the service's.
  for (const auto& c : {Case{helper::ErrHelperBusy, 503}, Case{NewError("apt-get: exit status 100: E: boom"), 500}}) {
    host_.fail = c.err;
    auto failed = Do({.method = "PUT", .path = "/api/v1/system/auto-updates", .body = R"({"enabled":false})"});
    EXPECT_EQ(failed.status, c.status);
    EXPECT_EQ(failed.error(), c.err.what());
  }
  EXPECT_EQ(Audits().back(), "auto_updates.update.failed: off: apt-get: exit status 100: E: boom");
}

// Reads the reboot state and runs the three actions, then checks how a failing helper shows in the
// response, in the read and in the audit log.
TEST_F(HostApiTest, Power) {
  // An empty list of reasons is sent as null, not as [].
  EXPECT_EQ(Do({.path = "/api/v1/system/power"}).body, R"({"available":true,"reboot_required":false,"reboot_reasons":null})" "\n");
  host_.reboot = {.Required = true, .Reasons = {"libc6"}};
  EXPECT_EQ(Do({.path = "/api/v1/system/power"}).body, R"({"available":true,"reboot_required":true,"reboot_reasons":["libc6"]})" "\n");

  // An unknown action is refused with 400 before anything is audited.
  auto unknown = Do({.method = "POST", .path = "/api/v1/system/power", .body = R"({"action":"halt"})"});
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.error(), "action must be \"restart\", \"reboot\" or \"poweroff\"");
  EXPECT_THAT(Audits(), IsEmpty());

  // An action that is taken on answers 202, not 200, and echoes its name.
  for (const char* action : {"restart", "reboot", "poweroff"}) {
    auto r = Do({.method = "POST", .path = "/api/v1/system/power", .body = fmt::format(R"({{"action":"{}"}})", action)});
    EXPECT_EQ(r.status, 202);
    EXPECT_EQ(r.body, fmt::format(R"({{"action":"{}"}})" "\n", action));
  }
  host_.fail = NewError("systemctl: exit status 1: Access denied");
  auto failed = Do({.method = "POST", .path = "/api/v1/system/power", .body = R"({"action":"reboot"})"});
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.error(), "systemctl: exit status 1: Access denied");
  // fail is still set: unlike the other reads, this one answers without the reboot keys when the
  // status cannot be had, instead of with an error.
  EXPECT_EQ(Do({.path = "/api/v1/system/power"}).body, R"({"available":true})" "\n");
  // An action is recorded whether or not it works, and a failure adds a second record. The failed
  // reboot therefore leaves both "system.reboot" and "system.reboot.failed", where a failed SSH
  // change leaves one.
  EXPECT_THAT(Audits(), ElementsAre("system.restart: ", "system.reboot: ", "system.poweroff: ", "system.reboot: ",
                                    "system.reboot.failed: systemctl: exit status 1: Access denied"));
}

TEST_F(HostApiTest, NetworkChanges) {
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string error;  // or, for a success, the audit detail
    std::vector<std::string> names;
  };
  // Builds "h0.example" to "h20.example", 21 quoted names. Cutting at the last comma leaves 20, so
  // the two lists sit on either side of the limit.
  std::string many;
  for (int i = 0; i < 21; ++i) many += fmt::format("{}\"h{}.example\"", i ? "," : "", i);
  std::string twenty = many.substr(0, many.rfind(','));
  // Names are trimmed and stripped of blanks and exact repeats, but "A.example" stays beside
  // "a.example". Null keeps an address yet empties the name list. Two addresses may both use port
  // 0, where the system picks a free port for each; any other shared port is refused even when the
  // hosts differ. A change that alters nothing is still recorded, with an empty detail.
  const Case cases[] = {
      {"names only, cleaned", R"({"tls_hostnames":[" a.example ","","a.example","A.example","nvr.local"]})", 200,
       "certificate names a.example, A.example, nvr.local", {"a.example", "A.example", "nvr.local"}},
      {"nothing changed", R"({"tls_hostnames":["a.example","A.example","nvr.local"]})", 200, "", {}},
      {"null address keeps it", R"({"https_address":null,"rtsps_address":" :9322 "})", 200, "RTSPS :8322 → :9322", {}},
      {"null names empty the list", R"({"tls_hostnames":null})", 200, "certificate names ", {}},
      {"IPv6 and IPv4 names", R"({"tls_hostnames":["2001:db8::1","10.0.0.1","x-1.example"]})", 200,
       "certificate names 2001:db8::1, 10.0.0.1, x-1.example", {}},
      {"both on port 0", R"({"https_address":":0","rtsps_address":"127.0.0.1:0"})", 200,
       "HTTPS :8443 → :0; RTSPS :9322 → 127.0.0.1:0", {}},
      {"same port", R"({"https_address":":8443","rtsps_address":"127.0.0.1:8443"})", 400,
       "https_address and rtsps_address use the same port", {}},
      {"bad port", R"({"https_address":":99999"})", 400, "https_address: ", {}},
      {"21 names", "{\"tls_hostnames\":[" + many + "]}", 400, "at most 20 tls_hostnames", {}},
      {"20 names", "{\"tls_hostnames\":[" + twenty + "]}", 200, "", {}},
      {"underscore", R"({"tls_hostnames":["a_b.example"]})", 400,
       "tls_hostnames: \"a_b.example\" is not a host name or IP address", {}},
      {"leading hyphen", R"({"tls_hostnames":["-a.example"]})", 400,
       "tls_hostnames: \"-a.example\" is not a host name or IP address", {}},
      {"254 characters", "{\"tls_hostnames\":[\"" + std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                             std::string(63, 'c') + "." + std::string(63, 'd') + "\"]}",
       400, "", {}},
      {"unknown key", R"({"tls":[]})", 400, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Counted before the request, so a refused change can be shown to add no record.
    const std::size_t audits = Audits().size();
    auto r = Put("/api/v1/settings/network", c.body);
    ASSERT_EQ(r.status, c.status) << r.body;
    if (c.status != 200) {
      // Compares only the start, as some cases give just the field name; an empty text matches
      // whatever the error is.
      EXPECT_THAT(r.error(), ::testing::StartsWith(c.error));
      EXPECT_EQ(Audits().size(), audits);
      continue;
    }
    // The case with 20 names gives no detail to compare, so its record is skipped.
    if (std::string(c.name) != "20 names") {
      EXPECT_EQ(Audits().back(), "settings.network: " + c.error);
    }
    // A case without names skips the exact comparison; the count below still ties the response to
    // what was stored.
    if (!c.names.empty()) {
      EXPECT_EQ(net_.state.Network.TLSHostnames, c.names);
    }
    EXPECT_EQ(r.json()["tls_hostnames"].size(), net_.state.Network.TLSHostnames.size());
  }
  // Set by the case with both ports 0, and kept by the later successful case, which sends only
  // names.
  EXPECT_EQ(net_.state.Network.HTTPSAddress, ":0");

  // An error wrapped as ErrRejected is the administrator's to correct: it gives 400 with its text.
  // The plain error after it must come out as "internal error".
  net_.fail = WrapAs(ErrRejected, "https_address :80: listen tcp :80: bind: permission denied");
  auto rejected = Put("/api/v1/settings/network", R"({"https_address":":80"})");
  EXPECT_EQ(rejected.status, 400);
  EXPECT_EQ(rejected.error(), "https_address :80: listen tcp :80: bind: permission denied");
  net_.fail = NewError("database is locked");
  EXPECT_EQ(Put("/api/v1/settings/network", R"({"https_address":":80"})").error(), "internal error");
}

// Uploads a certificate, drops it for a generated one, and then reads the result. The final steps
// depend on the DELETE before them.
TEST_F(HostApiTest, Certificates) {
  // A key of nothing but white space counts as missing, though the certificate field is filled.
  auto blank = Put("/api/v1/settings/certificate", R"({"certificate":"-----BEGIN CERTIFICATE-----","key":"  \n"})");
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(blank.error(), "certificate and key are required (PEM)");
  auto up = Put("/api/v1/settings/certificate", R"({"certificate":"CERT\n","key":"KEY\n"})");
  ASSERT_EQ(up.status, 200) << up.body;
  EXPECT_EQ(up.json()["certificate"]["fingerprint"], "UP:LOAD");
  EXPECT_EQ(up.json()["certificate"]["uploaded"], true);
  // Deleting leaves no gap: the core is asked for a generated certificate, and the response
  // describes that one.
  auto del = Do({.method = "DELETE", .path = "/api/v1/settings/certificate"});
  EXPECT_EQ(del.status, 200);
  EXPECT_EQ(del.json()["certificate"]["fingerprint"], "GE:NE");
  ASSERT_EQ(net_.certs.size(), 2u);
  EXPECT_EQ(net_.certs[0].first, "CERT\n");  // as sent
  // The DELETE passes no certificate, which is how the core is told to generate one.
  EXPECT_FALSE(net_.certs[1].first);
  net_.fail = WrapAs(ErrRejected, "certificate and key: no certificate found");
  EXPECT_EQ(Put("/api/v1/settings/certificate", R"({"certificate":"x","key":"y"})").error(),
            "certificate and key: no certificate found");
  // The rejected upload is missing here: only changes that took effect are recorded, with the new
  // fingerprint.
  EXPECT_THAT(Audits(), ElementsAre("settings.certificate: uploaded UP:LOAD", "settings.certificate: generated GE:NE"));

  // Shows the state after the DELETE. The fake sets no expiry, so not_after is the zero time,
  // written as 1970-01-01.
  auto state = Do({.path = "/api/v1/settings/network"});
  EXPECT_EQ(state.body,
            R"({"https_address":":8443","rtsps_address":":8322","tls_hostnames":["nvr.local"],"https_listening":"[::]:8443","rtsps_listening":"[::]:8322","certificate":{"fingerprint":"GE:NE","uploaded":false,"subject":"nvr","names":["nvr.local"],"not_after":"1970-01-01T00:00:00Z"}})" "\n");

  // Without a network side these routes answer 404. The empty body would earn the certificate PUT
  // a 400 for its missing fields, so 404 shows that the missing core is noticed first.
  srv_.Network = nullptr;
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "settings/network"}, {"PUT", "settings/network"}, {"PUT", "settings/certificate"},
           {"DELETE", "settings/certificate"}}) {
    auto r = Do({.method = method, .path = "/api/v1/" + path, .body = "{}"});
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.error(), "not available");
  }
}

}  // namespace
}  // namespace orvane::api
