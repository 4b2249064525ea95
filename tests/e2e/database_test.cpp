// The database's place through the running service on a host without the
// system helper (as here): the storage page names the database folder and
// where a move would put it; a move is refused with the reason, first that
// the recordings folder shares the system disk, then that only the stopped
// service can move it; and the command line then moves it, after which the
// service opens it in its new folder. With the system helper socket-activated
// in a private mount namespace, the running service moves it itself: the
// request is answered, the helper is asked for the restart, and the next
// start opens the database in its new folder.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/file.hpp"
#include "internal/testing/wait.hpp"
#include "tests/e2e/host_ns.hpp"
#include "tests/e2e/signed_in.hpp"

namespace orvane::e2e {
namespace {

using namespace std::chrono_literals;

constexpr auto kStartLimit = 120s;
constexpr auto kStopLimit = 60s;

class DatabasePlace : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(dir_.File("orvane-nvr.json"))
        << R"({"data_dir": "data", "https_address": "127.0.0.1:0", "rtsps_address": "127.0.0.1:0"})";
  }
  // "<status> <body>" of one API call with the session.
  std::string Call(const std::string& method, const std::string& path, const std::string& body = "") {
    return CallWithSession(dir_.path(), dir_.File("jar"), csrf_, base_ + path, method, body);
  }
  // Starts the service and signs in; the one-time password is replaced on the first start.
  void Start(Background& nvr) {
    auto started = nvr.WaitForLine("Orvane-NVR " ORVANE_VERSION_TEXT ": HTTPS on ", kStartLimit);
    ASSERT_TRUE(started) << nvr.Log();
    base_ = "https://127.0.0.1:" + std::to_string(PortAfter(*started, "HTTPS")) + "/api/v1/";
    std::string password = password_;
    if (password.empty()) {
      password = ReadAll(dir_.path() + "/data/initial-admin-password.txt");
      ASSERT_FALSE(password.empty());
      password.pop_back();
    }
    const std::string login = Call("POST", "login", R"({"username":"admin","password":")" + password + R"("})");
    const auto at = login.find("\"csrf_token\":\"");
    ASSERT_NE(at, std::string::npos) << login;
    csrf_ = login.substr(at + 14, login.find('"', at + 14) - at - 14);
    if (password_.empty()) {
      password_ = "a long new passphrase";
      ASSERT_EQ(Call("POST", "me/password",
                     R"({"current_password":")" + password + R"(","new_password":")" + password_ + R"("})"),
                "204 ");
    }
  }
  void Stop(Background& nvr) {
    nvr.Signal(SIGTERM);
    ASSERT_EQ(nvr.Wait(kStopLimit), 0) << nvr.Log();
  }

  TempDir dir_;
  std::string base_, csrf_, password_;
};

TEST_F(DatabasePlace, RefusedWhileRunningWithoutTheHelperThenMovedByTheCommand) {
  const std::string data = dir_.path() + "/data";
  const std::string drive = dir_.File("drive");
  std::filesystem::create_directories(drive);
  {
    Background nvr({ORVANE_BINARY, "serve"}, dir_.path());
    Start(nvr);
    // No recordings folder yet, then one in the data folder: no drive to move to.
    EXPECT_EQ(Call("POST", "storage/database", R"({"to":"recordings"})"),
              R"(409 {"error":"recordings folder is not available: no folder for recordings; add one under Settings → Storage"})");
    std::filesystem::create_directories(data + "/inside");
    ASSERT_EQ(Call("PUT", "settings", R"({"recordings_dir":")" + data + R"(/inside"})").substr(0, 4), "200 ");
    EXPECT_EQ(Call("POST", "storage/database", R"({"to":"recordings"})"),
              R"(409 {"error":"the recordings folder is on the system disk; add a folder on another drive first"})");
    const std::string page = Call("GET", "storage");
    EXPECT_NE(page.find(R"("database":{"dir":")" + data + R"(","default_dir":")" + data + R"(","can_move":false})"),
              std::string::npos)
        << page;
    EXPECT_EQ(page.find("database_target"), std::string::npos) << page;

    // A recordings folder on another "drive": it becomes the target, but the
    // running service cannot move the database without the helper.
    ASSERT_EQ(Call("PUT", "settings", R"({"recordings_dir":")" + drive + R"("})").substr(0, 4), "200 ");
    EXPECT_NE(Call("GET", "storage").find(R"("database_target":")" + drive + R"(/_database")"), std::string::npos);
    for (const char* to : {"recordings", "system"}) {
      EXPECT_EQ(Call("POST", "storage/database", std::string(R"({"to":")") + to + R"("})"),
                R"(409 {"error":"the database can only be moved here with the service stopped: orvane-nvr database move"})")
          << to;
    }
    EXPECT_EQ(Call("POST", "storage/database", R"({"to":"usb"})"), R"(400 {"error":"to must be \"recordings\" or \"system\""})");
    EXPECT_FALSE(std::filesystem::exists(data + "/database-move"));
    Stop(nvr);
  }
  auto audits = RunProgram({"sqlite3", data + "/orvane-nvr.db", "SELECT COUNT(*) FROM audit_log WHERE action = 'storage.database.move'"},
                           dir_.path());
  EXPECT_EQ(audits.out, "0\n") << "a refused move is not audited";

  // The command moves the stopped service's database to where the page said.
  auto moved = RunProgram({ORVANE_BINARY, "database", "move", "-dir", drive + "/_database"}, dir_.path());
  ASSERT_EQ(moved.status, 0) << moved.out << moved.err;
  EXPECT_EQ(RunProgram({"sqlite3", drive + "/_database/orvane-nvr.db", "PRAGMA quick_check"}, dir_.path()).out, "ok\n");
  {
    Background nvr({ORVANE_BINARY, "serve"}, dir_.path());
    Start(nvr);
    const std::string page = Call("GET", "storage");
    EXPECT_NE(page.find(R"("database":{"dir":")" + drive + R"(/_database","default_dir":")" + data + R"(")"),
              std::string::npos)
        << page;
    EXPECT_EQ(Call("POST", "storage/database", R"({"to":"recordings"})"),
              R"(409 {"error":"the database can only be moved here with the service stopped: orvane-nvr database move"})");
    Stop(nvr);
  }
}

