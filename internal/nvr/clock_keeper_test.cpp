/*
 * Drives the keeper against a real store in a temporary folder and a fake camera driver. The
 * fixture's manager looks a camera up in the store and opens a driver that notes each clock call
 * in cam_ and answers with the text the test put there. Time stands still unless a test moves
 * now_, so most tests call Check directly, advance the clock and count the attempts. The last two
 * run the keeper on a second thread to see how it stops.
 */
#include "internal/nvr/clock_keeper.hpp"

#include <atomic>
#include <map>

#include <gtest/gtest.h>

#include "internal/control/control_testing.hpp"
#include "internal/testing/log_capture.hpp"
#include "internal/testing/temp_dir.hpp"
#include "internal/testing/wait.hpp"

namespace orvane::nvr {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using control::testing::FakeDriver;

// What the fake camera's SyncClock does; shared by every driver the test's
// manager opens.
struct Camera {
  // Guards calls and notes: a pass may run on a second thread while the test looks at them.
  std::mutex mu;
  std::vector<std::string> calls;  // camera id and zone name of each SyncClock
  std::map<std::string, std::string> notes;  // by camera id; an answer of "!text" is an error
  control::testing::Gate* hold = nullptr;    // SyncClock waits on it when set
};

// Implements ClockSyncer next to the driver interface, which is what the keeper's dynamic_cast
// looks for; a plain FakeDriver fails that cast.
class ClockDriver : public FakeDriver, public control::ClockSyncer {
 public:
  ClockDriver(std::string id, Camera& cam, std::shared_ptr<FakeDriver::Shared> shared)
      : FakeDriver({.Vendor = "foscam"}, std::move(shared)), id_(std::move(id)), cam_(cam) {}
  Result<std::string> SyncClock(const Context& ctx, const tz::Zone& zone, Time) override {
    std::string note;
    {
      std::lock_guard lock(cam_.mu);
      // Recorded before the wait below, so a test can see that an attempt has begun while it still
      // hangs.
      cam_.calls.push_back(id_ + " " + zone.Name());
      // An id without a note gets an empty one, which the keeper takes for a clock that was
      // already right.
      note = cam_.notes[id_];
    }
    if (cam_.hold && !cam_.hold->Wait(ctx)) return Fail(ctx.Err().error());
    if (note.starts_with("!")) return Fail(note.substr(1));
    return note;
  }

 private:
  std::string id_;
  Camera& cam_;
};

class KeeperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = store::Store::Open(dir_.File("orvane.db"));
    ASSERT_TRUE(s) << s.error().what();
    store_ = std::move(*s);
    SetZone("Europe/Berlin");
    keeper_ = std::make_unique<ClockKeeper>(*store_, controls_);
    keeper_->now = [this] { return now_.load(); };
  }

  void SetZone(const std::string& zone) {
    auto settings = store_->Settings(Background());
    ASSERT_TRUE(settings);
    settings->CameraTimeZone = zone;
    ASSERT_TRUE(store_->SaveSettings(Background(), *settings));
  }

  void Add(const std::string& id, const std::string& vendor, bool enabled = true, bool sync = true) {
    store::Camera c{.ID = id, .Name = id, .Enabled = enabled, .MainURL = "rtsp://" + id + ".cam/main"};
    c.Vendor = vendor;
    c.SyncClock = sync;
    ASSERT_TRUE(store_->CreateCamera(Background(), c));
  }

  void Update(const std::string& id, const std::function<void(store::Camera&)>& edit) {
    auto cams = store_->Cameras(Background());
    ASSERT_TRUE(cams);
    for (auto c : *cams) {
      if (c.ID != id) continue;
      edit(c);
      ASSERT_TRUE(store_->UpdateCamera(Background(), c));
    }
  }

  std::vector<std::string> Calls() {
    std::lock_guard lock(cam_.mu);
    // Takes the list away, so each use reports the attempts since the previous one.
    auto out = std::move(cam_.calls);
    cam_.calls.clear();
    return out;
  }

  void Advance(nanoseconds d) { now_ = now_.load() + d; }

  // Declaration order matters: members are destroyed last to first, so the keeper goes before the
  // manager and store it borrows, and the manager before what its callbacks use.
  orvane::testing::TempDir dir_;
  std::unique_ptr<store::Store> store_;
  Camera cam_;
  std::shared_ptr<FakeDriver::Shared> shared_ = std::make_shared<FakeDriver::Shared>();
  control::Manager controls_{
      [this](const Context& ctx, const std::string& id) -> Result<control::Target> {
        auto cams = store_->Cameras(ctx);
        if (!cams) return Fail(cams.error());
        for (const auto& c : *cams)
          if (c.ID == id) return control::Target{.URL = c.MainURL, .Vendor = c.Vendor};
        return Fail("camera " + id + " not found");
      },
      [this](const Context&, const control::Target& t) -> Result<control::DriverPtr> {
        // The id is the host part of the URL that Add builds. For "door" the first dot is at 11,
        // so 4 characters from position 7 give the id; an id with a dot in it would be cut short.
        const std::string id = t.URL.substr(7, t.URL.find('.') - 7);
        if (t.Vendor == "onvif") return control::DriverPtr(std::make_unique<FakeDriver>(control::DeviceInfo{.Vendor = "onvif"}, shared_));
        return control::DriverPtr(std::make_unique<ClockDriver>(id, cam_, shared_));
      }};
  // Noon UTC on a summer day, when Berlin is at UTC+2. Atomic because a pass on another thread
  // reads it through the keeper's clock.
  std::atomic<Time> now_{Time(sys_days(2026y / July / 1)) + 12h};
  std::unique_ptr<ClockKeeper> keeper_;
};

