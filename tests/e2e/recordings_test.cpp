// Recordings through the API against the running service: segments recorded
// from the GStreamer test camera (H.264 with B-frames and AAC, H.265 with
// Opus) play as HLS in ffmpeg over HTTPS with a Bearer token, and export as
// one MP4 that ends where the camera's track layout changed.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/process.hpp"

namespace orvane::e2e {
namespace {

using namespace std::chrono_literals;

constexpr auto kStartLimit = 120s;
constexpr auto kStopLimit = 60s;
constexpr auto kRecordLimit = 180s;

// Unix seconds with all nine fraction digits.
std::string Seconds(std::int64_t ns) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%lld.%09lld", static_cast<long long>(ns / 1'000'000'000),
                static_cast<long long>(ns % 1'000'000'000));
  return buf;
}

struct Packet {
  int stream = 0;
  double pts = 0, dts = 0;
};

class Recordings : public ::testing::Test {
 protected:
  void SetUp() override {
    camera_.emplace(std::vector<std::string>{ORVANE_TEST_CAMERA, "--stream", "/a=h264baac", "--stream", "/b=h265opus"},
                    dir_.path(), Background::Read::kStdout);
    auto port = camera_->WaitForLine("PORT ", 30s);
    ASSERT_TRUE(port) << camera_->Log();
    camera_url_ = "rtsp://127.0.0.1:" + port->substr(5);
    std::ofstream(dir_.File("orvane-nvr.json"))
        << R"({"data_dir": "data", "recordings_dir": "data/recordings",
               "https_address": "127.0.0.1:0", "rtsps_address": "127.0.0.1:0"})";
    auto user = RunProgram({ORVANE_BINARY, "user", "add", "-name", "watcher"}, dir_.path());
    ASSERT_EQ(user.status, 0) << user.err;
    password_ = user.out.substr(user.out.find(": ") + 2, 20);
    // Two-second segments, so that a few seconds make several files.
    Sql("UPDATE users SET must_change_password = 0");
    Sql("INSERT INTO settings (key, value) VALUES ('settings', '{\"segment_seconds\": 2, \"min_free_percent\": 0}') "
        "ON CONFLICT(key) DO UPDATE SET value = excluded.value");
    Sql("INSERT INTO cameras (id, name, main_url, created_at, updated_at) VALUES ('door', 'Door', '" + camera_url_ +
        "/a', 0, 0), ('yard', 'Yard', '" + camera_url_ + "/b', 0, 0)");
  }

  std::string Sql(const std::string& sql) { return RunProgram({"sqlite3", dir_.File("data/orvane-nvr.db"), sql}, dir_.path()).out; }

  void Start() {
    nvr_.emplace(std::vector<std::string>{ORVANE_BINARY, "serve"}, dir_.path());
    auto started = nvr_->WaitForLine("Orvane-NVR ", kStartLimit);
    ASSERT_TRUE(started) << nvr_->Log();
    https_ = "https://127.0.0.1:" + std::to_string(PortAfter(*started, "HTTPS"));
    auto login = RunProgram({"curl", "-sk", "-H", "Content-Type: application/json", "--data",
                             R"({"username":"watcher","password":")" + password_ + R"("})", https_ + "/api/v1/login"},
                            dir_.path());
    auto j = nlohmann::json::parse(login.out, nullptr, false);
    ASSERT_TRUE(j.is_object() && j.contains("token")) << login.out << login.err;
    token_ = j["token"].get<std::string>();
  }
  void Stop() {
    nvr_->Signal(SIGTERM);
    auto status = nvr_->Wait(kStopLimit);
    ASSERT_TRUE(status) << nvr_->Log();
    EXPECT_EQ(*status, 0) << nvr_->Log();
    nvr_.reset();
  }

