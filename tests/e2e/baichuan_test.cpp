// A Reolink camera whose video comes over its own binary protocol (port
// 9000) instead of RTSP: the running service records it with both tracks,
// republishes it live over RTSPS and reconnects when the camera comes back.
// The camera is the fake of tests/peers playing ffmpeg-made H.264 and AAC.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/process.hpp"

namespace orvane::e2e {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// This bound covers only the wait for the service's startup line; waits for later states go
// through Until and kLimit.
constexpr auto kStartLimit = 120s;
constexpr auto kLimit = 60s;

// The fixture drives the service from outside, through curl, its log and the files it writes. The
// test must fill https_ from the startup line before the first Call, and token_ from the login
// answer before calls that need a signed-in user.
class BaichuanCamera : public ::testing::Test {
 protected:
  // Status stays 0 when no HTTP code could be read, so a comparison with 200 or 201 fails without
  // a separate error path.
  struct Answer {
    int status = 0;
    Json body;
  };
  // Curl appends a newline and the HTTP code to the body, so one output carries both: `{"a":1}`,
  // newline, `201` becomes status 201 and the parsed object. Certificate checks are off (-k).
  Answer Call(const std::string& method, const std::string& path, const std::string& body = "") {
    std::vector<std::string> argv = {"curl", "-sk", "-X", method, "-w", "\n%{http_code}"};
    if (!token_.empty()) argv.insert(argv.end(), {"-H", "Authorization: Bearer " + token_});
    if (!body.empty()) argv.insert(argv.end(), {"-H", "Content-Type: application/json", "--data", body});
    argv.push_back("https://127.0.0.1:" + std::to_string(https_) + "/api/v1/" + path);
    auto out = RunProgram(argv, dir_.path());
    Answer a;
    // The last newline is the one curl added; the body may hold newlines of its own.
    const auto nl = out.out.rfind('\n');
    if (nl == std::string::npos) return a;
    a.status = std::atoi(out.out.c_str() + nl + 1);
    // With exceptions turned off, a body that is not JSON, such as an empty one, gives a discarded
    // value instead of throwing.
    a.body = Json::parse(out.out.substr(0, nl), nullptr, false);
    return a;
  }
  // The condition is tested before the clock, so it runs at least once, and a slow call may run
  // past kLimit and still count. False means the time ran out.
  template <class F>
  bool Until(F done) {
    const auto start = std::chrono::steady_clock::now();
    while (!done()) {
      if (std::chrono::steady_clock::now() - start > kLimit) return false;
      std::this_thread::sleep_for(100ms);
    }
    return true;
  }
  // Each call fetches the status anew, so polling it through Until sees changes. The result is
  // null when the request fails or no such camera and stream are listed.
  Json Stream(const std::string& camera, const std::string& stream) {
    auto st = Call("GET", "status");
    if (st.status != 200) return nullptr;
    for (const auto& c : st.body["cameras"])
      if (c["id"] == camera)
        for (const auto& s : c["streams"])
          if (s["stream"] == stream) return s;
    return nullptr;
  }
  // Before the camera's folder exists the iterator reports through ec and the list is empty, so
  // this can be polled from the start. Empty files are left out.
  std::vector<std::string> Segments(const std::string& camera) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir_.path() + "/data/recordings/" + camera, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
      if (it->path().extension() == ".mp4" && it->is_regular_file() && it->file_size() > 0)
        out.push_back(it->path().string());
    // Directory order is unspecified; sorting makes front() the same file on each run for the same
    // set of files.
    std::sort(out.begin(), out.end());
    return out;
  }
  int StreamingLines(Background& nvr) {
    const std::string log = nvr.Log();
    int n = 0;
    // The search restarts one character past the last match; without the step it would find the
    // same match forever.
    for (std::size_t at = 0; (at = log.find("streaming over Baichuan from ", at)) != std::string::npos; ++at) ++n;
    return n;
  }

  TempDir dir_;
  int https_ = 0;
  // Empty until the login succeeds; Call then leaves out the Authorization header, which is how
  // the login request itself goes out.
  std::string token_;
};