TEST_F(KeeperTest, FirstPassTakesEveryEligibleCameraAndNoOther) {
  Add("door", "foscam");
  Add("yard", "");  // not learned yet: taken
  Add("off", "foscam", false);
  Add("manual", "foscam", true, false);
  Add("dumb", "none");
  cam_.notes["door"] = "set to UTC+2, the camera's own summer time off (it was 2m0s off)";
  orvane::testing::LogCapture log;
  keeper_->Check(Background());
  EXPECT_EQ(Calls(), (std::vector<std::string>{"door Europe/Berlin", "yard Europe/Berlin"}));
  auto door = keeper_->Status("door");
  ASSERT_TRUE(door);
  EXPECT_EQ(door->Zone, "Europe/Berlin");
  EXPECT_EQ(door->Checked, now_.load());
  EXPECT_EQ(door->Changed, cam_.notes["door"]);
  EXPECT_EQ(door->ChangedAt, now_.load());
  EXPECT_EQ(log.Matching("clock: camera \"door\" set to UTC+2").size(), 1u);
  auto yard = keeper_->Status("yard");
  ASSERT_TRUE(yard);  // the clock was right: checked, nothing changed
  EXPECT_EQ(yard->Changed, "");
  EXPECT_EQ(yard->Error, "");
  // Skipped cameras never enter the map, so they look the same as an unknown id.
  for (const char* id : {"off", "manual", "dumb", "nobody"}) EXPECT_FALSE(keeper_->Status(id)) << id;
}

TEST_F(KeeperTest, WhenAttemptsRepeat) {
  Add("door", "foscam");
  cam_.notes["door"] = "set to UTC+2, the camera's own summer time off (it was 40s off)";
  keeper_->Check(Background());
  ASSERT_EQ(Calls().size(), 1u);
  const Time changed_at = now_.load();
  // An empty answer is a success without a change, so Changed and ChangedAt must carry over from
  // the first pass.
  cam_.notes["door"] = "";

  Advance(59min);
  keeper_->Check(Background());
  EXPECT_TRUE(Calls().empty());  // within the hour, same zone and offset
  Advance(1min);
  keeper_->Check(Background());
  EXPECT_EQ(Calls().size(), 1u);  // an hour after the last check
  auto s = keeper_->Status("door");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Checked, now_.load());
  EXPECT_EQ(s->ChangedAt, changed_at);  // a right clock keeps the last change
  EXPECT_NE(s->Changed, "");

  SetZone("Asia/Kathmandu");
  // One minute is far below the hour, so only the new zone can make this attempt due.
  Advance(1min);
  keeper_->Check(Background());
  EXPECT_EQ(Calls(), std::vector<std::string>{"door Asia/Kathmandu"});
  SetZone("");  // the host's zone, whatever its name
  keeper_->Check(Background());
  EXPECT_EQ(Calls().size(), 1u);

  // A failure keeps the last change, is retried after 10 minutes, not before.
  SetZone("Europe/Berlin");
  cam_.notes["door"] = "!connection refused";
  keeper_->Check(Background());
  ASSERT_EQ(Calls().size(), 1u);
  s = keeper_->Status("door");
  EXPECT_EQ(s->Error, "connection refused");
  EXPECT_EQ(s->ChangedAt, changed_at);
  Advance(9min);
  keeper_->Check(Background());
  EXPECT_TRUE(Calls().empty());
  Advance(1min);
  keeper_->Check(Background());
  EXPECT_EQ(Calls().size(), 1u);
}