  // Complete rows of the camera's main stream: id, start and end (ns), codec.
  struct Row {
    std::int64_t id, start, end;
    std::string codec;
  };
  std::vector<Row> Complete(const std::string& camera) {
    std::vector<Row> rows;
    for (const auto& line : Lines(Sql("SELECT id, start_ns, end_ns, codec FROM segments WHERE camera_id = '" + camera +
                                      "' AND complete = 1 ORDER BY start_ns"))) {
      std::istringstream in(line);
      Row r{};
      char bar;
      in >> r.id >> bar >> r.start >> bar >> r.end >> bar;
      std::getline(in, r.codec);
      rows.push_back(r);
    }
    return rows;
  }
  // Waits until the camera has `n` complete rows whose codec is `codec`.
  std::vector<Row> WaitForRows(const std::string& camera, std::size_t n, const std::string& codec) {
    const auto deadline = std::chrono::steady_clock::now() + kRecordLimit;
    for (;;) {
      auto rows = Complete(camera);
      if (std::count_if(rows.begin(), rows.end(), [&](const Row& r) { return r.codec == codec; }) >=
          static_cast<long>(n))
        return rows;
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "no " << n << " complete " << codec << " segments of " << camera << "\n" << nvr_->Log();
        return rows;
      }
      std::this_thread::sleep_for(200ms);
    }
  }

  std::string Bearer() const { return "Authorization: Bearer " + token_; }
  // ffmpeg's and ffprobe's header option: each line ends with CRLF.
  std::string BearerHeaders() const { return Bearer() + "\r\n"; }

  Output Curl(const std::string& path, const std::string& out_file) {
    return RunProgram({"curl", "-sk", "-o", out_file, "-w", "%{http_code}", "-H", Bearer(), https_ + path},
                      dir_.path());
  }
  std::vector<std::string> StreamCodecs(const std::string& input) {
    std::vector<std::string> args = {"ffprobe", "-v", "error"};
    if (input.starts_with("https:")) args.insert(args.end(), {"-headers", BearerHeaders()});
    args.insert(args.end(), {"-show_entries", "stream=codec_name", "-of", "csv=p=0", input});
    auto r = RunProgram(args, dir_.path());
    EXPECT_EQ(r.status, 0) << r.err;
    // The HLS demuxer lists its streams twice, under the program and alone.
    std::vector<std::string> out;
    for (auto& line : Lines(r.out))
      if (std::find(out.begin(), out.end(), line) == out.end()) out.push_back(line);
    return out;
  }
  std::vector<Packet> Packets(const std::string& input) {
    std::vector<std::string> args = {"ffprobe", "-v", "error"};
    if (input.starts_with("https:")) args.insert(args.end(), {"-headers", BearerHeaders()});
    args.insert(args.end(),
                {"-show_packets", "-show_entries", "packet=stream_index,pts_time,dts_time", "-of", "csv=p=0", input});
    auto r = RunProgram(args, dir_.path());
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<Packet> out;
    for (const auto& line : Lines(r.out)) {
      Packet p;
      if (std::sscanf(line.c_str(), "%d,%lf,%lf", &p.stream, &p.pts, &p.dts) == 3) out.push_back(p);
    }
    return out;
  }
  // ffmpeg decodes the whole input and says nothing.
  void DecodesCleanly(const std::string& input) {
    std::vector<std::string> args = {"ffmpeg", "-nostdin", "-v", "error"};
    if (input.starts_with("https:")) args.insert(args.end(), {"-headers", BearerHeaders()});
    args.insert(args.end(), {"-i", input, "-f", "null", "-"});
    auto r = RunProgram(args, dir_.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
  }

  TempDir dir_;
  std::optional<Background> camera_;
  std::optional<Background> nvr_;
  std::string camera_url_, password_, https_, token_;
};

// Video decode times rise, with no gap of more than a few frames anywhere;
// the last one lies near the end of `seconds`.
void ExpectContinuousVideo(const std::vector<Packet>& packets, double seconds) {
  std::vector<double> dts;
  for (const auto& p : packets)
    if (p.stream == 0) dts.push_back(p.dts);
  ASSERT_GT(dts.size(), 25u);
  for (std::size_t i = 1; i < dts.size(); ++i) {
    EXPECT_GT(dts[i], dts[i - 1]) << "packet " << i;
    EXPECT_LT(dts[i] - dts[i - 1], 0.2) << "a gap at packet " << i;
  }
  EXPECT_NEAR(dts.back(), seconds, 0.3);
}