TEST_F(BaichuanCamera, RecordsPublishesAndReconnects) {
  // Four seconds of 25 fps H.264 with access unit delimiters (where the fake
  // cuts frames) and 48 kHz AAC in ADTS.
  auto video = RunProgram({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-t", "4",
                           "-c:v", "libx264", "-g", "25", "-pix_fmt", "yuv420p", "-bsf:v", "h264_metadata=aud=insert",
                           "-f", "h264", dir_.File("v.h264")},
                          dir_.path());
  ASSERT_EQ(video.status, 0) << video.err;
  auto audio = RunProgram({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-t",
                           "4", "-c:a", "aac", "-f", "adts", dir_.File("a.aac")},
                          dir_.path());
  ASSERT_EQ(audio.status, 0) << audio.err;

  // The service always dials port 9000: the camera gets a loopback address of this test's own.
  const std::string address = "127.0.0." + std::to_string(20 + getpid() % 80);
  // The fps equals the rate the clip was encoded at. The clock starts at 4294967295 - 500000 =
  // 4294467295 microseconds, half a second below the top of 32 bits.
  std::ofstream(dir_.File("camera.json")) << Json{{"baichuan",
                                                    {{"password", "pw"},
                                                     {"media",
                                                      {{"video", dir_.File("v.h264")},
                                                       {"audio", dir_.File("a.aac")},
                                                       {"fps", 25},
                                                       {"micros_start", 4294967295u - 500000}}}}}}
                                                  .dump();
  // Kept in a variable because the restart further down must use the same address, port and
  // script.
  const std::vector<std::string> camera_argv = {ORVANE_FAKE_CAMERA, "--script",         dir_.File("camera.json"),
                                                "--address",        address,            "--baichuan-port",
                                                "9000"};
  auto camera = std::make_unique<Background>(camera_argv, dir_.path(), Background::Read::kStdout);
  if (!camera->WaitForLine("listening ", 30s)) GTEST_SKIP() << address << ":9000 is taken on this machine";
  // A second camera sends its four seconds once and then only answers
  // keep-alives: a stalled stream, found while the first one is tested.
  const std::string stalled_address = "127.0.0." + std::to_string(100 + getpid() % 80);
  std::ofstream(dir_.File("stalled.json"))
      << Json{{"baichuan",
               {{"password", "pw"},
                {"answer_keep_alive", true},
                {"after", "stall"},
                {"media", {{"video", dir_.File("v.h264")}, {"audio", dir_.File("a.aac")}, {"fps", 25}, {"loop", false}}}}}}
             .dump();
  Background stalled_camera({ORVANE_FAKE_CAMERA, "--script", dir_.File("stalled.json"), "--address", stalled_address,
                             "--baichuan-port", "9000", "--log"},
                            dir_.path(), Background::Read::kStdout);
  if (!stalled_camera.WaitForLine("listening ", 30s)) GTEST_SKIP() << stalled_address << ":9000 is taken on this machine";

  // Port 0 lets the system choose free ports, so the real ones are read from the startup line
  // below.
  std::ofstream(dir_.File("orvane-nvr.json"))
      << R"({"data_dir": "data", "recordings_dir": "data/recordings",
             "https_address": "127.0.0.1:0", "rtsps_address": "127.0.0.1:0"})";
  auto admin = RunProgram({ORVANE_BINARY, "user", "add", "-name", "boss", "-role", "admin"}, dir_.path());
  ASSERT_EQ(admin.status, 0) << admin.err;
  // The password is taken as the 20 characters after the first ": " in the command's output.
  const std::string password = admin.out.substr(admin.out.find(": ") + 2, 20);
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
  // Short segments let a finished one appear well within kLimit.
  ASSERT_EQ(Call("PUT", "settings", R"({"segment_seconds":10})").status, 200);

  // The address stays an rtsp one, but only its host leads to the fake camera; video_source
  // selects the Baichuan protocol.
  auto created = Call("POST", "cameras",
                      Json{{"id", "yard"}, {"name", "Yard"}, {"main_url", "rtsp://" + address + "/Preview_01_main"},
                           {"username", "admin"}, {"password", "pw"}, {"video_source", "baichuan"}}
                          .dump());
  ASSERT_EQ(created.status, 201) << created.body.dump();
  ASSERT_TRUE(Until([&] { return Stream("yard", "main").value("state", "") == "streaming"; })) << nvr.Log();
  auto stalled = Call("POST", "cameras",
                      Json{{"id", "porch"}, {"name", "Porch"}, {"main_url", "rtsp://" + stalled_address + "/Preview_01_main"},
                           {"username", "admin"}, {"password", "pw"}, {"video_source", "baichuan"}}
                          .dump());
  ASSERT_EQ(stalled.status, 201) << stalled.body.dump();
  EXPECT_EQ(Stream("yard", "main")["codecs"], Json({"H264", "MPEG-4 Audio"}));
  EXPECT_NE(nvr.Log().find("camera \"yard\" main: streaming over Baichuan from " + address + " ([H264 MPEG-4 Audio])"),
            std::string::npos)
      << nvr.Log();

  // A finished segment plays with both tracks (the camera clock wraps 0.5 s in).
  ASSERT_TRUE(Until([&] { return Segments("yard").size() >= 2; })) << nvr.Log();
  const std::string first = Segments("yard").front();
  auto probe = RunProgram({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0", first},
                          dir_.path());
  EXPECT_EQ(probe.status, 0) << probe.err;
  // One line is printed per stream, so the exact match also checks their order and that there is
  // no third.
  EXPECT_EQ(probe.out, "h264\naac\n") << probe.err;
  auto decode = RunProgram({"ffmpeg", "-v", "error", "-i", first, "-f", "null", "-"}, dir_.path());
  EXPECT_EQ(decode.status, 0) << decode.err;
  auto duration = RunProgram({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", first},
                             dir_.path());
  // The clip lasts 4 s, so more than 8 s needs the recording to run on across its repeats. Output
  // that is not a number reads as 0 and fails.
  EXPECT_GT(std::atof(duration.out.c_str()), 8.0) << duration.out;

  // Live over RTSPS with a device token.
  auto device = Call("POST", "tokens", R"({"name":"player"})");
  ASSERT_EQ(device.status, 201) << device.body.dump();
  const std::string live = "rtsps://boss:" + device.body["token"].get<std::string>() + "@127.0.0.1:" +
                           std::to_string(rtsps) + "/live/yard/main";
  auto played = RunProgram({"ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-show_entries", "stream=codec_name",
                            "-of", "csv=p=0", live},
                           dir_.path());
  EXPECT_EQ(played.status, 0) << played.err;
  EXPECT_EQ(played.out, "h264\naac\n") << played.err;

  // The camera goes away and comes back at the same address: the stream reconnects.
  camera->Signal(SIGKILL);
  // The replacement process starts before the old object is destroyed, so the old process must
  // have ended here to free the address and port.
  camera->Wait(10s);
  // The drop has to be seen first; otherwise the later wait for "streaming" could be met by the
  // old connection's state.
  ASSERT_TRUE(Until([&] { return Stream("yard", "main").value("state", "") != "streaming"; })) << nvr.Log();
  camera = std::make_unique<Background>(camera_argv, dir_.path(), Background::Read::kStdout);
  ASSERT_TRUE(camera->WaitForLine("listening ", 30s));
  ASSERT_TRUE(Until([&] { return StreamingLines(nvr) >= 2; })) << nvr.Log();
  ASSERT_TRUE(Until([&] { return Stream("yard", "main").value("state", "") == "streaming"; })) << nvr.Log();

  // The stalled camera: 30 s after its last frame, with keep-alives still
  // answered, the stream is given up as a silent one would be, said once,
  // and tried again a second later.
  const std::string stall_line = "camera \"porch\" main: baichuan: no media for 30s; retrying in 1s";
  ASSERT_TRUE(Until([&] { return nvr.Log().find(stall_line) != std::string::npos; })) << nvr.Log();
  EXPECT_EQ(Stream("porch", "main").value("last_error", ""), "baichuan: no media for 30s");
  const std::string log = nvr.Log();
  // The first and last match being at the same place proves the line occurs once; both searches
  // use one copy of the log, since the service is still writing.
  EXPECT_EQ(log.find(stall_line), log.rfind(stall_line)) << log;
  EXPECT_NE(stalled_camera.Log().find("baichuan id=93"), std::string::npos) << "keep-alives were answered";

  nvr.Signal(SIGTERM);
  auto status = nvr.Wait(60s);
  // No status means the service did not exit within the 60 s, so this is checked before the value
  // is read.
  ASSERT_TRUE(status) << nvr.Log();
  EXPECT_EQ(*status, 0) << nvr.Log();
}

}  // namespace
}  // namespace orvane::e2e
