// A record location on a drive that stops answering, in the running service:
// six cameras record there and a seventh to the healthy recordings folder.
// While the drive hangs the seventh records on, losing nothing, the API
// answers, and the location and its cameras say the drive is not answering;
// once it answers again its cameras record again.
//
// ORVANE_HANG_SECONDS sets how long the drive hangs (10 s by default, to keep
// CI fast; bench/hung_drive.sh runs it for 45 s and prints the figures).
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/testing/hung_drive.hpp"
#include "tests/e2e/signed_in.hpp"

namespace orvane::e2e {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr int kOnHungDrive = 6;
constexpr const char* kNotAnswering = "the drive is not answering";

std::int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::chrono::seconds HangFor() {
  const char* s = std::getenv("ORVANE_HANG_SECONDS");
  const int n = s != nullptr ? std::atoi(s) : 0;
  return std::chrono::seconds(n > 0 ? n : 10);
}

class HungDriveService : public SignedInService {
 protected:
  void TearDown() override {
    if (drive_) drive_->Resume();  // first, so that the service can stop
    SignedInService::TearDown();
  }

  // An API call that must answer within 20 s.
  Reply Call(const std::string& method, const std::string& path, const std::string& body = "") {
    return Curl(method, path, admin_, body, 20);
  }
  // The rows of a query on the service's database, '|'-separated.
  std::vector<std::string> Rows(const std::string& sql) {
    return Lines(RunProgram({"sqlite3", "-cmd", ".timeout 10000", dir_.path() + "/data/orvane-nvr.db", sql}, dir_.path())
                     .out);
  }
  // The recorder status of each camera's main stream, by camera id.
  std::map<std::string, Json> Recorders(const Reply& status) {
    std::map<std::string, Json> out;
    const Json st = Json::parse(status.body, nullptr, false);
    if (!st.is_object()) return out;
    for (const auto& c : st.value("cameras", Json::array()))
      for (const auto& s : c.value("streams", Json::array()))
        if (s.value("stream", "") == "main") out[c.value("id", "")] = s.value("recorder", Json::object());
    return out;
  }
  // The share of [from, to) covered by the camera's rows.
  double Covered(const std::string& camera, std::int64_t from, std::int64_t to) {
    std::vector<std::pair<std::int64_t, std::int64_t>> spans;
    for (const auto& row : Rows(fmt::format("SELECT start_ns, end_ns FROM segments WHERE camera_id = '{}' AND end_ns > {} "
                                            "AND start_ns < {} ORDER BY start_ns",
                                            camera, from, to))) {
      const auto bar = row.find('|');
      spans.emplace_back(std::max<std::int64_t>(from, std::stoll(row.substr(0, bar))),
                         std::min<std::int64_t>(to, std::stoll(row.substr(bar + 1))));
    }
    std::int64_t covered = 0, reached = from;
    for (const auto& [start, end] : spans) {
      if (end <= reached) continue;
      covered += end - std::max(start, reached);
      reached = end;
    }
    return static_cast<double>(covered) / static_cast<double>(to - from);
  }

