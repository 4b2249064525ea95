// Camera detection and the connection tests on the running service: the
// GStreamer test camera at brand paths, the fake camera's Foscam CGI and its
// Baichuan side for the live shortcut, all over HTTPS with curl.
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/signed_in.hpp"

namespace orvane::e2e {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// Runs each test against a service that SignedInService has started and signed in to. Post is for
// calls whose JSON answer is compared; tests that look at an error status or use the viewer's
// session call Curl directly.
class Detect : public SignedInService {
 protected:
  // A camera that refuses or cannot be tested is still answered with 200 and "ok": false, so the
  // default status fits those calls too. A wrong status is recorded but does not end the test, and
  // a body that is not JSON comes back as a discarded value instead of an exception.
  Json Post(const std::string& path, const Json& body, int want_status = 200) {
    auto r = Curl("POST", path, admin_, body.dump());
    EXPECT_EQ(r.status, want_status) << path << " " << body.dump() << ": " << r.body;
    return Json::parse(r.body, nullptr, false);
  }
};

TEST_F(Detect, RefusesBadRequestsOverHTTPS) {
  // An empty error means that the status alone is checked, not the message.
  struct Case {
    const char* path;
    Json body;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {"cameras/detect", {{"host", "h"}, {"username", "a:b"}}, 400, "invalid host or username"},
      {"cameras/detect", {{"host", "h"}, {"tls_fingerprint", "nope"}}, 400, ""},
      {"cameras/detect", {{"host", "h"}, {"camera_id", "attic"}}, 404, "camera not found"},
      {"cameras/test", {{"url", "rtsp://h/"}, {"stream", "third"}}, 400, "stream must be main or sub"},
      {"cameras/test", {{"url", "rtsp://h/"}, {"source", "onvif"}}, 400, "source must be rtsp or baichuan"},
      {"cameras/test", {{"url", "rtsp://h/"}, {"extra", 1}}, 400, ""},
      {"cameras/test-controls", {{"main_url", "rtsp://h/"}}, 400, "vendor must be foscam, reolink, hikvision or onvif"},
      {"cameras/test-controls", {{"main_url", "rtsp://h/"}, {"vendor", "onvif"}, {"control_port", 70000}}, 400,
       "control_port must be 0–65535"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.dump());
    auto r = Curl("POST", c.path, admin_, c.body.dump());
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.error.empty()) {
      EXPECT_EQ(JsonText(r.body, "error"), c.error);
    }
  }
  // The body is a plain host without the faults in the table, so the 403 comes from the viewer's
  // role.
  EXPECT_EQ(Curl("POST", "cameras/detect", viewer_, R"({"host":"h"})").status, 403);
}

