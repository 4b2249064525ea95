/*
 * Exercises the manager without camera or network: connections are a double and time is a fake
 * timer, while the store is real. A test adds cameras to the store, may rebuild the manager with
 * other hooks, and then starts it. The runners call the double's connector, which notes the URL
 * and password, counts the connection and holds it until its scope ends. Tests then compare these
 * counts with the manager's status, the recorder configurations and the log, and poll wherever
 * another thread has to act first.
 */
#include "internal/ingest/manager.hpp"

#include <atomic>
#include <latch>
#include <map>
#include <set>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "internal/ingest/fake_timer.hpp"
#include "internal/ingest/manager_peer.hpp"
#include "internal/testing/log_capture.hpp"
#include "internal/testing/wait.hpp"
#include "internal/storage/storage.hpp"
#include "internal/store/sqlite3_testing.hpp"

namespace orvane::ingest {

namespace {

using namespace std::chrono_literals;
using orvane::testing::WaitUntil;
using testing::FakeTimer;
using orvane::testing::LogCapture;

// Connections as a double: each plays until its scope ends; counts how many
// are open per camera stream, and the most that ever were at once.
class FakeCameras {
 public:
  // Each call of the returned function is one connection attempt. It captures this, so the double
  // has to outlive every runner; the fixture's TearDown destroys the manager before the test's
  // members go.
  Connector connector() {
    return [this](const Context& ctx, StreamRunner& r) -> Status {
      const std::string key = r.config().camera_id + "/" + r.config().stream;
      {
        std::lock_guard lock(mu_);
        urls_.push_back(r.config().url);
        passwords_[key] = r.config().password;
        int& n = open_[key];
        ++n;
        // The peak is updated under the same lock as the count, so even a brief overlap of two
        // connections stays visible to MaxOpen after it has passed. Refused attempts count towards
        // the peak too.
        max_open_[key] = std::max(max_open_[key], n);
        if (refuse_) {
          // A refused attempt is taken back from the open count, while its URL and password stay
          // noted.
          --n;
          return std::unexpected(NewError("connection refused"));
        }
      }
      // The count went up before this call, so a test can see Open at 1 a moment before the state
      // reads "streaming".
      r.Connected({"H264"}, [] { return std::uint64_t{0}; });
      // Blocks with the lock released. Holding it here would stall all other connections and any
      // test that reads the counts.
      ctx.WaitDone();
      std::lock_guard lock(mu_);
      --open_[key];
      // A connection ends with an error even when it was stopped on purpose; this double has no
      // successful end.
      return std::unexpected(NewError("closed"));
    };
  }
  int Open(const std::string& key) {
    std::lock_guard lock(mu_);
    // The lookup adds a zero for a key never seen, so a stream that never connected reads as 0. It
    // may therefore change the map and needs the lock.
    return open_[key];
  }
  int MaxOpen(const std::string& key) {
    std::lock_guard lock(mu_);
    return max_open_[key];
  }
  std::vector<std::string> Urls() {
    std::lock_guard lock(mu_);
    return urls_;
  }
  std::string Password(const std::string& key) {
    std::lock_guard lock(mu_);
    return passwords_[key];
  }
  // Applies to attempts made from now on. Connections that are already open stay open.
  void Refuse(bool r) {
    std::lock_guard lock(mu_);
    refuse_ = r;
  }