  std::unique_ptr<testing::HungDrive> drive_;
};

TEST_F(HungDriveService, OnlyTheCamerasOnTheHungDriveStop) {
  auto drive = testing::HungDrive::Mount(dir_.File("backing"), dir_.File("mount"));
  if (!drive) GTEST_SKIP() << drive.error().what();
  drive_ = std::move(*drive);
  const std::string hung_dir = drive_->path() + "/rec";
  ASSERT_EQ(Call("PUT", "settings", R"({"segment_seconds":10,"min_free_percent":0})").status, 200);
  std::filesystem::create_directories(hung_dir);
  auto location = Call("POST", "storage/locations", Json{{"path", hung_dir}, {"role", "record"}}.dump());
  ASSERT_EQ(location.status, 201) << location.body;
  const std::int64_t location_id = Json::parse(location.body).value("id", std::int64_t{0});

  Background camera({ORVANE_TEST_CAMERA, "--stream", "/cam=h264"}, dir_.path(), Background::Read::kStdout);
  auto port = camera.WaitForLine("PORT ", 30s);
  ASSERT_TRUE(port) << camera.Log();
  const std::string url = "rtsp://127.0.0.1:" + port->substr(5) + "/cam";
  std::vector<std::string> hung_cameras;
  for (int i = 0; i < kOnHungDrive; ++i) hung_cameras.push_back(fmt::format("hung{}", i));
  for (const auto& id : hung_cameras) {
    auto made = Call("POST", "cameras",
                     Json{{"id", id}, {"name", id}, {"main_url", url}, {"main_locations", {location_id}}}.dump());
    ASSERT_EQ(made.status, 201) << made.body;
  }
  auto made = Call("POST", "cameras",
                   Json{{"id", "healthy"}, {"name", "healthy"}, {"main_url", url}, {"main_locations", {0}}}.dump());
  ASSERT_EQ(made.status, 201) << made.body;

  // Every camera has finished a segment where it should.
  for (const auto& [id, root] : std::vector<std::pair<std::string, std::string>>{
           {"healthy", ""}, {"hung0", hung_dir}, {"hung5", hung_dir}})
    ASSERT_TRUE(Until([&] {
      return !Rows(fmt::format("SELECT id FROM segments WHERE camera_id = '{}' AND complete = 1 AND root = '{}'", id,
                               root))
                  .empty();
    })) << id << nvr_->Log();

  drive_->Hang();
  const std::int64_t hung_at = NowNanos();
  const auto resume_at = std::chrono::steady_clock::now() + HangFor();
  bool location_says = false, cameras_say = false;
  int answers = 0;
  while (std::chrono::steady_clock::now() < resume_at) {
    const Reply status = Call("GET", "status");
    ASSERT_EQ(status.status, 200) << "the API stopped answering" << status.body;
    ++answers;
    const auto recorders = Recorders(status);
    cameras_say = std::all_of(hung_cameras.begin(), hung_cameras.end(), [&](const std::string& id) {
      auto it = recorders.find(id);
      return it != recorders.end() && it->second.value("last_error", "").find(kNotAnswering) != std::string::npos;
    });
    const Reply locations = Call("GET", "storage/locations");
    ASSERT_EQ(locations.status, 200) << locations.body;
    for (const auto& l : Json::parse(locations.body, nullptr, false))
      if (l.value("id", std::int64_t{-1}) == location_id)
        location_says = !l.value("available", true) &&
                        l.value("error", "") == fmt::format("recordings folder is not available: {}: {}", hung_dir,
                                                            kNotAnswering);
    ASSERT_EQ(Call("GET", "storage").status, 200);
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_TRUE(location_says) << Call("GET", "storage/locations").body;
  EXPECT_TRUE(cameras_say) << Call("GET", "status").body;
  drive_->Resume();
  const std::int64_t resumed_at = NowNanos();

  // The healthy camera recorded the whole time, losing nothing.
  ASSERT_TRUE(Until([&] {
    return !Rows(fmt::format("SELECT id FROM segments WHERE camera_id = 'healthy' AND end_ns >= {}", resumed_at))
                .empty();
  })) << nvr_->Log();
  const double covered = Covered("healthy", hung_at, resumed_at);
  const Json healthy = Recorders(Call("GET", "status"))["healthy"];
  std::printf("hung drive: %.0f s hang, healthy camera covered %.1f %%, frames skipped %lld, %d API answers\n",
              static_cast<double>(resumed_at - hung_at) / 1e9, covered * 100,
              static_cast<long long>(healthy.value("frames_skipped", std::int64_t{-1})), answers);
  EXPECT_GE(covered, 0.9);
  EXPECT_EQ(healthy.value("frames_skipped", std::int64_t{-1}), 0) << healthy.dump();
  EXPECT_EQ(healthy.value("last_error", ""), "") << healthy.dump();

  // The cameras on the drive record again.
  for (const auto& id : hung_cameras)
    EXPECT_TRUE(Until([&] {
      return !Rows(fmt::format("SELECT id FROM segments WHERE camera_id = '{}' AND complete = 1 AND root = '{}' AND "
                               "start_ns > {}",
                               id, hung_dir, resumed_at))
                  .empty();
    })) << id << nvr_->Log();
}

}  // namespace
}  // namespace orvane::e2e
