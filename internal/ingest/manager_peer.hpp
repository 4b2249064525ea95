// Tests only: what the tests of the manager may see inside it, and the
// fixture they share.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "internal/base/context.hpp"
#include "internal/ingest/manager.hpp"
#include "internal/secrets/secrets.hpp"
#include "internal/storage/storage.hpp"
#include "internal/store/store.hpp"
#include "internal/store/sqlite3_testing.hpp"

namespace orvane::ingest {

struct ManagerPeer {
  // The runner of one stream, or null.
  static std::shared_ptr<StreamRunner> Runner(Manager& m, std::string_view id, std::string_view stream) {
    return m.Runner(id, stream);
  }
};

namespace testing {

// A fresh store and key box in a folder of their own; the test makes the
// storage and the manager, which is closed and destroyed at the end, before
// the test's own members (timers, cameras) that it uses.
class ManagerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = store::Store::Open(dir_.File("nvr.db"));
    ASSERT_TRUE(s) << s.error().what();
    store_ = std::move(*s);
    auto box = secrets::Box::New(std::string(32, 'k'));
    ASSERT_TRUE(box);
    box_.emplace(*box);
  }
  void TearDown() override {
    if (manager_) manager_->Close();
    manager_.reset();
  }
  std::shared_ptr<StreamRunner> Runner(std::string_view id, std::string_view stream) {
    return ManagerPeer::Runner(*manager_, id, stream);
  }

  store::testing::TempDir dir_;
  Context ctx_;
  std::unique_ptr<store::Store> store_;
  std::optional<secrets::Box> box_;
  std::unique_ptr<storage::Storage> storage_;
  std::unique_ptr<Manager> manager_;
};

}  // namespace testing
}  // namespace orvane::ingest
