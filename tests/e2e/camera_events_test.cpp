// A camera's own events through the running service: the fake camera of
// tests/peers answers ONVIF (its pull-point feed fed at run time, and a JPEG
// behind its snapshot address) and the GStreamer test camera gives the video.
// The camera records only around events with 5 s before each: a pushed
// motion becomes an event row, start and end notices on the live stream, a
// private snapshot, and a segment that begins before the motion and plays.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/signed_in.hpp"

namespace orvane::e2e {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr auto kLimit = kUntilLimit;

std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// An ONVIF cell-motion notification of the camera's one video source.
std::string Motion(bool on) {
  return std::string(
             "<wsnt:NotificationMessage><wsnt:Topic Dialect=\"http://www.onvif.org/ver10/tev/topicExpression/"
             "ConcreteSet\">tns1:RuleEngine/CellMotionDetector/Motion</wsnt:Topic><wsnt:Message>"
             "<tt:Message UtcTime=\"2024-01-01T00:00:00Z\" PropertyOperation=\"Changed\"><tt:Source>"
             "<tt:SimpleItem Name=\"VideoSourceConfigurationToken\" Value=\"vsc0\"/></tt:Source><tt:Data>"
             "<tt:SimpleItem Name=\"IsMotion\" Value=\"") +
         (on ? "true" : "false") + "\"/></tt:Data></tt:Message></wsnt:Message></wsnt:NotificationMessage>";
}

std::int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class CameraEvents : public SignedInService {
 protected:
  // One row of a query on the service's database, '|'-separated; empty when none.
  std::string Row(const std::string& sql) {
    auto r = RunProgram({"sqlite3", "-cmd", ".timeout 10000", dir_.path() + "/data/orvane-nvr.db", sql}, dir_.path());
    return r.out.empty() ? "" : r.out.substr(0, r.out.find('\n'));
  }
  std::int64_t Number(const std::string& sql) {
    const std::string r = Row(sql);
    return r.empty() ? -1 : std::stoll(r);
  }
  // The main stream's entry in GET status, or null.
  Json MainStream(const std::string& camera) {
    const Json st = Json::parse(Curl("GET", "status", admin_).body, nullptr, false);
    if (!st.is_object() || !st.contains("cameras")) return nullptr;
    for (const auto& c : st["cameras"])
      if (c.value("id", "") == camera)
        for (const auto& s : c.value("streams", Json::array()))
          if (s.value("stream", "") == "main") return s;
    return nullptr;
  }
  bool Recording(const std::string& camera) {
    const Json s = MainStream(camera);
    return s.is_object() && s.value("recorder", Json::object()).value("recording", false);
  }
  // Starts the fake camera of tests/peers with `script`; its port, or 0.
  int StartCamera(const Json& script) {
    std::ofstream(dir_.File("onvif.json")) << script.dump();
    camera_ = std::make_unique<Background>(
        std::vector<std::string>{ORVANE_FAKE_CAMERA, "--script", dir_.File("onvif.json"), "--log"}, dir_.path(),
        Background::Read::kStdout);
    auto listening = camera_->WaitForLine("listening ", 30s);
    if (!listening) {
      ADD_FAILURE() << camera_->Log();
      return 0;
    }
    return std::stoi(listening->substr(listening->rfind(':') + 1));
  }
  // Posts notifications to the fake camera's feed.
  void Push(int port, const std::string& notes) {
    auto r = RunProgram({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--data-binary", notes,
                         "http://127.0.0.1:" + std::to_string(port) + "/fake/onvif/notify"},
                        dir_.path());
    ASSERT_EQ(r.out, "204") << r.err;
  }

  std::unique_ptr<Background> camera_;
};

TEST_F(CameraEvents, PushedMotionGivesRowNoticesSnapshotAndRecordingAroundIt) {
  Background video({ORVANE_TEST_CAMERA, "--stream", "/cam=h264"}, dir_.path(), Background::Read::kStdout);
  auto video_port = video.WaitForLine("PORT ", 30s);
  ASSERT_TRUE(video_port) << video.Log();

  // The camera's picture: a real JPEG, served behind a digest login.
  const auto made = RunProgram({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=1", "-frames:v",
                                "1", "-y", dir_.File("snap.jpg")},
                               dir_.path());
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string jpeg = ReadAll(dir_.File("snap.jpg"));
  ASSERT_GT(jpeg.size(), 100u);
  const Json script = {
      {"device", "onvif"},
      {"username", "admin"},
      {"password", "dome secret"},
      {"auth", {"digest"}},
      {"onvif",
       {{"services", {"device", "media", "events"}},
        {"stream_paths", {{"prof0", "/cam"}, {"prof1", "/none"}}},
        {"snapshot_uri", "http://192.0.2.1:{port}/snap.jpg"}}},
      {"routes",
       {{{"method", "GET"},
         {"path", "/snap.jpg"},
         {"login", true},
         {"headers", {{"Content-Type", "image/jpeg"}}},
         {"body_hex", Hex(jpeg)}}}}};
  const int port = StartCamera(script);
  ASSERT_GT(port, 0);
  Background& cam = *camera_;

  // 5 s before an event (the default), 2 s after it, motion of 2 s or more.
  ASSERT_EQ(Curl("PUT", "settings", admin_, R"({"event_post_seconds":2})").status, 200);
  auto created = Curl("POST", "cameras", admin_,
                      Json{{"id", "porch"}, {"name", "Porch"}, {"main_url", "rtsp://127.0.0.1:" + video_port->substr(5) + "/cam"},
                           {"username", "admin"}, {"password", "dome secret"}, {"vendor", "onvif"},
                           {"control_port", port}, {"main_events_only", true}}
                          .dump());
  ASSERT_EQ(created.status, 201) << created.body;

  // Watching the feed, and the stream pulled for its pre-record buffer but
  // not recorded: no event yet.
  Json watcher;
  ASSERT_TRUE(Until([&] {
    const Json c = Json::parse(Curl("GET", "cameras/porch", admin_).body, nullptr, false);
    watcher = c.is_object() ? c.value("status", Json::object()).value("events", Json::object()) : Json::object();
    return watcher.value("state", "") == "watching";
  })) << watcher.dump() << nvr_->Log() << cam.Log();
  EXPECT_EQ(watcher.value("via", ""), "onvif");
  ASSERT_TRUE(Until([&] {
    const Json s = MainStream("porch");
    return s.is_object() && s.value("state", "") == "streaming" &&
           s.value("recorder", Json::object()).contains("video");
  })) << nvr_->Log();
  // The buffer fills from the first frame on: give it more than its 5 s
  // (this is the scene being set, not an outcome awaited).
  const auto filled = std::chrono::steady_clock::now() + 7s;
  ASSERT_TRUE(Until([&] { return std::chrono::steady_clock::now() >= filled; }));
  EXPECT_FALSE(Recording("porch"));
  EXPECT_EQ(Number("SELECT count(*) FROM segments WHERE camera_id = 'porch';"), 0) << "recorded without an event";

  Background follow({"curl", "-sk", "-N", "-H", "Authorization: Bearer " + admin_, base_ + "events/stream"},
                    dir_.path(), Background::Read::kStdout);
  ASSERT_TRUE(follow.WaitForLine(": events", kLimit)) << follow.Log();

  const std::int64_t pushed_at = NowNanos();
  Push(port, Motion(true));
  std::int64_t id = -1;
  ASSERT_TRUE(Until([&] { return (id = Number("SELECT id FROM events WHERE camera_id = 'porch';")) > 0; }))
      << nvr_->Log() << cam.Log();
  const std::int64_t start_ns = Number("SELECT start_ns FROM events WHERE id = " + std::to_string(id) + ";");
  EXPECT_GE(start_ns, pushed_at);
  EXPECT_EQ(Row("SELECT kind, end_ns FROM events WHERE id = " + std::to_string(id) + ";"), "motion|0");
  auto opened = follow.WaitForLine("data: {\"id\":" + std::to_string(id) + ",", kLimit);
  ASSERT_TRUE(opened) << follow.Log();
  const Json notice = Json::parse(opened->substr(6));
  EXPECT_EQ(*opened, "data: {\"id\":" + std::to_string(id) + ",\"camera\":\"porch\",\"kind\":\"motion\",\"start\":\"" +
                         notice.value("start", "") + "\",\"end\":null}");
  EXPECT_NE(follow.Log().find("event: detection\nid: " + std::to_string(id) + "\n" + *opened + "\n\n"), std::string::npos)
      << follow.Log();

  // The event turns recording on.
  ASSERT_TRUE(Until([&] { return Recording("porch"); })) << nvr_->Log();
  // Motion long enough to count (over the 2 s minimum), then quiet.
  const auto counted = std::chrono::steady_clock::now() + 3s;
  ASSERT_TRUE(Until([&] { return std::chrono::steady_clock::now() >= counted; }));
  Push(port, Motion(false));

  // Ended when it went quiet, written a hold (5 s) later; the end notice follows.
  ASSERT_TRUE(Until([&] { return Number("SELECT end_ns FROM events WHERE id = " + std::to_string(id) + ";") > 0; }))
      << nvr_->Log();
  const std::int64_t end_ns = Number("SELECT end_ns FROM events WHERE id = " + std::to_string(id) + ";");
  EXPECT_GE(end_ns - start_ns, 2'000'000'000) << "the motion lasted 3 s";
  auto ended = follow.WaitForLine("\"end\":\"", kLimit);
  ASSERT_TRUE(ended) << follow.Log();
  EXPECT_EQ(ended->substr(0, ended->find(",\"end\":")), opened->substr(0, opened->find(",\"end\":")));

  // One snapshot: the camera's JPEG as it served it, private, at
  // camera/events/day/id.jpg below the recordings folder.
  std::string snap;
  ASSERT_TRUE(Until([&] {
    snap = Row("SELECT snapshot_path FROM events WHERE id = " + std::to_string(id) + ";");
    return !snap.empty();
  })) << nvr_->Log() << cam.Log();
  EXPECT_EQ(snap.substr(0, 13), "porch/events/") << snap;
  EXPECT_EQ(snap.substr(snap.size() - std::to_string(id).size() - 5), "/" + std::to_string(id) + ".jpg") << snap;
  const std::string file = dir_.path() + "/data/recordings/" + snap;
  EXPECT_EQ(ReadAll(file), jpeg);
  struct Mode {
    std::string path;
    mode_t mode;
  };
  const std::string day_dir = file.substr(0, file.rfind('/'));
  const std::string events_dir = day_dir.substr(0, day_dir.rfind('/'));
  for (const Mode& m : {Mode{file, 0600}, Mode{day_dir, 0700}, Mode{events_dir, 0700},
                        Mode{dir_.path() + "/data/recordings/porch", 0750}}) {
    SCOPED_TRACE(m.path);
    struct stat st{};
    ASSERT_EQ(::stat(m.path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, m.mode);
  }
  EXPECT_NE(cam.Log().find("onvif GetSnapshotUri "), std::string::npos) << cam.Log();

  // The recording ends a post time after the event and its segment is
  // complete: it starts seconds before the motion (the pre-record buffer),
  // covers the event and plays.
  ASSERT_TRUE(Until([&] {
    return Number("SELECT count(*) FROM segments WHERE camera_id = 'porch' AND complete = 1;") >= 1 && !Recording("porch");
  })) << nvr_->Log();
  const std::string seg = Row("SELECT start_ns, end_ns, path FROM segments WHERE camera_id = 'porch' ORDER BY start_ns LIMIT 1;");
  ASSERT_FALSE(seg.empty());
  std::istringstream fields(seg);
  std::string seg_start, seg_end, seg_path;
  std::getline(fields, seg_start, '|');
  std::getline(fields, seg_end, '|');
  std::getline(fields, seg_path);
  // A key frame a second; the recorder looks at the event hook once a second.
  EXPECT_LE(std::stoll(seg_start), start_ns - 3'000'000'000) << "the seconds before the event are missing";
  EXPECT_GE(std::stoll(seg_start), start_ns - 8'000'000'000);
  EXPECT_GE(std::stoll(seg_end), end_ns);
  const std::string mp4 = seg_path.starts_with("/") ? seg_path : dir_.path() + "/data/recordings/" + seg_path;
  const auto probe = RunProgram({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                 "stream=codec_name", "-of", "csv=p=0", mp4},
                                dir_.path());
  EXPECT_EQ(probe.out, "h264\n") << probe.err;
  const auto decode = RunProgram({"ffmpeg", "-v", "error", "-i", mp4, "-f", "null", "-"}, dir_.path());
  EXPECT_EQ(decode.status, 0) << decode.err;
  EXPECT_EQ(decode.err, "");

  follow.Signal(SIGTERM);
  (void)follow.Wait(kLimit);
}

// The API reloads a camera's events after each save; saves of one camera at
// the same moment must still leave it one watcher and one subscription.
TEST_F(CameraEvents, SimultaneousSavesLeaveOneWatcher) {
  const Json script = {{"device", "onvif"},
                       {"username", "admin"},
                       {"password", "pw"},
                       {"onvif", {{"services", {"device", "media", "events"}}}}};
  const int port = StartCamera(script);
  ASSERT_GT(port, 0);
  Background& cam = *camera_;
  // Subscriptions the camera holds: made and not yet ended.
  const auto live = [&] {
    const std::string log = cam.Log();
    const auto count = [&](const std::string& what) {
      int n = 0;
      for (auto at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
      return n;
    };
    return count("onvif CreatePullPointSubscription ") - count("onvif Unsubscribe ");
  };
  const auto watching = [&] {
    const Json c = Json::parse(Curl("GET", "cameras/on1", admin_).body, nullptr, false);
    return c.is_object() && c.value("status", Json::object()).value("events", Json::object()).value("state", "") == "watching";
  };
  auto created = Curl("POST", "cameras", admin_,
                      Json{{"id", "on1"}, {"name", "On 1"}, {"main_url", "rtsp://127.0.0.1:9/none"}, {"username", "admin"},
                           {"password", "pw"}, {"vendor", "onvif"}, {"control_port", port}}
                          .dump());
  ASSERT_EQ(created.status, 201) << created.body;
  ASSERT_TRUE(Until(watching)) << nvr_->Log() << cam.Log();

  for (int pair = 0; pair < 10; ++pair) {
    const auto saved = RunProgram({"curl", "-sk", "-Z", "--parallel-immediate", "-X", "PUT", "-H",
                                   "Authorization: Bearer " + admin_, "-H", "Content-Type: application/json", "--data",
                                   Json{{"name", "On " + std::to_string(pair)}, {"main_url", "rtsp://127.0.0.1:9/none"},
                                        {"username", "admin"}, {"vendor", "onvif"}, {"control_port", port}}
                                       .dump(),
                                   "-o", "/dev/null", "-o",
                                   "/dev/null", "-w", "%{http_code}\n", base_ + "cameras/on1", base_ + "cameras/on1"},
                                  dir_.path());
    ASSERT_EQ(saved.out, "200\n200\n") << saved.err;
  }
  // The last watcher watches once it has subscribed; any other left running
  // would hold a subscription of its own.
  ASSERT_TRUE(Until([&] { return watching() && live() == 1; })) << "subscriptions held: " << live() << "\n"
                                                                 << nvr_->Log();

  Push(port, Motion(true));
  ASSERT_TRUE(Until([&] { return Number("SELECT count(*) FROM events WHERE camera_id = 'on1';") >= 1; }))
      << nvr_->Log();
  // Motion long enough to count (a shorter one is deleted), then quiet.
  const auto counted = std::chrono::steady_clock::now() + 3s;
  ASSERT_TRUE(Until([&] { return std::chrono::steady_clock::now() >= counted; }));
  Push(port, Motion(false));
  ASSERT_TRUE(Until([&] { return Number("SELECT count(*) FROM events WHERE camera_id = 'on1' AND end_ns > 0;") >= 1; }))
      << nvr_->Log();
  EXPECT_EQ(Number("SELECT count(*) FROM events WHERE camera_id = 'on1';"), 1);
  EXPECT_EQ(live(), 1);
}

}  // namespace
}  // namespace orvane::e2e