 private:
  // Guards all the members below, which runners change while the test reads them.
  std::mutex mu_;
  std::map<std::string, int> open_, max_open_;
  std::map<std::string, std::string> passwords_;
  // One entry per attempt, in order and with refused ones included, so its size is the number of
  // attempts.
  std::vector<std::string> urls_;
  bool refuse_ = false;
};

// Keeps the path and location of each segment handed over, in the order of the calls.
struct MirrorDouble final : Mirrorer {
  void Enqueue(const store::Segment& s, std::int64_t location) override {
    std::lock_guard lock(mu);
    got.emplace_back(s.Path, location);
  }
  std::mutex mu;
  std::vector<std::pair<std::string, std::int64_t>> got;
};

// The manager already exists when a test body begins, so a test can add its cameras and call
// Start. One that needs other hooks calls Rewire in between.
class ManagerTest : public testing::ManagerFixture {
 protected:
  void SetUp() override {
    ManagerFixture::SetUp();
    if (HasFatalFailure()) return;
    storage_ = std::make_unique<storage::Storage>(dir_.File("rec"), "");
    Rewire([](ManagerHooks&) {});
  }
  // Makes the manager afresh (before Start) with the test's clocks and
  // cameras, and what `change` sets in its hooks.
  void Rewire(const std::function<void(ManagerHooks&)>& change) {
    ManagerHooks hooks{.Timing = &timer_, .Connect = cameras_.connector()};
    // Runs after the defaults are set, so that a test can replace these too, as the Baichuan test
    // does with Connect.
    change(hooks);
    manager_ = std::make_unique<Manager>(*store_, *box_, *storage_, nullptr, std::move(hooks));
  }
  // Enabled stays as the test gave it, so a camera that should run has to set it.
  store::Camera Add(store::Camera c) {
    if (c.Name.empty()) c.Name = c.ID;
    EXPECT_TRUE(store_->CreateCamera(ctx_, c));
    return c;
  }
  // A failed assertion leaves this helper but not the test that called it.
  void Start() { ASSERT_TRUE(manager_->Start(ctx_)); }
  // The recorder's Active and the runner's predicates of one stream.
  const recorder::Config& RecorderOf(std::string_view id, std::string_view stream) {
    // The returned reference points into the recorder of this runner. Use it only while the
    // manager still holds the runner, which means before a Reload of the camera or a Close.
    auto r = Runner(id, stream);
    EXPECT_TRUE(r && r->recorder());
    return r->recorder()->config();
  }

  FakeTimer timer_;
  FakeCameras cameras_;
};

TEST_F(ManagerTest, StatusListsEveryCameraByIdWithItsStreams) {
  // Added as yard, door, attic; the status must list them as attic, door, yard.
  Add({.ID = "yard", .Enabled = true, .MainURL = "rtsp://yard/main", .SubURL = "rtsp://yard/sub", .RecordMain = true});
  Add({.ID = "door", .Enabled = true, .MainURL = "rtsp://door/main", .RecordMain = true});
  Add({.ID = "attic", .Enabled = false, .MainURL = "rtsp://attic/main", .RecordMain = true});
  Start();
  // Runner is dereferenced without a check, which relies on Start having made the runners before
  // it returns.
  ASSERT_TRUE(WaitUntil([&] {
    return Runner("door", "main")->Status().State == "streaming" && Runner("yard", "main")->Status().State == "streaming";
  }));

  auto list = manager_->Status();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].ID, "attic");
  EXPECT_FALSE(list[0].Enabled);
  // A disabled camera is still listed, but has no streams.
  EXPECT_TRUE(list[0].Streams.empty());
  EXPECT_EQ(list[1].ID, "door");
  ASSERT_EQ(list[1].Streams.size(), 1u);  // no sub URL, no sub stream
  EXPECT_EQ(list[1].Streams[0].Stream, "main");
  EXPECT_EQ(list[1].Streams[0].State, "streaming");
  ASSERT_EQ(list[2].Streams.size(), 2u);
  EXPECT_EQ(list[2].Streams[0].Stream, "main");
  EXPECT_EQ(list[2].Streams[1].Stream, "sub");
  EXPECT_EQ(list[2].Streams[1].State, "idle");  // not recorded: waits for a viewer
  EXPECT_EQ(cameras_.Open("yard/sub"), 0);
  EXPECT_EQ(cameras_.Open("attic/main"), 0);