TEST_F(KeeperTest, SummerTimeSwitchAttemptsAtOnce) {
  Add("door", "foscam");
  now_ = Time(sys_days(2026y / March / 29)) + 59min;  // Berlin switches at 01:00 UTC
  keeper_->Check(Background());
  ASSERT_EQ(Calls().size(), 1u);
  Advance(30s);
  keeper_->Check(Background());
  EXPECT_TRUE(Calls().empty());
  // The clock goes 00:59:00, 00:59:30, 01:00:00 UTC. The zone name is the same and only a minute
  // has passed, so the offset going from 3600 to 7200 is the sole trigger.
  Advance(30s);
  keeper_->Check(Background());
  EXPECT_EQ(Calls().size(), 1u);
}

TEST_F(KeeperTest, ProtocolWithoutClockSettingIsLoggedOnce) {
  Add("dome", "onvif");
  orvane::testing::LogCapture log;
  keeper_->Check(Background());
  auto s = keeper_->Status("dome");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Error, "the camera's protocol can't set its clock (Foscam and Reolink can)");
  Advance(10min);
  keeper_->Check(Background());
  // The plain FakeDriver doesn't write to cam_.calls, so the moved Checked time is what shows the
  // second attempt. Its error is the same text, hence the single log line.
  EXPECT_EQ(keeper_->Status("dome")->Checked, now_.load());  // tried again after 10 minutes
  EXPECT_EQ(log.Matching("clock: camera \"dome\": the camera's protocol can't set its clock").size(), 1u);
}

TEST_F(KeeperTest, SwitchingOffRemovesTheStatusAndOnAgainAttemptsAtOnce) {
  Add("door", "foscam");
  keeper_->Check(Background());
  ASSERT_TRUE(keeper_->Status("door"));
  Update("door", [](store::Camera& c) { c.SyncClock = false; });
  keeper_->Check(Background());
  EXPECT_FALSE(keeper_->Status("door"));
  // Drops the first attempt, so the count below covers only the time after switching on again.
  Calls();
  Update("door", [](store::Camera& c) { c.SyncClock = true; });
  // With the old entry still there, one minute would not be enough for a new attempt.
  Advance(1min);
  keeper_->Check(Background());
  EXPECT_EQ(Calls().size(), 1u);
  EXPECT_TRUE(keeper_->Status("door"));
}

TEST_F(KeeperTest, StoppingDuringAnAttemptRecordsNothing) {
  Add("door", "foscam");
  // Nothing opens this gate, so the attempt ends only through its context.
  control::testing::Gate never;
  cam_.hold = &never;
  auto [ctx, cancel] = WithCancel(Background());
  std::jthread pass([&, ctx = ctx] { keeper_->Check(ctx); });
  // EXPECT, not ASSERT: a return here would destroy the jthread, which joins the hanging pass,
  // before cancel() was called.
  EXPECT_TRUE(orvane::testing::WaitUntil([&] {
    std::lock_guard lock(cam_.mu);
    return !cam_.calls.empty();
  }, 20s));
  cancel();
  pass.join();
  EXPECT_FALSE(keeper_->Status("door"));
}

TEST_F(KeeperTest, RunChecksAtOnceAndEndsWithItsContext) {
  Add("door", "foscam");
  auto [ctx, cancel] = WithCancel(Background());
  // With a tick of an hour, a status within 20 s can only come from the first pass.
  std::jthread task([&, ctx = ctx] { keeper_->Run(ctx, 1h); });
  EXPECT_TRUE(orvane::testing::WaitUntil([&] { return keeper_->Status("door").has_value(); }, 20s));
  cancel();
  task.join();
}

}  // namespace
}  // namespace orvane::nvr
