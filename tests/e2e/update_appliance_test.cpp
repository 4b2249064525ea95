// Updates on the appliance along an administrator's path: the built program
// runs as the service in a private mount namespace, the real system helper is
// socket-activated beside it, and the stub systemctl's restart really stops
// and starts the service. An update file uploaded through the API is checked
// by the service, handed to the helper, checked again and installed with the
// previous program kept; the service comes back on the new version, and a
// rollback through the API brings the previous one back.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/file.hpp"
#include "internal/testing/wait.hpp"
#include "internal/update/update_testing.hpp"
#include "tests/e2e/host_ns.hpp"
#include "tests/e2e/process.hpp"
#include "tests/e2e/signed_in.hpp"

namespace orvane::e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr const char* kProgram = "/usr/bin/orvane-nvr";
constexpr const char* kResultFile = "/run/orvane-nvr-update.json";
constexpr const char* kPassword = "a long enough password";

// The release number of "YYYY.MM.N" with `digit` in every place (a newer
// version of the same length), or one less; empty when there is none.
std::string NewerOf(const std::string& v) {
  const auto dot = v.rfind('.');
  if (dot == std::string::npos || v.find_first_not_of("9", dot + 1) == std::string::npos) return "";
  return v.substr(0, dot + 1) + std::string(v.size() - dot - 1, '9');
}
std::string OlderOf(const std::string& v) {
  const auto dot = v.rfind('.');
  const long n = dot == std::string::npos ? 0 : std::atol(v.c_str() + dot + 1);
  return n > 0 ? v.substr(0, dot + 1) + std::to_string(n - 1) : "";
}

// Starts with `needle` exactly where the program keeps its version text: a
// string of its own, not part of a longer number.
bool VersionAt(const std::string& bytes, std::size_t at, const std::string& needle) {
  const auto end = at + needle.size();
  return (at == 0 || bytes[at - 1] == '\0') && end < bytes.size() && bytes[end] == '\0';
}

class ApplianceUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    // A network namespace too: hardening loads the helper's firewall, and
    // curl reaches the service's loopback ports from inside.
    const HostOptions options{.network = true};
    if (const std::string gap = PrivilegeGap(options); !gap.empty()) GTEST_SKIP() << gap;
    key_ = update::testing::BuildKey();
    if (!key_) GTEST_SKIP() << "this build trusts the project's release key, not a key of its own";
    newer_ = NewerOf(ORVANE_VERSION_TEXT);
    older_ = OlderOf(ORVANE_VERSION_TEXT);
    if (newer_.empty() || older_.empty()) GTEST_SKIP() << "no newer or older version of " ORVANE_VERSION_TEXT;
    original_ = ReadFile(ORVANE_BINARY).value_or("");
    ASSERT_FALSE(original_.empty());

    ASSERT_TRUE(MkdirAll(dir_.File("ns"), 0700));
    ASSERT_TRUE(MkdirAll(dir_.File("svc"), 0700));
    std::ofstream(dir_.File("svc/orvane-nvr.json"))
        << R"({"data_dir": "data", "https_address": "127.0.0.1:0", "rtsps_address": "127.0.0.1:0"})";
    ns_.emplace(dir_.File("ns"), options);
    ASSERT_EQ(ns_->error(), "");
    host_.emplace(*ns_, ORVANE_BINARY, ORVANE_STUB_SYSTEMCTL);
    ASSERT_EQ(host_->error(), "") << host_->Log();
    const std::string service = ReadFile(ORVANE_STUB_SERVICE).value_or("");
    ASSERT_FALSE(service.empty());
    host_->SetSystemctl("on-restart", service, 0755);
    host_->SetSystemctl("on-show", service, 0755);
    host_->SetSystemctl("service-dir", dir_.File("svc") + "\n");

    auto started = ns_->Run({"/usr/bin/systemctl", "restart", "orvane-nvr.service"}, {.merge_stderr = true});
    ASSERT_EQ(started.exit_code, 0) << started.out;
    ASSERT_TRUE(ServiceOn(ORVANE_VERSION_TEXT, 1)) << ServiceLog();
    const std::string initial(TrimmedFile(dir_.File("svc/data/initial-admin-password.txt")));
    ASSERT_FALSE(initial.empty());
    std::string first = Login("admin", initial);
    ASSERT_FALSE(first.empty());
    ASSERT_EQ(Call("POST", "me/password", first,
                   R"({"current_password":")" + initial + R"(","new_password":")" + kPassword + "\"}")
                  .substr(0, 3),
              "204");
    token_ = Login("admin", kPassword);
    ASSERT_FALSE(token_.empty());
  }
  void TearDown() override {
    if (HasFailure() && host_) std::fprintf(stderr, "service:\n%s\nhelper:\n%s\n", ServiceLog().c_str(), host_->Log().c_str());
    // The service keeps the namespace alive: it is stopped, and waited for
    // through its data folder's lock.
    if (host_)
      (void)ns_->Run({"sh", "-c", "kill $(cat /run/orvane-test-systemctl/service.pid) && flock -w 60 \"$0\" true",
                      dir_.File("svc/data")},
                     {.timeout = 90s});
    host_.reset();
    ns_.reset();
  }

  std::string ServiceLog() { return ReadFile(dir_.File("svc/service.log")).value_or(""); }
  static std::string TrimmedFile(const std::string& path) {
    std::string s = ReadFile(path).value_or("");
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }

  // Waits until the service has started on `version` for the `nth` time, and
  // takes its HTTPS port from that start line.
  bool ServiceOn(const std::string& version, int nth) {
    const std::string line = "Orvane-NVR " + version + ": HTTPS on ";
    return testing::WaitUntil(
        [&] {
          const std::string log = ServiceLog();
          std::size_t at = std::string::npos;
          int seen = 0;
          for (auto i = log.find(line); i != std::string::npos; i = log.find(line, i + 1)) ++seen, at = i;
          if (seen < nth) return false;
          const auto eol = log.find('\n', at);
          if (eol == std::string::npos) return false;
          base_ = "https://127.0.0.1:" + std::to_string(PortAfter(log.substr(at, eol - at), "HTTPS")) + "/api/v1/";
          return true;
        },
        kServiceStartLimit);
  }

  // curl inside the namespace: "<status> <body>".
  std::string Curl(std::vector<std::string> args) {
    std::vector<std::string> argv = {"curl", "-sk", "-w", " %{http_code}"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = ns_->Run(argv, {.timeout = 600s});
    const auto blank = r.out.rfind(' ');
    if (blank == std::string::npos) return "curl: " + r.err;
    std::string body = r.out.substr(0, blank);
    while (!body.empty() && body.back() == '\n') body.pop_back();
    return r.out.substr(blank + 1) + " " + body;
  }
  std::string Login(const std::string& user, const std::string& password) {
    const std::string reply = Curl({"-H", "Content-Type: application/json", "--data",
                                    R"({"username":")" + user + R"(","password":")" + password + R"("})",
                                    base_ + "login"});
    const std::string token = JsonText(reply, "token");
    EXPECT_NE(token, "") << reply;
    return token;
  }
  // "<status> <body>" of one call with the administrator's token.
  std::string Call(const std::string& method, const std::string& path, const std::string& token,
                   const std::string& body = "") {
    std::vector<std::string> args = {"-X", method, "-H", "Authorization: Bearer " + token};
    if (!body.empty()) args.insert(args.end(), {"-H", "Content-Type: application/json", "--data", body});
    args.push_back(base_ + path);
    return Curl(args);
  }
  // Uploads an update file as the System tab does.
  std::string Upload(const std::string& file) {
    const std::string path = dir_.File("upload.bin");
    EXPECT_TRUE(WriteFile(path, file, 0600));
    return Curl({"-H", "Authorization: Bearer " + token_, "-H", "Content-Type: application/octet-stream",
                 "--data-binary", "@" + path, base_ + "system/update/upload"});
  }
  // How often the service was restarted through systemctl.
  int Restarts() {
    const std::string calls = host_->SystemctlCalls();
    int n = 0;
    for (auto at = calls.find("restart orvane-nvr.service\n"); at != std::string::npos;
         at = calls.find("restart orvane-nvr.service\n", at + 1))
      if (at == 0 || calls[at - 1] == '\n') ++n;
    return n;
  }
  nlohmann::json UpdateStatus() {
    const std::string reply = Call("GET", "system/update", token_);
    EXPECT_EQ(reply.substr(0, 4), "200 ") << reply;
    auto j = nlohmann::json::parse(reply.substr(std::min<std::size_t>(4, reply.size())), nullptr, false);
    if (!j.is_object() || !j["current"].is_object()) return nlohmann::json{{"current", nlohmann::json::object()}, {"last", nlohmann::json::object()}};
    if (!j.contains("last")) j["last"] = nlohmann::json::object();
    return j;
  }
  // The result file once the helper is done watching the restart.
  std::string FinalResult() {
    std::string text;
    testing::WaitUntil(
        [&] {
          text = ReadFile(ns_->Outside(kResultFile)).value_or("");
          return !text.empty() && text.find("\"starting\"") == std::string::npos;
        },
        180s);
    return text;
  }

  // Puts a copy of the built program that says `version` where it keeps its
  // own at `inside` in the namespace.
  void InstallProgramSaying(const std::string& version, const std::string& inside) {
    std::string bytes = original_;
    const std::string from = ORVANE_VERSION_TEXT;
    int replaced = 0;
    for (auto at = bytes.find(from); at != std::string::npos; at = bytes.find(from, at + 1))
      if (VersionAt(bytes, at, from)) bytes.replace(at, from.size(), version), ++replaced;
    ASSERT_GE(replaced, 1) << "the version text was not found in the program";
    ASSERT_TRUE(WriteFile(dir_.File("next"), bytes, 0755));
    ASSERT_TRUE(ns_->Install(dir_.File("next"), inside, 0755));
  }

  TempDir dir_;
  std::optional<update::testing::TestKey> key_;
  std::string newer_, older_, original_;
  std::optional<HostNamespace> ns_;
  std::optional<HelperHost> host_;
  std::string base_, token_;
};

