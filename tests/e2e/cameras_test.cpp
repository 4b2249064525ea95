// An administrator manages a camera through the API of the running service,
// with curl: adds it with one POST and sees it stream and record, pauses and
// resumes its recording, gives it a sub stream, lets a player read it over
// RTSPS with a device token, and deletes it again.
#include <signal.h>

#include <chrono>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/process.hpp"
#include "tests/e2e/signed_in.hpp"

namespace orvane::e2e {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// One long scenario runs against real processes (a test camera, the service, curl, ffprobe and
// sqlite3) that share one temporary folder. The fixture keeps the state the steps build on: Call
// needs the HTTPS port read from the service's startup line and, after login, sends the bearer
// token. Changes made through Call may take effect later, so Until polls Stream or SegmentFiles
// instead of looking once. The order matters: the account is prepared before the service starts,
// and the camera must exist before it is paused, changed, linked and deleted.
constexpr auto kStartLimit = 120s;
constexpr auto kStopLimit = 60s;
// Conditions are waited for with deadlines this generous (sanitizer build,
// shared machine); how long they took is printed.
constexpr auto kLimit = 60s;

// A status of 0 means that no HTTP status could be read. The body is a discarded JSON value when
// the response was not JSON, as with the empty body of a 204.
struct Answer {
  int status = 0;
  Json body;
};

class CameraApi : public ::testing::Test {
 protected:
  // One API call with curl; the body is JSON when there is one.
  Answer Call(const std::string& method, const std::string& path, const std::string& body = "") {
    // curl writes the status code on a line of its own after the body, so one output string
    // carries both. "-k" skips the certificate check.
    std::vector<std::string> argv = {"curl", "-sk", "-X", method, "-w", "\n%{http_code}"};
    // The token is empty until login has succeeded, so the login call itself goes out without the
    // header.
    if (!token_.empty()) argv.insert(argv.end(), {"-H", "Authorization: Bearer " + token_});
    if (!body.empty()) argv.insert(argv.end(), {"-H", "Content-Type: application/json", "--data", body});
    argv.push_back("https://127.0.0.1:" + std::to_string(https_) + "/api/v1/" + path);
    auto out = RunProgram(argv, dir_.path());
    Answer a;
    // The last newline is the one "-w" added, so newlines inside the body do no harm. For
    // `{"id":"door"}`, newline, `201`, the status is 201 and the body is what stands before that
    // newline.
    const auto nl = out.out.rfind('\n');
    if (nl == std::string::npos) return a;
    a.status = std::atoi(out.out.c_str() + nl + 1);
    // With exceptions turned off, text that does not parse gives a discarded value, and the caller
    // can still check the status.
    a.body = Json::parse(out.out.substr(0, nl), nullptr, false);
    return a;
  }

