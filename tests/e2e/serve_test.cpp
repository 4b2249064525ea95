// The service as `scripts/run` starts it: first start on an empty data
// folder, sign-in with the one-time password, the served certificate, the
// data folder lock, the listen fallback and an orderly stop on SIGTERM.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/e2e/signed_in.hpp"

namespace orvane::e2e {
namespace {

using namespace std::chrono_literals;

// The sanitizer build starts slowly on a busy machine: generous limits, the
// conditions decide.
constexpr auto kStartLimit = 120s;
constexpr auto kStopLimit = 60s;

// Fetches the certificate in two steps: s_client prints it as PEM among its other output, and x509
// finds the PEM block in the saved text. The result is empty when x509 printed no fingerprint, for
// instance because the connection failed.
std::string ServedFingerprint(const TempDir& dir, int port) {
  auto hello = RunProgram({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port)}, dir.path());
  std::ofstream(dir.File("served.pem")) << hello.out;
  auto fp = RunProgram({"openssl", "x509", "-in", dir.File("served.pem"), "-noout", "-fingerprint", "-sha256"},
                       dir.path());
  const auto eq = fp.out.find('=');
  if (eq == std::string::npos) return "";
  // Keeps what follows the '=', without the line's end, so that it can be compared with the text
  // taken from a log line.
  std::string out = fp.out.substr(eq + 1);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

class Serve : public ::testing::Test {
 protected:
  // The stream is a temporary, closed at the end of the statement, so the file is complete before
  // a program started afterwards reads it. A second call replaces the first configuration.
  void WriteConfig(const std::string& json) { std::ofstream(dir_.File("orvane-nvr.json")) << json; }
  void SetUp() override {
    // Port 0 lets the system choose free ports, so tests do not collide, and each test reads the
    // real ones from the log. No recordings folder is named here: the warning checked in the first
    // test depends on that.
    WriteConfig(R"({"data_dir": "data", "https_address": "127.0.0.1:0", "rtsps_address": "127.0.0.1:0"})");
  }
  Output Run(std::vector<std::string> args) {
    args.insert(args.begin(), ORVANE_BINARY);
    return RunProgram(args, dir_.path());
  }
  // The configuration's "data" is relative, and the programs run in dir_, so it resolves to this
  // folder.
  std::string Data(const std::string& name) const { return dir_.path() + "/data/" + name; }
  // A member of the fixture outlives the test body's locals, so the background processes are ended
  // before the folder is removed.
  TempDir dir_;
};

TEST_F(Serve, FirstStartSignInAndStop) {
  Background nvr({ORVANE_BINARY, "serve"}, dir_.path());
  auto started = nvr.WaitForLine("Orvane-NVR " ORVANE_VERSION_TEXT ": HTTPS on ", kStartLimit);
  ASSERT_TRUE(started) << nvr.Log();
  // One log line holds both addresses, and the label selects which port is read. A missing label
  // gives -1, which the checks below refuse along with 0.
  const int https = PortAfter(*started, "HTTPS");
  const int rtsps = PortAfter(*started, "RTSPS");
  ASSERT_GT(https, 0);
  ASSERT_GT(rtsps, 0);
  // One second is enough because the service has already announced itself.
  auto fp_line = nvr.WaitForLine("TLS certificate SHA-256 fingerprint: ", 1s);
  ASSERT_TRUE(fp_line) << nvr.Log();
  // Cuts after the first colon and space, so no such pair may come earlier in the line.
  const std::string logged = fp_line->substr(fp_line->find(": ") + 2);
  EXPECT_EQ(ServedFingerprint(dir_, https), logged);
  EXPECT_EQ(ServedFingerprint(dir_, rtsps), logged);
  EXPECT_NE(nvr.Log().find("warning: not recording until a folder is there: "), std::string::npos);

  // The one-time password signs in.
  std::string password = ReadAll(Data("initial-admin-password.txt"));
  // Twenty characters and a line end. The line end must go before the password is put into the
  // JSON.
  ASSERT_EQ(password.size(), 21u);
  password.pop_back();
  // -k accepts a certificate that no known authority signed. With the body sent to /dev/null,
  // standard output holds just the status code, so it can be compared whole.
  auto login = RunProgram({"curl", "-sk", "-o", "/dev/null", "-w", "%{http_code}", "-H",
                           "Content-Type: application/json", "--data",
                           R"({"username":"admin","password":")" + password + R"("})",
                           "https://127.0.0.1:" + std::to_string(https) + "/api/v1/login"},
                          dir_.path());
  EXPECT_EQ(login.out, "200") << login.err;

  // Plain HTTP on the HTTPS port is sent to https.
  auto plain = RunProgram({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code} %{redirect_url}",
                           "http://127.0.0.1:" + std::to_string(https) + "/a?b=1"},
                          dir_.path());
  // curl does not follow the redirect without -L. The target must keep the port, the path and the
  // query, changing the scheme alone.
  EXPECT_EQ(plain.out, "301 https://127.0.0.1:" + std::to_string(https) + "/a?b=1");

