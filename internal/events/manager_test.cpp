/*
 * Exercises the event Manager against a real store in a temporary folder, with the clock, the
 * drivers and the cameras' event feeds faked. A test sets the clock, emits detections through a
 * Feed on its own thread, and polls the store until the manager's threads have written what it
 * expects. The fixture has to be filled before Start: the manager's callbacks read its maps
 * without a lock. At the end the scope is cancelled and the manager waited for, since its threads
 * use the fixture's members. Two tests look at the process itself: what a thousand snapshots leave
 * behind, and what happens when threads can no longer be started.
 */
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <latch>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "internal/base/file.hpp"
#include "internal/base/json.hpp"
#include "internal/control/control_testing.hpp"
#include "internal/events/events.hpp"
#include "internal/store/store.hpp"
#include "internal/testing/log_capture.hpp"
#include "internal/testing/temp_dir.hpp"
#include "internal/testing/wait.hpp"

namespace orvane::events {
namespace {

using namespace std::chrono_literals;
using orvane::testing::WaitUntil;

// The 24-hour window in Rows and the dated folder expected for snapshots both depend on this
// value.
const Time kT0 = Time(std::chrono::seconds(1'714'557'600));  // 2024-05-01 10:00:00 UTC

// The test thread moves the time while the manager's threads read it, hence the mutex. Counting
// the reads lets LetTicksRun see that the manager has looked at a new time.
class FakeClock {
 public:
  Time operator()() {
    std::lock_guard lock(mu_);
    ++reads_;
    return now_;
  }
  void Set(Time t) {
    std::lock_guard lock(mu_);
    now_ = t;
  }
  std::uint64_t Reads() {
    std::lock_guard lock(mu_);
    return reads_;
  }

 private:
  std::mutex mu_;
  Time now_ = kT0;
  std::uint64_t reads_ = 0;
};

// The camera's side of an event feed: the test emits detections while a
// session is watching, or ends the session with an error.
class Feed {
 public:
  // Stands in for one watching session: it publishes the caller's emit function, then blocks until
  // the context is cancelled or EndSession supplies an error. The callback takes mu_ itself, so it
  // is registered before the lock is taken and, as locals are destroyed in reverse order, dropped
  // after the lock is released.
  orvane::Status Watch(const Context& ctx, const control::EmitFunc& emit) {
    auto reg = ctx.OnCancel([this] {
      // Notifying under mu_ closes the gap between the waiter's check of ctx.Done() and its going
      // to sleep; without the lock the wakeup could be lost there.
      std::lock_guard l(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    // Only a pointer is kept, valid while this call runs, so it is cleared below before returning.
    emit_ = &emit;
    ++sessions_;
    ++watching_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return ctx.Done() || fail_; });
    --watching_;
    emit_ = nullptr;
    // Wakes EndSession, which waits for emit_ to become null.
    cv_.notify_all();
    // The error is used up here; left in place, it would end the next session at once. It also
    // wins over a cancel that comes at the same time.
    if (fail_) {
      auto err = *fail_;
      fail_.reset();
      return Fail(err);
    }
    return {};
  }
  // Waits for a watching session, then emits in it.
  void Emit(std::vector<std::string> kinds) {
    // The lock is held through the callback, so the session cannot end halfway through a
    // detection. The callback runs on the calling thread and must not call back into this Feed, as
    // mu_ is not recursive.
    std::unique_lock lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, 20s, [&] { return emit_ != nullptr; }));
    // An empty list gives a detection with no kinds, which is how the tests say that the camera
    // has gone quiet.
    control::Detection d;
    for (auto& k : kinds) d.kinds[k] = true;
    (*emit_)("fake", d);
  }
  void EndSession(Error err) {
    std::unique_lock lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, 20s, [&] { return emit_ != nullptr; }));
    // mu_ stays held from here until the wait below releases it, so the session number read in
    // between belongs to the session being ended.
    fail_ = err;
    cv_.notify_all();
    // The watcher may start its next session before this thread wakes: a
    // new session counts as this one ended.
    const int session = sessions_;
    ASSERT_TRUE(cv_.wait_for(lock, 20s, [&] { return emit_ == nullptr || sessions_ != session; }));
  }
  int Sessions() {
    std::lock_guard lock(mu_);
    return sessions_;
  }
  // Sessions watching the camera right now.
  int Watching() {
    std::lock_guard lock(mu_);
    return watching_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // Non-null exactly while a session is waiting in Watch; Emit and EndSession use it to tell that
  // one is up.
  const control::EmitFunc* emit_ = nullptr;
  std::optional<Error> fail_;
  // Counts sessions ever started and never goes down, unlike watching_, so a test can tell a new
  // session from the old one.
  int sessions_ = 0;
  int watching_ = 0;
};

// What the tests know of one camera across its successive drivers. Drivers come and go with
// sessions and hold a reference to this, so it must outlive them. The atomics make it impossible
// to copy or move, so it is created in place in the map.
struct Camera {
  std::shared_ptr<Feed> feed = std::make_shared<Feed>();
  std::shared_ptr<control::testing::FakeDriver::Shared> counts = std::make_shared<control::testing::FakeDriver::Shared>();
  std::atomic<int> snapshots{0};
  control::testing::Gate* snapshot_gate = nullptr;  // when set, pictures wait for it
  std::atomic<bool> closed_before_snapshot_done{false};
  std::atomic<int> snapshots_running{0};
};

class EventDriver final : public control::testing::FakeDriver, public control::EventSource, public control::Snapshotter {
 public:
  explicit EventDriver(Camera& c) : FakeDriver({.Vendor = "onvif"}, c.counts), c_(c) {}
  orvane::Status WatchEvents(const Context& ctx, const control::EmitFunc& emit) override { return c_.feed->Watch(ctx, emit); }
  Result<std::string> Snapshot(const Context& ctx) override {
    // Raised before the gate, so a test can see that a picture is under way while it is still
    // blocked.
    c_.snapshots_running++;
    if (c_.snapshot_gate) c_.snapshot_gate->Wait(ctx);
    c_.snapshots++;
    c_.snapshots_running--;
    return std::string("\xFF\xD8 picture \xFF\xD9");
  }
  void Close() override {
    // Notes a driver closed under a running picture; SessionClosesItsDriverOnlyAfterItsSnapshots
    // checks that this never happened.
    if (c_.snapshots_running > 0) c_.closed_before_snapshot_done = true;
    FakeDriver::Close();
  }

