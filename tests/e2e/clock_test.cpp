// Camera clocks through the running service: a Foscam camera (the fake camera
// of tests/peers on its control port, the GStreamer camera for its stream)
// with clock setting on is set in its first pass, and GET cameras shows it.
#include <signal.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/signed_in.hpp"

namespace orvane::e2e {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// kStartLimit bounds the waits for the HTTPS line at a start of the service. kLimit bounds the two
// later waits, for the camera to be set and for the service to log it.
constexpr auto kStartLimit = 120s;
constexpr auto kLimit = 60s;

TEST(Clock, FoscamCameraIsSetAndShown) {
  TempDir dir;
  Background video({ORVANE_TEST_CAMERA, "--stream", "/videoMain=h264"}, dir.path(), Background::Read::kStdout);
  auto video_port = video.WaitForLine("PORT ", 30s);
  ASSERT_TRUE(video_port) << video.Log();
  std::ofstream(dir.File("foscam.json")) << R"({"device": "foscam", "username": "admin", "password": ""})";
  Background cam({ORVANE_FAKE_CAMERA, "--script", dir.File("foscam.json"), "--log"}, dir.path(),
                 Background::Read::kStdout);
  auto listening = cam.WaitForLine("listening ", 30s);
  ASSERT_TRUE(listening) << cam.Log();
  const std::string cam_port = listening->substr(listening->rfind(':') + 1);

  std::ofstream(dir.File("orvane-nvr.json"))
      << R"({"data_dir": "data", "recordings_dir": "data/recordings", "https_address": "127.0.0.1:0", "rtsps_address": "127.0.0.1:0"})";
  // A first start makes the database; the camera goes in while the service
  // is down, so that the keeper's first pass at the next start meets it.
  {
    // Waiting for the exit matters: the row below is inserted by a separate sqlite3 process, and
    // the service must have let go of the database by then. A timeout in Wait becomes -1 and fails
    // like a bad exit status.
    Background first({ORVANE_BINARY, "serve"}, dir.path());
    ASSERT_TRUE(first.WaitForLine("Orvane-NVR " ORVANE_VERSION_TEXT ": HTTPS on ", kStartLimit)) << first.Log();
    first.Signal(SIGTERM);
    ASSERT_EQ(first.Wait(60s).value_or(-1), 0) << first.Log();
  }
  // The row joins two programs into one camera: main_url carries the GStreamer camera's port, cut
  // from "PORT 40123" after five characters, and control_port that of the fake Foscam. sync_clock
  // is 1 to switch clock setting on. No password is given, which matches the empty one in
  // foscam.json.
  const auto sql = RunProgram(
      {"sqlite3", dir.path() + "/data/orvane-nvr.db",
       "INSERT INTO cameras (id, name, main_url, username, vendor, control_port, sync_clock, created_at, updated_at) "
       "VALUES ('porch', 'Porch', 'rtsp://127.0.0.1:" + video_port->substr(5) + "/videoMain', 'admin', 'foscam', " +
           cam_port + ", 1, 0, 0);"},
      dir.path());
  ASSERT_EQ(sql.status, 0) << sql.err;

  Background nvr({ORVANE_BINARY, "serve"}, dir.path());
  auto started = nvr.WaitForLine("Orvane-NVR " ORVANE_VERSION_TEXT ": HTTPS on ", kStartLimit);
  ASSERT_TRUE(started) << nvr.Log();
  const std::string base = "https://127.0.0.1:" + std::to_string(PortAfter(*started, "HTTPS")) + "/api/v1/";
  // The camera's log proves that the request arrived, the service's log that it took the change as
  // done. Both come before GET cameras, which could otherwise be asked too early.
  auto set = cam.WaitForLine("foscam setSystemTime ", kLimit);
  ASSERT_TRUE(set) << cam.Log() << nvr.Log();
  EXPECT_NE(set->find("isDst=0"), std::string::npos) << *set;
  ASSERT_TRUE(nvr.WaitForLine("clock: camera \"porch\" set to UTC", kLimit)) << nvr.Log();

  // Returns the reply body alone, without the HTTP status, so a refused call shows up below as a
  // missing token or as JSON of the wrong shape. -k accepts the service's certificate unchecked.
  auto curl = [&](const std::vector<std::string>& extra) {
    std::vector<std::string> argv = {"curl", "-sk"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return RunProgram(argv, dir.path()).out;
  };
  std::string password = ReadAll(dir.path() + "/data/initial-admin-password.txt");
  // Must stay ahead of pop_back, which is undefined on an empty string. The character dropped is
  // not part of the password.
  ASSERT_FALSE(password.empty());
  password.pop_back();
  // Parsing does not throw here: a reply that is no JSON object gives an empty token, which the
  // assertions after each call catch.
  auto login = [&](const std::string& pw) {
    const Json r = Json::parse(curl({"-H", "Content-Type: application/json", "--data",
                                     Json{{"username", "admin"}, {"password", pw}}.dump(), base + "login"}),
                               nullptr, false);
    return r.is_object() ? r.value("token", "") : "";
  };
  std::string token = login(password);
  ASSERT_FALSE(token.empty());
  // The reply is not looked at; the login with the new password is what shows that the change took
  // effect.
  curl({"-X", "POST", "-H", "Authorization: Bearer " + token, "-H", "Content-Type: application/json", "--data",
        Json{{"current_password", password}, {"new_password", "a long enough password"}}.dump(), base + "me/password"});
  token = login("a long enough password");
  ASSERT_FALSE(token.empty());

  const Json cameras = Json::parse(curl({"-H", "Authorization: Bearer " + token, base + "cameras"}), nullptr, false);
  ASSERT_TRUE(cameras.is_array()) << cameras.dump();
  ASSERT_EQ(cameras.size(), 1u) << cameras.dump();
  // A missing clock becomes an empty object, so the checks below fail with the whole reply printed
  // instead of throwing.
  const Json clock = cameras[0].value("clock", Json::object());
  EXPECT_TRUE(clock.value("changed", "").starts_with("set to UTC")) << cameras.dump();
  EXPECT_NE(clock.value("changed", "").find(", the camera's own summer time off (it was "), std::string::npos)
      << cameras.dump();
  EXPECT_TRUE(clock.contains("checked") && clock.contains("changed_at") && clock.contains("zone")) << cameras.dump();
  EXPECT_FALSE(clock.contains("error")) << cameras.dump();

  nvr.Signal(SIGTERM);
  EXPECT_EQ(nvr.Wait(60s).value_or(-1), 0) << nvr.Log();
}

}  // namespace
}  // namespace orvane::e2e
