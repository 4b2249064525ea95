/*
 * Exercises Manager against a table of targets and fake drivers, with no camera involved. The
 * fixture's lookup reads the table, its connect numbers the drivers it makes, and the counters
 * shared by those drivers show how often the manager connected, ran an operation or closed. The
 * tests cover the single retry, error passing, reconnecting after a login change, waiting for a
 * busy camera, idle closing, and the one-talker rule.
 */
#include "internal/control/manager.hpp"

#include <gtest/gtest.h>

#include "internal/control/control_testing.hpp"
#include "internal/net/conn.hpp"
#include "internal/testing/wait.hpp"

namespace orvane::control {
namespace {

using namespace std::chrono_literals;
using testing::FakeDriver;
using testing::Gate;

const Error ErrNoCamera = NewError("not found");

// A manager over a table of targets and a connect that makes fake drivers.
struct Fixture {
  // Guards targets and learned, which the manager's callbacks touch on whichever thread calls Do.
  // Tests take it before changing the table.
  std::mutex mu;
  std::map<std::string, Target> targets{{"door", Target{.URL = "rtsp://door/x", .Password = "a", .Vendor = "onvif"}}};
  // Held outside the drivers so the counts add up over every driver of the fixture and stay
  // readable after the manager has destroyed one.
  std::shared_ptr<FakeDriver::Shared> shared = std::make_shared<FakeDriver::Shared>();
  std::atomic<int> connects{0};
  std::function<Status(int connect_no)> connect_fails;     // may fail the n-th connect
  std::function<Status(int connect_no, const char* op)> script;  // ops of the driver of the n-th connect
  std::vector<std::pair<std::string, DeviceInfo>> learned;
  // Declared last so that it is destroyed first: its destructor closes the remaining drivers, and
  // the callbacks it holds refer to the members above.
  std::unique_ptr<Manager> m;