 private:
  Camera& c_;
};

// A driver without an event feed.
class PlainDriver final : public control::testing::FakeDriver {
 public:
  // Shares the camera's counts, so closes are counted for these drivers too.
  explicit PlainDriver(Camera& c) : FakeDriver({.Vendor = "onvif"}, c.counts) {}
};

// Storage with a single folder. An empty root stands for that folder, and RootFor is the inverse
// of RootDir: the folder itself maps back to an empty root. Hence rows are expected with an empty
// SnapshotRoot and a path relative to the folder.
class Snapshots final : public SnapshotStorage {
 public:
  explicit Snapshots(std::string dir) : dir_(std::move(dir)) {}
  Result<std::string> DirFor(const std::vector<std::int64_t>&) const override { return dir_; }
  std::string RootDir(std::string_view root) const override { return root.empty() ? dir_ : std::string(root); }
  std::string RootFor(std::string_view folder) const override {
    return folder == dir_ ? std::string() : std::string(folder);
  }

 private:
  std::string dir_;
};

class ManagerTest : public ::testing::Test {
 protected:
  // Wires the manager to the fakes. Its hooks are set here, before Start, so no manager thread can
  // read them while they are being written.
  void SetUp() override {
    auto s = store::Store::Open(tmp_.File("nvr.db"));
    ASSERT_TRUE(s) << s.error().what();
    store_ = std::move(*s);
    ASSERT_TRUE(MkdirAll(tmp_.File("rec"), 0750));
    snapshots_ = std::make_unique<Snapshots>(tmp_.File("rec"));
    // The first function turns a camera ID into a target, the second turns a target into a driver.
    // The second is given no ID, so the ID travels inside the URL.
    m_ = std::make_unique<Manager>(
        *store_, [](const Context&, const std::string& id) -> Result<control::Target> {
          return control::Target{.URL = "rtsp://" + id + ".invalid/", .Vendor = "onvif"};
        },
        [this](const Context&, const control::Target& t) -> Result<control::DriverPtr> {
          std::string id = t.URL.substr(7, t.URL.find(".invalid") - 7);
          // Looked up first: a camera with a connect error gets no driver, so nothing is counted
          // as closed for it.
          if (auto it = connect_errors_.find(id); it != connect_errors_.end()) return Fail(it->second);
          auto& c = cameras_[id];
          if (plain_.contains(id)) return std::make_unique<PlainDriver>(c);
          return std::make_unique<EventDriver>(c);
        });
    m_->Now = [this] { return clock_(); };
    m_->Tick = 5ms;
    m_->Storage = snapshots_.get();
    // Records the wait the manager asked for but sleeps only 1 ms, so backoffs of minutes can be
    // checked quickly. The lock is released before the sleep so that Waits() is not held up.
    m_->RetryWait = [this](const Context& ctx, Duration d) {
      {
        std::lock_guard lock(waits_mu_);
        waits_.push_back(d);
      }
      return ctx.Wait(1ms);
    };
  }
  // The manager's threads use the clock, the maps and the store, so they have to be gone before
  // the members are destroyed. Tests that stop the manager themselves pass through the same two
  // calls again here.
  void TearDown() override {
    cancel_();
    m_->Wait();
  }

