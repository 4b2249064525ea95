#include "internal/ingest/runner.hpp"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/json.hpp"
#include "internal/ingest/manager.hpp"
#include "internal/ingest/fake_timer.hpp"
#include "internal/testing/log_capture.hpp"
#include "internal/testing/wait.hpp"

namespace orvane::ingest {
namespace {

using namespace std::chrono_literals;
using orvane::testing::WaitUntil;
using testing::FakeTimer;
using orvane::testing::LogCapture;

// A scripted connection: counts attempts, and either fails at once or
// "plays" until its scope ends.
struct FakeSource {
  std::atomic<int> attempts{0};
  std::atomic<int> open{0};  // connections playing now
  std::function<Status(const Context&, StreamRunner&, int attempt)> script;

  Connector connector() {
    return [this](const Context& ctx, StreamRunner& r) -> Status {
      const int n = ++attempts;
      return script(ctx, r, n);
    };
  }
  // Plays until the scope ends.
  static Status Play(const Context& ctx, StreamRunner& r, std::atomic<int>& open) {
    r.Connected({"H264"}, [] { return std::uint64_t{1234}; });
    ++open;
    ctx.WaitDone();
    --open;
    r.Disconnected(1234);
    return std::unexpected(NewError("closed"));
  }
};

// Runs a runner's task on a thread for the life of the fixture.
class RunnerTest : public ::testing::Test {
 protected:
  void Start(StreamConfig cfg) {
    cfg.camera_id = "door";
    cfg.stream = "main";
    cfg.url = "rtsp://admin:secret@127.0.0.1:1/stream";
    runner_ = std::make_shared<StreamRunner>(std::move(cfg), nullptr, nullptr, timer_, source_.connector());
    auto [ctx, cancel] = WithCancel(Background());
    cancel_ = cancel;
    task_ = std::jthread([this, ctx = ctx] { runner_->Run(ctx); });
  }
  void TearDown() override {
    if (cancel_) cancel_();
    if (task_.joinable()) task_.join();
  }
  std::string State() { return runner_->Status().State; }
  // Waits for a sleeper about `d` ahead and jumps past its deadline.
  Duration SkipWait(Duration at_least) {
    auto left = timer_.AwaitSleeper(at_least);
    EXPECT_TRUE(left.has_value()) << "no task waits " << at_least.count() << "ns ahead";
    if (!left) return Duration(0);
    timer_.Advance(*left + 1ms);
    return *left;
  }

