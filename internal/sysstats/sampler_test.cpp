/*
 * Feeds a Sampler scripted counter readings and checks the history points and the JSON that come
 * out. Script queues the readings and hands them out through the reader functions; At builds one
 * whose wall clock and steady clock move together. Apart from the test of Run, each test calls
 * Begin for the baseline, then Sample once per further reading, and looks at the result through
 * Points, so nothing waits for a real minute.
 */
#include "internal/sysstats/sampler.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "internal/base/json.hpp"

namespace orvane::sysstats {
namespace {

using std::chrono::seconds;

// 2027-01-15T08:00:00Z; the times expected in the JSON test are this plus 60 seconds.
constexpr Time kT0 = Time(seconds(1'800'000'000));

// Readers that hand out the readings a test queues, one per call.
struct Script {
  std::vector<Reading> readings;
  std::size_t next = 0;
  std::optional<double> memory;
  std::optional<double> temp;

  // The lambdas hold `this`, so the Script has to stay where it is and outlive the Sampler made
  // from it. Asking for more readings than were queued makes at() throw, which fails the test.
  Readers Make() {
    return Readers{
        .read = [this] { return readings.at(next++); },
        .memory = [this] { return memory; },
        .temp = [this] { return temp; },
    };
  }
};

// A full reading `s` seconds after the start.
Reading At(int s, std::uint64_t busy, std::uint64_t total, std::int64_t proc_ns, std::uint64_t rx = 0,
           std::uint64_t tx = 0) {
  Reading r;
  r.at = kT0 + seconds(s) + std::chrono::milliseconds(700);  // the point drops the fraction
  r.mono = SteadyTime(seconds(1000 + s));
  r.cpuBusy = busy;
  r.cpuTotal = total;
  r.cpuOK = true;
  r.proc = proc_ns;
  r.procOK = true;
  r.rx = rx;
  r.tx = tx;
  r.netOK = true;
  return r;
}

// What one interval between two readings gives, on a machine of 4 processors.
TEST(Sampler, OneIntervalGivesThePoint) {
  struct Case {
    const char* name;
    Reading prev, cur;
    std::optional<double> cpu, nvr_cpu, rx_bps, tx_bps;
  };
  // procOK stays true, so the case that uses this still expects a service share of 0 while the
  // other three values are absent.
  Reading no_counters = At(60, 0, 0, 0);
  no_counters.cpuOK = no_counters.netOK = false;
  // In the plain case busy grew by 300 of 1000, 30 %; the process used 24 s of 60 s x 4 processors
  // = 240 s, 10 %; 60,000 bytes received in 60 s are 1000 a second, and 6,000 sent are 100. In the
  // second case 300 s of 240 would be 125 %, so the expected 100 shows the cap.
  const Case cases[] = {
      {"plain", At(0, 100, 1000, 0, 1000, 500), At(60, 400, 2000, 24'000'000'000, 61'000, 6'500), 30.0, 10.0, 1000.0,
       100.0},
      {"process over all processors is 100", At(0, 0, 10, 0), At(60, 5, 20, 300'000'000'000), 50.0, 100.0, 0.0, 0.0},
      {"machine busy past total is 100", At(0, 0, 10, 0), At(60, 50, 20, 0), 100.0, 0.0, 0.0, 0.0},
      {"a process clock that went back gives nothing", At(0, 0, 10, 5'000'000'000), At(60, 5, 20, 1), 50.0,
       std::nullopt, 0.0, 0.0},
      {"a busy counter that went back gives nothing", At(0, 9, 10, 0), At(60, 5, 20, 0), std::nullopt, 0.0, 0.0, 0.0},
      {"a total that did not grow gives nothing", At(0, 0, 10, 0), At(60, 0, 10, 0), std::nullopt, 0.0, 0.0, 0.0},
      {"one network counter reset drops both", At(0, 0, 10, 0, 100, 100), At(60, 0, 20, 0, 50, 700), 0.0, 0.0,
       std::nullopt, std::nullopt},
      {"counters not read", At(0, 0, 10, 0), no_counters, std::nullopt, 0.0, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script script{.readings = {c.prev, c.cur}};
    Sampler sampler(script.Make(), 4);
    sampler.Begin();
    EXPECT_TRUE(sampler.Points(Time{}).empty());
    sampler.Sample();
    const auto points = sampler.Points(Time{});
    ASSERT_EQ(points.size(), 1u);
    const Point& p = points[0];
    EXPECT_EQ(p.Time, c.cur.at);
    EXPECT_EQ(p.CPU, c.cpu);
    EXPECT_EQ(p.NVRCPU, c.nvr_cpu);
    EXPECT_EQ(p.RxBps, c.rx_bps);
    EXPECT_EQ(p.TxBps, c.tx_bps);
  }
}

// The next interval after a reset is measured from the new reading.
TEST(Sampler, AfterAResetTheNextIntervalCountsAgain) {
  // rx falls from 1000 to 10, so the first point has no rate; then 6010 - 10 = 6000 bytes over 60
  // s give 100.
  Script script{.readings = {At(0, 0, 10, 0, 1000), At(60, 0, 20, 0, 10), At(120, 0, 30, 0, 6010)}};
  Sampler sampler(script.Make(), 1);
  sampler.Begin();
  sampler.Sample();
  sampler.Sample();
  const auto points = sampler.Points(Time{});
  ASSERT_EQ(points.size(), 2u);
  EXPECT_FALSE(points[0].RxBps);
  EXPECT_EQ(points[1].RxBps, 100.0);
}

TEST(Sampler, AClockThatDidNotAdvanceAddsNoPoint) {
  // Has the same steady time as the first reading though its counters moved. Measured from the
  // first reading, the last point would be 9 of 20, 45 %; from this one it is 4 of 10, 40 %.
  Reading still = At(0, 5, 20, 0);
  Script script{.readings = {At(0, 0, 10, 0), still, At(60, 9, 30, 0)}};
  Sampler sampler(script.Make(), 1);
  sampler.Begin();
  sampler.Sample();
  EXPECT_TRUE(sampler.Points(Time{}).empty());
  sampler.Sample();  // measured from the reading that gave no point
  const auto points = sampler.Points(Time{});
  ASSERT_EQ(points.size(), 1u);
  EXPECT_EQ(points[0].CPU, 40.0);
}

TEST(Sampler, KeepsOneDayAndFiltersBySince) {
  Script script;
  // 1442 readings: one for Begin and 1441 for the samples. That makes one point more than
  // kMaxPoints, so just the oldest, from reading 1, has to go.
  for (int i = 0; i <= 1441; ++i) script.readings.push_back(At(i * 60, 0, 10 + i, 0));
  Sampler sampler(script.Make(), 1);
  sampler.Begin();
  for (int i = 0; i < 1441; ++i) sampler.Sample();
  auto all = sampler.Points(Time{});
  ASSERT_EQ(all.size(), kMaxPoints);
  EXPECT_EQ(all.front().Time, script.readings[2].at);  // the first point is gone
  EXPECT_EQ(all.back().Time, script.readings[1441].at);
  const auto last_hour = sampler.Points(all.back().Time - seconds(3600));
  EXPECT_EQ(last_hour.size(), 61u);  // both ends included
  EXPECT_TRUE(sampler.Points(all.back().Time + seconds(1)).empty());
}

TEST(Sampler, JSONLeavesOutWhatWasNotRead) {
  // A host where only the process clock reads (as on Windows): "t" and "nvr_cpu".
  Reading a = At(0, 0, 0, 0), b = At(60, 0, 0, 600'000'000);
  a.cpuOK = a.netOK = b.cpuOK = b.netOK = false;
  Script script{.readings = {a, b}};
  // The memory and temperature functions stay empty here, and their keys are expected to be
  // missing. 0.6 s of process time in 60 s on one processor is 1 %.
  Sampler sampler(Readers{.read = [&script] { return script.readings.at(script.next++); }}, 1);
  sampler.Begin();
  sampler.Sample();
  EXPECT_EQ(ToJSON(sampler.Points(Time{})).dump(), R"([{"t":"2027-01-15T08:01:00Z","nvr_cpu":1.0}])");

  Script full{.readings = {At(0, 0, 10, 0, 0, 0), At(60, 5, 20, 0, 60, 120)}, .memory = 42.5, .temp = 51.0};
  Sampler with_all(full.Make(), 1);
  with_all.Begin();
  with_all.Sample();
  EXPECT_EQ(ToJSON(with_all.Points(Time{})).dump(),
            R"([{"t":"2027-01-15T08:01:00Z","cpu":50.0,"nvr_cpu":0.0,"memory":42.5,"rx_bps":1.0,"tx_bps":2.0,)"
            R"("temp_c":51.0}])");
  EXPECT_EQ(ToJSON(std::vector<Point>{}).dump(), "[]");
}

TEST(Sampler, RunTakesTheFirstReadingAtOnceAndStopsWithItsContext) {
  int reads = 0;
  Sampler sampler(Readers{.read =
                              [&reads] {
                                ++reads;
                                return Reading{};
                              }},
                  1);
  auto [ctx, cancel] = WithCancel(Background());
  cancel();  // Run still takes its first reading, then ends without waiting a minute
  sampler.Run(ctx);
  EXPECT_EQ(reads, 1);
  EXPECT_TRUE(sampler.Points(Time{}).empty());
}

}  // namespace
}  // namespace orvane::sysstats