  // One-shot commands beside the running service.
  auto users = Run({"user", "list"});
  // Listing the users works beside the running service, unlike the two commands that follow.
  EXPECT_EQ(users.out, "admin                    admin\n");
  auto move = Run({"database", "move", "-dir", "elsewhere"});
  EXPECT_EQ(move.status, 1);
  EXPECT_EQ(move.err, "orvane-nvr: the service is running: stop it first\n");
  auto second = Run({"serve"});
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.err, "orvane-nvr: the service is running: stop it first\n") << "refused before anything is opened";

  // A client holding a TLS connection open does not keep the service up.
  Background holder({"/usr/bin/openssl", "s_client", "-quiet", "-ign_eof", "-connect",
                     "127.0.0.1:" + std::to_string(https)},
                    dir_.path());
  // s_client prints its verify lines during the handshake, on the standard error that Background
  // collects by default. Waiting for one makes sure that the connection exists before the signal
  // is sent.
  ASSERT_TRUE(holder.WaitForLine("verify", 30s)) << holder.Log();
  const auto stop_at = std::chrono::steady_clock::now();
  nvr.Signal(SIGTERM);
  auto status = nvr.Wait(kStopLimit);
  ASSERT_TRUE(status) << "still running after SIGTERM:\n" << nvr.Log();
  EXPECT_EQ(*status, 0) << nvr.Log();
  // The time is reported for information. The bound that can fail the test is kStopLimit.
  std::cerr << "stopped in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stop_at).count()
            << " ms\n";
}