TEST_F(ApplianceUpdate, AnUploadIsInstalledThroughTheHelperAndRolledBack) {
  const std::string running = ORVANE_VERSION_TEXT;
  auto status = UpdateStatus();
  ASSERT_EQ(status.value("enabled", false), true) << status.dump();

  // Refused by the checks, and nothing changes: no program file, no restart.
  const auto other_key = update::testing::NewKey(dir_.path());
  std::string tampered = update::testing::SignedUpdate(*key_, newer_, "#!/bin/sh\necho orvane-nvr " + newer_ + "\n");
  tampered.back() ^= 1;
  const struct {
    const char* name;
    std::string file;
    std::string answer;
  } refused[] = {
      {"signed with an unknown key", update::testing::SignedUpdate(other_key, newer_, "x"),
       R"(400 {"error":"the update file is not signed by the Orvane-NVR release key"})"},
      {"tampered", tampered, R"(400 {"error":"the update's checksum does not match its signed manifest"})"},
      {"older, without allow_older", update::testing::SignedUpdate(*key_, older_, "x"),
       "409 {\"error\":\"version " + older_ + ": it is older than the installed version " + running +
           "\",\"older\":true,\"version\":\"" + older_ + "\"}"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Upload(c.file), c.answer);
  }
  EXPECT_TRUE(ReadFile(ns_->Outside(kProgram)).value_or("") == original_);
  for (const char* left : {".new", ".previous"}) EXPECT_FALSE(Exists(ns_->Outside(std::string(kProgram) + left)));
  EXPECT_FALSE(Exists(ns_->Outside(kResultFile)));
  EXPECT_EQ(Restarts(), 1);  // the test's own start

  // A newer program: installed, and the service comes back on it. The file
  // carries a small program that runs the built one made to say the newer
  // version, which spares moving the whole program through the upload.
  InstallProgramSaying(newer_, "/usr/bin/orvane-nvr-next");
  ASSERT_FALSE(HasFatalFailure());
  const std::string program = "#!/bin/sh\nexec /usr/bin/orvane-nvr-next \"$@\"\n";
  EXPECT_EQ(Upload(update::testing::SignedUpdate(*key_, newer_, program)),
            "202 {\"version\":\"" + newer_ + "\",\"restarting\":true}");
  ASSERT_TRUE(ServiceOn(newer_, 1));
  const std::string installed = FinalResult();
  EXPECT_THAT(installed, HasSubstr(R"("state":"installed")"));
  EXPECT_THAT(installed, HasSubstr("\"version\":\"" + newer_ + "\""));
  EXPECT_TRUE(ReadFile(ns_->Outside(kProgram)).value_or("") == program);
  EXPECT_TRUE(ReadFile(ns_->Outside(std::string(kProgram) + ".previous")).value_or("") == original_);
  status = UpdateStatus();
  EXPECT_EQ(status["current"].value("version", ""), newer_) << status.dump();
  EXPECT_EQ(status.value("previous", ""), running) << status.dump();
  EXPECT_EQ(status["last"].value("state", ""), "installed") << status.dump();
  EXPECT_EQ(status["last"].value("version", ""), newer_) << status.dump();

  // Back to the previous program, through the same path.
  EXPECT_EQ(Call("POST", "system/update/rollback", token_, "{}"),
            "202 {\"version\":\"" + running + "\",\"restarting\":true}");
  ASSERT_TRUE(ServiceOn(running, 2));
  const std::string back = FinalResult();
  EXPECT_THAT(back, HasSubstr(R"("state":"installed")"));
  EXPECT_THAT(back, HasSubstr("\"version\":\"" + running + "\""));
  EXPECT_TRUE(ReadFile(ns_->Outside(kProgram)).value_or("") == original_);
  status = UpdateStatus();
  EXPECT_EQ(status["current"].value("version", ""), running) << status.dump();
  EXPECT_EQ(status.value("previous", ""), newer_) << status.dump();

  const std::string audit = Call("GET", "audit", token_);
  EXPECT_THAT(audit, HasSubstr("update.install"));
  EXPECT_THAT(audit, HasSubstr(running + " → " + newer_));
  EXPECT_THAT(audit, HasSubstr("update.rollback"));
  EXPECT_THAT(audit, HasSubstr(newer_ + " → " + running));
  EXPECT_EQ(Restarts(), 3);
}

}  // namespace
}  // namespace orvane::e2e