TEST_F(Detect, FindsTestsAndChecksTheGStreamerCamera) {
  // Path 101 carries H.264 with AAC and 102 video alone, which is why the codec lists expected
  // below have two entries for the first and one for the second.
  auto camera = std::make_unique<Background>(
      std::vector<std::string>{ORVANE_TEST_CAMERA, "--port", "0", "--stream", "/Streaming/Channels/101=h264aac",
                               "--stream", "/Streaming/Channels/102=h264", "--user", "admin", "--password", "pw",
                               "--auth", "digest"},
      dir_.path(), Background::Read::kStdout);
  auto line = camera->WaitForLine("PORT ", 30s);
  ASSERT_TRUE(line) << camera->Log();
  const std::string port = line->substr(5);
  const std::string base = "rtsp://127.0.0.1:" + port + "/Streaming/Channels/";

  // The port is typed as part of the host, and the addresses found must keep it.
  const Json found = Post("cameras/detect", {{"host", "127.0.0.1:" + port}, {"username", "admin"}, {"password", "pw"}});
  ASSERT_EQ(found.value("ok", false), true) << found.dump();
  // The whole object is compared, so an extra or missing field fails as well. The name is the host
  // without its port.
  EXPECT_EQ(found["result"],
            Json({{"brand", "Hikvision"}, {"name", "127.0.0.1"}, {"main_url", base + "101"}, {"sub_url", base + "102"},
                  {"username", "admin"}, {"codecs", {"H264", "MPEG-4 Audio"}},
                  {"notes", {"Matched Hikvision's stream paths."}}, {"verified", true}}));
  EXPECT_EQ(found["suggested_id"], "127-0-0-1");

  // The same request with a wrong password: the camera is there, but the answer must name the
  // login as the cause.
  const Json refused = Post("cameras/detect", {{"host", "127.0.0.1:" + port}, {"username", "admin"}, {"password", "no"}});
  EXPECT_EQ(refused, Json({{"ok", false}, {"error", "the camera rejected the username or password"}}));
  const Json unread = Post("cameras/detect", {{"host", "http://127.0.0.1/"}});
  EXPECT_EQ(unread, Json({{"ok", false},
                          {"error", "paste an rtsp:// or rtsps:// address, or enter a host name or IP address"}}));

  EXPECT_EQ(Post("cameras/test", {{"url", base + "101"}, {"username", "admin"}, {"password", "pw"}}),
            Json({{"ok", true}, {"codecs", {"H264", "MPEG-4 Audio"}}}));
  const Json wrong = Post("cameras/test", {{"url", base + "101"}, {"username", "admin"}, {"password", "no"}});
  // The default is the opposite of what is expected, so an answer without "ok" fails too.
  EXPECT_EQ(wrong.value("ok", true), false) << wrong.dump();

  // Saved with its password; tests name the camera instead of the password.
  auto created = Curl("POST", "cameras", admin_,
                      Json{{"id", "hall"}, {"name", "Hall"}, {"main_url", base + "101"}, {"sub_url", base + "102"},
                           {"username", "admin"}, {"password", "pw"}}
                          .dump());
  ASSERT_EQ(created.status, 201) << created.body;
  // No password is sent, yet this camera asks for one by digest, so a pass shows that the stored
  // one was used. It may be, since 102 is on the saved host and port.
  EXPECT_EQ(Post("cameras/test", {{"camera_id", "hall"}, {"url", base + "102"}, {"username", "admin"}}),
            Json({{"ok", true}, {"codecs", {"H264"}}}));
  const Json stored = Post("cameras/detect", {{"camera_id", "hall"}, {"host", base + "101"}, {"username", "admin"}});
  // Detection for a saved camera proposes its own ID again, neither one made from the address nor
  // a numbered one.
  EXPECT_EQ(stored.value("suggested_id", ""), "hall") << stored.dump();
  EXPECT_EQ(stored["result"].value("main_url", ""), base + "101");

  // The stored password never goes toward another host: refused before any connection.
  const std::string other = "the address differs from the camera's saved one; enter the camera's password again";
  for (const auto& [path, body] :
       std::vector<std::pair<std::string, Json>>{
           {"cameras/test", {{"camera_id", "hall"}, {"url", "rtsp://127.0.0.2:" + port + "/x"}}},
           {"cameras/detect", {{"camera_id", "hall"}, {"host", "127.0.0.2:" + port}, {"username", "admin"}}},
           {"cameras/test-controls",
            {{"camera_id", "hall"}, {"main_url", base + "101"}, {"sub_url", "rtsp://127.0.0.2/"}, {"vendor", "onvif"}}}}) {
    auto r = Curl("POST", path, admin_, body.dump());
    EXPECT_EQ(r.status, 400) << path;
    EXPECT_EQ(JsonText(r.body, "error"), other) << path;
  }
}

TEST_F(Detect, FoscamByItsCGIWithSuggestedIDsAndAControlTest) {
  // The script overrides the device name in the getDevInfo reply; the suggested ID is derived from
  // it, "Garage Cam" giving "garage-cam". The model and stream settings expected below are not set
  // here and come from the fake camera itself.
  std::ofstream(dir_.File("foscam.json"))
      << Json{{"device", "foscam"}, {"username", "admin"}, {"password", "pw"},
              {"foscam", {{"replies", {{"getDevInfo", {{"devName", "Garage Cam"}}}}}}}}
             .dump();
  auto fake = std::make_unique<Background>(
      std::vector<std::string>{ORVANE_FAKE_CAMERA, "--script", dir_.File("foscam.json"), "--port", "0"}, dir_.path(),
      Background::Read::kStdout);
  auto line = fake->WaitForLine("listening ", 30s);
  ASSERT_TRUE(line) << fake->Log();
  const std::string port = line->substr(line->rfind(':') + 1);

  const Json request = {{"host", "127.0.0.1:" + port}, {"username", "admin"}, {"password", "pw"}};
  const Json first = Post("cameras/detect", request);
  ASSERT_EQ(first.value("ok", false), true) << first.dump();
  EXPECT_EQ(first["result"]["vendor"], "Foscam");
  EXPECT_EQ(first["result"]["model"], "FI9928P");
  EXPECT_EQ(first["result"]["streams"], Json({"Main: 1080P · 25 fps · 2.0 Mbps", "Sub: 640×360 · 15 fps · 512 kbps"}));
  EXPECT_EQ(first["result"]["verified"], false);  // no RTSP at the CGI port
  EXPECT_EQ(first["suggested_id"], "garage-cam");

  // Saved with "enabled" false, because the steps below need its ID to be taken and its password
  // stored, not a running stream.
  auto created = Curl("POST", "cameras", admin_,
                      Json{{"id", "garage-cam"}, {"name", "Garage Cam"}, {"main_url", first["result"]["main_url"]},
                           {"username", "admin"}, {"password", "pw"}, {"enabled", false}}
                          .dump());
  ASSERT_EQ(created.status, 201) << created.body;
  // The same request as before, but garage-cam now exists, so the suggestion moves on to the
  // suffix -2.
  EXPECT_EQ(Post("cameras/detect", request).value("suggested_id", ""), "garage-cam-2");

  // Leaves the password out and names the camera, so the control login has to use the stored one.
  // main_url is the saved address, as that use requires.
  const Json controls = {{"main_url", first["result"]["main_url"]}, {"vendor", "foscam"},
                         {"control_port", std::stoi(port)}, {"username", "admin"}, {"camera_id", "garage-cam"}};
  EXPECT_EQ(Post("cameras/test-controls", controls), Json({{"ok", true}}));
  Json typed = controls;
  // A typed password wins over the stored one: the stored "pw" would pass, so the failure shows
  // that "wrong" was tried.
  typed["password"] = "wrong";
  EXPECT_EQ(Post("cameras/test-controls", typed).value("ok", true), false);
}