  const std::string json = StatusJSON(list);
  // Just the beginning is compared, because the value of "since" differs from run to run.
  EXPECT_TRUE(json.starts_with(R"([{"id":"attic","enabled":false,"streams":[]},{"id":"door","enabled":true,"streams":[{"stream":"main","state":"streaming","on_demand":false,"viewers":0,"since":")"))
      << json;
  EXPECT_EQ(StatusJSON({}), "[]");

  EXPECT_TRUE(manager_->CameraStatus("door").has_value());
  EXPECT_FALSE(manager_->CameraStatus("nope").has_value());
}

// Watch answers true for a stream that connects on demand. It answers false for one that is pulled
// all the time and for one that does not exist.
TEST_F(ManagerTest, WatchAnswersByRecordingMode) {
  Add({.ID = "cont", .Enabled = true, .MainURL = "rtsp://c/main", .RecordMain = true});
  Add({.ID = "ev", .Enabled = true, .MainURL = "rtsp://e/main", .RecordMain = true, .MainEventsOnly = true});
  Add({.ID = "live", .Enabled = true, .MainURL = "rtsp://l/main"});
  Add({.ID = "paused", .Enabled = true, .MainURL = "rtsp://p/main", .RecordMain = true, .RecordingPaused = true});
  Start();
  // Streams pulled all the time connect; the others wait for a viewer.
  ASSERT_TRUE(WaitUntil([&] { return cameras_.Open("cont/main") == 1 && cameras_.Open("ev/main") == 1; }));
  // There is nothing to wait for when a connection must not happen, so this gives a wrong one time
  // to show up.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(cameras_.Open("live/main"), 0);
  EXPECT_EQ(cameras_.Open("paused/main"), 0);
  struct Case {
    const char* id;
    bool answer;
    // The viewer count while the watch is held. The continuous stream stays at 0 even then,
    // whereas the events-only one counts its viewer although it is connected anyway.
    int viewers;
  };
  // Default settings: 5 s before events, so the events-only stream is pulled all the time.
  const Case with_pre[] = {{"cont", false, 0}, {"ev", false, 1}, {"live", true, 1}, {"paused", true, 1}};
  for (const Case& c : with_pre) {
    SCOPED_TRACE(c.id);
    auto [release, answer] = manager_->Watch(c.id, "main");
    EXPECT_EQ(answer, c.answer);
    EXPECT_EQ(Runner(c.id, "main")->ViewerCount(), c.viewers);
    release();
    release();  // a second call removes nothing more
    EXPECT_EQ(Runner(c.id, "main")->ViewerCount(), 0);
  }
  auto [r1, a1] = manager_->Watch("nope", "main");
  EXPECT_FALSE(a1);
  // Even for an unknown camera the release can be called, so callers need no check of their own.
  r1();
  // This camera has no sub URL and thus no sub stream, which is answered like an unknown camera.
  auto [r2, a2] = manager_->Watch("cont", "sub");
  EXPECT_FALSE(a2);

  // With no time before events, the events-only stream connects only when needed.
  store::Settings s;
  s.EventPreSeconds = 0;
  // No reload follows: the running stream has to turn into an on-demand one by the new settings
  // alone.
  manager_->SetSettings(s);
  auto [r3, a3] = manager_->Watch("ev", "main");
  EXPECT_TRUE(a3);
  EXPECT_TRUE(Runner("ev", "main")->Status().OnDemand);
  r3();

}

TEST_F(ManagerTest, RecordingPredicateFollowsScheduleEventsAndTriggers) {
  // Monday 2026-12-14 12:00 local time, and the same at 03:00.
  std::tm noon{};
  // tm_year counts from 1900 and tm_mon from 0, so 126 and 11 mean December 2026. With tm_isdst at
  // -1, mktime finds out itself whether daylight saving time applies.
  noon.tm_year = 126, noon.tm_mon = 11, noon.tm_mday = 14, noon.tm_hour = 12, noon.tm_isdst = -1;
  const Time t_in = std::chrono::time_point_cast<Duration>(std::chrono::system_clock::from_time_t(std::mktime(&noon)));
  const Time t_out = t_in - 9h;
  // Day 1 is Monday, so noon lies inside the window and 03:00 five hours before it opens.
  const schedule::Schedule day = {{.Days = {1}, .Start = "08:00", .End = "18:00"}};
  Add({.ID = "cont", .Enabled = true, .MainURL = "rtsp://c/main", .RecordMain = true, .Schedule = day});
  Add({.ID = "ev", .Enabled = true, .MainURL = "rtsp://e/main", .RecordMain = true, .MainEventsOnly = true,
       .Schedule = day});
  Add({.ID = "linked", .Enabled = true, .MainURL = "rtsp://l/main", .RecordMain = true, .Schedule = day,
       .RecordWith = {"gate"}});
  Add({.ID = "ev-linked", .Enabled = true, .MainURL = "rtsp://el/main", .RecordMain = true, .MainEventsOnly = true,
       .RecordWith = {"gate"}});  // the empty schedule: always
  Add({.ID = "paused", .Enabled = true, .MainURL = "rtsp://p/main", .RecordMain = true, .RecordingPaused = true});

  // Guards the two sets and windows, since the hooks may run on other threads while the test
  // changes the sets.
  std::mutex mu;
  std::set<std::string> events, triggers;
  std::vector<Duration> windows;
  // The cameras added above survive the rebuild, because they live in the store and not in the
  // manager.
  Rewire([&](ManagerHooks& h) {
    h.EventActive = [&](std::string_view id, Time, Duration window) {
      std::lock_guard lock(mu);
      windows.push_back(window);
      return events.contains(std::string(id));
    };
    h.Triggered = [&](std::string_view id, Time, Duration) {
      std::lock_guard lock(mu);
      return triggers.contains(std::string(id));
    };
  });
  Start();
  // Both sets are replaced under one lock, so no hook call can run between the two changes.
  auto set = [&](std::set<std::string> e, std::set<std::string> t) {
    std::lock_guard lock(mu);
    events = std::move(e);
    triggers = std::move(t);
  };
  struct Case {
    const char* name;
    const char* camera;
    // Handed to the predicate directly, so the fake timer's own time plays no part in the result.
    Time t;
    std::set<std::string> events, triggers;
    bool want;
  };
  // The rules behind the table: a pause beats everything. A trigger of the camera itself or of a
  // linked one records even outside the schedule, and so does a linked camera's event. The
  // camera's own event counts just for an events-only stream within its schedule. For example,
  // "linked" at 03:00 records with an event of "gate" but not with one of "door".
  const Case cases[] = {
      {"continuous in schedule", "cont", t_in, {}, {}, true},
      {"continuous outside schedule", "cont", t_out, {}, {}, false},
      {"continuous outside schedule, own event does not force", "cont", t_out, {"cont"}, {}, false},
      {"continuous outside schedule, triggered", "cont", t_out, {}, {"cont"}, true},
      {"events only in schedule without event", "ev", t_in, {}, {}, false},
      {"events only in schedule with event", "ev", t_in, {"ev"}, {}, true},
      {"events only outside schedule with event", "ev", t_out, {"ev"}, {}, false},
      {"events only outside schedule, triggered", "ev", t_out, {}, {"ev"}, true},
      {"events only in schedule, triggered", "ev", t_in, {}, {"ev"}, true},
      {"events only in schedule, another camera's trigger does not", "ev", t_in, {}, {"gate"}, false},
      {"events only always scheduled, triggered", "ev-linked", t_in, {}, {"ev-linked"}, true},
      {"events only always scheduled, linked camera's event forces", "ev-linked", t_in, {"gate"}, {}, true},
      {"events only always scheduled, linked camera's trigger forces", "ev-linked", t_out, {}, {"gate"}, true},
      {"events only always scheduled, nothing", "ev-linked", t_in, {}, {}, false},
      {"linked camera's event forces", "linked", t_out, {"gate"}, {}, true},
      {"linked camera's trigger forces", "linked", t_out, {}, {"gate"}, true},
      {"another camera's event does not", "linked", t_out, {"door"}, {}, false},
      {"paused never records, even triggered", "paused", t_in, {"paused"}, {"paused"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set(c.events, c.triggers);
    EXPECT_EQ(RecorderOf(c.camera, "main").Active(c.t), c.want);
    // An events-only stream without pre-record connects only when this holds.
    if (const auto& recording = Runner(c.camera, "main")->config().recording) {
      // The runner's predicate decides about connecting and the recorder's about recording. If
      // they disagreed, a stream could be due to record without being connected.
      EXPECT_EQ(recording(c.t), c.want);
    }
  }
  // The event window is the event post time, read live.
  store::Settings s;
  s.EventPostSeconds = 42;
  manager_->SetSettings(s);
  set({"ev"}, {});
  EXPECT_TRUE(RecorderOf("ev", "main").Active(t_in));
  // Taken after the Active call, not before it: the hook locks the same mutex, which is not
  // recursive, so the test would block itself.
  std::lock_guard lock(mu);
  EXPECT_EQ(windows.back(), 42s);
}

TEST_F(ManagerTest, RecorderSettingsAndHooksPerStream) {
  MirrorDouble mirror;
  Rewire([&](ManagerHooks& h) { h.Mirror = &mirror; });
  Add({.ID = "m", .Enabled = true, .MainURL = "rtsp://m/main", .SubURL = "rtsp://m/sub", .RecordMain = true,
       .RecordSub = true, .SubEventsOnly = true, .KeepDamaged = true, .MainLocations = {0, 3}, .MirrorLocation = 7});
  Add({.ID = "plain", .Enabled = true, .MainURL = "rtsp://p/main", .RecordMain = true});
  store::Settings zero;
  zero.SegmentSeconds = 0;
  zero.EventPreSeconds = 8;
  // Saved before Start, which takes the settings from the store. The later change goes through
  // SetSettings instead.
  ASSERT_TRUE(store_->SaveSettings(ctx_, zero));
  Start();

  const recorder::Config& main = RecorderOf("m", "main");
  // A length of zero falls back to a minute instead of giving segments of no length.
  EXPECT_EQ(main.SegmentDuration(), 60s);  // 0 in the settings
  EXPECT_EQ(main.Locations, (std::vector<std::int64_t>{0, 3}));
  EXPECT_TRUE(main.KeepDamaged);
  EXPECT_FALSE(main.EventsOnly);
  // The settings ask for 8 s, but this stream is not events-only and needs nothing from before an
  // event.
  EXPECT_EQ(main.PreRecord(), 0s);
  ASSERT_TRUE(main.OnComplete);
  // Called by hand in place of a finished recording. The segment must go on with the camera's
  // MirrorLocation, 7, and not with 0 or 3 from MainLocations.
  main.OnComplete(store::Segment{.Path = "m/main/x.mp4"});
  EXPECT_EQ(mirror.got, (std::vector<std::pair<std::string, std::int64_t>>{{"m/main/x.mp4", 7}}));

  const recorder::Config& sub = RecorderOf("m", "sub");
  EXPECT_TRUE(sub.EventsOnly);
  EXPECT_EQ(sub.PreRecord(), 8s);
  store::Settings s;
  s.SegmentSeconds = 30;
  s.EventPreSeconds = 3;
  manager_->SetSettings(s);
  // This is the same reference as before SetSettings. The new values show because the durations
  // are functions asked each time, not stored numbers.
  EXPECT_EQ(sub.SegmentDuration(), 30s);
  EXPECT_EQ(sub.PreRecord(), 3s);

  EXPECT_FALSE(RecorderOf("plain", "main").OnComplete);  // no mirror location
  // The double delivers no video, so a connected stream still records nothing. An unknown camera
  // gives false as well, not an error.
  EXPECT_FALSE(manager_->Recording("m", "main"));
  EXPECT_FALSE(manager_->Recording("nope", "main"));
}

TEST_F(ManagerTest, OpensTheSealedPasswordAndGoesOnWithoutOneItCannotOpen) {
  auto sealed = box_->Seal("s3cret");
  ASSERT_TRUE(sealed);
  Add({.ID = "good", .Enabled = true, .MainURL = "rtsp://g/main", .Username = "admin", .Password = *sealed,
       .RecordMain = true});
  Add({.ID = "bad", .Enabled = true, .MainURL = "rtsp://b/main", .Username = "admin",
       .Password = std::string(40, 'x'), .RecordMain = true});
  // Has to be in place before Start, during which the failed decryption may already be logged.
  LogCapture log;
  Start();
  // Both have to connect: a password that cannot be opened is replaced by an empty one and does
  // not keep the camera from starting.
  ASSERT_TRUE(WaitUntil([&] { return cameras_.Open("good/main") == 1 && cameras_.Open("bad/main") == 1; }));
  EXPECT_EQ(cameras_.Password("good/main"), "s3cret");
  EXPECT_EQ(cameras_.Password("bad/main"), "");
  // Comparing whole lists also demands that the message appears exactly once.
  EXPECT_EQ(log.Matching("camera \"bad\": "), std::vector<std::string>{"camera \"bad\": cannot decrypt value (wrong master key?)"});
  // The opened password must not turn up in any log line, those of the camera that works included.
  for (const auto& line : log.Lines()) EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
}

TEST_F(ManagerTest, ReloadSwitchesStreamsAndStopsDeletedCameras) {
  store::Camera c = Add({.ID = "door", .Enabled = true, .MainURL = "rtsp://old/main", .RecordMain = true});
  Start();
  ASSERT_TRUE(WaitUntil([&] { return cameras_.Open("door/main") == 1; }));
  c.MainURL = "rtsp://new/main";
  ASSERT_TRUE(store_->UpdateCamera(ctx_, c));
  ASSERT_TRUE(manager_->Reload(ctx_, "door"));
  // Two URLs mean one attempt for each address, with no retry in between.
  ASSERT_TRUE(WaitUntil([&] { return cameras_.Urls().size() == 2 && cameras_.Open("door/main") == 1; }));
  EXPECT_EQ(cameras_.Urls().back(), "rtsp://new/main");
  // A peak of 1 shows that the old connection had ended before the new one began.
  EXPECT_EQ(cameras_.MaxOpen("door/main"), 1);

  ASSERT_TRUE(store_->DeleteCamera(ctx_, "door"));
  ASSERT_TRUE(manager_->Reload(ctx_, "door"));  // gone: stopped, no error
  // Checked without polling, because Reload may return only after the stopped runner's connection
  // has ended.
  EXPECT_EQ(cameras_.Open("door/main"), 0);
  EXPECT_FALSE(manager_->CameraStatus("door").has_value());
  EXPECT_TRUE(manager_->Reload(ctx_, "never-was"));
}

TEST_F(ManagerTest, OverlappingReloadsNeverLeaveTwoRunnersForAStream) {
  store::Camera c = Add({.ID = "door", .Enabled = true, .MainURL = "rtsp://d/0", .SubURL = "rtsp://d/sub",
                         .RecordMain = true, .RecordSub = true});
  Start();
  constexpr int kThreads = 8;
  // Holds all eight threads until the last one is there, so that their reloads really overlap.
  std::latch go(kThreads);
  std::vector<std::jthread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      go.arrive_and_wait();
      for (int k = 0; k < 5; ++k) {
        // The threads share c, so each changes a copy of its own.
        store::Camera changed = c;
        changed.MainURL = "rtsp://d/" + std::to_string(i * 10 + k);
        EXPECT_TRUE(store_->UpdateCamera(ctx_, changed));
        EXPECT_TRUE(manager_->Reload(ctx_, "door"));
      }
    });
  // Destroying the jthreads joins them, so all 40 reloads are over before the counts are read.
  threads.clear();
  ASSERT_TRUE(WaitUntil([&] { return cameras_.Open("door/main") == 1 && cameras_.Open("door/sub") == 1; }));
  EXPECT_EQ(cameras_.MaxOpen("door/main"), 1);
  // The sub URL never changes, yet its runner must not be doubled by the reloads either.
  EXPECT_EQ(cameras_.MaxOpen("door/sub"), 1);
  auto status = manager_->CameraStatus("door");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->Streams.size(), 2u);
}