  explicit Fixture(Manager::Options options = {}) {
    m = std::make_unique<Manager>(
        [this](const Context&, const std::string& id) -> Result<Target> {
          std::lock_guard lock(mu);
          auto it = targets.find(id);
          if (it == targets.end()) return Fail(ErrNoCamera);
          return it->second;
        },
        [this](const Context&, const Target& t) -> Result<DriverPtr> {
          // Numbers start at 1 and are taken before connect_fails runs, so a refused connect
          // counts too.
          const int n = ++connects;
          if (connect_fails) ORVANE_TRY(connect_fails(n));
          auto d = std::make_unique<FakeDriver>(DeviceInfo{.Vendor = "onvif", .Port = 80, .Model = t.Model}, shared);
          // The driver keeps its own number n, but script is looked up at each operation, so a
          // test may set it after building the fixture.
          d->script = [this, n](const char* op) { return script ? script(n, op) : Status{}; };
          return DriverPtr(std::move(d));
        },
        options);
    m->Learned = [this](const std::string& id, const DeviceInfo& info) {
      std::lock_guard lock(mu);
      learned.emplace_back(id, info);
    };
  }
  Status Do(const std::string& id = "door") {
    return m->Do(Background(), id, [](Driver& d) { return d.Stop(Background(), Action{.Kind = "zoomIn"}); });
  }
};

TEST(Manager, RetriesOnceOnlyForAConnectionFailureOfACachedDriver) {
  struct Case {
    const char* name;
    std::function<Status(int, const char*)> script;
    std::function<Status(int)> connect_fails;
    bool warm;  // one successful call first, so the driver is cached
    // Totals over the whole case, warm-up included. For the reconnecting case: connect 1 and call
    // 1 succeed, call 2 fails, the driver is closed, and connect 2 serves call 3, which gives 2, 3
    // and 1.
    int want_connects, want_calls, want_closes;
    bool want_ok;
  };
  const Error reset = net::ErrEOF;
  const Case cases[] = {
      {"fresh driver fails: no retry", [&](int, const char*) -> Status { return Fail(ConnectionError(reset)); }, {},
       false, 1, 1, 0, false},
      {"cached driver fails: one reconnect, one retry",
       [&](int n, const char*) -> Status { return n == 1 ? Status(Fail(ConnectionError(reset))) : Status{}; }, {},
       true, 2, 3, 1, true},
      {"the retry fails too: no second retry",
       [&](int, const char*) -> Status { return Fail(ConnectionError(reset)); }, {}, true, 2, 3, 1, false},
      {"a refusal is not retried", [&](int, const char*) -> Status { return Fail(RejectedError("no")); }, {}, true, 1,
       2, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    int call = 0;
    f.script = [&](int n, const char* op) -> Status {
      ++call;
      // The warm-up has to succeed whatever the case's script says, or the ASSERT below would stop
      // the test before the call under examination.
      if (c.warm && call == 1) return {};
      return c.script(n, op);
    };
    if (c.warm) {
      ASSERT_TRUE(f.Do());
    }
    auto st = f.Do();
    EXPECT_EQ(st.has_value(), c.want_ok);
    EXPECT_EQ(f.connects, c.want_connects);
    EXPECT_EQ(f.shared->calls, c.want_calls);
    // Read while the manager is still alive, so the close done by its destructor is not in the
    // count. A fresh driver that fails stays cached, hence 0 closes there.
    EXPECT_EQ(f.shared->closes, c.want_closes);
  }
}

TEST(Manager, AFailedReconnectReturnsTheFirstErrorAndLeavesNoDriver) {
  Fixture f;
  const Error first = ConnectionError(net::ErrEOF);
  // Lets the warm-up through and fails the first driver from its second call on, which sends the
  // manager to connect number 2, refused below.
  f.script = [&](int n, const char*) -> Status { return n == 1 && f.shared->calls > 1 ? Status(Fail(first)) : Status{}; };
  f.connect_fails = [](int n) -> Status { return n == 2 ? Status(Fail(ErrRejected)) : Status{}; };
  ASSERT_TRUE(f.Do());
  auto st = f.Do();
  ASSERT_FALSE(st);
  // The caller sees the operation's connection error, not the ErrRejected of the reconnect.
  EXPECT_TRUE(Is(st.error(), first));
  ASSERT_TRUE(f.Do());  // connects anew
  // One successful connect, one refused, and one more because the refused reconnect left the slot
  // empty.
  EXPECT_EQ(f.connects, 3);
}

TEST(Manager, LookupErrorsComeUnchangedAndLoginChangesReconnect) {
  Fixture f;
  auto st = f.Do("gone");
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrNoCamera));
  // The lookup runs before a slot or driver is touched, so an unknown camera costs no connect.
  EXPECT_EQ(f.connects, 0);

  ASSERT_TRUE(f.Do());
  {
    std::lock_guard lock(f.mu);
    f.targets["door"].Model = "M2";  // not the address or login: the driver stays
  }
  ASSERT_TRUE(f.Do());
  EXPECT_EQ(f.connects, 1);
  {
    std::lock_guard lock(f.mu);
    f.targets["door"].Password = "b";
  }
  ASSERT_TRUE(f.Do());
  EXPECT_EQ(f.connects, 2);
  // The password is part of what identifies an open driver, so the old one is closed before the
  // second connect.
  EXPECT_EQ(f.shared->closes, 1);
  // Learned: first connect (nothing stored), and the model the target now names differs from the answer's.
  std::lock_guard lock(f.mu);
  ASSERT_FALSE(f.learned.empty());
  EXPECT_EQ(f.learned[0].first, "door");
  EXPECT_EQ(f.learned[0].second.Port, 80);
}

TEST(Manager, TheLockWaitCountsAgainstTheCallersContext) {
  Fixture f;
  Gate release, entered;
  // Declared after the fixture and the gates because its destructor joins the thread, which uses
  // them until the operation returns.
  std::jthread holder([&] {
    (void)f.m->Do(Background(), "door", [&](Driver&) -> Status {
      entered.Open();
      release.Wait(Background());
      return {};
    });
  });
  // Without this wait the timed call could take the camera's lock first and succeed.
  entered.Wait(Background());
  auto [ctx, cancel] = WithTimeout(Background(), 50ms);
  auto st = f.m->Do(ctx, "door", [](Driver&) -> Status { return {}; });
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrDeadlineExceeded));
  // Another camera is not held up.
  {
    std::lock_guard lock(f.mu);
    f.targets["yard"] = Target{.URL = "rtsp://yard/x"};
  }
  EXPECT_TRUE(f.Do("yard"));
  // Lets the holder's operation end; otherwise the join at the end of the test would never return.
  release.Open();
}

