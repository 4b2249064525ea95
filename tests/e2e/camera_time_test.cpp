// Recording from GStreamer test cameras that do to time what real ones do: a
// camera that stops its media for 20 s while its session and RTCP go on, and
// one whose video leaves 2 s after its audio. Each row holds what was
// recorded and nothing more: its length is its video's, its audio lies with
// its video, and rows join where the camera's media went on.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/e2e/process.hpp"

namespace orvane::e2e {
namespace {

using namespace std::chrono_literals;

constexpr auto kStartLimit = 120s;
constexpr auto kStopLimit = 60s;
constexpr auto kRecordLimit = 180s;
constexpr double kAudioFrame = 1024.0 / 48000;  // AAC at 48 kHz

struct Row {
  std::int64_t start = 0, end = 0;  // ns
  std::string path;
};

struct Sample {
  double dts = 0, duration = 0;  // seconds from the file's start
};

class CameraTime : public ::testing::Test {
 protected:
  // A test camera with `modes` serving "/c" as H.264 with AAC, recorded by the
  // service in segments of 4 s.
  void Start(const std::vector<std::string>& modes) { StartCameras({modes}); }
  // One such camera for each set of modes, with the ids "cam", "cam1", "cam2"...
  void StartCameras(const std::vector<std::vector<std::string>>& cameras) {
    std::vector<std::string> ports;
    for (const auto& modes : cameras) {
      std::vector<std::string> args = {ORVANE_TEST_CAMERA, "--stream", "/c=h264aac"};
      args.insert(args.end(), modes.begin(), modes.end());
      Background& camera = cameras_.emplace_back(args, dir_.path(), Background::Read::kStdout);
      auto port = camera.WaitForLine("PORT ", 30s);
      ASSERT_TRUE(port) << camera.Log();
      ports.push_back(port->substr(5));
    }
    std::ofstream(dir_.File("orvane-nvr.json"))
        << R"({"data_dir": "data", "recordings_dir": "data/recordings",
               "https_address": "127.0.0.1:0", "rtsps_address": "127.0.0.1:0"})";
    auto user = RunProgram({ORVANE_BINARY, "user", "add", "-name", "watcher"}, dir_.path());
    ASSERT_EQ(user.status, 0) << user.err;
    Sql("INSERT INTO settings (key, value) VALUES ('settings', '{\"segment_seconds\": 4, \"min_free_percent\": 0}') "
        "ON CONFLICT(key) DO UPDATE SET value = excluded.value");
    for (std::size_t i = 0; i < ports.size(); ++i) {
      const std::string id = i == 0 ? "cam" : fmt::format("cam{}", i);
      Sql(fmt::format("INSERT INTO cameras (id, name, main_url, created_at, updated_at) VALUES ('{}', '{}', "
                      "'rtsp://127.0.0.1:{}/c', 0, 0)",
                      id, id, ports[i]));
    }
    nvr_.emplace(std::vector<std::string>{ORVANE_BINARY, "serve"}, dir_.path());
    ASSERT_TRUE(nvr_->WaitForLine("Orvane-NVR ", kStartLimit)) << nvr_->Log();
  }
  void Stop() {
    nvr_->Signal(SIGTERM);
    auto status = nvr_->Wait(kStopLimit);
    ASSERT_TRUE(status) << nvr_->Log();
    EXPECT_EQ(*status, 0) << nvr_->Log();
  }

  std::string Sql(const std::string& sql) {
    return RunProgram({"sqlite3", dir_.File("data/orvane-nvr.db"), sql}, dir_.path()).out;
  }
  std::vector<Row> Complete(const std::string& camera = "cam") {
    std::vector<Row> rows;
    for (const auto& line : Lines(Sql("SELECT start_ns, end_ns, path FROM segments WHERE complete = 1 AND camera_id = '" +
                                      camera + "' ORDER BY start_ns"))) {
      std::istringstream in(line);
      Row r;
      char bar;
      in >> r.start >> bar >> r.end >> bar;
      std::getline(in, r.path);
      rows.push_back(r);
    }
    return rows;
  }
  // Waits until `done` holds for the complete rows.
  template <class F>
  void WaitForRows(F done, const std::string& camera = "cam") {
    const auto deadline = std::chrono::steady_clock::now() + kRecordLimit;
    while (!done(Complete(camera))) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "the rows did not come\n" << nvr_->Log();
        return;
      }
      std::this_thread::sleep_for(200ms);
    }
  }

  std::vector<Sample> Samples(const std::string& file, const char* stream) {
    auto r = RunProgram({"ffprobe", "-v", "error", "-select_streams", stream, "-show_entries",
                         "packet=dts_time,duration_time", "-of", "csv=p=0", file},
                        dir_.path());
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<Sample> out;
    for (const auto& line : Lines(r.out)) {
      Sample s;
      if (std::sscanf(line.c_str(), "%lf,%lf", &s.dts, &s.duration) == 2) out.push_back(s);
    }
    return out;
  }
  double StreamSeconds(const std::string& file, const char* stream) {
    auto r = RunProgram({"ffprobe", "-v", "error", "-select_streams", stream, "-show_entries", "stream=duration", "-of",
                         "csv=p=0", file},
                        dir_.path());
    EXPECT_EQ(r.status, 0) << r.err;
    return std::atof(r.out.c_str());
  }

  // Every file decodes, its row is as long as its video (within a frame),
  // its audio lies within its video, both last as long within 1 s, and no
  // frame is a frozen picture. Returns the gaps between consecutive rows.
  std::vector<double> CheckRows(const std::vector<Row>& rows) {
    std::vector<double> gaps;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const std::string file = dir_.File("data/recordings/" + rows[i].path);
      SCOPED_TRACE(file);
      auto decoded = RunProgram({"ffmpeg", "-nostdin", "-v", "error", "-i", file, "-f", "null", "-"}, dir_.path());
      EXPECT_EQ(decoded.status, 0) << decoded.err;
      EXPECT_EQ(decoded.err, "");
      const auto video = Samples(file, "v:0");
      const auto audio = Samples(file, "a:0");
      if (video.empty()) {
        ADD_FAILURE() << "no video";
        continue;
      }
      for (std::size_t f = 1; f < video.size(); ++f) EXPECT_LT(video[f].dts - video[f - 1].dts, 1.0) << "frame " << f;
      const double video_start = video.front().dts;
      const double video_end = video.back().dts + video.back().duration;
      const double length = static_cast<double>(rows[i].end - rows[i].start) / 1e9;
      EXPECT_NEAR(length, video_end - video_start, video.back().duration + 0.001) << "the row is its video";
      for (const auto& a : audio) {
        EXPECT_GE(a.dts, video_start - 0.001);
        EXPECT_LE(a.dts + a.duration, video_end + kAudioFrame + 0.001);
      }
      EXPECT_NEAR(StreamSeconds(file, "a:0"), StreamSeconds(file, "v:0"), 1.0);
      if (i + 1 < rows.size()) gaps.push_back(static_cast<double>(rows[i + 1].start - rows[i].end) / 1e9);
    }
    return gaps;
  }

  TempDir dir_;
  std::deque<Background> cameras_;
  std::optional<Background> nvr_;
};