  void AddCamera(const std::string& id, std::vector<std::string> kinds = {}) {
    store::Camera c{.ID = id, .Name = id, .Enabled = true, .MainURL = "rtsp://" + id + ".invalid/",
                    .RecordMain = true, .Vendor = "onvif", .Events = true, .EventKinds = std::move(kinds)};
    ASSERT_TRUE(store_->CreateCamera(Context(), c));
    // Creates the map entry before Start, so the driver function later finds it instead of
    // inserting from another thread.
    cameras_[id];
  }
  // Loads the settings and saves them back with one value changed, leaving the rest as they were.
  void SetMinMotion(double seconds) {
    auto s = store_->Settings(Context());
    ASSERT_TRUE(s);
    s->MinMotionSeconds = seconds;
    ASSERT_TRUE(store_->SaveSettings(Context(), *s));
  }
  void Start() {
    auto st = m_->Start(ctx_);
    ASSERT_TRUE(st) << st.error().what();
  }
  // A failed read is reported as a test failure and gives an empty list, so callers that poll keep
  // going.
  std::vector<store::Event> Rows(const std::string& camera) {
    auto rows = store_->EventsBetween(Context(), camera, kT0 - 24h, kT0 + 24h);
    EXPECT_TRUE(rows);
    return rows ? *rows : std::vector<store::Event>{};
  }
  // Lets the 1-s checks run a few times at the current clock.
  void LetTicksRun() {
    // Counts clock reads instead of sleeping, so a slow machine only takes longer. Twelve is a
    // margin, not a number of ticks.
    const auto reads = clock_.Reads();
    ASSERT_TRUE(WaitUntil([&] { return clock_.Reads() >= reads + 12; }));
  }
  std::vector<Duration> Waits() {
    std::lock_guard lock(waits_mu_);
    return waits_;
  }

  // Declared first and so destroyed last: the folder outlives the store whose database lies in it.
  orvane::testing::TempDir tmp_;
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<Snapshots> snapshots_;
  FakeClock clock_;
  // A map keeps its elements in place when others are added, which the drivers' references to
  // Camera rely on.
  std::map<std::string, Camera> cameras_;
  // This and plain_ have no lock, so tests fill them before Start.
  std::map<std::string, Error> connect_errors_;
  std::set<std::string> plain_;
  std::mutex waits_mu_;
  std::vector<Duration> waits_;
  // Must stay above ctx_ and cancel_, which are initialised from it in declaration order.
  std::pair<Context, CancelFunc> scope_ = WithCancel(Context());
  Context ctx_ = scope_.first;
  CancelFunc cancel_ = scope_.second;
  std::unique_ptr<Manager> m_;  // last: goes first
};

TEST_F(ManagerTest, StartEndsEventsLeftOpenByACrash) {
  AddCamera("door");
  store::Event left{.CameraID = "door", .Kind = "person", .Start = kT0 - 1h};
  ASSERT_TRUE(store_->CreateEvent(Context(), left));
  Start();
  auto row = store_->Event(Context(), left.ID);
  ASSERT_TRUE(row);
  // The true end is unknown, so the row is closed one second after its start, at 09:00:01, and not
  // at the restart at 10:00:00, which would claim an hour of activity.
  EXPECT_EQ(row->End, left.Start + 1s);
}

// One camera's feed over time: what is reported when, and the rows at the end.
struct Step {
  Duration at;                                     // clock, after kT0
  // In the table below, {{}} is a report with no kinds, meaning the camera went quiet, while {} is
  // no report at all.
  std::optional<std::vector<std::string>> active;  // reported kinds; none: only time passes
};
struct RowWant {
  std::string kind;
  Duration start;
  std::optional<Duration> end;  // none: still open
};
struct FeedCase {
  std::string name;
  double min_motion;
  std::vector<std::string> camera_kinds;
  std::vector<Step> steps;
  std::vector<RowWant> rows;  // in id order
};

// Googletest finds this by argument-dependent lookup and prints the case's name in place of the
// bytes of the struct.
void PrintTo(const FeedCase& c, std::ostream* os) { *os << c.name; }

class FeedTable : public ManagerTest, public ::testing::WithParamInterface<FeedCase> {};

// Plays the steps in order. The clock is set before each Emit because the expected starts and ends
// are the step times, and ticks run before the next step so that each time gets its checks.
TEST_P(FeedTable, RowsFollowTheFeed) {
  const auto& c = GetParam();
  SetMinMotion(c.min_motion);
  AddCamera("door", c.camera_kinds);
  Start();
  for (const auto& s : c.steps) {
    clock_.Set(kT0 + s.at);
    if (s.active) cameras_["door"].feed->Emit(*s.active);
    LetTicksRun();
  }
  // Ends are written by the 1-s checks: wait for them rather than for a count of ticks.
  const auto matches = [&] {
    auto rows = Rows("door");
    if (rows.size() != c.rows.size()) return false;
    for (std::size_t i = 0; i < rows.size(); ++i)
      if (rows[i].End != (c.rows[i].end ? kT0 + *c.rows[i].end : Time{})) return false;
    return true;
  };
  // The result is deliberately not asserted: on a timeout the comparisons below run anyway and
  // show which row or field differs.
  WaitUntil(matches, 10s);
  auto rows = Rows("door");
  ASSERT_EQ(rows.size(), c.rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rows[i].Kind, c.rows[i].kind);
    EXPECT_EQ(rows[i].Start, kT0 + c.rows[i].start);
    EXPECT_EQ(rows[i].End, c.rows[i].end ? kT0 + *c.rows[i].end : Time{});
  }
}

// The cases pin the hold down: quiet from 3 s, the row is still open at 7 s and closed by 8 s,
// with 3 s as its end. With a minimum of 5 s, a motion of 3 s is deleted and one of 6 s is kept.
// The names become test names, so they must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Events, FeedTable,
    ::testing::Values(
        // Quiet at :03, back at :06: one event goes on.
        FeedCase{"ActiveAgainWithinHold", 0, {}, {{0s, {{"person"}}}, {3s, {{}}}, {6s, {{"person"}}}, {7s, {}}},
                 {{"person", 0s, std::nullopt}}},
        // Quiet from :03: still open at :07, ended as :03 once the hold passed.
        FeedCase{"EndIsWhenQuietNotWhenWritten", 0, {}, {{0s, {{"person"}}}, {3s, {{}}}, {7s, {}}},
                 {{"person", 0s, std::nullopt}}},
        FeedCase{"EndWrittenAfterHold", 0, {}, {{0s, {{"person"}}}, {3s, {{}}}, {8s, {}}}, {{"person", 0s, 3s}}},
        // Short motion is deleted; a person of the same length is kept.
        FeedCase{"ShortMotionDeleted", 5, {}, {{0s, {{"motion"}}}, {3s, {{}}}, {9s, {}}}, {}},
        FeedCase{"ShortPersonKept", 5, {}, {{0s, {{"person"}}}, {3s, {{}}}, {9s, {}}}, {{"person", 0s, 3s}}},
        FeedCase{"LongMotionKept", 5, {}, {{0s, {{"motion"}}}, {6s, {{}}}, {12s, {}}}, {{"motion", 0s, 6s}}},
        FeedCase{"MinimumOff", 0, {}, {{0s, {{"motion"}}}, {1s, {{}}}, {7s, {}}}, {{"motion", 0s, 1s}}},
        // A kinds list stores only its kinds; without one, person opens before motion.
        FeedCase{"KindsFilter", 0, {"person"}, {{0s, {{"motion", "person"}}}, {2s, {{}}}, {8s, {}}},
                 {{"person", 0s, 2s}}},
        FeedCase{"PersonBeforeMotion", 0, {}, {{0s, {{"motion", "person"}}}, {2s, {{}}}, {8s, {}}},
                 {{"person", 0s, 2s}, {"motion", 0s, 2s}}}),
    [](const auto& info) { return info.param.name; });