TEST_F(Recordings, PlayAsHlsAndExportUpToALayoutChange) {
  ASSERT_NO_FATAL_FAILURE(Start());
  struct Camera {
    std::string id, codec;
    std::vector<std::string> streams;
  };
  const Camera cameras[] = {{"door", "h264,aac", {"h264", "aac"}}, {"yard", "h265,opus", {"hevc", "opus"}}};
  for (const Camera& cam : cameras) {
    SCOPED_TRACE(cam.id);
    auto rows = WaitForRows(cam.id, 4, cam.codec);
    ASSERT_GE(rows.size(), 4u);
    // Three whole files and part of a fourth.
    const std::int64_t from = rows[0].start, to = rows[3].start + 500'000'000;
    const std::string playlist = "/api/v1/cameras/" + cam.id + "/hls/main/index.m3u8?from=" + Seconds(from) +
                                 "&to=" + Seconds(to);
    auto got = Curl(playlist, dir_.File("index.m3u8"));
    ASSERT_EQ(got.out, "200") << got.err;
    std::ifstream f(dir_.File("index.m3u8"));
    std::stringstream text;
    text << f.rdbuf();
    const auto lines = Lines(text.str());
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("#EXTINF:"); }),
              4)
        << text.str();

    DecodesCleanly(https_ + playlist);
    EXPECT_EQ(StreamCodecs(https_ + playlist), cam.streams);
    // Presentation goes on across the files: about 2 s each, no jumps.
    const auto packets = Packets(https_ + playlist);
    ExpectContinuousVideo(packets, (rows[3].end - rows[0].start) / 1e9);
    if (cam.id == "door") {
      EXPECT_TRUE(std::any_of(packets.begin(), packets.end(),
                              [](const Packet& p) { return p.stream == 0 && p.pts != p.dts; }))
          << "the camera's B-frames reach the player";
    }
    EXPECT_EQ(StreamCodecs(https_ + playlist + "&audio=0"), std::vector<std::string>{cam.streams[0]});
  }

  // An export from the middle of a fragment: whole fragments from the one
  // holding "from", both tracks, decode times rising across the files.
  auto door = Complete("door");
  const std::int64_t from = door[0].start + 1'500'000'000, to = from + 5'000'000'000;
  auto got = Curl("/api/v1/cameras/door/export?from=" + Seconds(from) + "&to=" + Seconds(to), dir_.File("export.mp4"));
  ASSERT_EQ(got.out, "200") << got.err;
  EXPECT_EQ(StreamCodecs(dir_.File("export.mp4")), (std::vector<std::string>{"h264", "aac"}));
  DecodesCleanly(dir_.File("export.mp4"));
  {
    const auto packets = Packets(dir_.File("export.mp4"));
    std::vector<double> dts;
    for (const auto& p : packets)
      if (p.stream == 0) dts.push_back(p.dts);
    ASSERT_FALSE(dts.empty());
    for (std::size_t i = 1; i < dts.size(); ++i) EXPECT_GT(dts[i], dts[i - 1]) << "packet " << i;
    // The camera's GOP is one second: at most one more at each end.
    const double span = dts.back() - dts.front();
    EXPECT_GT(span, 5.0 - 0.2);
    EXPECT_LT(span, 5.0 + 2.0 + 0.1);
  }

  // A segment still being written is not served. The segments are 2 s long,
  // so the one asked for may have been finished meanwhile: then ask again.
  bool refused = false;
  for (int attempt = 0; attempt < 10 && !refused; ++attempt) {
    const auto open = Lines(Sql("SELECT id FROM segments WHERE camera_id = 'door' AND complete = 0"));
    ASSERT_FALSE(open.empty());
    got = Curl("/api/v1/cameras/door/hls/main/" + open[0] + "/media.m4s?t=0", dir_.File("open.json"));
    if (got.out == "404") {
      refused = true;
    } else {
      EXPECT_EQ(Lines(Sql("SELECT complete FROM segments WHERE id = " + open[0])), std::vector<std::string>{"1"})
          << "served while still being written";
    }
  }
  EXPECT_TRUE(refused);

  // The camera's stream changes to H.265 with Opus: an export across the
  // change ends, cleanly, where the first layout ends.
  ASSERT_NO_FATAL_FAILURE(Stop());
  door = Complete("door");
  const std::int64_t last_start = door.back().start, first_end = door.back().end;
  Sql("UPDATE cameras SET main_url = '" + camera_url_ + "/b' WHERE id = 'door'");
  ASSERT_NO_FATAL_FAILURE(Start());
  door = WaitForRows("door", 2, "h265,opus");
  got = Curl("/api/v1/cameras/door/export?from=" + Seconds(door[0].start) + "&to=" + Seconds(door.back().end),
             dir_.File("changed.mp4"));
  ASSERT_EQ(got.out, "200") << got.err;
  EXPECT_EQ(StreamCodecs(dir_.File("changed.mp4")), (std::vector<std::string>{"h264", "aac"}));
  DecodesCleanly(dir_.File("changed.mp4"));
  const auto packets = Packets(dir_.File("changed.mp4"));
  double last = 0;
  for (const auto& p : packets)
    if (p.stream == 0) last = std::max(last, p.dts);
  // The video ends inside the last H.264 file. A file's end is that of its
  // longest track, and the audio runs ahead of the video by the camera's
  // encoder delay, which a loaded machine stretches past half a second: the
  // last frame is not measured against that end. The slack covers B-frame
  // reordering and the last frame's own duration.
  EXPECT_GT(last, (last_start - door[0].start) / 1e9 - 0.2) << "the export reaches the last H.264 file";
  EXPECT_LT(last, (first_end - door[0].start) / 1e9 + 0.2) << "the export stops at the first H.265 file";
  ASSERT_NO_FATAL_FAILURE(Stop());
}

