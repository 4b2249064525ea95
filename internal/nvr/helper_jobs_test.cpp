/*
 * Tests the mounter, hardening and trim jobs without a helper and without sleeping. A Fake
 * supplies the calls, counts the requests and records each wait, so minutes and weeks pass at
 * once. Each test sets the Fake's fields, runs a job and compares the counters, the recorded waits
 * and the captured log lines.
 */
#include "internal/nvr/helper_jobs.hpp"

#include <gtest/gtest.h>

#include "internal/testing/log_capture.hpp"

namespace orvane::nvr {
namespace {

using namespace std::chrono_literals;
using orvane::testing::LogCapture;
using Changes = helper::Partial<std::vector<std::string>>;

// Calls that count themselves; Wait records each wait and allows `waits` of them.
struct Fake {
  bool available = true;
  std::vector<disks::Disk> disks;
  // The first busy_hardens calls of Harden answer busy, the ones after that succeed.
  int mounts = 0, hardens = 0, trims = 0, busy_hardens = 0;
  int waits_left = 0;
  std::vector<std::chrono::nanoseconds> waited;

  // The functions capture this, so a change to the fields reaches a Mounter built earlier, and the
  // Fake must outlive whatever holds its calls.
  HelperCalls Calls() {
    HelperCalls c;
    c.Available = [this] { return available; };
    c.List = [this](const Context&) -> Result<std::vector<disks::Disk>> { return disks; };
    c.Mount = [this](const Context&) {
      ++mounts;
      // A mounted path together with an error, so one request exercises both log lines of Check.
      return Changes{{"/media/new"}, Fail("sdb2: systemctl: exit status 1: failed")};
    };
    c.Harden = [this](const Context&) {
      ++hardens;
      if (hardens <= busy_hardens) return Changes{{}, std::unexpected(helper::ErrHelperBusy)};
      return Changes{{"sshd: root login off"}, {}};
    };
    c.Trim = [this](const Context&) {
      ++trims;
      return Changes{{"trimmed /media/a"}, {}};
    };
    c.Wait = [this](const Context&, std::chrono::nanoseconds d) {
      waited.push_back(d);
      // The wait is recorded before it is refused, so the list is one longer than the waits
      // allowed: waits_left = 2 answers true, true, false and leaves three entries.
      return waits_left-- > 0;
    };
    return c;
  }
};

// The drive name is the same for all; the mounter's keys use the serial and the partition's name
// instead.
disks::Disk Drive(std::string serial, std::vector<disks::Partition> parts, bool system = false) {
  return {.Name = "sdb", .Serial = std::move(serial), .Partitions = std::move(parts), .System = system};
}

TEST(HelperJobs, WithoutTheHelperNothingIsCalledOrLogged) {
  LogCapture log;
  Fake f;
  f.available = false;
  // Waits are plentiful here, so an empty record shows that the jobs returned before their first
  // wait.
  f.waits_left = 100;
  f.disks = {Drive("S", {{.Name = "sdb1", .FSType = "ext4"}})};
  Mounter m(f.Calls());
  m.Check(Context());
  HardenJob(Context(), f.Calls());
  TrimJob(Context(), f.Calls());
  EXPECT_EQ(f.mounts + f.hardens + f.trims, 0);
  EXPECT_TRUE(f.waited.empty());
  EXPECT_TRUE(log.Lines().empty());
}

TEST(HelperJobs, TheMounterAsksOncePerNewCandidate) {
  LogCapture log;
  Fake f;
  Mounter m(f.Calls());
  // The mounted sdb4 and the system drive's sda2 give no key.
  f.disks = {Drive("S", {{.Name = "sdb1", .FSType = "ext4"}, {.Name = "sdb2", .FSType = "ext4"},
                         {.Name = "sdb3", .FSType = "vfat"}, {.Name = "sdb4", .FSType = "xfs", .Mountpoint = "/m"}}),
             Drive("SYS", {{.Name = "sda2", .FSType = "ext4"}}, true)};
  m.Check(Context());
  EXPECT_EQ(f.mounts, 1);  // two new partitions, one request
  EXPECT_EQ(log.Matching("storage: mounted a drive at /media/new").size(), 1u);
  EXPECT_EQ(log.Matching("storage: mounting drives: sdb2: systemctl: exit status 1: failed").size(), 1u);
  m.Check(Context());  // still unmounted (the user unmounted it): not asked again
  EXPECT_EQ(f.mounts, 1);

  f.disks[0].Partitions[1].Label = "NEWLABEL";  // its key changed
  m.Check(Context());
  EXPECT_EQ(f.mounts, 2);

  // The check in between matters: it drops sdb1 from the remembered keys without a request, so the
  // same key counts as new when it returns and the count goes from 2 to 3.
  f.disks[0].Partitions.erase(f.disks[0].Partitions.begin());  // sdb1 gone ...
  m.Check(Context());
  f.disks[0].Partitions.insert(f.disks[0].Partitions.begin(), {.Name = "sdb1", .FSType = "ext4"});  // ... and back
  m.Check(Context());
  EXPECT_EQ(f.mounts, 3);

  // Two waits are granted and each is followed by a check; the third is refused and ends Run.
  f.waits_left = 2;
  f.waited.clear();
  m.Run(Context());
  EXPECT_EQ(f.waited, (std::vector<std::chrono::nanoseconds>{15s, 15s, 15s}));
}

TEST(HelperJobs, HardeningWaitsOutABusyHelper) {
  LogCapture log;
  Fake f;
  // Three busy answers cost three waits, and the fourth call succeeds and ends the job.
  f.busy_hardens = 3;
  f.waits_left = 100;
  HardenJob(Context(), f.Calls());
  EXPECT_EQ(f.hardens, 4);
  EXPECT_EQ(f.waited, (std::vector<std::chrono::nanoseconds>{15s, 15s, 15s}));
  EXPECT_EQ(log.Matching("system: sshd: root login off").size(), 1u);

  Fake always;
  always.busy_hardens = 100;
  always.waits_left = 100;
  HardenJob(Context(), always.Calls());
  // The job gives up after its tenth busy answer, with no wait after it, hence nine waits.
  EXPECT_EQ(always.hardens, 10);
  EXPECT_EQ(always.waited.size(), 9u);
}

TEST(HelperJobs, TrimRunsTenMinutesAfterStartThenWeekly) {
  LogCapture log;
  Fake f;
  // The one granted wait is the ten minutes before the first trim; the weekly wait, 168 hours, is
  // recorded, refused and ends the loop.
  f.waits_left = 1;
  TrimJob(Context(), f.Calls());
  EXPECT_EQ(f.trims, 1);
  EXPECT_EQ(f.waited, (std::vector<std::chrono::nanoseconds>{10min, std::chrono::hours(168)}));
  EXPECT_EQ(log.Matching("storage: trimmed /media/a").size(), 1u);
}

}  // namespace
}  // namespace orvane::nvr