// The service and the real helper in one private mount namespace; systemctl
// is the stub, so the test itself plays the restart the helper asks for.
class DatabaseMoveWithHelper : public DatabasePlace {
 protected:
  void SetUp() override {
    if (const std::string gap = PrivilegeGap(); !gap.empty()) GTEST_SKIP() << gap;
    DatabasePlace::SetUp();
    ASSERT_TRUE(MkdirAll(dir_.File("ns"), 0700));
    ns_.emplace(dir_.File("ns"));
    ASSERT_EQ(ns_->error(), "");
    host_.emplace(*ns_, ORVANE_BINARY, ORVANE_STUB_SYSTEMCTL);
    ASSERT_EQ(host_->error(), "") << host_->Log();
  }
  void TearDown() override {
    host_.reset();
    ns_.reset();
  }
  std::vector<std::string> Serve() const { return ns_->Inside({ORVANE_BINARY, "serve"}, dir_.path()); }

  std::optional<HostNamespace> ns_;
  std::optional<HelperHost> host_;
};

TEST_F(DatabaseMoveWithHelper, TheRunningServiceMovesItThroughARestart) {
  const std::string data = dir_.path() + "/data";
  const std::string drive = dir_.File("drive");
  const std::string target = drive + "/_database";
  std::filesystem::create_directories(drive);
  {
    Background nvr(Serve(), dir_.path());
    Start(nvr);
    ASSERT_EQ(Call("PUT", "settings", R"({"recordings_dir":")" + drive + R"("})").substr(0, 4), "200 ");
    const std::string page = Call("GET", "storage");
    EXPECT_NE(page.find(R"("database":{"dir":")" + data + R"(","default_dir":")" + data + R"(","can_move":true})"),
              std::string::npos)
        << page;
    EXPECT_EQ(Call("POST", "storage/database", R"({"to":"recordings"})"),
              R"(202 {"dir":")" + target + R"(","restarting":true})");
    EXPECT_THAT(host_->SystemctlCalls(), ::testing::HasSubstr("restart --no-block orvane-nvr.service\n"));
    EXPECT_EQ(ReadFile(data + "/database-move").value_or(""), target + "\n");
    Stop(nvr);
  }
  ASSERT_TRUE(host_->WaitIdle(std::chrono::milliseconds(kStopLimit)));
  {
    // What systemd would do on the helper's request: start the service again.
    Background nvr(Serve(), dir_.path());
    Start(nvr);
    const std::string page = Call("GET", "storage");
    EXPECT_NE(page.find(R"("database":{"dir":")" + target + R"(","default_dir":")" + data + R"(")"), std::string::npos)
        << page;
    Stop(nvr);
  }
  EXPECT_EQ(RunProgram({"sqlite3", target + "/orvane-nvr.db", "PRAGMA quick_check"}, dir_.path()).out, "ok\n");
  EXPECT_EQ(RunProgram({"sqlite3", target + "/orvane-nvr.db",
                        "SELECT detail FROM audit_log WHERE action = 'storage.database.move'"},
                       dir_.path())
                .out,
            data + " → " + target + "\n");
  EXPECT_FALSE(std::filesystem::exists(data + "/orvane-nvr.db")) << "the old files are removed after the move";
  EXPECT_FALSE(std::filesystem::exists(data + "/database-move"));
}

}  // namespace
}  // namespace orvane::e2e
