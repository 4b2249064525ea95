/*
 * Checks the drive worker without touching the host: its listing, command runner and ATA query are
 * replaced, and its folders point into a temporary directory. The fixture records each command as
 * one line of text, so tests can assert the exact order, and a test makes a command fail by naming
 * that same line. A fake unit start writes the state file that the worker then reads back as the
 * mount point. The listing does not follow the commands; a test changes it by hand or sets another
 * one for later calls.
 */
#include "internal/disks/worker.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/testing/temp_dir.hpp"

namespace orvane::disks {
namespace {

using orvane::testing::TempDir;
namespace fs = std::filesystem;

void Put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// A host of listed drives and a command runner that records each command and
// plays the mount unit: starting it writes the mount point into the state folder.
class WorkerTest : public ::testing::Test {
 protected:
  WorkerTest() {
    h_.MountState = dir_.File("run/mount");
    h_.SysBlock = dir_.File("sys/block");
    h_.UdevData = dir_.File("udev");
    // The first call gives disks_; later calls give relisted_ when a test has filled it. Format
    // lists twice, so this is how a drive can look different after the unmounts.
    h_.List = [this](const Context&) -> Result<std::vector<Disk>> {
      ++lists_;
      if (lists_ > 1 && !relisted_.empty()) return relisted_;
      return disks_;
    };
    h_.Run = [this](const Context&, std::string_view input, const std::string& program,
                    const std::vector<std::string>& args) -> Status {
      // The line is the program and its arguments joined by spaces, with any input after " <";
      // keys of failing_ must have this exact form.
      std::string line = program;
      for (const auto& a : args) line += " " + a;
      if (!input.empty()) line += " <" + std::string(input);
      commands_.push_back(line);
      if (auto it = failing_.find(line); it != failing_.end()) return Fail(it->second);
      const std::string prefix = "orvane-nvr-mount@";
      if (program == "systemctl" && args.size() == 2 && args[0] == "start" && args[1].starts_with(prefix)) {
        const std::string part = args[1].substr(prefix.size(), args[1].size() - prefix.size() - 8);
        Put(fs::path(h_.MountState) / part, "/media/" + part + "\n");
      }
      return {};
    };
    h_.ATATrim = [this](const std::string& device) -> Result<bool> {
      trim_asked_.push_back(device);
      return ata_trim_;
    };
  }
  void Seq(const std::string& drive, const std::string& seq) { Put(fs::path(h_.SysBlock) / drive / "diskseq", seq + "\n"); }

