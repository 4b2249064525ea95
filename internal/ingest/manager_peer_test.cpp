// The manager against the GStreamer test camera on loopback, with a real
// store, a real recordings folder and ffprobe reading what was recorded.
#include <atomic>
#include <ctime>
#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/base/text.hpp"
#include "internal/ingest/camera_testing.hpp"
#include "internal/ingest/fake_timer.hpp"
#include "internal/ingest/manager.hpp"
#include "internal/ingest/manager_peer.hpp"
#include "internal/storage/storage.hpp"
#include "internal/store/sqlite3_testing.hpp"
#include "internal/testing/log_capture.hpp"
#include "internal/testing/process.hpp"
#include "internal/testing/wait.hpp"
#include "internal/tlsutil/certificate.hpp"

namespace orvane::ingest {

namespace {

using namespace std::chrono_literals;
using orvane::testing::WaitUntil;
using testing::FakeTimer;
using orvane::testing::LogCapture;
using testing::TestCamera;

// Setup has a fixed order: SetUp makes the storage, the test adds cameras and may change
// settings_, and Start comes last. Until Start has run manager_ is null, so State, which goes
// through Runner, must not be called before it.
class ManagerPeerTest : public testing::ManagerFixture {
 protected:
  void SetUp() override {
    ManagerFixture::SetUp();
    // A fatal assertion in the base SetUp returns from that function alone, so this check keeps
    // the rest from running on a half-built fixture.
    if (HasFatalFailure()) return;
    const std::string rec = dir_.File("rec");
    std::filesystem::create_directories(rec);
    ASSERT_TRUE(storage::Prepare(rec));
    storage_ = std::make_unique<storage::Storage>(rec, "");
    // Short segments give a test several complete files within its 30 s waits. The events test
    // sets a longer value before Start.
    settings_.SegmentSeconds = 2;
  }
  // `wire` sets hooks for the manager.
  void Start(Timer* timer = nullptr, const std::function<void(ManagerHooks&)>& wire = {}) {
    // The settings must be in the store before the manager starts, as it takes them from there. A
    // later change to settings_ does not reach it.
    ASSERT_TRUE(store_->SaveSettings(ctx_, settings_));
    ManagerHooks hooks{.Timing = timer};
    // This is the last moment to set hooks, since they are moved into the manager next. Calling an
    // empty std::function would throw, hence the check.
    if (wire) wire(hooks);
    manager_ = std::make_unique<Manager>(*store_, *box_, *storage_, nullptr, std::move(hooks));
    ASSERT_TRUE(manager_->Start(ctx_));
  }
  // Returns the camera with its name filled in, so that a test can change a field and pass it to
  // UpdateCamera. Enabled is forced on, whatever the caller gave.
  store::Camera Add(store::Camera c) {
    if (c.Name.empty()) c.Name = c.ID;
    c.Enabled = true;
    EXPECT_TRUE(store_->CreateCamera(ctx_, c));
    return c;
  }
  std::vector<store::Segment> Segments(std::string_view camera, std::string_view stream = "main") {
    // The range reaches from the epoch to the largest nanosecond count an int64 holds, so no row
    // is left out for its time.
    auto rows = store_->SegmentsBetween(ctx_, camera, stream, FromUnixNanos(0), FromUnixNanos(INT64_MAX));
    // The message is evaluated when the check fails and not otherwise, so error() is not touched
    // on a good result. A failed query marks the test as failed but yields an empty list, and
    // polling can go on.
    EXPECT_TRUE(rows) << rows.error().what();
    return rows ? *rows : std::vector<store::Segment>{};
  }
  std::size_t CompleteSegments(std::string_view camera) {
    std::size_t n = 0;
    for (const auto& s : Segments(camera)) n += s.Complete ? 1 : 0;
    return n;
  }
  std::string State(std::string_view camera, std::string_view stream = "main") {
    // Holding the shared_ptr keeps the runner alive during the Status call even if a reload
    // replaces it meanwhile. Without a runner the answer is an empty string, which matches no
    // state the tests wait for.
    auto r = Runner(camera, stream);
    return r ? r->Status().State : "";
  }
  // ffprobe decodes every frame: "h264,<frames>" per video stream.
  void ExpectPlayable(const store::Segment& s, std::string_view codec) {
    const std::string file = storage_->RootDir(s.Root) + "/" + s.Path;
    // stderr is merged into the output so that a decoding error printed ahead of the result breaks
    // the prefix check below, even if ffprobe exits with 0.
    auto r = orvane::testing::Run({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v", "-show_entries",
                                   "stream=codec_name,nb_read_frames", "-of", "csv=p=0", file},
                                  {.merge_stderr = true});
    ASSERT_EQ(r.exit_code, 0) << file << ": " << r.out;
    EXPECT_TRUE(r.out.starts_with(std::string(codec) + ",")) << file << ": " << r.out;
    // For "h264,60" the comma is at 4 and atoi reads "60". Without a comma find returns npos, npos
    // + 1 wraps to 0, and a text that starts with letters parses as 0, which fails the next check.
    const int frames = std::atoi(r.out.substr(r.out.find(',') + 1).c_str());
    EXPECT_GT(frames, 0) << file << ": " << r.out;
  }
  // Rows of one stream follow each other without a gap longer than `gap`,
  // and overlap by no more than the one audio frame (1024 samples at 48 kHz
  // from the test camera) that runs past the video at a cut (a row ends with
  // its longest track): two runners would overlap by seconds.
  void ExpectContiguous(const std::vector<store::Segment>& rows, Duration gap) {
    // In whole numbers this is 21,333,333 ns, about 21.3 ms. The multiplication has to come first,
    // because 1024 / 48000 alone would be 0.
    const Duration audio_frame = 1024 * 1'000'000'000LL / 48000 * 1ns;
    // Each row is compared with the one before it, so an empty or single-row list passes
    // unchecked. Callers have to assert that there are enough rows.
    for (std::size_t i = 1; i < rows.size(); ++i) {
      SCOPED_TRACE(rows[i].Path);
      EXPECT_GE(rows[i].Start, rows[i - 1].End - audio_frame)
          << "overlapping rows: " << FormatDuration(rows[i - 1].End - rows[i].Start);
      EXPECT_LE(rows[i].Start - rows[i - 1].End, gap);
    }
  }