TEST(Manager, IdleDriversCloseForgetAndCloseCloseTheRest) {
  Fixture f({.idle = 30ms});
  ASSERT_TRUE(f.Do());
  // The close happens on the manager's timer thread some time after the 30 ms have passed, so the
  // test polls for it.
  EXPECT_TRUE(orvane::testing::WaitUntil([&] { return f.shared->closes == 1; }));
  ASSERT_TRUE(f.Do());  // the entry stays; a new driver is opened
  EXPECT_EQ(f.connects, 2);

  // A second fixture with the default idle time, so that the closes counted below come from Forget
  // and Close and not from the timer.
  Fixture g;
  ASSERT_TRUE(g.Do());
  g.m->Forget("door");
  EXPECT_EQ(g.shared->closes, 1);
  g.m->Forget("door");  // nothing left
  ASSERT_TRUE(g.Do());
  {
    std::lock_guard lock(g.mu);
    g.targets["yard"] = Target{.URL = "rtsp://yard/x"};
  }
  ASSERT_TRUE(g.Do("yard"));
  g.m->Close();
  // One close from the first Forget, then one each for the reopened "door" and for "yard".
  EXPECT_EQ(g.shared->closes, 3);
}

// A talker that counts its closes.
class CountingTalker : public Talker {
 public:
  // Keeps only a reference, so the counter must outlive the talker. The count then survives the
  // talker's destruction.
  explicit CountingTalker(std::atomic<int>& closes) : closes_(closes) {}
  int SampleRate() override { return 8000; }
  int ChunkSamples() override { return 480; }
  Status Send(const std::vector<std::int16_t>&) override { return {}; }
  Status Close() override {
    closes_++;
    return {};
  }

 private:
  std::atomic<int>& closes_;
};

// A fake driver that can open two-way audio. Each OpenTalk gives a new talker, and they all report
// to the same counter.
class TalkingDriver : public FakeDriver {
 public:
  TalkingDriver(std::shared_ptr<Shared> shared, std::atomic<int>& closes)
      : FakeDriver({.Vendor = "foscam"}, std::move(shared)), closes_(closes) {}
  Result<std::unique_ptr<Talker>> OpenTalk(const Context&) override {
    return std::unique_ptr<Talker>(std::make_unique<CountingTalker>(closes_));
  }

 private:
  std::atomic<int>& closes_;
};

TEST(Manager, OneTalkerPerCameraStoppedOnce) {
  // Comes before the manager because the drivers it caches hold references to this counter.
  std::atomic<int> talker_closes{0};
  auto shared = std::make_shared<FakeDriver::Shared>();
  Manager m([](const Context&, const std::string&) -> Result<Target> { return Target{.URL = "rtsp://c/x"}; },
            [&](const Context&, const Target&) -> Result<DriverPtr> {
              return DriverPtr(std::make_unique<TalkingDriver>(shared, talker_closes));
            });
  auto first = m.Talk(Background(), "door");
  ASSERT_TRUE(first);
  auto second = m.Talk(Background(), "door");
  ASSERT_FALSE(second);
  // Refused by the manager's own record of who is talking, before the camera is looked up or its
  // driver used.
  EXPECT_TRUE(Is(second.error(), ErrTalkBusy));
  first->stop();
  first->stop();
  // The second stop does nothing: closing the talker and freeing the camera sit behind one
  // once_flag.
  EXPECT_EQ(talker_closes, 1);
  auto third = m.Talk(Background(), "door");
  // Succeeds because stop removed the busy mark.
  ASSERT_TRUE(third);
  // The stop function uses the manager, so it has to run before m is destroyed.
  third->stop();
}

}  // namespace
}  // namespace orvane::control