  TempDir dir_;
  Helper h_;
  std::vector<Disk> disks_, relisted_;
  int lists_ = 0;
  std::vector<std::string> commands_;
  std::map<std::string, std::string> failing_;
  std::vector<std::string> trim_asked_;
  bool ata_trim_ = false;
};

// Requests must repeat serial S1 and size 64 to match this drive; Transport "usb" lets it past
// EnableTrim's first check.
Disk Stick(std::string name = "sda", std::vector<std::string> mounts = {}) {
  Disk d{.Name = name, .Serial = "S1", .SizeBytes = 64, .Transport = "usb"};
  d.Mounts = mounts;
  return d;
}

TEST_F(WorkerTest, FormatGuardsComeBeforeAnyCommand) {
  // One plain drive, one system drive and one with two mounts, of which only /home blocks a
  // format; /media/x alone would pass Formattable.
  disks_ = {Stick("sda"), Disk{.Name = "sdb", .Serial = "S2", .SizeBytes = 64, .System = true},
            Stick("sdc", {"/media/x", "/home"})};
  const struct {
    FormatRequest req;
    const char* error;
  } cases[] = {
      {{.Name = "sda", .Serial = "S1", .SizeBytes = 64, .Label = "seventeen_chars17"},
       "the name must be 1–16 letters, digits, - or _"},
      {{.Name = "sda", .Serial = "S1", .SizeBytes = 64, .Label = "a b"}, "the name must be 1–16 letters, digits, - or _"},
      {{.Name = "sda1", .Serial = "S1", .SizeBytes = 64, .Label = "NVR"}, "\"sda1\" is not a drive name"},
      {{.Name = "sdz", .Serial = "S1", .SizeBytes = 64, .Label = "NVR"}, "drive sdz is not connected"},
      {{.Name = "sda", .Serial = "other", .SizeBytes = 64, .Label = "NVR"},
       "the drive has changed since it was listed; look at the list again"},
      {{.Name = "sda", .Serial = "S1", .SizeBytes = 65, .Label = "NVR"},
       "the drive has changed since it was listed; look at the list again"},
      {{.Name = "sdb", .Serial = "S2", .SizeBytes = 64, .Label = "NVR"}, "the system runs from this drive"},
      {{.Name = "sdc", .Serial = "S1", .SizeBytes = 64, .Label = "NVR"}, "it is in use at /home"},
  };
  // The two labels fail in CheckLabel and "sda1" on its form, all before the listing; the others
  // fail against the listed drives. The first label has 17 characters, one too many.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto r = h_.Format(Context(), c.req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().what(), std::string(c.error));
  }
  EXPECT_TRUE(commands_.empty());
}

TEST_F(WorkerTest, FormatUnmountsMediaMountsAndRunsTheSteps) {
  for (const char* name : {"sda", "nvme0n1"}) {
    SCOPED_TRACE(name);
    commands_.clear();
    // Back to 0, or the second drive's first listing would already be relisted_, which has nothing
    // mounted and so nothing to unmount.
    lists_ = 0;
    const bool nvme = std::string(name) == "nvme0n1";
    const std::string part = nvme ? "nvme0n1p1" : "sda1";
    // The second mount belongs to no partition, so it is unmounted by Format's loop over the
    // drive's Mounts. /media/old is seen by both loops yet must be unmounted once.
    Disk d = Stick(name, {"/media/old", "/media/whole"});
    d.Partitions = {{.Name = part, .FSType = "exfat", .Mountpoint = "/media/old"}};
    disks_ = {d};
    Disk after = Stick(name);
    after.Partitions = {{.Name = part}};
    relisted_ = {after};
    auto r = h_.Format(Context(), {.Name = name, .Serial = "S1", .SizeBytes = 64, .Label = "NVR"});
    ASSERT_TRUE(r) << r.error().what();
    EXPECT_EQ(*r, "/media/" + part + "/orvane-nvr");
    const std::string dev = std::string("/dev/") + name;
    EXPECT_EQ(commands_, (std::vector<std::string>{
                             "systemctl stop orvane-nvr-mount@" + part + ".service",
                             "umount /media/old",
                             "umount /media/whole",  // a file system on the whole drive
                             "wipefs --all --force " + dev,
                             "sfdisk --quiet --wipe always --wipe-partitions always " + dev + " <label: gpt\n,,L\n",
                             "udevadm settle",
                             "mkfs.ext4 -F -q -L NVR -m 0 -T largefile /dev/" + part,
                             "udevadm settle",
                             "systemctl start orvane-nvr-mount@" + part + ".service",
                         }));
  }
}

TEST_F(WorkerTest, FormatStopsAtTheFirstFailureAndWhenStillMounted) {
  disks_ = {Stick("sda", {"/media/busy"})};
  relisted_ = {Stick("sda", {"/media/busy"})};
  // The fake umount succeeds, yet the second listing still shows the mount. That listing decides,
  // so Format stops before wipefs.
  auto busy = h_.Format(Context(), {.Name = "sda", .Serial = "S1", .SizeBytes = 64, .Label = "NVR"});
  EXPECT_EQ(busy.error().what(), std::string("/media/busy could not be unmounted; close what uses it and try again"));

  // lists_ is past 1 by now, so a relisted_ left in place would hide the new disks_.
  relisted_.clear();
  disks_ = {Stick("sda")};
  commands_.clear();
  failing_["udevadm settle"] = "udevadm: exit status 1: timeout";
  auto r = h_.Format(Context(), {.Name = "sda", .Serial = "S1", .SizeBytes = 64, .Label = "NVR"});
  EXPECT_EQ(r.error().what(), std::string("udevadm: exit status 1: timeout"));
  EXPECT_EQ(commands_.size(), 3u);  // wipefs, sfdisk, udevadm: nothing after

  failing_.clear();
  Put(fs::path(h_.MountState) / "sda1", "");  // a unit that mounted nothing
  // Each command succeeds but no mount point is written, so with the empty state file Format gets
  // as far as its last check and fails there.
  h_.Run = [](const Context&, std::string_view, const std::string&, const std::vector<std::string>&) -> Status {
    return {};
  };
  auto unmounted = h_.Format(Context(), {.Name = "sda", .Serial = "S1", .SizeBytes = 64, .Label = "NVR"});
  EXPECT_EQ(unmounted.error().what(),
            std::string("formatted, but it was not mounted (journalctl -u orvane-nvr-mount@sda1)"));
}

TEST_F(WorkerTest, UnmountMarksThePartitionUntilTheDriveComesBack) {
  Disk d = Stick("sda");
  d.Partitions = {{.Name = "sda1", .FSType = "ext4", .Mountpoint = "/media/a"},
                  {.Name = "sda2", .FSType = "ext4", .Mountpoint = "/srv"}};
  disks_ = {d};
  // Unmount copies this number into the marker, so it must be there first.
  Seq("sda", "7");
  EXPECT_EQ(h_.Unmount(Context(), {.Name = "sda2", .Serial = "S1"}).error().what(),
            std::string("sda2 is not mounted under /media/"));
  EXPECT_EQ(h_.Unmount(Context(), {.Name = "sda1", .Serial = "S2"}).error().what(),
            std::string("the drive has changed since it was listed; look at the list again"));
  EXPECT_EQ(h_.Unmount(Context(), {.Name = "sdb1", .Serial = "S1"}).error().what(), std::string("sdb1 is not connected"));

  failing_["umount /media/a"] = "umount: exit status 32: target is busy";
  EXPECT_EQ(h_.Unmount(Context(), {.Name = "sda1", .Serial = "S1"}).error().what(),
            std::string("/media/a is in use (a recording or a copy may still be open); try again in a minute: "
                        "umount: exit status 32: target is busy"));
  failing_.clear();
  commands_.clear();
  ASSERT_TRUE(h_.Unmount(Context(), {.Name = "sda1", .Serial = "S1"}));
  EXPECT_EQ(commands_, (std::vector<std::string>{"umount /media/a", "systemctl stop orvane-nvr-mount@sda1.service"}));
  EXPECT_TRUE(h_.LeftUnmounted("sda", "sda1"));

  // Now unmounted: Mount leaves it alone, MountOne mounts it at once.
  disks_[0].Partitions[0].Mountpoint = "";
  commands_.clear();
  // sda1 is held back by its marker and sda2 by already being mounted at /srv, so no unit is
  // started.
  auto [none, st] = h_.Mount(Context());
  EXPECT_TRUE(st);
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(commands_.empty());
  auto one = h_.MountOne(Context(), {.Name = "sda1", .Serial = "S1"});
  ASSERT_TRUE(one) << one.error().what();
  EXPECT_EQ(*one, "/media/sda1");
  EXPECT_FALSE(h_.LeftUnmounted("sda", "sda1"));

  // Attached again (a new disk sequence number): Mount takes it.
  Put(fs::path(h_.MountState) / "sda1.unmounted", "7\n");  // unmounted on the earlier attachment
  // The marker says 7 and the drive now says 8, so LeftUnmounted is false and Mount starts the
  // unit. The listing still shows sda1 without a mount point, since the fake start does not change
  // disks_.
  Seq("sda", "8");
  auto [points, st2] = h_.Mount(Context());
  EXPECT_TRUE(st2);
  EXPECT_EQ(points, std::vector<std::string>{"/media/sda1"});
}

TEST_F(WorkerTest, MountCollectsFailuresPerPartition) {
  Disk a = Stick("sda");
  // Only sdb1 is expected to mount: the unit of sda1 fails, vfat on sda2 is not Mountable, sda3 is
  // mounted already and sdc is the system drive. The failure on sda must not end the loop before
  // sdb.
  a.Partitions = {{.Name = "sda1", .FSType = "ext4"}, {.Name = "sda2", .FSType = "vfat"},
                  {.Name = "sda3", .FSType = "xfs", .Mountpoint = "/media/x"}};
  Disk b = Stick("sdb");
  b.Partitions = {{.Name = "sdb1", .FSType = "ntfs"}};
  Disk sys = Stick("sdc");
  sys.System = true;
  sys.Partitions = {{.Name = "sdc1", .FSType = "ext4"}};
  disks_ = {a, b, sys};
  failing_["systemctl start orvane-nvr-mount@sda1.service"] = "systemctl: exit status 1: failed";
  auto [points, st] = h_.Mount(Context());
  EXPECT_EQ(points, std::vector<std::string>{"/media/sdb1"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().what(), std::string("sda1: systemctl: exit status 1: failed"));

  commands_.clear();
  auto already = h_.MountOne(Context(), {.Name = "sda3", .Serial = "S1"});
  EXPECT_EQ(already.value_or(""), "/media/x");
  EXPECT_TRUE(commands_.empty());
}

// Trim over a USB bridge in "full" mode, a SATA drive, the system drive.
TEST_F(WorkerTest, TrimSwitchesBridgesAndTrimsMediaMounts) {
  const fs::path sys = h_.SysBlock;
  Put(sys / "sda/device/scsi_disk/6:0:0:0/provisioning_mode", "full\n");
  // EnableTrim gets ID_ATA in two steps: sda/dev gives 8:0, which names the record b8:0.
  Put(sys / "sda/dev", "8:0\n");
  Put(fs::path(h_.UdevData) / "b8:0", "E:ID_ATA=1\n");
  Put(sys / "sda/queue/discard_max_bytes", "0\n");
  Put(sys / "sdb/queue/discard_max_bytes", "2147450880\n");
  Put(sys / "sdb/device/scsi_disk/0:0:0:0/provisioning_mode", "full\n");  // SATA: never switched
  Put(sys / "sdc/queue/discard_max_bytes", "4096\n");
  Disk usb = Stick("sda");
  usb.Model = "Bridge";
  usb.Partitions = {{.Name = "sda1", .Mountpoint = "/media/u"}};
  Disk sata{.Name = "sdb", .Transport = "sata",
            .Partitions = {{.Name = "sdb1", .Mountpoint = "/media/s1"}, {.Name = "sdb2", .Mountpoint = "/srv"},
                           {.Name = "sdb3", .Mountpoint = "/media/s3"}}};
  // This drive takes discards and has a mount under /media/, so it is System that keeps it out of
  // the results.
  Disk system{.Name = "sdc", .Transport = "sata", .Partitions = {{.Name = "sdc1", .Mountpoint = "/media/sys"}},
              .System = true};
  disks_ = {usb, sata, system};

  // The drive behind the bridge does not support TRIM: nothing switched, discards still off.
  auto [c0, s0] = h_.Trim(Context());
  EXPECT_TRUE(s0);
  EXPECT_EQ(c0, (std::vector<std::string>{"trimmed /media/s1", "trimmed /media/s3"}));
  // sdb stops at the transport check and sdc is skipped before EnableTrim, so ATATrim is asked
  // about sda alone.
  EXPECT_EQ(trim_asked_, std::vector<std::string>{"/dev/sda"});

  // It does: switched, and trimmed once the kernel accepts discards.
  ata_trim_ = true;
  commands_.clear();
  // Trim drops a failure with this text, so /media/s3 appears neither among the changes nor as an
  // error.
  failing_["fstrim /media/s3"] = "fstrim: exit status 1: the discard operation is not supported";
  auto [changes, st] = h_.Trim(Context());
  EXPECT_TRUE(st);
  // sda is switched but not trimmed: its discard_max_bytes file still says 0, as the plain files
  // here do not react to the write.
  EXPECT_EQ(changes, (std::vector<std::string>{"turned on TRIM for sda (Bridge)", "trimmed /media/s1"}));
  std::ifstream mode(sys / "sda/device/scsi_disk/6:0:0:0/provisioning_mode");
  std::string text;
  mode >> text;
  EXPECT_EQ(text, "unmap");
  EXPECT_EQ(commands_, (std::vector<std::string>{"fstrim /media/s1", "fstrim /media/s3"}));

  Put(sys / "sda/queue/discard_max_bytes", "4096\n");
  failing_["fstrim /media/s1"] = "fstrim: exit status 1: input/output error";
  auto [c2, st2] = h_.Trim(Context());
  EXPECT_EQ(c2, (std::vector<std::string>{"trimmed /media/u"}));  // "unmap" now: no second switch
  ASSERT_FALSE(st2);
  EXPECT_EQ(st2.error().what(), std::string("fstrim: exit status 1: input/output error"));

  // Two provisioning files: no switch.
  Put(sys / "sda/device/scsi_disk/6:0:0:0/provisioning_mode", "full\n");
  // Both files say "full" and the drive supports TRIM, so it is the count of two that stops the
  // switch.
  Put(sys / "sda/device/scsi_disk/6:0:0:1/provisioning_mode", "full\n");
  // value_or(true) makes an error fail this check too, instead of passing as "not switched".
  EXPECT_EQ(h_.EnableTrim(usb).value_or(true), false);
}

}  // namespace
}  // namespace orvane::disks