  store::Settings settings_;
  FakeTimer timer_;
};

TEST_F(ManagerPeerTest, RecordsContinuouslyIntoPlayableContiguousSegments) {
  auto camera = TestCamera::Start({"--stream", "/cam=h264aac", "--user", "admin", "--password", "pw"});
  ASSERT_TRUE(camera.has_value()) << camera.error().what();
  // The store keeps the password sealed. The manager opens it with the same box before it logs in
  // to the test camera.
  auto sealed = box_->Seal("pw");
  ASSERT_TRUE(sealed);
  Add({.ID = "door", .MainURL = camera->Url("/cam"), .Username = "admin", .Password = *sealed, .RecordMain = true});
  Start();
  // Three complete rows give at least two joins for the contiguity check.
  ASSERT_TRUE(WaitUntil([&] { return CompleteSegments("door") >= 3; }, 30s));
  EXPECT_TRUE(manager_->Recording("door", "main"));
  auto status = manager_->CameraStatus("door");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->Streams[0].State, "streaming");
  EXPECT_EQ(status->Streams[0].Codecs, (std::vector<std::string>{"H264", "MPEG-4 Audio"}));
  EXPECT_TRUE(status->Streams[0].Recorder.Recording);
  EXPECT_GT(status->Streams[0].Received, 0u);
  // Closing ends the recorder and with it the last file, so the loop below can demand that every
  // row is complete.
  manager_->Close();

