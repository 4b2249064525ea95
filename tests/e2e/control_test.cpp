// Camera controls through the running service over HTTPS: the access rule,
// a missing camera, a camera with controls switched off, one that answers
// no known protocol, and the checks made before a camera is contacted; and
// an ONVIF camera added through the API, recorded and steered.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/signed_in.hpp"

namespace orvane::e2e {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr auto kLimit = kUntilLimit;

class Controls : public SignedInService {
 protected:
  void SetUp() override {
    SignedInService::SetUp();
    if (HasFatalFailure()) return;
    // Cameras are written straight into the database: the control calls read
    // them at every call. "door" answers nothing on a loopback address no
    // fake camera listens on; "gate" has its controls switched off.
    Sql(
        "INSERT INTO cameras (id, name, main_url, vendor, created_at, updated_at) VALUES "
        "('door', 'Door', 'rtsp://127.0.0.2:1/live', '', 0, 0), "
        "('gate', 'Gate', 'rtsp://127.0.0.1:1/live', 'none', 0, 0);");
  }
};

TEST_F(Controls, AnswersOverHTTPSAsTheRulesSay) {
  struct Case {
    const char* name;
    std::string method, path, body;
    bool as_viewer;
    int status;
    std::string error;
  };
  const std::string no_protocol =
      "the camera answers no control protocol the NVR knows (Foscam, Reolink, Hikvision, ONVIF)";
  const Case cases[] = {
      {"a camera that does not exist", "GET", "cameras/attic/controls", "", false, 404, "camera not found"},
      {"controls switched off", "GET", "cameras/gate/controls", "", false, 409, no_protocol},
      {"no protocol answers", "GET", "cameras/door/controls/presets", "", false, 409, no_protocol},
      {"a viewer may move", "POST", "cameras/door/controls/start", R"({"action":"zoomIn"})", true, 409, no_protocol},
      {"a viewer may not save presets", "POST", "cameras/door/controls/presets", R"({"name":"x"})", true, 403,
       "only an administrator may change this"},
      {"outside the viewer's list, before the body", "PUT", "cameras/gate/controls/streams", "{oops", true, 404,
       "camera not found"},
      {"a bad action never reaches the camera", "POST", "cameras/door/controls/stop", R"({"action":"spin"})", false,
       400, "unknown action \"spin\""},
      {"streams are checked first", "PUT", "cameras/door/controls/streams", R"([{"stream":"main"},{"stream":"main"}])",
       false, 400, "the stream is main or sub, each at most once"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Curl(c.method, c.path, c.as_viewer ? viewer_ : admin_, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(JsonText(r.body, "error"), c.error) << r.body;
  }
}

// An ONVIF camera: the fake camera of tests/peers answers ONVIF on its
// control port and names the paths of a running GStreamer camera in
// GetStreamUri. Posted through the API, the camera is recorded while it is
// found by its vendor and port, learned, moved, given a preset and has a
// stream changed; a wrong password is told apart from a missing protocol.
TEST_F(Controls, SteersAnOnvifCamera) {
  // The profiles' paths are swapped against their order: the recorded main
  // stream is the second profile (640x360), found by its path alone.
  Background video({ORVANE_TEST_CAMERA, "--stream", "/one=h264", "--stream", "/two=h264", "--user", "admin",
                    "--password", "dome secret"},
                   dir_.path(), Background::Read::kStdout);
  auto video_port = video.WaitForLine("PORT ", 30s);
  ASSERT_TRUE(video_port) << video.Log();
  const std::string rtsp = "rtsp://127.0.0.1:" + video_port->substr(5);
  std::ofstream(dir_.File("onvif.json"))
      << R"({"device": "onvif", "username": "admin", "password": "dome secret",
             "onvif": {"services": ["device", "media", "ptz", "imaging", "events"],
                       "stream_paths": {"prof0": "/two", "prof1": "/one"}}})";
  Background cam({ORVANE_FAKE_CAMERA, "--script", dir_.File("onvif.json"), "--log"}, dir_.path(),
                 Background::Read::kStdout);
  auto listening = cam.WaitForLine("listening ", 30s);
  ASSERT_TRUE(listening) << cam.Log();
  const int port = std::stoi(listening->substr(listening->rfind(':') + 1));

  ASSERT_EQ(Curl("PUT", "settings", admin_, R"({"segment_seconds":10,"min_free_percent":0})").status, 200);
  auto created = Curl("POST", "cameras", admin_,
                      Json{{"id", "dome"}, {"name", "Dome"}, {"main_url", rtsp + "/one"}, {"sub_url", rtsp + "/two"},
                           {"username", "admin"}, {"password", "dome secret"}, {"vendor", "onvif"},
                           {"control_port", port}}
                          .dump());
  ASSERT_EQ(created.status, 201) << created.body;
  ASSERT_TRUE(Until([&] { return Streaming("dome", "main"); })) << nvr_->Log();

  auto features = Curl("GET", "cameras/dome/controls", admin_);
  ASSERT_EQ(features.status, 200) << features.body;
  EXPECT_NE(features.body.find(R"("protocol":"onvif","pan_tilt":true,"zoom":true,"focus":true,"presets":true)"),
            std::string::npos)
      << features.body;
  // The learned model is stored with the camera; the API shows it.
  const Json stored = Json::parse(Curl("GET", "cameras/dome", admin_).body, nullptr, false);
  EXPECT_EQ(stored.value("vendor", ""), "onvif") << stored.dump();
  EXPECT_EQ(stored.value("model", ""), "Acme Dome 2") << stored.dump();
  EXPECT_EQ(stored.value("control_port", 0), port) << stored.dump();
  const auto row = RunProgram({"sqlite3", dir_.path() + "/data/orvane-nvr.db",
                               "SELECT vendor, model, firmware, control_port FROM cameras WHERE id = 'dome';"},
                              dir_.path());
  EXPECT_EQ(row.out, "onvif|Acme Dome 2|1.2.3|" + std::to_string(port) + "\n") << row.err;

  auto moved = Curl("POST", "cameras/dome/controls/start", admin_, R"({"action":"move","direction":"left","speed":1})");
  EXPECT_EQ(moved.status, 204) << moved.body;
  EXPECT_TRUE(cam.WaitForLine(R"(<tt:PanTilt x="-1.00" y="0.00"/>)", kLimit)) << cam.Log();
  auto stopped = Curl("POST", "cameras/dome/controls/stop", admin_, R"({"action":"move","direction":"left"})");
  EXPECT_EQ(stopped.status, 204) << stopped.body;
  EXPECT_TRUE(cam.WaitForLine("onvif Stop ", kLimit)) << cam.Log();
  auto saved = Curl("POST", "cameras/dome/controls/presets", admin_, R"({"name":"Porch"})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(JsonText(saved.body, "id"), "3");
  auto went = Curl("POST", "cameras/dome/controls/presets/goto", admin_, R"({"id":"3","name":"Porch"})");
  EXPECT_EQ(went.status, 204) << went.body;
  EXPECT_TRUE(cam.WaitForLine("<PresetToken>3</PresetToken></GotoPreset>", kLimit)) << cam.Log();
  auto presets = Curl("GET", "cameras/dome/controls/presets", admin_);
  EXPECT_NE(presets.body.find(R"("Porch")"), std::string::npos) << presets.body;

  // The main stream is the profile at /one: its encoder (enc1) is the one set.
  auto before = Curl("GET", "cameras/dome/controls/streams", admin_);
  ASSERT_EQ(before.status, 200) << before.body;
  EXPECT_NE(before.body.find(R"({"stream":"main","codec":"h264","width":640,"height":360,"frame_rate":15,)"),
            std::string::npos)
      << before.body;
  auto changed = Curl("PUT", "cameras/dome/controls/streams", admin_, R"([{"stream":"main","frame_rate":10}])");
  EXPECT_EQ(changed.status, 204) << changed.body;
  auto set = cam.WaitForLine("onvif SetVideoEncoderConfiguration ", kLimit);
  ASSERT_TRUE(set) << cam.Log();
  EXPECT_NE(set->find(R"(token="enc1")"), std::string::npos) << *set;
  auto streams = Curl("GET", "cameras/dome/controls/streams", admin_);
  ASSERT_EQ(streams.status, 200) << streams.body;
  EXPECT_NE(streams.body.find(R"({"stream":"main","codec":"h264","width":640,"height":360,"frame_rate":10,)"),
            std::string::npos)
      << streams.body;
  EXPECT_NE(streams.body.find(R"({"stream":"sub","codec":"h264","width":1920,"height":1080,"frame_rate":25,)"),
            std::string::npos)
      << streams.body;

  // Steered and recorded at once: the camera kept streaming and wrote a segment.
  EXPECT_TRUE(Streaming("dome", "main")) << nvr_->Log();
  EXPECT_TRUE(Until([&] { return SegmentFiles("dome") > 0; })) << nvr_->Log();

  // A refused login on the stored port is followed by the race over the
  // usual ports, which must refuse it too for the answer to say so: this
  // camera listens on 8000, one of ONVIF's usual ports, on an address of
  // its own so that no other test's camera on 127.0.0.1 meets the race.
  Background usual({ORVANE_FAKE_CAMERA, "--script", dir_.File("onvif.json"), "--address", "127.0.0.3", "--port", "8000"},
                   dir_.path(), Background::Read::kStdout);
  if (!usual.WaitForLine("listening ", 30s)) GTEST_SKIP() << "127.0.0.3:8000 is taken on this machine";
  auto wrong = Curl("POST", "cameras", admin_,
                    Json{{"id", "wrong"}, {"name", "Wrong"}, {"main_url", "rtsp://127.0.0.3:1/one"}, {"username", "admin"},
                         {"password", "not the password"}, {"vendor", "onvif"}, {"control_port", 8000}}
                        .dump());
  ASSERT_EQ(wrong.status, 201) << wrong.body;
  auto refused = Curl("GET", "cameras/wrong/controls", admin_);
  EXPECT_EQ(refused.status, 502) << refused.body;
  EXPECT_EQ(JsonText(refused.body, "error"), "the camera refused the NVR's login for it");
}

}  // namespace
}  // namespace orvane::e2e