TEST_F(ManagerTest, ShortMotionIsDeletedWithItsSnapshotYetPublishedAndNotRecent) {
  SetMinMotion(5);
  AddCamera("door");
  // Subscribed before anything is emitted, so the queue holds the start message as well.
  auto sub = m_->Hub->Subscribe();
  Start();
  cameras_["door"].feed->Emit({"motion"});
  ASSERT_TRUE(WaitUntil([&] {
    auto rows = Rows("door");
    return rows.size() == 1 && !rows[0].SnapshotPath.empty();
  }));
  // The path is read now because the row that holds it is about to be deleted.
  const auto picture = tmp_.File("rec/" + Rows("door")[0].SnapshotPath);
  ASSERT_TRUE(Exists(picture));
  EXPECT_FALSE(m_->Recent("door", kT0, 10s)) << "an active motion counts only once it lasted the minimum";
  clock_.Set(kT0 + 3s);
  cameras_["door"].feed->Emit({});
  clock_.Set(kT0 + 9s);
  ASSERT_TRUE(WaitUntil([&] { return Rows("door").empty(); }));
  EXPECT_FALSE(Exists(picture));
  // Subscribers get both messages, start first, although the row is gone by now.
  auto start = sub.queue->Pop(ctx_);
  auto end = sub.queue->Pop(ctx_);
  ASSERT_TRUE(start && end);
  EXPECT_FALSE(start->End);
  EXPECT_EQ(end->End, kT0 + 3s);
  // Only 6 s after the motion ended and so inside the window, yet a deleted motion does not count.
  EXPECT_FALSE(m_->Recent("door", kT0 + 9s, 10s));
}

TEST_F(ManagerTest, RecentCoversTheWindowAfterACountingEvent) {
  SetMinMotion(0);
  AddCamera("door");
  Start();
  EXPECT_FALSE(m_->Recent("door", kT0, 10s));
  cameras_["door"].feed->Emit({"person"});
  EXPECT_TRUE(m_->Recent("door", kT0 + 1h, 10s)) << "an active event counts at any time";
  clock_.Set(kT0 + 4s);
  cameras_["door"].feed->Emit({});
  clock_.Set(kT0 + 20s);
  ASSERT_TRUE(WaitUntil([&] { return !Rows("door").empty() && Rows("door")[0].End != Time{}; }));
  // The event ended at 4 s, so a 10 s window runs up to 14 s: 13 s is inside, 14 s itself is
  // already outside.
  EXPECT_TRUE(m_->Recent("door", kT0 + 13s, 10s));
  EXPECT_FALSE(m_->Recent("door", kT0 + 14s, 10s));
  EXPECT_FALSE(m_->Recent("yard", kT0, 10s));
}