TEST_F(Serve, AnOccupiedStoredPortFallsBackToTheConfiguredAddress) {
  // The first start stores the configuration's addresses.
  {
    // The block ends this service and destroys its object before the second start, which needs the
    // data folder to itself.
    Background nvr({ORVANE_BINARY, "serve"}, dir_.path());
    ASSERT_TRUE(nvr.WaitForLine("Orvane-NVR ", kStartLimit)) << nvr.Log();
    nvr.Signal(SIGINT);
    // Comparing the optional with 0 covers two failures: an empty one, still running at the limit,
    // and an exit status other than 0. SIGINT has to stop the service as cleanly as SIGTERM.
    ASSERT_EQ(nvr.Wait(kStopLimit), 0) << nvr.Log();
  }
  // Another program takes the stored HTTPS port.
  const int taken = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed address leaves the port at 0, so bind picks a free one, and getsockname below tells
  // which. The socket stays open until the end of the test, which keeps the port occupied.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(taken, reinterpret_cast<sockaddr*>(&addr), &len);
  // The port is in network byte order. Without ntohs, 8080 (0x1F90) would read as 36895 (0x901F)
  // on a little-endian machine.
  const std::string stored = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  // The UPDATE needs the row that the first start wrote. json_set replaces the one address and
  // leaves the other network settings as stored.
  RunProgram({"sqlite3", Data("orvane-nvr.db"),
              "UPDATE settings SET value = json_set(value, '$.https_address', '" + stored + "') WHERE key = 'network'"},
             dir_.path());

  Background nvr({ORVANE_BINARY, "serve"}, dir_.path());
  // The text stops at the bracket because the system's reason follows it. The check after this one
  // looks for the rest of the line.
  auto note = nvr.WaitForLine("HTTPS: " + stored + " can't be opened (", kStartLimit);
  ASSERT_TRUE(note) << nvr.Log();
  EXPECT_NE(note->find("); using the config file's 127.0.0.1:0"), std::string::npos) << *note;
  auto started = nvr.WaitForLine("Orvane-NVR ", kStartLimit);
  ASSERT_TRUE(started) << nvr.Log();
  EXPECT_GT(PortAfter(*started, "HTTPS"), 0);
  // The fallback address has port 0 too, so the new port is not known beforehand, just that it is
  // a real one and not the occupied one.
  EXPECT_NE(PortAfter(*started, "HTTPS"), ntohs(addr.sin_port));
  nvr.Signal(SIGTERM);
  EXPECT_EQ(nvr.Wait(kStopLimit), 0) << nvr.Log();
  ::close(taken);
}

}  // namespace
}  // namespace orvane::e2e

namespace orvane::e2e {
namespace {

// A value from the running service's database, through the sqlite3 program.
std::string Query(const std::string& cwd, const std::string& db, const std::string& sql) {
  // sqlite3 ends its output with a line end, which is why callers compare with "0\n". As a
  // separate process it sees what the service has committed, not what is still in an open
  // transaction.
  auto r = RunProgram({"sqlite3", db, sql}, cwd);
  return r.out;
}

TEST_F(Serve, RecordsACameraAndStopsWithAPlayingReader) {
  Background camera({ORVANE_TEST_CAMERA, "--stream", "/cam=h264"}, dir_.path(), Background::Read::kStdout);
  auto port_line = camera.WaitForLine("PORT ", 30s);
  ASSERT_TRUE(port_line) << camera.Log();
  const std::string camera_url = "rtsp://127.0.0.1:" + port_line->substr(5) + "/cam";

  // Replaces the configuration from SetUp to add a recordings folder, without which nothing would
  // be recorded.
  WriteConfig(R"({"data_dir": "data", "recordings_dir": "data/recordings",
                  "https_address": "127.0.0.1:0", "rtsps_address": "127.0.0.1:0"})");
  const std::string db = Data("orvane-nvr.db");
  // Runs before the service and creates the database, whose tables the statements below need.
  auto viewer = Run({"user", "add", "-name", "watcher"});
  ASSERT_EQ(viewer.status, 0) << viewer.err;
  const auto sep = viewer.out.find(": ");
  // The generated password is the 20 characters after the first colon and space. The cut also
  // leaves out the line end.
  const std::string password = viewer.out.substr(sep + 2, 20);
  // Lets the generated password be used directly, as the player has no way to choose a new one.
  Query(dir_.path(), db, "UPDATE users SET must_change_password = 0");
  // The row is written before the start, so the service finds the camera when it comes up.
  Query(dir_.path(), db,
        "INSERT INTO cameras (id, name, main_url, created_at, updated_at) VALUES ('door', 'Door', '" + camera_url +
            "', 0, 0)");

  Background nvr({ORVANE_BINARY, "serve"}, dir_.path());
  auto started = nvr.WaitForLine("Orvane-NVR ", kStartLimit);
  ASSERT_TRUE(started) << nvr.Log();
  const int rtsps = PortAfter(*started, "RTSPS");

  // Recorded: a segment row appears for the camera's main stream.
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (Query(dir_.path(), db, "SELECT count(*) FROM segments WHERE camera_id = 'door'") == "0\n") {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << nvr.Log();
    std::this_thread::sleep_for(100ms);
  }

