// The camera-probe command against the fake camera: a report from an address
// alone, one from a camera stored in the NVR (its sealed password opened),
// an interrupted probe that still writes what it learned, and the command's
// fixed texts.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/testing/process.hpp"
#include "tests/e2e/process.hpp"
#include "tests/e2e/signed_in.hpp"

namespace orvane::e2e {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// Compared character for character with the command's error output in FixedTexts, tabs and line
// breaks included, so a change to a flag or its help text must be made here too.
const std::string kProbeFlags =
    "Usage of camera-probe:\n"
    "  -camera string\n"
    "    \ta camera stored in the NVR: its stream URLs and login are used\n"
    "  -config string\n"
    "    \tbootstrap configuration file (JSON)\n"
    "  -out string\n"
    "    \tfile to write (default camera-probe-<camera>.json)\n"
    "  -sub-url string\n"
    "    \tits sub stream URL\n"
    "  -url string\n"
    "    \tthe camera's main stream URL (or just its address; an http:// or https:// address names its control "
    "port)\n"
    "  -user string\n"
    "    \tthe camera's username (the password is read from ORVANE_CAMERA_PASSWORD, or asked)\n";

// The closing lines of the command's standard output after a report is written.
const std::string kReplacedNote =
    "The login, serial numbers, MAC addresses and the camera's address are replaced;\n"
    "look the file over before sending it, as a camera may name other things (its name, networks).\n";

// The fake camera with a script, and its port.
struct Fake {
  // Writes the script, starts the camera on it and reads its port. ASSERT macros cannot be used in
  // a constructor, so a failed start is recorded with ADD_FAILURE and leaves port empty; the tests
  // check for that before going on.
  Fake(TempDir& dir, const Json& script) {
    std::ofstream(dir.File("camera.json")) << script.dump();
    peer = std::make_unique<Background>(
        std::vector<std::string>{ORVANE_FAKE_CAMERA, "--script", dir.File("camera.json"), "--log"}, dir.path(),
        Background::Read::kStdout);
    auto listening = peer->WaitForLine("listening ", 30s);
    if (!listening) {
      ADD_FAILURE() << peer->Log();
      return;
    }
    port = listening->substr(listening->rfind(':') + 1);
  }
  // A pointer because the process can start only once the constructor has written the script.
  std::unique_ptr<Background> peer;
  std::string port;
};

const Json kFoscam = {{"device", "foscam"}, {"username", "admin"}, {"password", "cam-secret"}};

// The permission bits without the file type, so a regular file with 0100600 gives 0600. A file
// that cannot be examined gives 0, which the last test uses to show that no report exists.
mode_t Mode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST(CameraProbe, FromAnAddress) {
  TempDir dir;
  Fake cam(dir, kFoscam);
  ASSERT_FALSE(cam.port.empty());
  // An old report that anyone may read: the new one replaces it, owner-only.
  const std::string file = dir.File("camera-probe-127.0.0.1.json");
  std::ofstream(file) << "old";
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);

  // env hands the password to the command, so it does not prompt. No -out is given, so the report
  // takes its default name, in the working directory.
  auto run = testing::Run({"env", "ORVANE_CAMERA_PASSWORD=cam-secret", ORVANE_BINARY, "camera-probe", "-url",
                           "rtsp://127.0.0.1:" + cam.port + "/", "-user", "admin"},
                          {.cwd = dir.path()});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_TRUE(run.out.starts_with("camera-probe-127.0.0.1.json: answered as foscam, ")) << run.out;
  EXPECT_TRUE(run.out.ends_with(kReplacedNote)) << run.out;
  // All three protocols are asked in this order; an answer as foscam does not end the search.
  EXPECT_TRUE(run.err.starts_with("asking as foscam…\nasking as reolink…\nasking as onvif…\n")) << run.err;
  // The old file's 0644 must not carry over to the new report.
  EXPECT_EQ(Mode(file), 0600u);
  const std::string text = ReadAll(file);
  // The raw text is searched rather than single fields, so a password or address left anywhere in
  // the report is found.
  EXPECT_EQ(text.find("cam-secret"), std::string::npos);
  EXPECT_EQ(text.find("127.0.0.1"), std::string::npos);
  const Json report = Json::parse(text, nullptr, false);
  ASSERT_TRUE(report.is_object()) << text;
  EXPECT_EQ(report["answered"][0], "foscam");
  EXPECT_EQ(report["answers"][0]["request"], "GET /cgi-bin/CGIProxy.fcgi?cmd=getDevInfo");
  // The real host is replaced by an address from a range reserved for documentation, while the
  // port is kept.
  EXPECT_EQ(report["stream_url"], "rtsp://192.0.2.10:" + cam.port + "/");