  // Waits for `done` with a deadline; how long it took.
  template <class F>
  std::optional<std::chrono::milliseconds> Until(F done) {
    // The condition is tried before the clock is looked at, so it runs at least once. A running
    // call of `done` is not cut short, so the wait can exceed the limit by that call. Success
    // after 0 ms still counts as true, because callers test the optional and not the duration.
    const auto start = std::chrono::steady_clock::now();
    while (!done()) {
      if (std::chrono::steady_clock::now() - start > kLimit) return std::nullopt;
      std::this_thread::sleep_for(50ms);
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  }

  // The status entry of one stream of a camera, or null.
  Json Stream(const std::string& camera, const std::string& stream) {
    // Null stands for a status call that did not return 200, an unknown camera and an unknown
    // stream alike.
    auto st = Call("GET", "status");
    if (st.status != 200) return nullptr;
    for (const auto& c : st.body["cameras"])
      if (c["id"] == camera)
        for (const auto& s : c["streams"])
          if (s["stream"] == stream) return s;
    return nullptr;
  }

  // The folder follows from "recordings_dir" in the configuration the test writes, taken relative
  // to the service's working folder.
  std::size_t SegmentFiles(const std::string& camera) {
    return CountSegmentFiles(dir_.path() + "/data/recordings/" + camera);
  }

  // As a fixture member the folder outlives the processes, which are local to the test body and
  // work inside it.
  TempDir dir_;
  int https_ = 0;
  std::string token_;
};

TEST_F(CameraApi, AddStreamPauseChangeWatchAndDelete) {
  // Two paths on one camera: "/cam" becomes the main stream, "/sub" later serves as the sub stream
  // and as the second lens.
  Background camera({ORVANE_TEST_CAMERA, "--stream", "/cam=h264", "--stream", "/sub=h264"}, dir_.path(),
                    Background::Read::kStdout);
  auto port_line = camera.WaitForLine("PORT ", 30s);
  ASSERT_TRUE(port_line) << camera.Log();
  const std::string camera_base = "rtsp://127.0.0.1:" + port_line->substr(5);

  // Port 0 lets the system pick free ports, so the real ones must be read from the startup line
  // below.
  std::ofstream(dir_.File("orvane-nvr.json"))
      << R"({"data_dir": "data", "recordings_dir": "data/recordings",
             "https_address": "127.0.0.1:0", "rtsps_address": "127.0.0.1:0"})";
  auto admin = RunProgram({ORVANE_BINARY, "user", "add", "-name", "boss", "-role", "admin"}, dir_.path());
  ASSERT_EQ(admin.status, 0) << admin.err;
  // The output reads "temporary password for boss: " and then 20 characters. The first ": " is the
  // right one because the name contains none.
  const std::string password = admin.out.substr(admin.out.find(": ") + 2, 20);
  // Clears the duty to change the temporary password, so that the test can go on working with it
  // after login.
  RunProgram({"sqlite3", dir_.path() + "/data/orvane-nvr.db", "UPDATE users SET must_change_password = 0"},
             dir_.path());

  Background nvr({ORVANE_BINARY, "serve"}, dir_.path());
  auto started = nvr.WaitForLine("Orvane-NVR ", kStartLimit);
  ASSERT_TRUE(started) << nvr.Log();
  https_ = PortAfter(*started, "HTTPS");
  const int rtsps = PortAfter(*started, "RTSPS");

  auto login = Call("POST", "login", Json{{"username", "boss"}, {"password", password}}.dump());
  ASSERT_EQ(login.status, 200) << login.body.dump();
  token_ = login.body["token"];

  // Segments of 10 s, then the camera with one POST.
  ASSERT_EQ(Call("PUT", "settings", R"({"segment_seconds":10,"min_free_percent":0})").status, 200);
  auto created = Call("POST", "cameras",
                      Json{{"id", "door"}, {"name", "Door"}, {"main_url", camera_base + "/cam"}}.dump());
  ASSERT_EQ(created.status, 201) << created.body.dump();
  auto streaming = Until([&] { return Stream("door", "main").value("state", "") == "streaming"; });
  ASSERT_TRUE(streaming) << nvr.Log();
  auto on_disk = Until([&] { return SegmentFiles("door") > 0; });
  ASSERT_TRUE(on_disk) << nvr.Log();
  // These times are only printed; what can fail the test is the limit in Until. The second time
  // starts once streaming was seen, not at the POST.
  std::cerr << "streaming after " << streaming->count() << " ms (wanted under 5000), a segment on disk "
            << on_disk->count() << " ms later (segment length 10000)\n";
  EXPECT_TRUE(Stream("door", "main")["recorder"].value("recording", false));

  // Pause and resume.
  auto paused = Call("POST", "cameras/door/recording", R"({"recording":false})");
  ASSERT_EQ(paused.status, 200);
  EXPECT_TRUE(paused.body["recording_paused"].get<bool>());
  // The default is the opposite of what is awaited: a recorder entry without "recording" reads as
  // true here and does not pass for paused. The wait after resuming uses false for the same
  // reason.
  ASSERT_TRUE(Until([&] { return !Stream("door", "main")["recorder"].value("recording", true); })) << nvr.Log();
  auto resumed = Call("POST", "cameras/door/recording", R"({"recording":true})");
  ASSERT_EQ(resumed.status, 200);
  EXPECT_FALSE(resumed.body["recording_paused"].get<bool>());
  ASSERT_TRUE(Until([&] { return Stream("door", "main")["recorder"].value("recording", false); })) << nvr.Log();

