// The API over a real store and real recording folders, with an ingest that
// the tests script: the fixture of the camera, storage and status tests.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "internal/api/api_testing.hpp"
#include "internal/api/server.hpp"
#include "internal/api/server_internal.hpp"
#include "internal/auth/authenticator.hpp"
#include "internal/auth/limiter.hpp"
#include "internal/auth/password.hpp"
#include "internal/base/file.hpp"
#include "internal/ingest/manager.hpp"
#include "internal/secrets/secrets.hpp"
#include "internal/storage/storage.hpp"
#include "internal/store/sqlite3_testing.hpp"

namespace orvane::api::testing {

// Ingest as the tests script it: a fixed status list, reloads and settings recorded.
class FakeIngest final : public api::Ingest {
 public:
  std::vector<ingest::CameraStatus> Status() override {
    std::lock_guard lock(mu);
    return status;
  }
  orvane::Status Reload(const Context&, std::string_view camera_id) override {
    std::lock_guard lock(mu);
    reloads.emplace_back(camera_id);
    return {};
  }
  void SetSettings(const store::Settings& s) override {
    std::lock_guard lock(mu);
    settings.push_back(s);
  }
  std::vector<std::string> Reloads() {
    std::lock_guard lock(mu);
    return reloads;
  }

  std::mutex mu;
  std::vector<ingest::CameraStatus> status;
  std::vector<std::string> reloads;
  std::vector<store::Settings> settings;
};

class StateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = store::Store::Open(dir_.File("orvane.db"));
    ASSERT_TRUE(s) << s.error().what();
    store_ = std::move(*s);
    auth_ = std::make_unique<auth::Authenticator>(*store_, limiter_, clock_);
    ASSERT_TRUE(MakeDir(recordings_));
    ASSERT_TRUE(storage::Prepare(recordings_));
    storage_ = std::make_unique<storage::Storage>(recordings_, "");
    srv_.Store = store_.get();
    srv_.Auth = auth_.get();
    srv_.Box = &box_;
    srv_.Ingest = &ingest_;
    srv_.Storage = storage_.get();
    srv_.Info.Version = "2026.12.1";
    srv_.Now = clock_;
    handler_ = srv_.Handler();
    admin_ = AddUser("alice", "admin", {});
    admin_token_ = Token(admin_);
  }
  void TearDown() override { srv_.Close(); }

  static bool MakeDir(const std::string& p) { return std::filesystem::create_directories(p) || std::filesystem::is_directory(p); }

  // A prepared recordings folder under the test's folder.
  std::string Folder(const std::string& name) {
    const std::string p = dir_.File(name);
    EXPECT_TRUE(MakeDir(p));
    EXPECT_TRUE(storage::Prepare(p));
    return p;
  }

  store::User AddUser(const std::string& name, const std::string& role, std::vector<std::string> cameras) {
    static const std::string hash = *auth::HashPassword("correct horse battery");
    store::User u{.Username = name, .PasswordHash = hash, .Role = role, .Cameras = std::move(cameras)};
    EXPECT_TRUE(store_->CreateUser(Context(), u));
    return u;
  }
  std::string Token(const store::User& u) {
    auto t = auth_->NewToken(Context(), u, "device", "test");
    EXPECT_TRUE(t);
    return t->Text;
  }

  Reply Do(const std::string& method, const std::string& path, const std::string& body = {},
           const std::string& token = {}) {
    Request r = NewRequest(method, path, body);
    r.remote_address = "192.0.2.1:40000";
    r.headers.Add("Authorization", "Bearer " + (token.empty() ? admin_token_ : token));
    RecordedResponse w;
    handler_(w, r);
    return {w.status(), w.sent_headers(), w.body()};
  }

  std::vector<store::AuditEntry> AuditOf(std::string_view action) {
    std::vector<store::AuditEntry> out;
    auto log = store_->AuditLog(Context(), 0, 1000);
    for (auto& e : *log)
      if (e.Action == action) out.push_back(e);
    return out;
  }

  store::testing::TempDir dir_;
  std::string recordings_ = dir_.File("recordings");
  Time now_ = FromUnixNanos(1'790'000'000'000'000'000);
  Clock clock_ = [this] { return now_; };
  auth::Limiter limiter_{clock_};
  secrets::Box box_ = *secrets::Box::New(std::string(32, 'k'));
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<auth::Authenticator> auth_;
  std::unique_ptr<storage::Storage> storage_;
  FakeIngest ingest_;
  Server srv_;
  HttpHandler handler_;
  store::User admin_;
  std::string admin_token_;
};

}  // namespace orvane::api::testing
