// The storage mirror in the running service: every segment the recorder
// finishes for a camera with a mirror location is copied there, playable.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/e2e/process.hpp"

namespace orvane::e2e {
namespace {

using namespace std::chrono_literals;

// Runs one statement in a sqlite3 process of its own and returns what it printed, without trailing
// newlines. The exit status is not passed on; a statement that prints nothing gives an empty
// string.
std::string Sql(const std::string& cwd, const std::string& db, const std::string& sql) {
  auto r = RunProgram({"sqlite3", db, sql}, cwd);
  while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
  return r.out;
}

TEST(Mirror, CopiesEachFinishedSegmentOfTheCamera) {
  TempDir dir;
  Background camera({ORVANE_TEST_CAMERA, "--stream", "/cam=h264"}, dir.path(), Background::Read::kStdout);
  auto port_line = camera.WaitForLine("PORT ", 30s);
  ASSERT_TRUE(port_line) << camera.Log();
  std::ofstream(dir.File("orvane-nvr.json")) << R"({"data_dir": "data", "recordings_dir": "data/recordings",
      "https_address": "127.0.0.1:0", "rtsps_address": "127.0.0.1:0"})";
  // Has to come before the INSERTs below, which need the tables to exist.
  auto made = RunProgram({ORVANE_BINARY, "user", "add", "-name", "watcher"}, dir.path());  // creates the database
  ASSERT_EQ(made.status, 0) << made.err;

  const std::string db = dir.File("data/orvane-nvr.db");
  const std::string mirror = dir.File("mirror");
  std::filesystem::create_directories(mirror);
  // The location is entered by SQL rather than through the API, so the test makes the folder and
  // its marker file itself, before the service starts.
  std::ofstream(mirror + "/.orvane-nvr-storage") << "Orvane-NVR recordings folder.\n";
  Sql(dir.path(), db, "INSERT INTO locations (id, path, role, enabled) VALUES (5, '" + mirror + "', 'mirror', 1)");
  // Refers to location 5 from the statement above. "PORT " is five characters, so substr(5) leaves
  // the port number.
  Sql(dir.path(), db,
      "INSERT INTO cameras (id, name, main_url, mirror_location, created_at, updated_at) VALUES ('door', 'Door', "
      "'rtsp://127.0.0.1:" + port_line->substr(5) + "/cam', 5, 0, 0)");
  // Two-second segments, so that finished ones turn up soon.
  Sql(dir.path(), db, R"(INSERT INTO settings (key, value) VALUES ('settings', '{"segment_seconds": 2, "min_free_percent": 0}'))");

  Background nvr({ORVANE_BINARY, "serve"}, dir.path());
  ASSERT_TRUE(nvr.WaitForLine("Orvane-NVR ", 120s)) << nvr.Log();

  // Two finished segments have their copies, byte for byte the same size.
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  // The leading "0" keeps stoi from throwing when the query prints nothing: "" is read as 0, and
  // "2" becomes "02", still 2.
  while (std::stoi("0" + Sql(dir.path(), db, "SELECT count(*) FROM segment_copies WHERE root = '" + mirror + "'")) < 2) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << nvr.Log();
    std::this_thread::sleep_for(100ms);
  }
  // One column of the form path|bytes, split at the first bar below. The join picks only segments
  // that have a copy.
  const std::string copied = Sql(dir.path(), db,
                                 "SELECT s.path || '|' || s.bytes FROM segments s JOIN segment_copies c ON "
                                 "c.segment_id = s.id ORDER BY s.id LIMIT 1");
  const auto bar = copied.find('|');
  ASSERT_NE(bar, std::string::npos) << copied;
  // A copy keeps the segment's relative path, under the mirror's root.
  const std::string file = mirror + "/" + copied.substr(0, bar);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
  EXPECT_EQ(std::to_string(st.st_size), copied.substr(bar + 1));
  // The right size alone does not show that the file plays, so ffprobe has to open it and find the
  // H.264 stream.
  auto probe = RunProgram({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0", file},
                          dir.path());
  EXPECT_EQ(probe.status, 0) << probe.err;
  EXPECT_NE(probe.out.find("h264"), std::string::npos) << probe.out << probe.err;

  // Copies go on while the camera records; a stop leaves no partial one.
  nvr.Signal(SIGTERM);
  auto status = nvr.Wait(60s);
  ASSERT_TRUE(status) << nvr.Log();
  EXPECT_EQ(*status, 0) << nvr.Log();
  // Looked at only after the service has exited, since a copy under way could still have its
  // .moving file before that.
  for (const auto& e : std::filesystem::recursive_directory_iterator(mirror))
    EXPECT_FALSE(e.path().string().ends_with(".moving")) << e.path();
}

}  // namespace
}  // namespace orvane::e2e