// Each report lists the kinds active at that moment, so "person" goes on and only the added kind
// opens a row. Rows open at 0 s, 9 s and 10 s; the second is too close to the first picture, while
// the third is exactly 10 s after it and gets one.
TEST_F(ManagerTest, SnapshotIsPrivateAndOnePerTenSeconds) {
  AddCamera("door");
  Start();
  cameras_["door"].feed->Emit({"person"});
  clock_.Set(kT0 + 9s);
  cameras_["door"].feed->Emit({"person", "vehicle"});
  clock_.Set(kT0 + 10s);
  cameras_["door"].feed->Emit({"person", "vehicle", "animal"});
  ASSERT_TRUE(WaitUntil([&] {
    auto rows = Rows("door");
    return rows.size() == 3 && !rows[0].SnapshotPath.empty() && !rows[2].SnapshotPath.empty();
  }));
  auto rows = Rows("door");
  EXPECT_EQ(rows[1].SnapshotPath, "") << "within 10 s of the first";
  EXPECT_EQ(cameras_["door"].snapshots.load(), 2);
  EXPECT_EQ(rows[0].SnapshotRoot, "");
  EXPECT_EQ(rows[0].SnapshotPath, fmt::format("door/events/2024-05-01/{}.jpg", rows[0].ID));
  struct stat st {};
  auto mode = [&](const std::string& p) {
    EXPECT_EQ(::stat(tmp_.File("rec/" + p).c_str(), &st), 0) << p;
    return st.st_mode & 0777;
  };
  EXPECT_EQ(mode(rows[0].SnapshotPath), 0600u);
  EXPECT_EQ(mode("door/events/2024-05-01"), 0700u);
  EXPECT_EQ(mode("door/events"), 0700u);
  // Only the events folder and what lies under it are closed to the group; the camera's own folder
  // stays readable to it.
  EXPECT_EQ(mode("door"), 0750u);
  EXPECT_FALSE(Exists(tmp_.File("rec/" + rows[0].SnapshotPath + ".tmp")));
}

TEST_F(ManagerTest, DeletingAnEventNeverRemovesAFileOutsideItsFolder) {
  SetMinMotion(5);
  AddCamera("door");
  ASSERT_TRUE(WriteFile(tmp_.File("victim"), "keep", 0600));
  Start();
  cameras_["door"].feed->Emit({"motion"});
  ASSERT_TRUE(WaitUntil([&] { return Rows("door").size() == 1 && !Rows("door")[0].SnapshotPath.empty(); }));
  // Done only after the manager has stored its own path, which would otherwise overwrite this one.
  // Taken from the rec folder, the new path leads to the victim file beside it. The motion then
  // lasts 1 s, under the 5 s minimum, so its row is deleted.
  ASSERT_TRUE(store_->SetEventSnapshot(Context(), Rows("door")[0].ID, "", "../victim"));
  clock_.Set(kT0 + 1s);
  cameras_["door"].feed->Emit({});
  clock_.Set(kT0 + 9s);
  ASSERT_TRUE(WaitUntil([&] { return Rows("door").empty(); }));
  EXPECT_TRUE(Exists(tmp_.File("victim")));
}

TEST_F(ManagerTest, SessionClosesItsDriverOnlyAfterItsSnapshots) {
  AddCamera("door");
  control::testing::Gate gate;
  cameras_["door"].snapshot_gate = &gate;
  Start();
  cameras_["door"].feed->Emit({"person"});
  // The picture must be blocked at the gate before the session ends, or the order of the two would
  // not be tested.
  ASSERT_TRUE(WaitUntil([&] { return cameras_["door"].snapshots_running.load() == 1; }));
  std::jthread ender([&] { cameras_["door"].feed->EndSession(NewError("connection reset")); });
  ender.join();
  // By now the feed has returned its error while the picture still waits, so closing the driver
  // too early would have set the flag checked below.
  gate.Open();
  ASSERT_TRUE(WaitUntil([&] { return cameras_["door"].counts->closes.load() == 1; }));
  EXPECT_FALSE(cameras_["door"].closed_before_snapshot_done.load());
  EXPECT_EQ(cameras_["door"].snapshots.load(), 1);
}

// What the process holds: its threads, its memory maps and its address space.
struct ProcessSize {
  std::size_t threads = 0, maps = 0, vm_kib = 0;
  // Reads Linux's /proc: one entry per thread in task, one line per mapping in maps, and the
  // VmSize line of status.
  static ProcessSize Now() {
    ProcessSize p;
    for ([[maybe_unused]] const auto& t : std::filesystem::directory_iterator("/proc/self/task")) ++p.threads;
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) ++p.maps;
    std::ifstream status("/proc/self/status");
    // "VmSize:" is 7 characters; stoul skips the blanks after it and stops at the unit.
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("VmSize:")) p.vm_kib = std::stoul(line.substr(7));
    return p;
  }
};