// The setup the manual teaches: no recordings folder of its own, a folder
// added under Storage as a record location, files of about 20 s. An export
// from inside a file plays from 0 for what was asked; one across a damaged
// fragment ends as a broken transfer; and after the rows are lost (a
// restore), `reindex` without -dir finds the files in that folder.
TEST_F(Recordings, ARecordLocationExportsFromZeroBreaksOnDamageAndReindexes) {
  Sql("DELETE FROM cameras WHERE id = 'yard'");
  Sql("UPDATE settings SET value = '{\"segment_seconds\": 20, \"min_free_percent\": 0, \"no_recordings_dir\": true}' "
      "WHERE key = 'settings'");
  auto boss = RunProgram({ORVANE_BINARY, "user", "add", "-name", "boss", "-role", "admin"}, dir_.path());
  ASSERT_EQ(boss.status, 0) << boss.err;
  Sql("UPDATE users SET must_change_password = 0");
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string boss_password = boss.out.substr(boss.out.find(": ") + 2, 20);
  auto login = RunProgram({"curl", "-sk", "-H", "Content-Type: application/json", "--data",
                           R"({"username":"boss","password":")" + boss_password + R"("})", https_ + "/api/v1/login"},
                          dir_.path());
  const auto admin = nlohmann::json::parse(login.out, nullptr, false);
  ASSERT_TRUE(admin.is_object() && admin.contains("token")) << login.out;
  const std::string disk = dir_.File("disk");
  std::filesystem::create_directories(disk);
  const std::string location = nlohmann::json{{"path", disk}, {"role", "record"}}.dump();
  auto added = RunProgram({"curl", "-sk", "-w", "%{http_code}", "-H",
                           "Authorization: Bearer " + admin["token"].get<std::string>(), "-H",
                           "Content-Type: application/json", "--data", location, https_ + "/api/v1/storage/locations"},
                          dir_.path());
  ASSERT_TRUE(added.out.ends_with("201")) << added.out;

  // A file long enough for 3.5 s + 12 s.
  std::vector<Row> rows;
  const auto deadline = std::chrono::steady_clock::now() + kRecordLimit;
  for (;;) {
    rows = Complete("door");
    if (!rows.empty() && rows.back().end - rows.back().start > 16'000'000'000) break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no file of 16 s\n" << nvr_->Log();
    std::this_thread::sleep_for(200ms);
  }
  const Row row = rows.back();
  ASSERT_EQ(Lines(Sql("SELECT root FROM segments WHERE id = " + std::to_string(row.id))),
            std::vector<std::string>{disk});

  const std::int64_t from = row.start + 3'500'000'000, to = from + 12'000'000'000;
  auto got = Curl("/api/v1/cameras/door/export?from=" + Seconds(from) + "&to=" + Seconds(to), dir_.File("clip.mp4"));
  ASSERT_EQ(got.status, 0) << got.err;
  ASSERT_EQ(got.out, "200");
  auto probed = RunProgram({"ffprobe", "-v", "error", "-show_entries", "format=start_time,duration", "-of", "csv=p=0",
                            dir_.File("clip.mp4")},
                           dir_.path());
  double start = -1, duration = -1;
  ASSERT_EQ(std::sscanf(probed.out.c_str(), "%lf,%lf", &start, &duration), 2) << probed.out << probed.err;
  EXPECT_NEAR(start, 0, 0.2) << "the clip starts at its first sample, not where it lay in its file";
  EXPECT_NEAR(duration, 12, 1.5);

  // The second fragment of the file damaged, as by a bad sector: the
  // download breaks off instead of ending like a whole file.
  const std::string file = disk + "/" + Lines(Sql("SELECT path FROM segments WHERE id = " + std::to_string(row.id)))[0];
  std::string bytes;
  {
    std::ifstream in(file, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  const auto second = bytes.find("moof", bytes.find("moof") + 4);
  ASSERT_NE(second, std::string::npos);
  bytes.replace(second, 4, "junk");
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  got = Curl("/api/v1/cameras/door/export?from=" + Seconds(row.start) + "&to=" + Seconds(row.end),
             dir_.File("damaged.mp4"));
  EXPECT_NE(got.status, 0) << "curl saw a finished download: " << got.out;
  EXPECT_TRUE(nvr_->WaitForLine("api: export door-main-", 30s)) << nvr_->Log();

  // The rows lost, as after restoring an older database: reindex without
  // -dir searches the record location as "Find recordings" does.
  ASSERT_NO_FATAL_FAILURE(Stop());
  Sql("DELETE FROM segments");
  auto reindexed = RunProgram({ORVANE_BINARY, "reindex"}, dir_.path());
  ASSERT_EQ(reindexed.status, 0) << reindexed.err;
  EXPECT_TRUE(reindexed.out.starts_with("indexed ")) << reindexed.out;
  EXPECT_NE(reindexed.out, "indexed 0 recording files\n");
  EXPECT_FALSE(Complete("door").empty()) << reindexed.out;
}

}  // namespace
}  // namespace orvane::e2e