  // The password typed at the prompt (here from a pipe) and a short password
  // in the sub stream's query, which the text search skips.
  const std::string sub = "rtsp://127.0.0.1:" + cam.port + "/sub?usr=admin&pwd=12";
  // Here -url is a bare address and the password comes from standard input, as the environment
  // variable is not set by this call.
  auto asked = testing::Run({ORVANE_BINARY, "camera-probe", "-url", "127.0.0.1:" + cam.port, "-sub-url", sub, "-user",
                             "admin", "-out", "asked.json"},
                            {.input = "cam-secret\n", .cwd = dir.path()});
  ASSERT_EQ(asked.exit_code, 0) << asked.err;
  // The prompt has no line end and piped input is not echoed, so the first progress line follows
  // directly on it.
  EXPECT_TRUE(asked.err.starts_with("camera password (not shown; or set ORVANE_CAMERA_PASSWORD): asking as foscam…"))
      << asked.err;
  EXPECT_TRUE(asked.out.starts_with("asked.json: answered as foscam, ")) << asked.out;
  const Json again = Json::parse(ReadAll(dir.File("asked.json")), nullptr, false);
  ASSERT_TRUE(again.is_object());
  // The value of pwd is replaced because of its place in the query; the user name stays.
  EXPECT_EQ(again["sub_url"], "rtsp://192.0.2.10:" + cam.port + "/sub?usr=admin&pwd=REDACTED");
  // The fake ends the Foscam questions early on a wrong login, so an equal number of answers shows
  // that this one was accepted.
  EXPECT_EQ(again["answers"].size(), report["answers"].size()) << "the typed password logs in as well";
}