  // A player reads the live stream over RTSPS.
  Background player({"ffmpeg", "-nostdin", "-v", "error", "-progress", "pipe:2", "-rtsp_transport", "tcp", "-i",
                     "rtsps://watcher:" + password + "@127.0.0.1:" + std::to_string(rtsps) + "/live/door/main",
                     "-f", "null", "-"},
                    dir_.path());
  // -progress pipe:2 writes the reports to standard error, where Background reads them. The first
  // "progress=continue" shows that ffmpeg is running on the stream, so the stop below meets an
  // active reader.
  ASSERT_TRUE(player.WaitForLine("progress=continue", 60s)) << player.Log() << nvr.Log();

  const auto stop_at = std::chrono::steady_clock::now();
  // The player is left running on purpose: the service must end the session itself.
  nvr.Signal(SIGTERM);
  auto status = nvr.Wait(kStopLimit);
  ASSERT_TRUE(status) << "still running after SIGTERM:\n" << nvr.Log();
  EXPECT_EQ(*status, 0) << nvr.Log();
  std::cerr << "stopped with a playing reader in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stop_at).count()
            << " ms\n";
  // Read after the process has ended, so the count is the state it left behind.
  EXPECT_EQ(Query(dir_.path(), db, "SELECT count(*) FROM segments WHERE complete = 0"), "0\n")
      << "every segment closed before the database";
}

// What is recorded plays back over RTSPS from a chosen time, and a service
// killed in mid-segment finds that segment at its next start, cut back to
// its last whole fragment and complete.
TEST_F(Serve, PlaysRecordingsBackAndRecoversAfterACrash) {
  Background camera({ORVANE_TEST_CAMERA, "--stream", "/cam=h264"}, dir_.path(), Background::Read::kStdout);
  auto port_line = camera.WaitForLine("PORT ", 30s);
  ASSERT_TRUE(port_line) << camera.Log();
  WriteConfig(R"({"data_dir": "data", "recordings_dir": "data/recordings",
                  "https_address": "127.0.0.1:0", "rtsps_address": "127.0.0.1:0"})");
  const std::string db = Data("orvane-nvr.db");
  auto viewer = Run({"user", "add", "-name", "watcher"});
  ASSERT_EQ(viewer.status, 0) << viewer.err;
  const std::string password = viewer.out.substr(viewer.out.find(": ") + 2, 20);
  Query(dir_.path(), db, "UPDATE users SET must_change_password = 0");
  Query(dir_.path(), db,
        "INSERT INTO cameras (id, name, main_url, created_at, updated_at) VALUES ('door', 'Door', 'rtsp://127.0.0.1:" +
            port_line->substr(5) + "/cam', 0, 0)");

  std::optional<Background> nvr;
  nvr.emplace(std::vector<std::string>{ORVANE_BINARY, "serve"}, dir_.path());
  auto started = nvr->WaitForLine("Orvane-NVR ", kStartLimit);
  ASSERT_TRUE(started) << nvr->Log();
  const int rtsps = PortAfter(*started, "RTSPS");
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  // Asks for bytes as well as a row, because a row can exist before any data is counted, and
  // playback needs something to read.
  while (Query(dir_.path(), db, "SELECT count(*) FROM segments WHERE camera_id = 'door' AND bytes > 0") == "0\n") {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << nvr->Log();
    std::this_thread::sleep_for(100ms);
  }
  // Integer division drops the fraction: 1700000000900000000 ns gives 1700000000. The start asked
  // for thus lies up to a second before the first recording, not after it.
  std::string start = Query(dir_.path(), db, "SELECT min(start_ns) / 1000000000 FROM segments");
  start.pop_back();  // the line's end