  auto rows = Segments("door");
  ASSERT_GE(rows.size(), 3u);
  for (const auto& s : rows) {
    SCOPED_TRACE(s.Path);
    EXPECT_TRUE(s.Complete);
    EXPECT_EQ(s.Codec, "h264,aac");
    ExpectPlayable(s, "h264");
  }
  // With a key frame each second, a cut that lost one whole group of frames would leave a gap
  // about ten times this limit.
  ExpectContiguous(rows, 100ms);
}

TEST_F(ManagerPeerTest, ReconnectsAfterTheCameraRestartsAndRecordingResumes) {
  auto camera = TestCamera::Start({"--stream", "/cam=h264"});
  ASSERT_TRUE(camera.has_value()) << camera.error().what();
  Add({.ID = "door", .MainURL = camera->Url("/cam"), .RecordMain = true});
  // Capturing starts before the manager does, so no retry line is missed.
  LogCapture log;
  Start();
  ASSERT_TRUE(WaitUntil([&] { return CompleteSegments("door") >= 1; }, 30s));

  camera->Stop();
  ASSERT_TRUE(log.WaitFor("retrying in 1s"));
  ASSERT_TRUE(log.WaitFor("retrying in 2s"));  // the camera is still down: the delay grew
  EXPECT_EQ(State("door"), "error");
  // Taken while the camera is down: a complete row that starts later must come from the new
  // connection, not from the file that the outage cut short.
  const Time down = Now();
  ASSERT_TRUE(camera->Restart());
  ASSERT_TRUE(WaitUntil([&] { return State("door") == "streaming"; }, 30s));
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (const auto& s : Segments("door"))
          if (s.Complete && s.Start > down) return true;
        return false;
      },
      30s));
  manager_->Close();
  for (const auto& s : Segments("door")) {
    SCOPED_TRACE(s.Path);
    ExpectPlayable(s, "h264");
  }
  const auto lines = log.Matching("retrying in");
  EXPECT_EQ(lines.front().find("camera \"door\" main: "), 0u) << lines.front();
}

// The local weekday and "HH:MM" of a time.
std::pair<int, std::string> LocalClock(Time t) {
  // Whole seconds convert implicitly to the system clock's own resolution, whatever it is. A finer
  // Time might not.
  const std::time_t tt = std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(t));
  std::tm tm{};
  localtime_r(&tt, &tm);
  // tm_wday counts from 0 for Sunday, the same numbering as the schedule's Days, where 1 is
  // Monday.
  return {tm.tm_wday, fmt::format("{:02}:{:02}", tm.tm_hour, tm.tm_min)};
}

TEST_F(ManagerPeerTest, RecordsOnlyWhileTheScheduleWindowIsOpen) {
  auto camera = TestCamera::Start({"--stream", "/cam=h264"});
  ASSERT_TRUE(camera.has_value()) << camera.error().what();
  // A window that opens an hour from now and lasts ten minutes.
  const auto [day, start] = LocalClock(Now() + 1h);
  // At 14:20:30 the window becomes 15:20 to 15:30. The text drops the seconds, so it opens up to a
  // minute earlier than an hour from now.
  const auto [day2, end] = LocalClock(Now() + 1h + 10min);
  Add({.ID = "door", .MainURL = camera->Url("/cam"), .RecordMain = true,
       .Schedule = {{.Days = {day}, .Start = start, .End = end}}});
  Start(&timer_);
  ASSERT_TRUE(WaitUntil([&] { return State("door") == "streaming"; }, 30s));
  // The stream is already connected, so an empty list after two seconds means that the schedule
  // held recording back, not that no video came.
  std::this_thread::sleep_for(2s);
  EXPECT_FALSE(manager_->Recording("door", "main"));
  EXPECT_TRUE(Segments("door").empty());

  // In the example above this is about 15:22:30, which leaves over seven minutes of window for the
  // waits that follow.
  timer_.ShiftWall(1h + 2min);  // the window opens
  ASSERT_TRUE(WaitUntil([&] { return manager_->Recording("door", "main"); }, 20s));
  ASSERT_TRUE(WaitUntil([&] { return CompleteSegments("door") >= 1; }, 30s));

  timer_.ShiftWall(1h + 15min);  // and closes
  // The recorder asks its schedule once a second and cuts at key frames, and
  // the status also reads "not recording" for a moment at each length cut:
  // wait until nothing is recorded and every row is complete, however long
  // a loaded machine takes to get there.
  ASSERT_TRUE(WaitUntil(
      [&] {
        if (manager_->Recording("door", "main")) return false;
        for (const auto& s : Segments("door"))
          if (!s.Complete) return false;
        return true;
      },
      20s)) << "recording: " << manager_->Recording("door", "main") << " rows: " << [&] {
    std::string d;
    for (const auto& s : Segments("door")) d += s.Path + (s.Complete ? " complete; " : " open; ");
    return d;
  }();
  const auto rows = Segments("door");
  // Longer than one 2 s segment, so a recorder that was still running would have added a row by
  // now.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(Segments("door").size(), rows.size()) << "recording went on after the window closed";
  EXPECT_EQ(State("door"), "streaming");  // a continuous stream stays connected
  manager_->Close();
  for (const auto& s : rows) ExpectPlayable(s, "h264");
}