TEST_F(ManagerTest, AThousandSnapshotsInOneSessionLeaveNoThreadsBehind) {
  m_->Tick = 1ms;
  AddCamera("door");
  Start();
  auto& door = cameras_["door"];
  door.feed->Emit({});  // the session is up, with its own tasks
  // Measured once the session is up, so its own threads belong to the baseline.
  const ProcessSize before = ProcessSize::Now();
  ProcessSize most = before;
  constexpr int kSnapshots = 1000;
  for (int i = 0; i < kSnapshots; ++i) {
    // A person for 10 s every 30 s: a new event, and a picture, each time.
    clock_.Set(kT0 + i * 30s);
    door.feed->Emit({"person"});
    ASSERT_TRUE(WaitUntil([&] { return door.snapshots.load() == i + 1; })) << i;
    clock_.Set(kT0 + i * 30s + 10s);
    door.feed->Emit({});
    clock_.Set(kT0 + i * 30s + 20s);
    // The event has to be over before the next round; otherwise the next "person" would continue
    // it, with no new event or picture.
    ASSERT_TRUE(WaitUntil([&] { return m_->Status("door")->Active.empty(); })) << i;
    if (i % 100 == 99) {
      const ProcessSize now = ProcessSize::Now();
      most = {std::max(most.threads, now.threads), std::max(most.maps, now.maps), std::max(most.vm_kib, now.vm_kib)};
    }
  }
  // The driver counts a picture before it returns it, so the last row may get its path a little
  // later than the count.
  ASSERT_TRUE(WaitUntil([&] {
    auto rows = Rows("door");
    return rows.size() == kSnapshots && !rows.back().SnapshotPath.empty();
  }));
  EXPECT_EQ(door.feed->Sessions(), 1) << "all in one session";
  std::cerr << fmt::format("{} snapshots: threads {} → at most {}, maps {} → at most {}, address space {} MiB → at most {} MiB\n",
                           kSnapshots, before.threads, most.threads, before.maps, most.maps, before.vm_kib / 1024,
                           most.vm_kib / 1024);
  // Each picture's task once kept ~9.5 MiB and 2 maps until the session ended.
  EXPECT_LE(most.threads, before.threads + 2);
  // The limits allow some noise but no build-up: at 2 maps and about 9.5 MiB for each picture, a
  // thousand would add some 2000 maps and 9500 MiB.
  EXPECT_LE(most.maps, before.maps + 64);
  EXPECT_LE(most.vm_kib, before.vm_kib + 256 * 1024);
}

// From here on every thread this process starts fails as at a thread limit.
bool RefuseThreads() {
  // Loads the system call number and compares it. A match on clone3 skips two instructions, one on
  // clone skips one, and both land on the last, which fails with EAGAIN; any other call falls
  // through to the allow.
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone3, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAGAIN),
  };
  const sock_fprog program{.len = static_cast<unsigned short>(std::size(filter)), .filter = filter};
  // The kernel takes a filter from an unprivileged process only once no-new-privs is set, so that
  // call comes first. The filter binds the calling thread and cannot be removed, so the test runs
  // it in a child process and emits and reloads from that same thread.
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

