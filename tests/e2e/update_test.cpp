// The service's daily update check against a real feed: nginx over TLS with
// a certificate authority of the test's own, serving a file signed with the
// key pair this build trusts.
#include <signal.h>

#include <chrono>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "internal/base/file.hpp"
#include "internal/update/feed_testing.hpp"
#include "internal/update/update_testing.hpp"
#include "tests/e2e/process.hpp"

namespace orvane::e2e {
namespace {

using namespace std::chrono_literals;

// Runs the real service binary against a local nginx feed and follows one update from the log to
// the HTTP API. The feed file, the trusted certificate authority and the config must all exist
// before the service starts, because it reads them on its own. The test then waits for the log
// line announcing the version, checks in nginx's access log how the file was requested, and logs
// in with curl to read the update status and try an install. A clean exit on SIGTERM ends it.
TEST(Update, TheServiceFindsANewerVersionOnItsFeedAMinuteAfterTheStart) {
  // Without a key the feed file can't be signed in a way this build would accept, so the test is
  // skipped, not failed.
  auto key = update::testing::BuildKey();
  if (!key) GTEST_SKIP() << "this build trusts the project's release key, not a key of its own";
  TempDir dir;
  ASSERT_TRUE(MkdirAll(dir.File("feed"), 0755));
  ASSERT_TRUE(MkdirAll(dir.File("nginx"), 0755));
  update::testing::TestCA ca(dir.path());
  ca.Trust();  // the service inherits SSL_CERT_FILE
  // Far larger than the 4096 bytes of the range checked below, so a ranged request and a full
  // download leave different lines in the access log.
  const std::string body(200000, 'P');
  ASSERT_TRUE(WriteFile(dir.File("feed/latest.bin"), update::testing::SignedUpdate(*key, "2026.12.900", body), 0644));
  update::testing::Nginx nginx(dir.File("nginx"), dir.File("feed"), ca);
  ASSERT_TRUE(nginx.ok());
  // Port 0 lets the kernel pick free ports; the HTTPS one is read back from the log. The temporary
  // stream is closed at the end of this statement, so the file is complete before the service
  // starts.
  std::ofstream(dir.File("orvane-nvr.json"))
      << R"({"data_dir": "data", "https_address": "127.0.0.1:0", "rtsps_address": "127.0.0.1:0", "update_url": ")"
      << nginx.URL("latest.bin") << "\"}";

  // Taken before the launch, so the measured time includes the start-up and can't come out shorter
  // than the service's own wait.
  const auto launched = std::chrono::steady_clock::now();
  Background nvr({ORVANE_BINARY, "serve"}, dir.path());
  auto started = nvr.WaitForLine("Orvane-NVR " ORVANE_VERSION_TEXT ": HTTPS on ", 120s);
  ASSERT_TRUE(started) << nvr.Log();
  const std::string api = "https://127.0.0.1:" + std::to_string(PortAfter(*started, "HTTPS")) + "/api/v1/";
  auto found = nvr.WaitForLine("update: version 2026.12.900 is available (this is " ORVANE_VERSION_TEXT ")", 240s);
  ASSERT_TRUE(found) << nvr.Log();
  EXPECT_GE(std::chrono::steady_clock::now() - launched, 60s) << "the first check waits a minute";
  EXPECT_EQ(nvr.Log().find("update check: "), std::string::npos) << nvr.Log();
  const std::string requests = nginx.AccessLog();
  EXPECT_NE(requests.find("206 /latest.bin bytes=0-4095"), std::string::npos) << "only the header is fetched:\n"
                                                                                << requests;

  // What the administrator sees: the newer version, and no backend here (no
  // system helper's socket, not under a service manager), so installing is
  // refused before anything is downloaded.
  auto added = RunProgram({ORVANE_BINARY, "user", "add", "-name", "ops", "-role", "admin"}, dir.path());
  ASSERT_EQ(added.status, 0) << added.err;
  // The password is the 20 characters after the first ": " in the command's output.
  const std::string password = added.out.substr(added.out.find(": ") + 2, 20);
  // Clears the flag directly in the running service's database, so the test needs no step that
  // changes the password.
  RunProgram({"sqlite3", dir.File("data/orvane-nvr.db"), "UPDATE users SET must_change_password = 0"}, dir.path());
  const std::string jar = dir.File("cookies");
  auto login = RunProgram({"curl", "-sk", "-c", jar, "-H", "Content-Type: application/json", "--data",
                           R"({"username":"ops","password":")" + password + R"("})", api + "login"},
                          dir.path());
  const auto csrf_at = login.out.find(R"("csrf_token":")");
  ASSERT_NE(csrf_at, std::string::npos) << login.out << login.err;
  // The searched text is 14 characters long, so the token starts at csrf_at + 14 and runs to the
  // next quote.
  const std::string csrf = login.out.substr(csrf_at + 14, login.out.find('"', csrf_at + 14) - csrf_at - 14);
  auto status_reply = RunProgram({"curl", "-sk", "-b", jar, api + "system/update"}, dir.path());
  EXPECT_NE(status_reply.out.find(R"("enabled":false)"), std::string::npos) << status_reply.out;
  EXPECT_NE(status_reply.out.find(R"("available":true)"), std::string::npos) << status_reply.out;
  EXPECT_NE(status_reply.out.find(R"("version":"2026.12.900")"), std::string::npos) << status_reply.out;
  // The same URL as the status request: --data makes curl send a POST, and -w appends the status
  // code, which is why the output ends in " 400".
  auto install = RunProgram({"curl", "-sk", "-b", jar, "-H", "X-CSRF-Token: " + csrf, "-H",
                             "Content-Type: application/json", "--data", "{}", "-w",
                             " %{http_code}", api + "system/update"},
                            dir.path());
  EXPECT_NE(install.out.find("updates can't be installed here: the service can't replace its own binary"),
            std::string::npos)
      << install.out;
  EXPECT_TRUE(install.out.ends_with(" 400")) << install.out;
  // The ranged header request is logged as 206, so only a full download would match here.
  EXPECT_EQ(nginx.AccessLog().find("200 /latest.bin"), std::string::npos) << "nothing was downloaded:\n"
                                                                            << nginx.AccessLog();

  nvr.Signal(SIGTERM);
  auto status = nvr.Wait(60s);
  ASSERT_TRUE(status) << nvr.Log();
  EXPECT_EQ(*status, 0) << nvr.Log();
}

}  // namespace
}  // namespace orvane::e2e