  // ffprobe and ffmpeg read the recording from its start, following it into
  // the segment still being written.
  const std::string url = "rtsps://watcher:" + password + "@127.0.0.1:" + std::to_string(rtsps) +
                          "/playback/door/main?start=" + start;
  auto probe = RunProgram({"ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-show_entries", "stream=codec_name",
                           "-of", "csv=p=0", url},
                          dir_.path());
  EXPECT_EQ(probe.status, 0) << probe.err << nvr->Log();
  EXPECT_EQ(probe.out, "h264\n") << probe.err;
  // -t 2 ends the run after two seconds of output. With -v error, an empty standard error means
  // that ffmpeg met nothing it reports as an error.
  auto played = RunProgram({"ffmpeg", "-nostdin", "-v", "error", "-rtsp_transport", "tcp", "-i", url, "-t", "2", "-f",
                            "null", "-"},
                           dir_.path());
  EXPECT_EQ(played.status, 0) << played.err;
  EXPECT_EQ(played.err, "");

  // Killed while a segment is open: its row stays incomplete until the next start.
  nvr->Signal(SIGKILL);
  // Waits for the killed process to be gone before the database is read. Its exit status does not
  // matter here.
  ASSERT_TRUE(nvr->Wait(kStopLimit));
  // Makes sure that the kill did leave an open segment, or the recovery check below would have
  // nothing to recover.
  ASSERT_NE(Query(dir_.path(), db, "SELECT count(*) FROM segments WHERE complete = 0"), "0\n");
  nvr.reset();
  // A new Background starts with an empty log, so the message searched for below can come only
  // from this second start.
  nvr.emplace(std::vector<std::string>{ORVANE_BINARY, "serve"}, dir_.path());
  ASSERT_TRUE(nvr->WaitForLine("Orvane-NVR ", kStartLimit)) << nvr->Log();
  // One camera with one stream leaves one open segment, hence the 1. The log is read as soon as
  // the startup line is there, so recovery must be reported before it.
  EXPECT_NE(nvr->Log().find("recovered 1 unfinished recording segments"), std::string::npos) << nvr->Log();
  nvr->Signal(SIGTERM);
  auto status = nvr->Wait(kStopLimit);
  ASSERT_TRUE(status) << nvr->Log();
  EXPECT_EQ(*status, 0) << nvr->Log();
  // Covers both the recovered segment and those recorded since the restart.
  EXPECT_EQ(Query(dir_.path(), db, "SELECT count(*) FROM segments WHERE complete = 0"), "0\n");
  EXPECT_EQ(Query(dir_.path(), db, "SELECT count(*) FROM segments WHERE bytes = 0"), "0\n");
}
}  // namespace
}  // namespace orvane::e2e

namespace orvane::e2e {
namespace {

TEST_F(Serve, AnInterruptEndsTheWaitForADisconnectedDatabase) {
  // The test makes the data folder itself, since the location file must be in place before the
  // first start.
  std::filesystem::create_directories(dir_.path() + "/data");
  // The file holds the folder, and the service adds the database's file name, as the expected
  // message shows. The test never creates "unplugged", so the wait cannot end by itself.
  std::ofstream(Data("database-location")) << dir_.path() << "/unplugged\n";
  Background nvr({ORVANE_BINARY, "serve"}, dir_.path());
  ASSERT_TRUE(nvr.WaitForLine("waiting for the database " + dir_.path() + "/unplugged/orvane-nvr.db: is its drive "
                              "connected?",
                              kStartLimit))
      << nvr.Log();
  nvr.Signal(SIGINT);
  auto status = nvr.Wait(kStopLimit);
  ASSERT_TRUE(status) << nvr.Log();
  // An interrupt during this wait gives status 1, whereas one sent to a service that has started
  // gives 0.
  EXPECT_EQ(*status, 1);
  EXPECT_NE(nvr.Log().find("orvane-nvr: context canceled\n"), std::string::npos) << nvr.Log();
}

}  // namespace
}  // namespace orvane::e2e