TEST_F(ManagerPeerTest, EventsOnlyKeepsTheSecondsBeforeTheTrigger) {
  auto camera = TestCamera::Start({"--stream", "/cam=h264"});
  ASSERT_TRUE(camera.has_value()) << camera.error().what();
  Add({.ID = "door", .MainURL = camera->Url("/cam"), .RecordMain = true, .MainEventsOnly = true});
  settings_.EventPreSeconds = 5;
  settings_.EventPostSeconds = 3;
  // Longer than the 5 s before and 3 s after the event together, so a length cut cannot split the
  // clip and exactly one row is expected.
  settings_.SegmentSeconds = 60;
  // Unix nanoseconds of the trigger, or 0 for none yet. It is atomic because the hook may read it
  // on another thread while the test sets it.
  std::atomic<std::int64_t> event_at{0};
  Start(nullptr, [&](ManagerHooks& m) {
    m.EventActive = [&](std::string_view id, Time t, Duration window) {
      // Loaded once, so that all comparisons use the same value. Both ends count: with a 3 s
      // window an event at second 10 is active from 10 to 13, and not before 10.
      const std::int64_t e = event_at.load();
      return id == "door" && e != 0 && FromUnixNanos(e) <= t && t - FromUnixNanos(e) <= window;
    };
  });
  // The first frame may come seconds after PLAY on a loaded machine: the
  // pre-record buffer fills from then on.
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto r = Runner("door", "main");
        return r && r->Status().Recorder.Video.has_value();
      },
      30s));
  // Waiting longer than the 5 s of pre-record lets the lower bound on Start below notice a buffer
  // that keeps too much.
  std::this_thread::sleep_for(7s);  // the pre-record buffer fills
  EXPECT_TRUE(Segments("door").empty());

  const Time trigger = Now();
  event_at = UnixNanos(trigger);
  ASSERT_TRUE(WaitUntil([&] { return manager_->Recording("door", "main"); }, 10s));
  // The event counts for 3 s after it, then the segment closes.
  ASSERT_TRUE(WaitUntil([&] { return CompleteSegments("door") >= 1; }, 30s));
  manager_->Close();
  const auto rows = Segments("door");
  ASSERT_EQ(rows.size(), 1u);
  // Pre-record starts at a key frame (one a second) about 5 s before the
  // recorder saw the event, which it checks once a second.
  EXPECT_LE(rows[0].Start, trigger - 3s) << "the seconds before the trigger are missing";
  EXPECT_GE(rows[0].Start, trigger - 7s);
  // Recording lasts 3 s past the event; one second of slack covers the recorder's once-a-second
  // check.
  EXPECT_GE(rows[0].End, trigger + 2s);
  ExpectPlayable(rows[0], "h264");
}

TEST_F(ManagerPeerTest, OnDemandStreamConnectsOnWatchAndDisconnects15sAfterRelease) {
  auto camera = TestCamera::Start({"--stream", "/cam=h264", "--print-requests"});
  ASSERT_TRUE(camera.has_value()) << camera.error().what();
  Add({.ID = "door", .MainURL = camera->Url("/cam")});  // not recorded
  Start(&timer_);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(State("door"), "idle");

  auto [release, may_connect] = manager_->Watch("door", "main");
  EXPECT_TRUE(may_connect);
  ASSERT_TRUE(camera->WaitForLine("REQUEST PLAY", 20s));
  ASSERT_TRUE(WaitUntil([&] { return State("door") == "streaming"; }, 20s));

  release();
  // The runner has to be asleep on the fake timer before time moves, or the advance could come too
  // early to wake it.
  auto left = timer_.AwaitSleeper(14s);
  ASSERT_TRUE(left);
  // With 15 s left this moves 14 s and the stream must still be up. The later step of 1 s and 1 ms
  // then crosses the deadline.
  timer_.Advance(*left - 1s);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(State("door"), "streaming");
  timer_.Advance(1s + 1ms);
  // The request seen by the camera shows that the RTSP session was really ended, beyond a changed
  // state in the status.
  ASSERT_TRUE(camera->WaitForLine("REQUEST TEARDOWN", 20s));
  ASSERT_TRUE(WaitUntil([&] { return State("door") == "idle"; }, 20s));
  EXPECT_TRUE(Segments("door").empty());
}