TEST_F(ManagerTest, CloseWaitsForEveryTaskAndAReleaseAfterwardsIsHarmless) {
  Add({.ID = "a", .Enabled = true, .MainURL = "rtsp://a/main", .RecordMain = true});
  Add({.ID = "b", .Enabled = true, .MainURL = "rtsp://b/main"});
  Start();
  // Camera b is not recorded, so it takes a viewer to make it connect and give Close a second task
  // to wait for.
  auto [release, answer] = manager_->Watch("b", "main");
  EXPECT_TRUE(answer);
  ASSERT_TRUE(WaitUntil([&] { return cameras_.Open("a/main") == 1 && cameras_.Open("b/main") == 1; }));
  manager_->Close();
  // Not polled: the connections must be gone by the time Close returns.
  EXPECT_EQ(cameras_.Open("a/main"), 0);
  EXPECT_EQ(cameras_.Open("b/main"), 0);
  manager_->Wait();  // returns at once
  // Destroyed early while the test still holds release. TearDown checks for the null pointer this
  // leaves.
  manager_.reset();
  release();  // after the runner and the manager went
}

TEST_F(ManagerTest, WaitReturnsOnceTheScopeEnds) {
  Add({.ID = "a", .Enabled = true, .MainURL = "rtsp://a/main", .RecordMain = true});
  // A scope of its own lets the test end the manager's work while ctx_ stays usable for the Reload
  // below.
  auto [scope, cancel] = WithCancel(Background());
  ASSERT_TRUE(manager_->Start(scope));
  ASSERT_TRUE(WaitUntil([&] { return cameras_.Open("a/main") == 1; }));
  cancel();
  // Wait stops nothing by itself. Without the cancel before it, it would block, as the fake
  // connection lasts until its scope ends.
  manager_->Wait();
  EXPECT_EQ(cameras_.Open("a/main"), 0);
  // Cameras no longer start in an ended scope.
  ASSERT_TRUE(manager_->Reload(ctx_, "a"));
  EXPECT_TRUE(manager_->Status().empty());
}