  LogCapture log_;
  FakeTimer timer_;
  FakeSource source_;
  std::shared_ptr<StreamRunner> runner_;
  CancelFunc cancel_;
  std::jthread task_;
};

TEST_F(RunnerTest, RetriesWithDoublingDelayCappedAt30sAndResetAfterALongRun) {
  source_.script = [this](const Context&, StreamRunner&, int n) -> Status {
    if (n == 9) timer_.Advance(5min);  // this connection ran 5 minutes
    return std::unexpected(NewError("connection refused"));
  };
  Start({});
  const char* expected[] = {"1s", "2s", "4s", "8s", "16s", "30s", "30s", "30s", "1s", "2s"};
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(log_.WaitFor("retrying in", i + 1));
    EXPECT_EQ(log_.Matching("retrying in").back(),
              std::string("camera \"door\" main: connection refused; retrying in ") + expected[i]);
    EXPECT_EQ(State(), "error");
    SkipWait(500ms);
  }
}

TEST_F(RunnerTest, KeepsTheLastErrorAfterRecoveringAndReportsCodecsAndBytes) {
  source_.script = [this](const Context& ctx, StreamRunner& r, int n) -> Status {
    if (n == 1) return std::unexpected(NewError("DESCRIBE rtsp://127.0.0.1:1/stream: 404 Not Found"));
    return FakeSource::Play(ctx, r, source_.open);
  };
  Start({});
  ASSERT_TRUE(log_.WaitFor("retrying in 1s"));
  SkipWait(500ms);
  ASSERT_TRUE(WaitUntil([&] { return State() == "streaming"; }));
  StreamStatus s = runner_->Status();
  EXPECT_EQ(s.LastError, "DESCRIBE rtsp://127.0.0.1:1/stream: 404 Not Found");
  EXPECT_EQ(s.Codecs, std::vector<std::string>{"H264"});
  EXPECT_EQ(s.Received, 1234u);
  EXPECT_FALSE(s.OnDemand);
  // The address is logged without its login.
  ASSERT_TRUE(log_.WaitFor("streaming rtsp://"));
  EXPECT_EQ(log_.Matching("streaming").back(), "camera \"door\" main: streaming rtsp://127.0.0.1:1/stream ([H264])");
}

TEST_F(RunnerTest, CutsCameraErrorTextsInTheLogAndStatus) {
  source_.script = [](const Context&, StreamRunner&, int) -> Status {
    return std::unexpected(NewError("RTSP/1.0 garbage\x01\x02"));
  };
  Start({});
  ASSERT_TRUE(log_.WaitFor("retrying in"));
  EXPECT_EQ(runner_->Status().LastError, "RTSP/1.0 garbage… (binary data; the camera stream lost sync)");
}

TEST_F(RunnerTest, OnDemandStreamLingers15sAfterTheLastViewerLeaves) {
  source_.script = [this](const Context& ctx, StreamRunner& r, int) { return FakeSource::Play(ctx, r, source_.open); };
  StreamConfig cfg;
  cfg.on_demand = [] { return true; };
  Start(std::move(cfg));
  ASSERT_TRUE(WaitUntil([&] { return State() == "idle"; }));
  EXPECT_EQ(source_.attempts, 0);

  runner_->AddViewers(1);
  ASSERT_TRUE(WaitUntil([&] { return source_.open == 1; }));
  EXPECT_TRUE(runner_->Status().OnDemand);
  EXPECT_EQ(runner_->Status().Viewers, 1);

  runner_->AddViewers(-1);
  auto left = timer_.AwaitSleeper(14s);
  ASSERT_TRUE(left);
  EXPECT_LE(*left, 15s);
  timer_.Advance(10s);
  runner_->AddViewers(1);  // a viewer within the 15 s keeps the connection
  ASSERT_TRUE(WaitUntil([&] { return timer_.Sleepers().empty(); }));
  timer_.Advance(10s);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(source_.open, 1);

  runner_->AddViewers(-1);  // a fresh 15 s
  left = timer_.AwaitSleeper(14s);
  ASSERT_TRUE(left);
  timer_.Advance(*left - 1s);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(source_.open, 1);
  timer_.Advance(1s + 1ms);
  ASSERT_TRUE(WaitUntil([&] { return source_.open == 0 && State() == "idle"; }));
  EXPECT_EQ(source_.attempts, 1);
  ASSERT_TRUE(log_.WaitFor("disconnected"));
  EXPECT_EQ(log_.Matching("disconnected").back(),
            "camera \"door\" main: no live viewers; disconnected (this stream is not recorded)");

  // Needed again: connects again.
  runner_->AddViewers(1);
  ASSERT_TRUE(WaitUntil([&] { return source_.open == 1; }));
  EXPECT_EQ(source_.attempts, 2);
}

TEST_F(RunnerTest, EventStreamConnectsWithin200msOfAnEventAndLingersAfter) {
  std::atomic<bool> event{false};
  std::atomic<SteadyTime> closed_at{};  // on the timer's clock
  source_.script = [this, &closed_at](const Context& ctx, StreamRunner& r, int) {
    r.Connected({"H264"}, [] { return std::uint64_t{1234}; });
    ++source_.open;
    ctx.WaitDone();
    closed_at = timer_.Steady();
    --source_.open;
    r.Disconnected(1234);
    return Status(std::unexpected(NewError("closed")));
  };
  StreamConfig cfg;
  cfg.on_demand = [] { return true; };
  cfg.recording = [&event](Time) { return event.load(); };
  Start(std::move(cfg));
  // Idle, re-checking every 200 ms.
  auto left = timer_.AwaitSleeper(100ms);
  ASSERT_TRUE(left);
  EXPECT_LE(*left, 200ms);
  event = true;
  timer_.Advance(200ms);
  ASSERT_TRUE(WaitUntil([&] { return source_.open == 1; }));

  // The event ended: re-checked every 200 ms, closed 15 s later. The timer's
  // clocks also run with the real ones, so a loaded machine moves them on
  // between our steps: the 15 s are read on the timer's clock, and the steps
  // we made are only an upper bound.
  event = false;
  const SteadyTime ended = timer_.Steady();
  Duration passed{0};
  while (source_.open == 1 && passed < 20s) {
    if (!timer_.AwaitSleeper(100ms, 200ms)) continue;  // closing, or not yet asleep
    timer_.Advance(200ms);
    passed += 200ms;
  }
  ASSERT_TRUE(WaitUntil([&] { return source_.open == 0 && State() == "idle"; }));
  EXPECT_GE(closed_at.load() - ended, 15s);
  EXPECT_LE(passed, 15s + 400ms);
  ASSERT_TRUE(log_.WaitFor("disconnected"));
  EXPECT_EQ(log_.Matching("disconnected").back(),
            "camera \"door\" main: no event or live viewers; disconnected (records only around events, with no "
            "time before them)");
}

TEST_F(RunnerTest, StreamNotOnDemandIsAlwaysNeeded) {
  source_.script = [this](const Context& ctx, StreamRunner& r, int) { return FakeSource::Play(ctx, r, source_.open); };
  StreamConfig cfg;
  cfg.on_demand = [] { return false; };  // events only with time before events: pulled all the time
  cfg.recording = [](Time) { return false; };
  Start(std::move(cfg));
  ASSERT_TRUE(WaitUntil([&] { return source_.open == 1; }));
  timer_.Advance(1h);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(source_.open, 1);
}

TEST_F(RunnerTest, ReportsSkippedPacketsAtMostOncePerMinute) {
  source_.script = [](const Context& ctx, StreamRunner&, int) -> Status {
    ctx.WaitDone();
    return ctx.Err();
  };
  Start({});
  runner_->OnPacketsLost(300, nullptr);
  timer_.Advance(10s);
  runner_->OnPacketsLost(200, nullptr);
  timer_.Advance(50s);
  runner_->OnPacketsLost(5, nullptr);
  timer_.Advance(1s);
  runner_->OnPacketsLost(1, nullptr);
  EXPECT_EQ(log_.Matching("skipped"),
            (std::vector<std::string>{
                "camera \"door\" main: the camera skipped 300 RTP packets (recording resumes at the next key frame)",
                "camera \"door\" main: the camera skipped 205 RTP packets (recording resumes at the next key frame)"}));
  EXPECT_EQ(runner_->Status().Lost, 506u);
}

TEST_F(RunnerTest, BadPacketsAreCountedAndLoggedAtMostEveryFewSeconds) {
  source_.script = [](const Context& ctx, StreamRunner&, int) -> Status {
    ctx.WaitDone();
    return ctx.Err();
  };
  Start({});
  // A camera sending a payload type its description does not list: every packet is bad.
  const Error unknown = NewError("RTP payload type 99 is not in the description");
  for (int i = 0; i < 1000; ++i) runner_->OnDecodeError(unknown);
  timer_.Advance(kBadPacketReportEvery);
  runner_->OnDecodeError(NewError("RTP version 1"));
  timer_.Advance(1s);
  runner_->OnDecodeError(unknown);
  EXPECT_EQ(log_.Matching("RTP"),
            (std::vector<std::string>{
                "camera \"door\" main: RTP payload type 99 is not in the description",
                "camera \"door\" main: 1000 bad packets, the last: RTP version 1"}));
}

TEST_F(RunnerTest, StateTimeChangesOnlyWithTheState) {
  source_.script = [](const Context& ctx, StreamRunner&, int) -> Status {
    ctx.WaitDone();
    return ctx.Err();
  };
  Start({});
  const Time since = runner_->Status().Since;
  timer_.Advance(5s);
  runner_->SetState(State::kIdle);
  EXPECT_EQ(runner_->Status().Since, since);
  const Error err = NewError("x");
  runner_->SetState(State::kError, &err);
  EXPECT_GE(runner_->Status().Since, since + 5s);
  EXPECT_EQ(runner_->Status().LastError, "x");
}

TEST(StreamStatusJSON, KeysInOrderEmptyOnesLeftOut) {
  StreamStatus s;
  s.Stream = "sub";
  s.State = "idle";
  s.Since = FromUnixNanos(1'700'000'000'500'000'000);
  json::OrderedJson j = ToJSON(s);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"stream", "state", "on_demand", "viewers", "since", "recorder",
                                            "bytes_received", "packets_lost"}));
  s.LastError = "boom";
  s.Codecs = {"H264", "MPEG-4 Audio"};
  j = ToJSON(s);
  EXPECT_EQ(j["last_error"], "boom");
  EXPECT_EQ(j["codecs"].dump(), R"(["H264","MPEG-4 Audio"])");
  EXPECT_EQ(j["recorder"].dump(), R"({"recording":false,"frames_skipped":0})");
}