// The password typed on a terminal (a pseudo-terminal that script(1) gives
// the command) is not echoed, and logs in.
TEST(CameraProbe, PromptOnATerminalDoesNotEcho) {
  TempDir dir;
  Fake cam(dir, kFoscam);
  ASSERT_FALSE(cam.port.empty());
  const std::string keys = dir.File("keys");
  ASSERT_EQ(::mkfifo(keys.c_str(), 0600), 0);
  // Held open for writing from the start, so the terminal's input ends only
  // when this test closes it.
  int fd = ::open(keys.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  const std::string command =
      std::string(ORVANE_BINARY) + " camera-probe -url 127.0.0.1:" + cam.port + " -user admin -out typed.json";
  // The shell sees the command as $0 and the FIFO as $1. exec puts script in the shell's place,
  // and -e makes script exit with the command's own status, so Wait below reports how the probe
  // ended. The typescript goes to /dev/null.
  Background probe({"sh", "-c", "exec script -q -e -c \"$0\" /dev/null < \"$1\"", command, keys}, dir.path(),
                   Background::Read::kStdout);
  const auto deadline = std::chrono::steady_clock::now() + kUntilLimit;
  // The prompt has no line end, so the log is polled instead of waiting for a line. Text sent
  // before the prompt could reach a terminal that still echoes.
  while (probe.Log().find("camera password (not shown; or set ORVANE_CAMERA_PASSWORD): ") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  // The line feed stands for the Enter key that ends the entry.
  const std::string typed = "cam-secret\n";
  EXPECT_EQ(::write(fd, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  const auto status = probe.Wait(kUntilLimit);
  ::close(fd);
  // A wait that timed out counts as -1, so it cannot pass for a clean exit.
  ASSERT_EQ(status.value_or(-1), 0) << probe.Log();
  EXPECT_EQ(probe.Log().find("cam-secret"), std::string::npos) << probe.Log();
  EXPECT_NE(probe.Log().find("typed.json: answered as foscam, "), std::string::npos) << probe.Log();
  const Json report = Json::parse(ReadAll(dir.File("typed.json")), nullptr, false);
  ASSERT_TRUE(report.is_object());
  // 15 is the full set of answers from this fake after a good login; the stored camera's report
  // below has the same count.
  EXPECT_EQ(report["answers"].size(), 15u) << "the typed password logs in";
}

TEST(CameraProbe, InterruptedStillWrites) {
  TempDir dir;
  // getDevInfo answers; every later command hangs until the client goes.
  const Json script = {
      {"device", "generic"},
      {"routes",
       {{{"path", "/cgi-bin/CGIProxy.fcgi"}, {"times", 1}, {"body", "<CGI_Result><result>0</result></CGI_Result>"}},
        {{"path", "/cgi-bin/CGIProxy.fcgi"}, {"header_delay_ms", 600000}, {"body", "late"}}}}};
  Fake cam(dir, script);
  ASSERT_FALSE(cam.port.empty());
  Background probe({ORVANE_BINARY, "camera-probe", "-url", "127.0.0.1:" + cam.port}, dir.path());
  // Once the camera has logged the second command, the first answer is in and the second request
  // is pending, which is the moment the interrupt has to hit. The route's delay of 600000 ms is
  // ten minutes, well past the 60 s limits here.
  ASSERT_TRUE(cam.peer->WaitForLine("cmd=getProductAllInfo", 60s)) << cam.peer->Log() << probe.Log();
  probe.Signal(SIGINT);
  // The interrupted command fails with 1, yet the report checked below must be there.
  ASSERT_EQ(probe.Wait(60s).value_or(-1), 1) << probe.Log();
  EXPECT_NE(probe.Log().find("orvane-nvr: context canceled\n"), std::string::npos) << probe.Log();

  const std::string file = dir.File("camera-probe-127.0.0.1.json");
  EXPECT_EQ(Mode(file), 0600u);
  const Json report = Json::parse(ReadAll(file), nullptr, false);
  ASSERT_TRUE(report.is_object());
  // Needed before the indexing below: on a const Json array, an index past the end is undefined.
  ASSERT_GE(report["answers"].size(), 2u);
  EXPECT_EQ(report["answers"][0]["body"], "<CGI_Result><result>0</result></CGI_Result>");
  EXPECT_EQ(report["answers"][1]["request"], "GET /cgi-bin/CGIProxy.fcgi?cmd=getProductAllInfo");
  // The request that was cut off is kept in the report, with its error in place of an answer.
  EXPECT_FALSE(report["answers"][1].value("error", "").empty()) << report["answers"][1].dump();
  for (const auto& a : report["answers"]) EXPECT_EQ(a["protocol"], "foscam") << "no protocol after the interrupt";
}

TEST(CameraProbe, FixedTexts) {
  TempDir dir;
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{}, kProbeFlags + "orvane-nvr: camera-probe: give -camera ID or -url URL\n"},
      {{"-url", "rtsp://admin:pw@/live"}, "orvane-nvr: -url \"rtsp:///live\" names no camera\n"},
      {{"-url", "127.0.0.1:1", "-user", "admin"},
       "camera password (not shown; or set ORVANE_CAMERA_PASSWORD): orvane-nvr: read the camera password: end of "
       "input\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {ORVANE_BINARY, "camera-probe"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto run = testing::Run(argv, {.cwd = dir.path()});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.out, "");
    // The whole error output is compared, so an extra progress line would fail the case too.
    EXPECT_EQ(run.err, c.err);
  }
}

// Adds nothing to SignedInService; it gives the test its own suite name on top of the signed-in
// service.
class StoredCameraProbe : public SignedInService {};

// The stored camera's address and its sealed password: the fake refuses any
// other login with result -2, which would end the Foscam questions at one.
TEST_F(StoredCameraProbe, OpensThePassword) {
  Fake cam(dir_, kFoscam);
  ASSERT_FALSE(cam.port.empty());
  // Stored through the API, so the service itself seals the password that the command must open.
  auto created = Curl("POST", "cameras", admin_,
                      Json{{"id", "porch"},
                           {"name", "Porch"},
                           {"main_url", "rtsp://127.0.0.1:" + cam.port + "/videoMain"},
                           {"username", "admin"},
                           {"password", "cam-secret"}}
                          .dump());
  ASSERT_EQ(created.status, 201) << created.body;
  // Runs in the service's folder, so it finds the same configuration and data. Neither a user nor
  // a password is given: both must come from the stored camera.
  auto run = RunProgram({ORVANE_BINARY, "camera-probe", "-camera", "porch"}, dir_.path());
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(run.out.starts_with("camera-probe-porch.json: answered as foscam")) << run.out;
  const Json report = Json::parse(ReadAll(dir_.File("camera-probe-porch.json")), nullptr, false);
  ASSERT_TRUE(report.is_object());
  EXPECT_EQ(report["answers"].size(), 15u) << report.dump(2);

  // An ONVIF camera on a port of its own, which no default list holds: the
  // stored vendor and control port are asked, and so is a port that -url
  // names with a web address.
  Fake dome(dir_, {{"device", "onvif"}, {"username", "admin"}, {"password", "cam-secret"}});
  ASSERT_FALSE(dome.port.empty());
  // The stream URL names port 1, where the fake does not listen, so the camera can be found only
  // through control_port.
  created = Curl("POST", "cameras", admin_,
                 Json{{"id", "dome"},
                      {"name", "Dome"},
                      {"main_url", "rtsp://127.0.0.1:1/main"},
                      {"username", "admin"},
                      {"password", "cam-secret"},
                      {"vendor", "onvif"},
                      {"control_port", std::stoi(dome.port)}}
                     .dump());
  ASSERT_EQ(created.status, 201) << created.body;
  // Each way ends with its output file, which the check in the loop takes with way.back().
  const std::vector<std::vector<std::string>> ways = {
      {"-camera", "dome", "-out", "dome.json"},
      {"-url", "http://127.0.0.1:" + dome.port + "/onvif/device_service", "-out", "dome-url.json"}};
  for (const auto& way : ways) {
    SCOPED_TRACE(way[0]);
    std::vector<std::string> argv = {"env", "ORVANE_CAMERA_PASSWORD=cam-secret", ORVANE_BINARY, "camera-probe"};
    argv.insert(argv.end(), way.begin(), way.end());
    // The user is appended to argv and not to way, so way.back() is still the file name. The
    // stored camera brings its own user.
    if (way[0] == "-url") argv.insert(argv.end(), {"-user", "admin"});
    auto found = RunProgram(argv, dir_.path());
    EXPECT_EQ(found.status, 0) << found.err;
    EXPECT_TRUE(found.out.starts_with(way.back() + ": answered as onvif, ")) << found.out << found.err;
  }

  auto missing = RunProgram({ORVANE_BINARY, "camera-probe", "-camera", "attic"}, dir_.path());
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "orvane-nvr: camera \"attic\": not found\n");

  // Without the master key the password cannot be opened, and none is made up.
  const std::string key = dir_.path() + "/data/master.key";
  // The key is moved aside only for this one command and put back before any check on the result,
  // so a failing check cannot leave the running service without it.
  ASSERT_EQ(std::rename(key.c_str(), (key + ".away").c_str()), 0);
  auto keyless = RunProgram({ORVANE_BINARY, "camera-probe", "-camera", "porch", "-out", "keyless.json"}, dir_.path());
  ASSERT_EQ(std::rename((key + ".away").c_str(), key.c_str()), 0);
  EXPECT_EQ(keyless.status, 1);
  EXPECT_TRUE(keyless.err.starts_with("orvane-nvr: the camera's password needs the master key: open ")) << keyless.err;
  // Mode gives 0 for a file that does not exist.
  EXPECT_EQ(Mode(dir_.File("keyless.json")), 0u) << "no report";
}

}  // namespace
}  // namespace orvane::e2e