TEST_F(ManagerTest, AThreadThatCannotStartIsAnErrorNotAnAbort) {
  // In this style the child runs the test binary afresh instead of continuing from a fork of a
  // process that may have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child emits once before refusing threads, so the first watcher is already up. It leaves
  // through _Exit, skipping TearDown and destructors: 2 means the filter was not installed, 1 that
  // an expectation failed, 0 success.
  EXPECT_EXIT(
      {
        orvane::testing::LogCapture log;
        AddCamera("door");
        Start();
        cameras_["door"].feed->Emit({});
        if (!RefuseThreads()) std::_Exit(2);
        cameras_["door"].feed->Emit({"person"});  // the event is stored; its picture cannot be taken
        const bool stored = Rows("door").size() == 1;
        const bool said = log.WaitFor("events: camera \"door\": snapshot: starting a task: ");
        (void)m_->Reload(Context(), "door");  // the old watcher stops; a new one cannot start
        const bool told = log.WaitFor("events: camera \"door\": starting a task: ");
        std::_Exit(stored && said && told && !m_->Status("door") ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(ManagerTest, ParallelReloadsOfACameraLeaveOneWatcher) {
  AddCamera("door");
  Start();
  auto& feed = *cameras_["door"].feed;
  ASSERT_TRUE(WaitUntil([&] { return feed.Watching() == 1; }));
  for (int pair = 0; pair < 10; ++pair) {
    // A latch works only once, so each pair gets its own. It releases both threads together, and
    // the jthreads join at the end of the loop body, before the latch goes away.
    std::latch go(2);
    auto reload = [&] {
      go.arrive_and_wait();
      EXPECT_TRUE(m_->Reload(Context(), "door"));
    };
    std::jthread a(reload), b(reload);
  }
  // Every reload started one watcher, and each watcher opens one session
  // before anything stops it.
  ASSERT_TRUE(WaitUntil([&] { return feed.Sessions() == 21; })) << feed.Sessions();
  EXPECT_EQ(feed.Watching(), 1);
  feed.Emit({"person"});
  EXPECT_EQ(Rows("door").size(), 1u);
  // A stopped camera has none left.
  auto c = store_->Camera(Context(), "door");
  ASSERT_TRUE(c);
  c->Events = false;
  ASSERT_TRUE(store_->UpdateCamera(Context(), *c));
  ASSERT_TRUE(m_->Reload(Context(), "door"));
  // Checked without waiting: Reload must return only after the watcher has stopped.
  EXPECT_EQ(feed.Watching(), 0);
}

TEST_F(ManagerTest, FailingSessionsWaitLongerUpToFiveMinutes) {
  orvane::testing::LogCapture log;
  AddCamera("door");
  connect_errors_.emplace("door", NewError("connection refused"));
  Start();
  ASSERT_TRUE(WaitUntil([&] { return Waits().size() >= 8; }));
  cancel_();
  m_->Wait();
  auto waits = Waits();
  // More waits may have been recorded before the cancel took effect; only the first eight are
  // compared.
  waits.resize(8);
  // Starts at 5 s and doubles: after 160 s the next would be 320 s, which is cut to 300 s, as are
  // those after it.
  EXPECT_EQ(waits, (std::vector<Duration>{5s, 10s, 20s, 40s, 80s, 160s, 300s, 300s}));
  EXPECT_EQ(log.Matching("events: camera \"door\": connection refused; retrying in 5s").size(), 1u);
  EXPECT_EQ(log.Matching("retrying in 5m0s").size() >= 2, true);
}

TEST_F(ManagerTest, ACameraWithoutAFeedIsTriedEveryFiveMinutesQuietly) {
  orvane::testing::LogCapture log;
  AddCamera("yard");
  plain_.insert("yard");
  Start();
  ASSERT_TRUE(WaitUntil([&] { return Waits().size() >= 3; }));
  cancel_();
  m_->Wait();
  // No doubling here: the very first wait is already the full 300 s.
  for (auto d : Waits()) EXPECT_EQ(d, 300s);
  EXPECT_GE(cameras_["yard"].counts->closes.load(), 3) << "each attempt closes its driver";
  EXPECT_TRUE(log.Matching("camera \"yard\"").empty()) << "unsupported is not logged";
}

// "unsupported" is for a camera that offers no events: its driver has
// none, or every protocol answered that it is not there. A camera that did
// not answer stays an error.
TEST_F(ManagerTest, OnlyAnsweredAbsenceIsUnsupported) {
  struct Case {
    const char* camera;
    std::optional<Error> connect_error;  // none: a driver without events
    const char* state;
  };
  const Case cases[] = {
      {"plain", std::nullopt, "unsupported"},
      {"rtsp-only", control::ErrNoProtocol, "unsupported"},
      {"silent", WrapAs(ErrDeadlineExceeded, "the camera did not answer: context deadline exceeded"), "error"},
  };
  for (const Case& c : cases) {
    AddCamera(c.camera);
    if (c.connect_error) connect_errors_.emplace(c.camera, *c.connect_error);
    else plain_.insert(c.camera);
  }
  Start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.camera);
    // A status may not exist yet right after Start, so its presence is checked before its state.
    EXPECT_TRUE(WaitUntil([&] { return m_->Status(c.camera) && m_->Status(c.camera)->State == c.state; }))
        << (m_->Status(c.camera) ? m_->Status(c.camera)->State : "no status");
  }
}

TEST_F(ManagerTest, StatusShowsStateViaErrorAndActiveKinds) {
  AddCamera("door");
  AddCamera("yard");
  plain_.insert("yard");
  Start();
  ASSERT_TRUE(WaitUntil([&] { return m_->Status("yard") && m_->Status("yard")->State == "unsupported"; }));
  EXPECT_EQ(json::Dump(ToJSON(*m_->Status("yard"))),
            R"({"state":"unsupported","error":"the camera does not support this"})");
  cameras_["door"].feed->Emit({"person", "motion"});
  auto s = m_->Status("door");
  ASSERT_TRUE(s);
  // "via" is the name Feed passes with each detection. The kinds come out sorted, although they
  // were emitted as person, motion.
  EXPECT_EQ(json::Dump(ToJSON(*s)), R"({"state":"watching","via":"fake","active":["motion","person"]})");
  EXPECT_FALSE(m_->Status("nobody"));
}

TEST_F(ManagerTest, ALongSessionStartsTheWaitsAgain) {
  AddCamera("door");
  Start();
  // Each of these sessions reports before it fails, and the waits still grow, because the clock
  // stands still and the sessions have no length.
  for (int i = 0; i < 3; ++i) {
    cameras_["door"].feed->Emit({});
    cameras_["door"].feed->EndSession(NewError("reset"));
    ASSERT_TRUE(WaitUntil([&] { return Waits().size() == static_cast<std::size_t>(i + 1); }));
  }
  // The fourth session has to be running before the clock moves, so that the 61 s fall within it.
  // The next wait is then 5 s again instead of 40 s.
  ASSERT_TRUE(WaitUntil([&] { return cameras_["door"].feed->Sessions() == 4; }));
  clock_.Set(kT0 + 61s);  // the fourth session lasts over a minute
  cameras_["door"].feed->EndSession(NewError("reset"));
  ASSERT_TRUE(WaitUntil([&] { return Waits().size() == 4; }));
  EXPECT_EQ(Waits(), (std::vector<Duration>{5s, 10s, 20s, 5s}));
}

TEST_F(ManagerTest, DisablingStopsTheWatcherAndEndsItsEvents) {
  AddCamera("door");
  Start();
  cameras_["door"].feed->Emit({"person"});
  auto c = store_->Camera(Context(), "door");
  ASSERT_TRUE(c);
  c->Enabled = false;
  ASSERT_TRUE(store_->UpdateCamera(Context(), *c));
  clock_.Set(kT0 + 2s);
  ASSERT_TRUE(m_->Reload(Context(), "door"));
  EXPECT_FALSE(m_->Status("door"));
  // The end is the clock at the reload, with no hold, since the feed never went quiet.
  EXPECT_EQ(Rows("door")[0].End, kT0 + 2s) << "ended before Reload returned";
}

// ---- triggers

TEST_F(ManagerTest, TriggersExtendNeverShortenAndExpireAtTheirEnd) {
  AddCamera("door");
  Start();
  auto first = m_->Trigger(Context(), "door", "motion", 10s);
  ASSERT_TRUE(first);
  clock_.Set(kT0 + 5s);
  auto second = m_->Trigger(Context(), "door", "motion", 60s);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->event.ID, first->event.ID);
  EXPECT_EQ(second->event.Start, kT0);
  // Counted from the second call: 5 s + 60 s = 65 s, still on the event the first call opened.
  EXPECT_EQ(second->until, kT0 + 65s);
  clock_.Set(kT0 + 10s);
  auto third = m_->Trigger(Context(), "door", "motion", 5s);
  ASSERT_TRUE(third);
  // This call alone would end at 10 s + 5 s = 15 s, which is earlier, so 65 s stands.
  EXPECT_EQ(third->until, kT0 + 65s);
  EXPECT_TRUE(m_->Triggered("door", kT0 + 70s, 10s));
  clock_.Set(kT0 + 70s);
  ASSERT_TRUE(WaitUntil([&] { return Rows("door")[0].End != Time{}; }));
  // The clock jumped to 70 s before the expiry was noticed, yet the row gets the trigger's own
  // end. The 10 s window therefore closes at 75 s, as checked below.
  EXPECT_EQ(Rows("door")[0].End, kT0 + 65s);
  EXPECT_EQ(Rows("door").size(), 1u);
  EXPECT_TRUE(m_->Triggered("door", kT0 + 74s, 10s));
  EXPECT_FALSE(m_->Triggered("door", kT0 + 75s, 10s));
}

TEST_F(ManagerTest, StopTriggerEndsByKindOrAllAtTheCall) {
  AddCamera("door");
  Start();
  ASSERT_TRUE(m_->Trigger(Context(), "door", "motion", 60s));
  ASSERT_TRUE(m_->Trigger(Context(), "door", "person", 60s));
  ASSERT_TRUE(m_->Trigger(Context(), "door", "doorbell", 60s));
  clock_.Set(kT0 + 2s);
  m_->StopTrigger("door", "person");
  // Rows come in the order of creation: motion, person, doorbell. Naming one kind ends that one
  // alone; an empty kind ends the rest.
  auto rows = Rows("door");
  EXPECT_EQ(rows[1].End, kT0 + 2s);
  EXPECT_EQ(rows[0].End, Time{});
  clock_.Set(kT0 + 7s);
  m_->StopTrigger("door", "");
  rows = Rows("door");
  EXPECT_EQ(rows[0].End, kT0 + 7s);
  EXPECT_EQ(rows[2].End, kT0 + 7s);
  EXPECT_TRUE(m_->Triggered("door", kT0 + 16s, 10s));
  EXPECT_FALSE(m_->Triggered("door", kT0 + 17s, 10s));
  m_->StopTrigger("door", "");  // nothing running: nothing happens
  EXPECT_EQ(Rows("door").size(), 3u);
}

TEST_F(ManagerTest, ShutdownEndsEveryTriggerAndNoneStartAfterTheScope) {
  AddCamera("door");
  EXPECT_TRUE(Is(m_->Trigger(Context(), "door", "motion", 10s).error(), ErrEventsNotRunning));
  Start();
  auto sub = m_->Hub->Subscribe();
  ASSERT_TRUE(m_->Trigger(Context(), "door", "motion", 60s));
  // This camera was never added to the store; a trigger is accepted for it all the same and has to
  // be ended too.
  ASSERT_TRUE(m_->Trigger(Context(), "yard", "person", 60s));
  clock_.Set(kT0 + 3s);
  cancel_();
  m_->Wait();
  for (const auto& cam : {"door", "yard"}) {
    auto rows = Rows(cam);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].End, kT0 + 3s);
  }
  auto r = m_->Trigger(Context(), "door", "motion", 10s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrEventsNotRunning));
  // The refused trigger left no row behind.
  EXPECT_EQ(Rows("door").size(), 1u);
  // The queue also holds the start messages, so only those that carry an end are counted.
  int ends = 0;
  while (auto msg = sub.queue->TryPop()) ends += msg->End ? 1 : 0;
  EXPECT_EQ(ends, 2);
}

TEST_F(ManagerTest, DeletingACameraEndsItsTriggers) {
  AddCamera("door");
  Start();
  ASSERT_TRUE(m_->Trigger(Context(), "door", "motion", 60s));
  clock_.Set(kT0 + 4s);
  ASSERT_TRUE(store_->DeleteCamera(Context(), "door"));
  ASSERT_TRUE(m_->Reload(Context(), "door"));
  // The event rows outlive the camera's own row, so the end can still be written and read after
  // the deletion.
  EXPECT_EQ(Rows("door")[0].End, kT0 + 4s);
}

}  // namespace
}  // namespace orvane::events
