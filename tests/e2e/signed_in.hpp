// The running service with an administrator and a viewer signed in, for the
// end-to-end tests that talk to its API with curl: the service starts on a
// temporary data folder with loopback ports, the first administrator changes
// the initial password, and a viewer limited to camera "door" is added.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/e2e/process.hpp"

namespace orvane::e2e {

// Conditions are waited for with deadlines this generous (sanitizer build,
// shared machine).
inline constexpr std::chrono::seconds kServiceStartLimit{120};
inline constexpr std::chrono::seconds kUntilLimit{60};

std::string ReadAll(const std::string& path);
// The value of a top-level text key of a small JSON object.
std::string JsonText(const std::string& body, const std::string& key);
// "<status> <body>" of one API call with the session cookie kept in `jar`
// and its CSRF value, curl run in `cwd`.
std::string CallWithSession(const std::string& cwd, const std::string& jar, const std::string& csrf,
                            const std::string& url, const std::string& method, const std::string& body);
// The non-empty .mp4 files under `folder`, at any depth.
std::size_t CountSegmentFiles(const std::string& folder);

class SignedInService : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  struct Reply {
    int status = 0;
    std::string body;
  };
  // A request with a bearer token; the status is the last line curl writes.
  // With `limit_seconds`, curl gives up after that long (status 0).
  Reply Curl(const std::string& method, const std::string& path, const std::string& token,
             const std::string& body = "", int limit_seconds = 0);
  // A device token of `user`, or empty when the sign-in was refused.
  std::string Login(const std::string& user, const std::string& password);
  // Runs SQL statements on the service's database (it waits for its locks).
  void Sql(const std::string& statements);
  // Whether a stream of a camera streams and records, as the status says.
  bool Streaming(const std::string& camera, const std::string& stream);
  std::size_t SegmentFiles(const std::string& camera) {
    return CountSegmentFiles(dir_.path() + "/data/recordings/" + camera);
  }

  // Waits for `done` with a deadline.
  template <class F>
  bool Until(F done) {
    const auto deadline = std::chrono::steady_clock::now() + kUntilLimit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }

  TempDir dir_;
  std::unique_ptr<Background> nvr_;
  std::string base_, admin_, viewer_;
};

}  // namespace orvane::e2e