TEST_F(ManagerPeerTest, ACameraChangedWhileRecordingSwitchesStreamsWithoutASecondRunner) {
  // The two paths differ in codec, so the codec of a row tells which stream it was recorded from.
  auto camera = TestCamera::Start({"--stream", "/a=h264", "--stream", "/b=h265"});
  ASSERT_TRUE(camera.has_value()) << camera.error().what();
  store::Camera c = Add({.ID = "door", .MainURL = camera->Url("/a"), .RecordMain = true});
  Start();
  ASSERT_TRUE(WaitUntil([&] { return CompleteSegments("door") >= 1; }, 30s));

  c.MainURL = camera->Url("/b");
  // The store has to change first: Reload is given just the ID and takes the new address from
  // there.
  ASSERT_TRUE(store_->UpdateCamera(ctx_, c));
  {  // the API reloads after every change; two may overlap
    // The jthread joins at the closing brace, so both reloads are over before the checks go on.
    std::jthread other([&] { EXPECT_TRUE(manager_->Reload(ctx_, "door")); });
    EXPECT_TRUE(manager_->Reload(ctx_, "door"));
  }
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (const auto& s : Segments("door"))
          if (s.Complete && s.Codec == "h265") return true;
        return false;
      },
      30s));
  auto status = manager_->CameraStatus("door");
  ASSERT_TRUE(status);
  ASSERT_EQ(status->Streams.size(), 1u);
  EXPECT_EQ(status->Streams[0].Codecs, std::vector<std::string>{"H265"});
  manager_->Close();

  const auto rows = Segments("door");
  bool switched = false;
  for (const auto& s : rows) {
    SCOPED_TRACE(s.Path);
    if (s.Codec == "h265") switched = true;
    else EXPECT_FALSE(switched) << "the old stream recorded after the new one began";
    // The rows say h265 where ffprobe says hevc.
    ExpectPlayable(s, s.Codec == "h265" ? "hevc" : "h264");
  }
  EXPECT_TRUE(switched);
  // The wide gap leaves time for the reconnection. What matters here is the overlap limit inside
  // the check.
  ExpectContiguous(rows, 30s);  // never two at once
}

TEST_F(ManagerPeerTest, AnRtspsCameraWithAnotherCertificateThanItsPinShowsWhy) {
  auto cert = tlsutil::Load("", "", dir_.path(), {"127.0.0.1"});
  ASSERT_TRUE(cert.has_value()) << cert.error().what();
  auto camera = TestCamera::Start(
      {"--stream", "/cam=h264", "--cert", dir_.File("server.crt"), "--key", dir_.File("server.key")});
  ASSERT_TRUE(camera.has_value()) << camera.error().what();
  std::string other = cert->Fingerprint;
  // One character is changed, to B if it was A and to A otherwise, so the pin keeps its length but
  // cannot match.
  other[0] = other[0] == 'A' ? 'B' : 'A';
  // Both cameras use the same address and differ in the pin. That the good one streams shows that
  // the server and its certificate work.
  Add({.ID = "good", .MainURL = camera->Url("/cam", "rtsps"), .TLSFingerprint = cert->Fingerprint, .RecordMain = true});
  Add({.ID = "bad", .MainURL = camera->Url("/cam", "rtsps"), .TLSFingerprint = other, .RecordMain = true});
  Start();
  ASSERT_TRUE(WaitUntil([&] { return State("good") == "streaming" && State("bad") == "error"; }, 30s));
  auto status = manager_->CameraStatus("bad");
  ASSERT_TRUE(status);
  EXPECT_NE(status->Streams[0].LastError.find("camera certificate does not match the pinned fingerprint"),
            std::string::npos)
      << status->Streams[0].LastError;
}

}  // namespace
}  // namespace orvane::ingest