TEST(StreamStatusJSON, AppendJSONWritesWhatTheTreeWrites) {
  StreamStatus full{.Stream = "main", .State = "error", .OnDemand = true, .Viewers = 2,
                    .Since = FromUnixNanos(1'700'000'000'500'000'000), .LastError = "401 \"Unauthorized\"",
                    .Codecs = {"h264", "aac"}, .Received = 18446744073709551615u, .Lost = 7};
  full.Recorder = {.Recording = true, .LastError = "disk", .LastErrorAt = full.Since, .RecordedPercent = 99.5};
  const std::vector<CameraStatus> cases = {
      {},
      {.ID = "door", .Enabled = true, .Streams = {full}},
      {.ID = "yard", .Streams = {StreamStatus{.Stream = "sub", .State = "idle"}, full}},
  };
  for (const CameraStatus& c : cases) {
    std::string out;
    AppendJSON(out, c);
    EXPECT_EQ(out, json::Dump(ToJSON(c)));
    CameraStatus trimmed = c;
    for (auto& st : trimmed.Streams) {
      st.LastError.clear();
      st.Recorder.LastError.clear();
      st.Recorder.LastErrorAt = Time{};
    }
    out.clear();
    AppendJSON(out, c, false);
    EXPECT_EQ(out, json::Dump(ToJSON(trimmed)));
  }
}

}  // namespace
}  // namespace orvane::ingest
