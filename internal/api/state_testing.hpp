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

class StateTest : public ApiFixture {
 protected:
  void SetUp() override {
    ApiFixture::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(MakeDir(recordings_));
    ASSERT_TRUE(storage::Prepare(recordings_));
    storage_ = std::make_unique<storage::Storage>(recordings_, "");
    srv_.Box = &box_;
    srv_.Ingest = &ingest_;
    srv_.Storage = storage_.get();
    srv_.Info.Version = "2026.12.1";
    Serve();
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
    return AddUserFor(name, role, std::move(cameras));
  }
  std::string Token(const store::User& u) { return ApiFixture::Token(u, "device").Text; }

  // The handler alone, as a worker serves it, with the administrator's
  // token unless another is given.
  Reply Do(const std::string& method, const std::string& path, const std::string& body = {},
           const std::string& token = {}) {
    return Handle({.method = method, .path = path, .body = body,
                   .headers = {Bearer(token.empty() ? admin_token_ : token)}});
  }

  std::string recordings_ = dir_.File("recordings");
  secrets::Box box_ = *secrets::Box::New(std::string(32, 'k'));
  std::unique_ptr<storage::Storage> storage_;
  FakeIngest ingest_;
  store::User admin_;
  std::string admin_token_;
};

}  // namespace orvane::api::testing