TEST_F(ManagerTest, StartReturnsTheStoresErrorAndStartsNothing) {
  Add({.ID = "a", .Enabled = true, .MainURL = "rtsp://a/main", .RecordMain = true});
  auto [ctx, cancel] = WithCancel(Background());
  // Cancelled before Start, so that reading the store under this context fails.
  cancel();
  auto st = manager_->Start(ctx);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(manager_->Status().empty());
  // Nothing was started under the failed start's scope: a later Reload does nothing either.
  ASSERT_TRUE(manager_->Reload(ctx_, "a"));
  EXPECT_TRUE(manager_->Status().empty());
}

TEST_F(ManagerTest, ABaichuanCameraWithoutItsSourceReportsTheError) {
  // Takes the double away, so that the manager's own handling of the video source is reached.
  Rewire([](ManagerHooks& h) { h.Connect = nullptr; });
  Add({.ID = "reo", .Enabled = true, .MainURL = "rtsp://r/main", .RecordMain = true, .VideoSource = "baichuan"});
  LogCapture log;
  Start();
  ASSERT_TRUE(log.WaitFor("retrying in 1s"));
  // Nobody advances the fake timer, so the runner stays in its first wait and the error can be
  // read without a race.
  auto s = manager_->CameraStatus("reo");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Streams[0].State, "error");
  EXPECT_EQ(s->Streams[0].LastError, "no Baichuan source in this build");
}

