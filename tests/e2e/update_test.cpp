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

TEST(Update, TheServiceFindsANewerVersionOnItsFeedAMinuteAfterTheStart) {
  auto key = update::testing::BuildKey();
  if (!key) GTEST_SKIP() << "this build trusts the project's release key, not a key of its own";
  TempDir dir;
  ASSERT_TRUE(MkdirAll(dir.File("feed"), 0755));
  ASSERT_TRUE(MkdirAll(dir.File("nginx"), 0755));
  update::testing::TestCA ca(dir.path());
  ca.Trust();  // the service inherits SSL_CERT_FILE
  const std::string body(200000, 'P');
  ASSERT_TRUE(WriteFile(dir.File("feed/latest.bin"), update::testing::SignedUpdate(*key, "2026.12.900", body), 0644));
  update::testing::Nginx nginx(dir.File("nginx"), dir.File("feed"), ca);
  ASSERT_TRUE(nginx.ok());
  std::ofstream(dir.File("orvane-nvr.json"))
      << R"({"data_dir": "data", "https_address": "127.0.0.1:0", "rtsps_address": "127.0.0.1:0", "update_url": ")"
      << nginx.URL("latest.bin") << "\"}";

  const auto launched = std::chrono::steady_clock::now();
  Background nvr({ORVANE_BINARY, "serve"}, dir.path());
  ASSERT_TRUE(nvr.WaitForLine("Orvane-NVR ", 120s)) << nvr.Log();
  auto found = nvr.WaitForLine("update: version 2026.12.900 is available (this is " ORVANE_VERSION_TEXT ")", 240s);
  ASSERT_TRUE(found) << nvr.Log();
  EXPECT_GE(std::chrono::steady_clock::now() - launched, 60s) << "the first check waits a minute";
  EXPECT_EQ(nvr.Log().find("update check: "), std::string::npos) << nvr.Log();
  const std::string requests = nginx.AccessLog();
  EXPECT_NE(requests.find("206 /latest.bin bytes=0-4095"), std::string::npos) << "only the header is fetched:\n"
                                                                                << requests;
  nvr.Signal(SIGTERM);
  auto status = nvr.Wait(60s);
  ASSERT_TRUE(status) << nvr.Log();
  EXPECT_EQ(*status, 0) << nvr.Log();
}

}  // namespace
}  // namespace orvane::e2e