  // A sub stream.
  auto changed = Call("PUT", "cameras/door",
                      Json{{"name", "Door"}, {"main_url", camera_base + "/cam"}, {"sub_url", camera_base + "/sub"}}.dump());
  ASSERT_EQ(changed.status, 200) << changed.body.dump();
  EXPECT_EQ(changed.body["sub_url"], camera_base + "/sub");
  // Only the presence of the sub entry is awaited, whatever its state.
  ASSERT_TRUE(Until([&] { return !Stream("door", "sub").is_null(); })) << nvr.Log();

  // A player with a device token reads the live stream over RTSPS.
  auto device = Call("POST", "tokens", R"({"name":"player"})");
  ASSERT_EQ(device.status, 201) << device.body.dump();
  // The device token takes the place of the password in the URL, next to the user who created it.
  const std::string live = "rtsps://boss:" + device.body["token"].get<std::string>() + "@127.0.0.1:" +
                           std::to_string(rtsps) + "/live/door/main";
  auto probe = RunProgram({"ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-show_entries", "stream=codec_name",
                           "-of", "csv=p=0", live},
                          dir_.path());
  EXPECT_EQ(probe.status, 0) << probe.err << nvr.Log();
  // The exact text also shows that there is just one stream, since ffprobe prints a line for each.
  EXPECT_EQ(probe.out, "h264\n") << probe.err;

  // A second lens that records with it; deleting the camera clears both links
  // and keeps its recordings.
  auto lens = Call("POST", "cameras",
                   Json{{"id", "door-wide"}, {"name", "Door wide"}, {"main_url", camera_base + "/sub"},
                        {"lens_of", "door"}, {"record_with", {"door"}}, {"record_main", false}}.dump());
  ASSERT_EQ(lens.status, 201) << lens.body.dump();
  // Counted before the delete. Recording may still add a file until the camera is gone, so the
  // later check is "at least as many".
  const std::size_t files = SegmentFiles("door");
  auto deleted = Call("DELETE", "cameras/door");
  EXPECT_EQ(deleted.status, 204);
  auto after = Call("GET", "cameras/door-wide");
  EXPECT_EQ(after.body["lens_of"], "");
  EXPECT_EQ(after.body["record_with"], Json::array());
  EXPECT_EQ(Call("GET", "cameras/door").status, 404);
  ASSERT_TRUE(Until([&] { return Stream("door", "main").is_null(); })) << nvr.Log();
  EXPECT_GE(SegmentFiles("door"), files) << "the recordings stay";
  auto rows = RunProgram({"sqlite3", dir_.path() + "/data/orvane-nvr.db",
                          "SELECT count(*) > 0 FROM segments WHERE camera_id = 'door'"},
                         dir_.path());
  EXPECT_EQ(rows.out, "1\n");
  auto audit = Call("GET", "audit?limit=500");
  std::vector<std::string> actions;
  // The check below asks only that each action occurs; order, repeats and other entries do not
  // matter.
  for (const auto& e : audit.body) actions.push_back(e["action"]);
  for (const char* want : {"camera.create", "camera.recording.stop", "camera.recording.start", "camera.update",
                           "camera.delete", "settings.update"})
    EXPECT_NE(std::find(actions.begin(), actions.end(), want), actions.end()) << want;

  nvr.Signal(SIGTERM);
  auto status = nvr.Wait(kStopLimit);
  ASSERT_TRUE(status) << "still running after SIGTERM:\n" << nvr.Log();
  EXPECT_EQ(*status, 0) << nvr.Log();
}

}  // namespace
}  // namespace orvane::e2e