TEST_F(CameraTime, APauseInTheMediaIsNotRecorded) {
  ASSERT_NO_FATAL_FAILURE(Start({"--pause", "6:20"}));
  // A whole segment after the pause.
  WaitForRows([](const std::vector<Row>& rows) {
    return rows.size() >= 2 && rows.back().start - rows.front().start > 30'000'000'000;
  });
  ASSERT_NO_FATAL_FAILURE(Stop());
  const auto rows = Complete();
  const auto gaps = CheckRows(rows);
  std::string seen;  // for a failure's message
  for (const auto& r : rows) seen += fmt::format("{} {:.3f} s\n", r.path, static_cast<double>(r.end - r.start) / 1e9);
  seen += nvr_->Log();
  int pauses = 0;
  for (const double gap : gaps) {
    EXPECT_GE(gap, -kAudioFrame - 0.001) << "rows overlap";
    if (gap > 1) {
      ++pauses;
      EXPECT_GT(gap, 5) << "the pause, not recorded";
    } else {
      EXPECT_LE(gap, kAudioFrame + 0.001) << "rows join\n" << seen;
    }
  }
  EXPECT_EQ(pauses, 1) << seen;
}

TEST_F(CameraTime, LateVideoKeepsItsAudio) {
  ASSERT_NO_FATAL_FAILURE(Start({"--video-delay", "2000"}));
  WaitForRows([](const std::vector<Row>& rows) { return rows.size() >= 3; });
  ASSERT_NO_FATAL_FAILURE(Stop());
  for (const double gap : CheckRows(Complete())) EXPECT_LE(std::abs(gap), kAudioFrame + 0.001) << "rows join";
}

// Cameras whose RTP timestamps jump 6 s in, by 2 s back and by 2 s ahead,
// while their media flows on: no file squeezes frames together or stretches
// one over the jump.
TEST_F(CameraTime, TimestampJumpsAreNotWrittenIntoFiles) {
  ASSERT_NO_FATAL_FAILURE(StartCameras({{"--jump", "6:-2000"}, {"--jump", "6:2000"}}));
  for (const char* camera : {"cam", "cam1"}) {
    // A whole segment after the jump.
    WaitForRows([](const std::vector<Row>& rows) {
      return !rows.empty() && rows.back().start - rows.front().start > 14'000'000'000;
    }, camera);
  }
  ASSERT_NO_FATAL_FAILURE(Stop());
  for (const char* camera : {"cam", "cam1"}) {
    SCOPED_TRACE(camera);
    const auto rows = Complete(camera);
    ASSERT_GE(rows.size(), 3u);
    std::size_t frames = 0;
    for (const auto& row : rows) {
      const std::string file = dir_.File("data/recordings/" + row.path);
      SCOPED_TRACE(file);
      const auto video = Samples(file, "v:0");
      ASSERT_FALSE(video.empty());
      frames += video.size();
      int squeezed = 0, stretched = video.back().duration > 0.5;
      double shortest = 1, longest = video.back().duration;
      for (std::size_t f = 1; f < video.size(); ++f) {
        const double step = video[f].dts - video[f - 1].dts;
        squeezed += step < 0.001;
        stretched += step > 0.5;
        shortest = std::min(shortest, step);
        longest = std::max(longest, step);
      }
      EXPECT_EQ(squeezed, 0) << "frames less than 1 ms apart; the closest " << shortest << " s";
      EXPECT_EQ(stretched, 0) << "frames longer than 0.5 s; the longest " << longest << " s";
    }
    EXPECT_GT(frames, 300u) << "14 s of 25 fps, less what waited for a key frame";
  }
}

}  // namespace
}  // namespace orvane::e2e