TEST_F(Detect, BaichuanTestAnswersFromTheLiveStream) {
  // Four seconds at 25 frames a second make 100 frames, with a keyframe at least every 25, so a
  // reader that joins midway waits about a second at most. The bitstream filter puts an access
  // unit delimiter before each frame, which marks where frames begin in the raw file.
  auto video = RunProgram({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-t", "4",
                           "-c:v", "libx264", "-g", "25", "-pix_fmt", "yuv420p", "-bsf:v", "h264_metadata=aud=insert",
                           "-f", "h264", dir_.File("v.h264")},
                          dir_.path());
  ASSERT_EQ(video.status, 0) << video.err;
  // The service always dials port 9000: the camera gets a loopback address of this test's own.
  const std::string address = "127.0.0." + std::to_string(120 + getpid() % 80);
  std::ofstream(dir_.File("camera.json"))
      << Json{{"baichuan", {{"password", "pw"}, {"media", {{"video", dir_.File("v.h264")}, {"fps", 25}}}}}}.dump();
  // The last part of the address lies between 120 and 199: process 4321 gets 4321 % 80 = 1, hence
  // 127.0.0.121. Test processes running side by side thus seldom meet on port 9000.
  Background camera({ORVANE_FAKE_CAMERA, "--script", dir_.File("camera.json"), "--address", address,
                     "--baichuan-port", "9000"},
                    dir_.path(), Background::Read::kStdout);
  // No line within 30 seconds is taken as the port being in use, and the test is skipped, not
  // failed.
  if (!camera.WaitForLine("listening ", 30s)) GTEST_SKIP() << address << ":9000 is taken on this machine";

  const std::string url = "rtsp://" + address + "/Preview_01_main";
  auto created = Curl("POST", "cameras", admin_,
                      Json{{"id", "yard"}, {"name", "Yard"}, {"main_url", url}, {"username", "admin"},
                           {"password", "pw"}, {"video_source", "baichuan"}}
                          .dump());
  ASSERT_EQ(created.status, 201) << created.body;
  // The live answer below depends on the service already receiving this stream, so the test waits
  // for the main stream's state to be "streaming". A reply that cannot be parsed, or one without
  // the camera, counts as not yet and is asked for again.
  ASSERT_TRUE(Until([&] {
    const Json st = Json::parse(Curl("GET", "status", admin_).body, nullptr, false);
    if (!st.is_object()) return false;
    for (const auto& c : st.value("cameras", Json::array()))
      if (c.value("id", "") == "yard")
        for (const auto& s : c.value("streams", Json::array()))
          if (s.value("stream", "") == "main") return s.value("state", "") == "streaming";
    return false;
  })) << nvr_->Log();

  // Same camera, address, user and source as the running stream and no password typed: this is the
  // case answered from that stream, marked by "live".
  const Json stored = {{"camera_id", "yard"}, {"url", url}, {"username", "admin"}, {"source", "baichuan"}};
  EXPECT_EQ(Post("cameras/test", stored), Json({{"ok", true}, {"codecs", {"H264"}}, {"live", true}}));
  // Another user name, or RTSP, opens a connection of its own.
  Json other = stored;
  other["username"] = "guest";
  // Whether the guest login succeeds is left open; what counts is that the answer does not come
  // from the admin's stream.
  EXPECT_FALSE(Post("cameras/test", other).contains("live"));
  Json rtsp = stored;
  // The fake camera was started without an RTSP stream, so this test has to fail, even though the
  // same camera is streaming over Baichuan.
  rtsp["source"] = "rtsp";
  const Json no_rtsp = Post("cameras/test", rtsp);
  EXPECT_EQ(no_rtsp.value("ok", true), false) << no_rtsp.dump();
  EXPECT_FALSE(no_rtsp.contains("live"));
  // A typed password: a second session beside ingest's.
  Json typed = stored;
  typed["password"] = "pw";
  // The password equals the stored one, yet typing it is enough to leave the shortcut. Comparing
  // the whole object also proves that "live" is absent.
  EXPECT_EQ(Post("cameras/test", typed), Json({{"ok", true}, {"codecs", {"H264"}}}));
}

}  // namespace
}  // namespace orvane::e2e