TEST_F(ManagerTest, ARefusingCameraIsRetriedAndReportedWithTheDelay) {
  cameras_.Refuse(true);
  Add({.ID = "a", .Enabled = true, .MainURL = "rtsp://a/main", .RecordMain = true});
  LogCapture log;
  Start();
  ASSERT_TRUE(log.WaitFor("retrying in 1s"));
  // The log line may come before the runner sleeps on the fake timer. Time advanced too early
  // might not wake it.
  ASSERT_TRUE(timer_.AwaitSleeper(500ms));
  timer_.Advance(1s);
  ASSERT_TRUE(log.WaitFor("retrying in 2s"));
  // Lifted while the runner still waits out its 2 s, so the third attempt is the first that can
  // succeed.
  cameras_.Refuse(false);
  ASSERT_TRUE(timer_.AwaitSleeper(1500ms));
  timer_.Advance(2s);
  ASSERT_TRUE(WaitUntil([&] { return cameras_.Open("a/main") == 1; }));
  // The stream says so a moment after the camera opened.
  ASSERT_TRUE(WaitUntil([&] {
    auto st = manager_->CameraStatus("a");
    return st && st->Streams[0].State == "streaming";
  }));
  auto s = manager_->CameraStatus("a");
  // A successful connection does not clear the last error: the stream is up and still shows the
  // earlier refusal.
  EXPECT_EQ(s->Streams[0].LastError, "connection refused");
}

}  // namespace
}  // namespace orvane::ingest
