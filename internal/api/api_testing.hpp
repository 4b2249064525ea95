// The API's handler in-process over a real store in a temporary folder, with
// an authenticator on a clock the tests move: the fixture the API tests share.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/api/server.hpp"
#include "internal/api/server_internal.hpp"
#include "internal/auth/authenticator.hpp"
#include "internal/auth/limiter.hpp"
#include "internal/store/sqlite3_testing.hpp"

namespace orvane::api::testing {

inline constexpr const char* kPassword = "correct horse battery";

// The password's hash, computed once per run: argon2 is slow under the sanitizers.
std::string HashOf(const std::string& password);

// One request as a test writes it.
struct Call {
  std::string method = "GET";
  std::string path;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string remote;  // empty: the fixture's `remote_`
  Context ctx;
};

// What the handler answered.
struct Reply {
  int status = 0;
  Headers headers;
  std::string body;
  bool broken = false;  // a streamed body failed halfway: the connection would be broken off
  json::Json json() const;
  // The "error" of a JSON error body; empty for any other body.
  std::string error() const;
};

class ApiFixture : public ::testing::Test {
 protected:
  // Opens the store and the authenticator and points `srv_` at them and at
  // the clock; a derived fixture fills in the rest of `srv_`, then Serve().
  void SetUp() override;
  // Builds the handlers from `srv_` as it stands.
  void Serve();

  store::User AddUser(const std::string& name, const std::string& role, bool must_change = false,
                      const std::string& password = kPassword);
  // A user allowed only these cameras.
  store::User AddUserFor(const std::string& name, const std::string& role, std::vector<std::string> cameras);
  auth::IssuedToken Token(const store::User& u, const std::string& kind, const std::string& name = "test");
  static std::pair<std::string, std::string> Bearer(const auth::IssuedToken& t) { return Bearer(t.Text); }
  static std::pair<std::string, std::string> Bearer(const std::string& text) {
    return {"Authorization", "Bearer " + text};
  }
  static std::pair<std::string, std::string> Cookie(const std::string& text) {
    return {"Cookie", "onvr_session=" + text};
  }

  Request RequestOf(const Call& c) const;
  // The quick form alone: none when it leaves the request to a worker.
  std::optional<Reply> Quick(const Call& c);
  // As the HTTPS server serves: the quick form first for a request without a
  // body, the handler for what it leaves.
  Reply Do(const Call& c);
  // The handler alone, as a worker serves.
  Reply Handle(const Call& c);

  std::vector<store::AuditEntry> AuditOf(std::string_view action);

  store::testing::TempDir dir_;
  Time now_ = FromUnixNanos(1'790'000'000'000'000'000);
  Clock clock_ = [this] { return now_; };
  auth::Limiter limiter_{clock_};
  // The client address of a call that names none; empty keeps NewRequest's.
  std::string remote_ = "192.0.2.1:40000";
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<auth::Authenticator> auth_;
  Server srv_;
  HttpHandler handler_;
  QuickHandler quick_;
};

}  // namespace orvane::api::testing
