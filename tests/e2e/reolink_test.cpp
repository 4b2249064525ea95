// A Reolink camera steered through the running service's control API: the
// fake camera of tests/peers answers Reolink's JSON API on its control port
// while the GStreamer camera serves the camera's RTSP paths, which the
// service records meanwhile. The fake logs each command it gets as one
// line, "reolink CMD action=A param=JSON": the test waits for exactly those.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/signed_in.hpp"

namespace orvane::e2e {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// Shares the limit Until uses, so waiting for a camera command and polling the service give up
// after the same time.
constexpr auto kLimit = kUntilLimit;

class ReolinkControls : public SignedInService {};

// Two processes together play one camera: the first serves RTSP and the second the control port.
// Both take the same user and password, since the camera is created with a single login for the
// two. Each step sends an API request, then looks in the second process's output for the exact
// command that must result.
TEST_F(ReolinkControls, SteersAReolinkCameraWhileItRecords) {
  Background video({ORVANE_TEST_CAMERA, "--stream", "/Preview_01_main=h264", "--stream", "/Preview_01_sub=h264",
                    "--user", "admin", "--password", "yard secret"},
                   dir_.path(), Background::Read::kStdout);
  auto video_port = video.WaitForLine("PORT ", 30s);
  ASSERT_TRUE(video_port) << video.Log();
  // "PORT " is five characters long, so substr(5) leaves the port number.
  const std::string rtsp = "rtsp://127.0.0.1:" + video_port->substr(5);
  std::ofstream(dir_.File("reolink.json"))
      << Json{{"device", "reolink"}, {"username", "admin"}, {"password", "yard secret"}, {"reolink", Json::object()}}.dump();
  Background cam({ORVANE_FAKE_CAMERA, "--script", dir_.File("reolink.json"), "--log"}, dir_.path(),
                 Background::Read::kStdout);
  auto listening = cam.WaitForLine("listening ", 30s);
  ASSERT_TRUE(listening) << cam.Log();
  // The port follows the last colon of the line, hence rfind: an address before it may hold colons
  // of its own.
  const int port = std::stoi(listening->substr(listening->rfind(':') + 1));
  // Waits for a logged command and adds the fake's whole log to the failure when it does not come.
  // The search covers the log and not just new lines, so each expected text must differ from those
  // of earlier steps: saving and deleting the preset differ in "enable":1 and "enable":0.
  auto saw = [&](const std::string& command) {
    const bool seen = cam.WaitForLine("reolink " + command, kLimit).has_value();
    if (!seen) ADD_FAILURE() << cam.Log();
    return seen;
  };

  // Set before the camera exists, so that its first recording already uses these values.
  ASSERT_EQ(Curl("PUT", "settings", admin_, R"({"segment_seconds":10,"min_free_percent":0})").status, 200);
  auto created = Curl("POST", "cameras", admin_,
                      Json{{"id", "yard"}, {"name", "Yard"}, {"main_url", rtsp + "/Preview_01_main"},
                           {"sub_url", rtsp + "/Preview_01_sub"}, {"username", "admin"}, {"password", "yard secret"},
                           {"vendor", "reolink"}, {"control_port", port}}
                          .dump());
  ASSERT_EQ(created.status, 201) << created.body;
  ASSERT_TRUE(Until([&] { return Streaming("yard", "main"); })) << nvr_->Log();

  auto features = Curl("GET", "cameras/yard/controls", admin_);
  ASSERT_EQ(features.status, 200) << features.body;
  // Both sides are compared as parsed JSON, so key order and spacing do not matter. The last
  // argument of parse turns exceptions off: a body that is not JSON fails the comparison instead
  // of throwing out of the test.
  EXPECT_EQ(Json::parse(features.body, nullptr, false),
            Json::parse(R"({"protocol":"reolink","pan_tilt":true,"zoom":true,"focus":true,"presets":true,"speed":true,)"
                        R"("settings":true,"talk":true,"preset_naming":"reolink"})"))
      << features.body;
  const Json stored = Json::parse(Curl("GET", "cameras/yard", admin_).body, nullptr, false);
  // The POST above sent no model, so this value was added after the request. A missing key gives
  // the empty default and fails here.
  EXPECT_EQ(stored.value("model", ""), "RLC-823A") << stored.dump();

  // Presets: saved in the lowest free slot, gone to, deleted.
  auto saved = Curl("POST", "cameras/yard/controls/presets", admin_, R"({"name":"Porch"})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  // The API gives the slot as the text "0", while the command to the camera below carries the
  // number 0.
  EXPECT_EQ(JsonText(saved.body, "id"), "0");
  EXPECT_TRUE(saw(R"(SetPtzPreset action=0 param={"PtzPreset":{"channel":0,"enable":1,"id":0,"name":"Porch"}})"));
  auto presets = Curl("GET", "cameras/yard/controls/presets", admin_);
  EXPECT_EQ(Json::parse(presets.body, nullptr, false), Json::parse(R"([{"id":"0","name":"Porch"}])")) << presets.body;
  auto went = Curl("POST", "cameras/yard/controls/presets/goto", admin_, R"({"id":"0","name":"Porch"})");
  EXPECT_EQ(went.status, 204) << went.body;
  // The goto request names no speed, yet the command must carry 32, half of the 64 expected below
  // for a move at speed 1.
  EXPECT_TRUE(saw(R"(PtzCtrl action=0 param={"channel":0,"id":0,"op":"ToPos","speed":32})"));
  auto deleted = Curl("POST", "cameras/yard/controls/presets/delete", admin_, R"({"id":"0","name":"Porch"})");
  EXPECT_EQ(deleted.status, 204) << deleted.body;
  EXPECT_TRUE(saw(R"(SetPtzPreset action=0 param={"PtzPreset":{"channel":0,"enable":0,"id":0,"name":"Porch"}})"));
  EXPECT_EQ(Curl("GET", "cameras/yard/controls/presets", admin_).body.find("Porch"), std::string::npos);

  // A move at full speed.
  auto moved = Curl("POST", "cameras/yard/controls/start", admin_, R"({"action":"move","direction":"upLeft","speed":1})");
  EXPECT_EQ(moved.status, 204) << moved.body;
  // The API's "upLeft" becomes "LeftUp" for the camera, and the speed 1 becomes 64.
  EXPECT_TRUE(saw(R"(PtzCtrl action=0 param={"channel":0,"op":"LeftUp","speed":64})"));

  // The lens.
  auto lens = Curl("GET", "cameras/yard/controls/lens", admin_);
  ASSERT_EQ(lens.status, 200) << lens.body;
  EXPECT_EQ(Json::parse(lens.body, nullptr, false),
            Json::parse(R"({"zoom":{"value":10,"min":0,"max":33},"focus":{"value":120,"min":0,"max":223}})"))
      << lens.body;
  // Position 20 lies inside the zoom range 0 to 33 just read, and must arrive unscaled as
  // "pos":20.
  auto zoomed = Curl("PUT", "cameras/yard/controls/lens", admin_, R"({"axis":"zoom","position":20})");
  EXPECT_EQ(zoomed.status, 204) << zoomed.body;
  EXPECT_TRUE(saw(R"(StartZoomFocus action=0 param={"ZoomFocus":{"channel":0,"op":"ZoomPos","pos":20}})"));

  // A setting.
  auto settings = Curl("GET", "cameras/yard/controls/settings", admin_);
  ASSERT_EQ(settings.status, 200) << settings.body;
  // This is a plain text search, so the order of the keys counts here. It stops after the options,
  // leaving open what else the entry and the list hold.
  EXPECT_NE(settings.body.find(R"({"id":"infrared","kind":"choice","on":false,"choice":"auto","options":["auto","off"])"),
            std::string::npos)
      << settings.body;
  auto changed = Curl("PUT", "cameras/yard/controls/settings/infrared", admin_, R"({"kind":"choice","choice":"off"})");
  EXPECT_EQ(changed.status, 204) << changed.body;
  // The lower-case choice "off" must reach the camera as the state "Off".
  EXPECT_TRUE(saw(R"(SetIrLights action=0 param={"IrLights":{"channel":0,"state":"Off"}})"));

  // A stream change: only what changed, no codec for a mode of one codec.
  auto before = Curl("GET", "cameras/yard/controls/streams", admin_);
  ASSERT_EQ(before.status, 200) << before.body;
  // These values are the starting point for the change: the command expected below repeats the bit
  // rate and size read here.
  EXPECT_NE(before.body.find(R"({"stream":"sub","codec":"h264","width":640,"height":360,"frame_rate":15,"bit_rate":256,)"),
            std::string::npos)
      << before.body;
  auto set = Curl("PUT", "cameras/yard/controls/streams", admin_, R"([{"stream":"sub","frame_rate":10}])");
  EXPECT_EQ(set.status, 204) << set.body;
  // The request names the frame rate alone. The command fills in the bit rate 256 and the size
  // 640*360 from the current state, and holds no main stream.
  EXPECT_TRUE(saw(R"(SetEnc action=0 param={"Enc":{"channel":0,"subStream":{"bitRate":256,"frameRate":10,"size":"640*360"}}})"));
  auto after = Curl("GET", "cameras/yard/controls/streams", admin_);
  // Read back from the service: the rate went from 15 to 10, while codec, width and height stayed
  // as they were.
  EXPECT_NE(after.body.find(R"({"stream":"sub","codec":"h264","width":640,"height":360,"frame_rate":10,)"),
            std::string::npos)
      << after.body;

  // Steered and recorded at once.
  EXPECT_TRUE(Streaming("yard", "main")) << nvr_->Log();
  EXPECT_TRUE(Until([&] { return SegmentFiles("yard") > 0; })) << nvr_->Log();
  // The login never reached the service's log.
  EXPECT_EQ(nvr_->Log().find("yard secret"), std::string::npos);
  EXPECT_EQ(nvr_->Log().find("token="), std::string::npos);
}

// Two-way audio from a WebSocket client (node's ws) through the service to
// the camera's Baichuan talk channel. The driver always dials port 9000: the
// camera gets a loopback address of this test's own.
TEST_F(ReolinkControls, TalkReachesTheCamerasTalkChannel) {
  // parent_path() drops the last element: /src/dist leads to /src/tests/web/ws_talk_client.mjs. A
  // trailing slash in ORVANE_DIST_DIR would be dropped in its place and give a wrong path.
  const std::string client = std::filesystem::path(ORVANE_DIST_DIR).parent_path() / "tests/web/ws_talk_client.mjs";
  if (!std::filesystem::exists(std::filesystem::path(client).parent_path() / "node_modules/ws"))
    GTEST_SKIP() << "the ws package is not installed (scripts/deps)";
  const std::string address = "127.0.0." + std::to_string(100 + getpid() % 100);
  std::ofstream(dir_.File("talk.json")) << Json{{"device", "reolink"},
                                                {"username", "admin"},
                                                {"password", "porch secret"},
                                                {"reolink", Json::object()},
                                                {"baichuan", {{"password", "porch secret"}, {"talk", {{"status", 200}}}}}}
                                               .dump();
  Background cam({ORVANE_FAKE_CAMERA, "--script", dir_.File("talk.json"), "--address", address, "--baichuan-port",
                  "9000", "--log"},
                 dir_.path(), Background::Read::kStdout);
  auto listening = cam.WaitForLine("listening ", 30s);
  if (!listening) GTEST_SKIP() << address << ":9000 is taken on this machine";
  const int port = std::stoi(listening->substr(listening->rfind(':') + 1));
  // No RTSP server runs in this test, and main_url merely has to name the camera's address. The
  // control port is the one the fake reported.
  auto created = Curl("POST", "cameras", admin_,
                      Json{{"id", "porch"}, {"name", "Porch"}, {"main_url", "rtsp://" + address + ":1/Preview_01_main"},
                           {"username", "admin"}, {"password", "porch secret"}, {"vendor", "reolink"},
                           {"control_port", port}}
                          .dump());
  ASSERT_EQ(created.status, 201) << created.body;

  std::string url = base_ + "cameras/porch/talk";
  // Replaces the five characters "https" with "wss", so base_ has to start with that scheme.
  url.replace(0, 5, "wss");
  // The 1025 given to the client must match chunk_samples in the message checked below.
  const auto talked = RunProgram({"node", client, url, admin_, "1025"}, dir_.path());
  EXPECT_EQ(talked.status, 0) << talked.out << talked.err << nvr_->Log();
  EXPECT_NE(talked.out.find(R"(message {"type":"ready","sample_rate":16000,"chunk_samples":1025})"), std::string::npos)
      << talked.out;
  // The 1025 samples reached the camera as an ADPCM block.
  EXPECT_TRUE(cam.WaitForLine("baichuan audio", kLimit)) << cam.Log();
}

}  // namespace
}  // namespace orvane::e2e
