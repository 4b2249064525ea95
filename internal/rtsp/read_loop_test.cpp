#include "internal/rtsp/read_loop.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <latch>
#include <thread>

#include <gtest/gtest.h>

#include "internal/testing/wait.hpp"

namespace orvane::rtsp {
namespace {

using namespace std::chrono_literals;
using orvane::testing::WaitUntil;

// A reader of one end of a socket pair: counts its pumps and the bytes it
// drained; can be told to end, to be due at a time, or to hold its Pump.
class PairReader : public ReadLoop::Reader {
 public:
  PairReader() { ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds_); }
  ~PairReader() override {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  void Send(std::size_t n) {
    const std::string bytes(n, 'x');
    ASSERT_EQ(::write(fds_[1], bytes.data(), n), static_cast<ssize_t>(n));
  }

  int Fd() const override { return fds_[0]; }
  bool Pump(SteadyTime) override {
    ++pumps;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds_[0], buf, sizeof buf)) > 0;) bytes += static_cast<std::size_t>(n);
    if (on_pump) on_pump();
    return !end.load();
  }
  SteadyTime Due() const override { return due.load(); }

  std::atomic<int> pumps{0};
  std::atomic<std::size_t> bytes{0};
  std::atomic<bool> end{false};
  std::atomic<SteadyTime> due{SteadyTime::max()};
  std::function<void()> on_pump;  // set before Add

 private:
  int fds_[2] = {-1, -1};
};

TEST(ReadLoop, ReadsEveryReaderWhenReadableOrDueAndDropsThoseThatEnd) {
  ReadLoop loop({.threads = 2, .period = 20ms});
  PairReader a, b, timed;
  timed.due = std::chrono::steady_clock::now() + 100ms;  // no bytes ever: only its time wakes it
  ASSERT_TRUE(loop.Add(a).has_value());
  ASSERT_TRUE(loop.Add(b).has_value());
  ASSERT_TRUE(loop.Add(timed).has_value());
  EXPECT_EQ(loop.Size(), 3u);
  for (int i = 0; i < 50; ++i) {
    a.Send(1000);
    b.Send(10);
  }
  EXPECT_TRUE(WaitUntil([&] { return a.bytes.load() == 50'000 && b.bytes.load() == 500; }));
  EXPECT_TRUE(WaitUntil([&] { return timed.pumps.load() > 0; }));
  // Paced: 50 writes do not make 50 wakes of a reader.
  EXPECT_LT(a.pumps.load(), 50);

  b.end = true;
  b.Send(1);
  EXPECT_TRUE(WaitUntil([&] { return loop.Size() == 2; }));
  const int after_end = b.pumps.load();
  b.Send(1);
  a.Send(1);
  EXPECT_TRUE(WaitUntil([&] { return a.bytes.load() == 50'001; }));
  EXPECT_EQ(b.pumps.load(), after_end) << "an ended reader was pumped again";
  EXPECT_TRUE(loop.Remove(b));  // already dropped: nothing to do
  EXPECT_TRUE(loop.Remove(a));
  EXPECT_TRUE(loop.Remove(timed));
  EXPECT_EQ(loop.Size(), 0u);
}

TEST(ReadLoop, RemoveWaitsForAPumpUnderWayAndDefersFromItsOwnPump) {
  ReadLoop loop({.threads = 1, .period = {}});
  // Another thread's Remove returns only once the Pump it met has returned.
  PairReader held;
  std::latch in_pump(1), release(1);
  std::atomic<bool> pump_returned{false};
  held.on_pump = [&] {
    if (held.pumps.load() != 1) return;
    in_pump.count_down();
    release.wait();
    pump_returned = true;
  };
  ASSERT_TRUE(loop.Add(held).has_value());
  held.Send(1);
  in_pump.wait();
  std::jthread releaser([&] {
    std::this_thread::sleep_for(50ms);  // gives Remove the chance to return too early
    release.count_down();
  });
  EXPECT_TRUE(loop.Remove(held));
  EXPECT_TRUE(pump_returned.load());

  // A reader that removes itself from its Pump is dropped when it returns.
  PairReader self;
  std::atomic<int> removed{-1};
  self.on_pump = [&] { removed = loop.Remove(self) ? 1 : 0; };
  ASSERT_TRUE(loop.Add(self).has_value());
  self.Send(1);
  ASSERT_TRUE(WaitUntil([&] { return removed.load() >= 0 && loop.Size() == 0; }));
  EXPECT_EQ(removed.load(), 0);
  self.Send(1);
  PairReader witness;  // one more wake of the loop, which must not pump `self`
  ASSERT_TRUE(loop.Add(witness).has_value());
  witness.Send(1);
  EXPECT_TRUE(WaitUntil([&] { return witness.bytes.load() == 1; }));
  EXPECT_EQ(self.pumps.load(), 1);
  EXPECT_TRUE(loop.Remove(witness));
}

}  // namespace
}  // namespace orvane::rtsp
