/*
 * Checks the name, format and label rules, the drive listing, the command runner and the TRIM bit.
 * Most listing tests use HostTree, which writes small sysfs, udev and mountinfo trees into a
 * temporary directory; its roots() points List or Lister at them. Drives are added before their
 * partitions, and the structs that come back are compared. The command tests start real programs
 * such as sh.
 */
#include "internal/disks/disk.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>

#include "internal/base/json.hpp"
#include "internal/disks/sysfs.hpp"
#include "internal/testing/temp_dir.hpp"
#include "internal/testing/wait.hpp"

namespace orvane::disks {
namespace {

using namespace std::chrono_literals;
using orvane::testing::TempDir;
namespace fs = std::filesystem;

// Every drive name is also accepted as a partition name. Refused rows sit just past a limit: three
// letters in "sdabc", four digits in "sda1234", a "p" without a number, three digits in
// "nvme123n1".
TEST(Names, Patterns) {
  const struct {
    const char* name;
    bool drive, partition;
  } cases[] = {
      {"sda", true, true},        {"sdab", true, true},       {"sdabc", false, false}, {"sda1", false, true},
      {"sda123", false, true},    {"sda1234", false, false},  {"nvme0n1", true, true}, {"nvme10n12", true, true},
      {"nvme0n1p1", false, true}, {"nvme0n1p", false, false}, {"nvme0", false, false}, {"nvme123n1", false, false},
      {"vda", false, false},      {"loop0", false, false},    {"sd", false, false},    {"SDA", false, false},
      {"", false, false},         {"sda/../x", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsDriveName(c.name), c.drive);
    EXPECT_EQ(IsPartitionName(c.name), c.partition);
  }
}

TEST(Rules, FormattableAndLabels) {
  EXPECT_EQ(Formattable({.System = true}).error().what(), std::string("the system runs from this drive"));
  // /media/a is passed over and the second mount is the one reported.
  EXPECT_EQ(Formattable({.Mounts = {"/media/a", "/home"}}).error().what(), std::string("it is in use at /home"));
  EXPECT_TRUE(Formattable({.Mounts = {"/media/a"}}));
  EXPECT_TRUE(Formattable({}));
  for (const char* ok : {"NVR", "a", "x_y-Z09", "sixteen_chars_16"}) EXPECT_TRUE(CheckLabel(ok)) << ok;
  // "seventeen_chars17" is one over the limit, and "é" fails because none of its UTF-8 bytes is a
  // letter in the default C locale.
  for (const char* bad : {"", "seventeen_chars17", "with space", "dot.", "é"})
    EXPECT_EQ(CheckLabel(bad).error().what(), std::string("the name must be 1–16 letters, digits, - or _")) << bad;
  EXPECT_TRUE(Usable({.Partitions = {{.FSType = "vfat"}, {.FSType = "exfat"}}}));
  EXPECT_FALSE(Usable({.Partitions = {{.FSType = "vfat"}, {.FSType = ""}}}));
}

// A small host: a USB stick, a SATA drive, the NVMe system drive, a loop device.
class HostTree {
 public:
  explicit HostTree(const TempDir& dir) : root_(dir.path()) {}
  Roots roots() const { return {root_ + "/sys/block", root_ + "/run/udev/data", root_ + "/mountinfo"}; }
  // Lays a drive out as sysfs does: the real directory sits under sys/devices and sys/block holds
  // a link to it, so the bus path in `link` shows only once that is resolved. Each name can be
  // added once per tree, as create_symlink throws when the link exists.
  void Drive(const std::string& name, const std::string& dev, std::int64_t sectors, const std::string& link,
             std::vector<std::string> udev = {}) {
    const fs::path real = fs::path(root_) / "sys/devices" / link / "block" / name;
    fs::create_directories(real);
    Put(real / "dev", dev + "\n");
    Put(real / "size", std::to_string(sectors) + "\n");
    fs::create_directories(fs::path(root_) / "sys/block");
    fs::create_symlink(real, fs::path(root_) / "sys/block" / name);
    Udev(dev, udev);
  }
  // Writes through the sys/block link, so Drive must have run for `drive` first; otherwise a plain
  // directory would take the link's place and a later Drive would throw.
  void Part(const std::string& drive, const std::string& name, const std::string& dev, std::int64_t sectors,
            std::vector<std::string> udev) {
    const fs::path dir = fs::path(root_) / "sys/block" / drive / name;
    fs::create_directories(dir);
    Put(dir / "partition", "1\n");
    Put(dir / "dev", dev + "\n");
    Put(dir / "size", std::to_string(sectors) + "\n");
    Udev(dev, udev);
  }
  void File(const std::string& rel, const std::string& text) {
    fs::create_directories((fs::path(root_) / rel).parent_path());
    Put(fs::path(root_) / rel, text);
  }
  void Mountinfo(const std::string& text) { Put(fs::path(root_) / "mountinfo", text); }
  // A new file renamed over the old one, as the device manager replaces its
  // records (and as a node made anew has new files).
  void Replace(const std::string& rel, const std::string& text) {
    const fs::path p = fs::path(root_) / rel;
    // Both names are in the same directory, so the rename is atomic and gives the path a new
    // inode; File would keep the old one.
    Put(p.string() + ".new", text);
    fs::rename(p.string() + ".new", p);
  }

 private:
  void Udev(const std::string& dev, const std::vector<std::string>& lines) {
    fs::create_directories(fs::path(root_) / "run/udev/data");
    std::string text = "S:disk/by-id/x\n";
    for (const auto& l : lines) text += "E:" + l + "\n";
    Put(fs::path(root_) / "run/udev/data" / ("b" + dev), text);
  }
  static void Put(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }
  std::string root_;
};

TEST(List, ReadsDrivesFromTheKernelTheDeviceManagerAndTheMountTable) {
  TempDir dir;
  HostTree host(dir);
  host.Drive("sda", "8:0", 1000, "pci0/usb2/2-1/host6/target6:0:0/6:0:0:0",
             {"ID_BUS=usb", "ID_MODEL=Stick", "ID_SERIAL_SHORT=S-USB"});
  // The encoded label wins over the plain one: \x20 is decoded and the label is expected as "my
  // stick", not "my_stick".
  host.Part("sda", "sda1", "8:1", 900, {"ID_FS_TYPE=exfat", "ID_FS_LABEL_ENC=my\\x20stick", "ID_FS_LABEL=my_stick"});
  // The kernel's model, with its padding trimmed, is expected instead of ID_MODEL; the NVMe drive
  // below has no such file and falls back to ID_MODEL.
  host.File("sys/block/sda/device/model", "Flash Disk      \n");
  host.Drive("sdb", "8:16", 2000, "pci0/ata1/host0/target0:0:0/0:0:0:0", {"ID_BUS=ata", "ID_ATA_SATA=1", "ID_SERIAL_SHORT=S-SATA"});
  for (int i : {2, 10, 1}) {  // numeric order, not text order
    const std::string n = "sdb" + std::to_string(i);
    host.Part("sdb", n, "8:" + std::to_string(16 + i), 100, {"ID_FS_TYPE=ext4", "ID_FS_LABEL=L" + std::to_string(i)});
  }
  host.Drive("nvme0n1", "259:0", 4000, "pci0/nvme/nvme0", {"ID_MODEL=Fast_SSD"});
  host.File("sys/block/nvme0n1/device/serial", "  NV123  \n");
  host.Part("nvme0n1", "nvme0n1p1", "259:1", 100, {"ID_FS_TYPE=vfat"});
  host.Part("nvme0n1", "nvme0n1p2", "259:2", 3000, {"ID_FS_TYPE=ext4"});
  host.Drive("loop0", "7:0", 10, "virtual", {});
  host.Drive("sdc", "8:32", 0, "pci0/usb3/3-1/host7", {"ID_BUS=usb"});  // a card reader without a card
  // Each row is tied to a partition by its major:minor, the third field. \040 is the table's
  // escape for a space. Two rows share 8:18, so sdb2 has two mount points.
  host.Mountinfo(
      "22 1 259:2 / / rw,relatime - ext4 /dev/nvme0n1p2 rw\n"
      "23 22 259:1 / /boot/efi rw - vfat /dev/nvme0n1p1 rw\n"
      "40 22 8:1 / /media/my\\040stick rw - exfat /dev/sda1 rw\n"
      "41 22 8:18 / /srv/rec rw - ext4 /dev/sdb2 rw\n"
      "42 22 8:18 /sub /media/again rw - ext4 /dev/sdb2 rw\n");

  auto listed = List(Context(), host.roots());
  ASSERT_TRUE(listed) << listed.error().what();
  ASSERT_EQ(listed->size(), 3u);
  // Drives come back in name order, not the order they were added.
  const Disk& nvme = (*listed)[0];
  const Disk& usb = (*listed)[1];
  const Disk& sata = (*listed)[2];

  EXPECT_EQ(nvme.Name, "nvme0n1");
  EXPECT_EQ(nvme.Transport, "nvme");
  EXPECT_TRUE(nvme.System);
  EXPECT_EQ(nvme.Serial, "NV123");
  EXPECT_EQ(nvme.Model, "Fast_SSD");
  EXPECT_EQ(nvme.Mounts, (std::vector<std::string>{"/boot/efi", "/"}));

  EXPECT_EQ(usb.Transport, "usb");
  EXPECT_FALSE(usb.System);
  EXPECT_EQ(usb.Model, "Flash Disk");
  EXPECT_EQ(usb.SizeBytes, 512000);
  EXPECT_EQ(usb.Partitions,
            (std::vector<Partition>{{.Name = "sda1", .FSType = "exfat", .Label = "my stick", .SizeBytes = 460800,
                                     .Mountpoint = "/media/my stick"}}));
  EXPECT_EQ(json::Dump(ToJSON(usb)),
            R"({"name":"sda","model":"Flash Disk","serial":"S-USB","size_bytes":512000,"transport":"usb",)"
            R"("partitions":[{"name":"sda1","fs_type":"exfat","label":"my stick","size_bytes":460800,)"
            R"("mountpoint":"/media/my stick"}]})");

  EXPECT_EQ(sata.Transport, "sata");
  ASSERT_EQ(sata.Partitions.size(), 3u);
  EXPECT_EQ(sata.Partitions[0].Name, "sdb1");
  EXPECT_EQ(sata.Partitions[2].Name, "sdb10");
  // Index 1 is sdb2 in numeric order, and the first of its two rows becomes the Mountpoint; both
  // are kept in Mounts.
  EXPECT_EQ(sata.Partitions[1].Mountpoint, "/srv/rec");
  EXPECT_EQ(sata.Mounts, (std::vector<std::string>{"/srv/rec", "/media/again"}));
  EXPECT_EQ(Formattable(sata).error().what(), std::string("it is in use at /srv/rec"));
}

// The root file system on a logical volume marks the drive under it.
TEST(List, SystemDriveUnderAStackedDevice) {
  TempDir dir;
  HostTree host(dir);
  host.Drive("sda", "8:0", 1000, "pci0/ata1/host0", {"ID_BUS=ata"});
  host.Part("sda", "sda3", "8:3", 900, {"ID_FS_TYPE=LVM2_member"});
  host.Drive("dm-0", "254:0", 900, "virtual", {});
  // The way from the root to a drive: / is on 254:0, dm-0 has that number, its slaves folder names
  // 8:3, and 8:3 is sda3 on sda. dm-0 itself is not listed.
  host.File("sys/block/dm-0/slaves/sda3/dev", "8:3\n");
  host.Drive("sdb", "8:16", 1000, "pci0/ata2/host1", {"ID_BUS=ata"});
  host.Mountinfo("22 1 254:0 / / rw - ext4 /dev/mapper/vg-root rw\n");
  auto listed = List(Context(), host.roots());
  ASSERT_TRUE(listed) << listed.error().what();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_TRUE((*listed)[0].System);
  EXPECT_EQ((*listed)[0].Transport, "ata");
  EXPECT_FALSE((*listed)[1].System);
}

// Root file systems with anonymous device numbers (btrfs, overlays) are
// followed to the drives under them; when that cannot be done, no drive may
// be formatted, since any of them could be the system's.
TEST(List, SystemDriveOfEveryKindOfRoot) {
  TempDir dir;
  HostTree host(dir);
  host.Drive("sda", "8:0", 1000, "pci0/ata1/host0", {"ID_BUS=ata"});
  host.Part("sda", "sda1", "8:1", 400, {"ID_FS_TYPE=btrfs", "ID_FS_UUID=two-drives"});
  host.Part("sda", "sda2", "8:2", 400, {"ID_FS_TYPE=btrfs", "ID_FS_UUID=one-drive"});
  host.Drive("sdb", "8:16", 1000, "pci0/ata2/host1", {"ID_BUS=ata"});
  host.Part("sdb", "sdb1", "8:17", 900, {"ID_FS_TYPE=btrfs", "ID_FS_UUID=two-drives"});
  host.Drive("nvme0n1", "259:0", 1000, "pci0/nvme/nvme0", {});
  host.Part("nvme0n1", "nvme0n1p1", "259:1", 900, {"ID_FS_TYPE=crypto_LUKS"});
  host.Drive("dm-0", "254:0", 900, "virtual", {});
  // The mapper name leads to dm-0, and its slaves entry to nvme0n1p1; the btrfs root's own number,
  // 0:33, leads nowhere.
  host.File("sys/block/dm-0/dm/name", "cryptroot\n");
  host.File("sys/block/dm-0/slaves/nvme0n1p1/dev", "259:1\n");
  host.Drive("sdc", "8:32", 1000, "pci0/usb2/2-1/host6", {"ID_BUS=usb"});  // recordings, never the system's
  host.Part("sdc", "sdc1", "8:33", 900, {"ID_FS_TYPE=ext4"});
  // The overlay's number 0:41 names no drive. Its lowerdir is the mount point of 8:2, which leads
  // to sda; the upper folder is on tmpfs and adds none.
  const std::string overlay_root =
      "30 1 8:2 / /media/root-ro ro - btrfs /dev/sda2 ro\n"
      "31 1 0:40 / /media/root-rw rw - tmpfs tmpfs-root rw\n"
      "32 1 0:41 / / rw - overlay overlayroot "
      "rw,lowerdir=/media/root-ro,upperdir=/media/root-rw/overlay,workdir=/media/root-rw/work\n";
  struct Case {
    const char* name;
    std::string mountinfo;
    std::vector<std::string> system;
    bool unknown;
  };
  // An empty drive list comes in two kinds. 253:0 is a real number that no listed drive owns, and
  // tmpfs needs no drive, so the listed ones stay formattable. Where the root cannot be traced at
  // all, unknown is set. The two-drive row names only sda1; sdb is found through the shared UUID.
  const Case cases[] = {
      {"btrfs on a partition", "22 1 0:31 /@ / rw - btrfs /dev/sda2 rw,subvol=/@\n", {"sda"}, false},
      {"btrfs over two drives", "22 1 0:31 / / rw - btrfs /dev/sda1 rw\n", {"sda", "sdb"}, false},
      {"btrfs on an encrypted partition", "22 1 0:33 / / rw - btrfs /dev/mapper/cryptroot rw\n", {"nvme0n1"}, false},
      {"an overlay over a read-only root", overlay_root, {"sda"}, false},
      {"ext4 on a virtual disk, none of these", "22 1 253:0 / / rw - ext4 /dev/vda rw\n", {}, false},
      {"in memory", "22 1 0:20 / / rw - tmpfs none rw\n", {}, false},
      {"an overlay whose folders are out of sight",
       "22 1 0:50 / / rw - overlay overlay rw,lowerdir=/var/lib/x/l/A:/var/lib/x/l/B,upperdir=/var/lib/x/C/diff,"
       "workdir=/var/lib/x/C/work\n",
       {}, true},
      {"btrfs from a device not listed", "22 1 0:31 / / rw - btrfs /dev/disk/by-uuid/0f3c rw\n", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host.Mountinfo(c.mountinfo);
    auto listed = List(Context(), host.roots());
    ASSERT_TRUE(listed) << listed.error().what();
    std::vector<std::string> system;
    for (const Disk& d : *listed) {
      if (d.System) system.push_back(d.Name);
      EXPECT_EQ(d.SystemUnknown, c.unknown) << d.Name;
    }
    EXPECT_EQ(system, c.system);
    // Name order puts sdc last. It is never the system's drive and has no mounts, so Formattable
    // can only refuse it over SystemUnknown.
    const Disk& data = listed->back();
    ASSERT_EQ(data.Name, "sdc");
    if (c.unknown)
      EXPECT_EQ(Formattable(data).error().what(),
                std::string("the drive the system runs from cannot be told apart, so no drive is formatted"));
    else
      EXPECT_TRUE(Formattable(data));
  }
}

// The mounter's listing between checks: a record the device manager replaced
// and a partition made anew with other numbers are read afresh, sizes every
// time; each listing equals a fresh one.
TEST(List, ListerFollowsChangesBetweenListings) {
  TempDir dir;
  HostTree host(dir);
  host.Drive("sda", "8:0", 1000, "pci0/usb2/2-1/host6", {"ID_BUS=usb", "ID_SERIAL_SHORT=S1"});
  host.Part("sda", "sda1", "8:1", 900, {"ID_FS_TYPE=ext4", "ID_FS_LABEL=OLD"});
  // Nothing has the number 8:2 yet. This record and the mount row wait until sda1 takes it; until
  // then the row is ignored even though its source says /dev/sda1.
  host.File("run/udev/data/b8:2", "E:ID_FS_TYPE=xfs\nE:ID_FS_LABEL=OTHER\n");
  host.Mountinfo("40 22 8:2 / /media/OTHER rw - xfs /dev/sda1 rw\n");
  Lister lister(host.roots());
  // Lists through the long-lived Lister and again from scratch, so a stale cached value shows up
  // as a difference. The size checks guard the indexing; ADD_FAILURE is used because ASSERT macros
  // cannot stand in a function that returns a value.
  const auto same_as_fresh = [&](const char* when) -> Partition {
    SCOPED_TRACE(when);
    auto kept = lister.List(Context());
    auto fresh = List(Context(), host.roots());
    EXPECT_TRUE(kept && fresh);
    if (!kept || !fresh || kept->size() != 1 || (*kept)[0].Partitions.size() != 1) {
      ADD_FAILURE() << "one drive with one partition expected";
      return {};
    }
    EXPECT_EQ(*kept, *fresh);
    return (*kept)[0].Partitions[0];
  };
  EXPECT_EQ(same_as_fresh("first"), (Partition{.Name = "sda1", .FSType = "ext4", .Label = "OLD", .SizeBytes = 460800}));
  EXPECT_EQ(same_as_fresh("unchanged").Label, "OLD");

  host.Replace("run/udev/data/b8:1", "E:ID_FS_TYPE=ext4\nE:ID_FS_LABEL=NEW\n");
  host.File("sys/block/sda/sda1/size", "1800\n");  // in place, as the kernel's attribute changes
  EXPECT_EQ(same_as_fresh("relabelled and grown"),
            (Partition{.Name = "sda1", .FSType = "ext4", .Label = "NEW", .SizeBytes = 921600}));

  // Only the number changes, yet type, label and mount point must all follow it, as the record and
  // the mount row are both looked up by 8:2.
  host.Replace("sys/block/sda/sda1/dev", "8:2\n");
  EXPECT_EQ(same_as_fresh("made anew"), (Partition{.Name = "sda1", .FSType = "xfs", .Label = "OTHER",
                                                   .SizeBytes = 921600, .Mountpoint = "/media/OTHER"}));
}

// The sandboxed service runs as its own user: the real listing needs no privilege.
TEST(List, RealHostAsNobody) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become nobody";
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Done in a child, since the test process could not take its privileges back. The group goes
    // first: after setuid the process may no longer change it. Exit code 2 means the drop failed,
    // 1 that the listing did.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    ::_exit(List(Context()) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(RunCommand, ReportsProgramStatusAndOutput) {
  const Context ctx;
  EXPECT_TRUE(RunCommand(ctx, "", "true", {}));
  EXPECT_TRUE(RunCommand(ctx, "hello\n", "sh", {"-c", "read x; [ \"$x\" = hello ]"}));
  // Both streams land in one text, and trimming takes only the outer whitespace, so the indent
  // before oops stays.
  EXPECT_EQ(RunCommand(ctx, "", "sh", {"-c", "echo out; echo '  oops ' >&2; exit 3"}).error().what(),
            std::string("sh: exit status 3: out\n  oops"));
  const auto missing = RunCommand(ctx, "", "no-such-program-here", {});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(std::string(missing.error().what()).starts_with("no-such-program-here: ")) << missing.error().what();
  // A big input and a big output at once do not deadlock.
  const std::string big(1 << 20, 'x');
  EXPECT_TRUE(RunCommand(ctx, big, "sh", {"-c", "cat; cat /dev/null"}));
}

TEST(RunCommand, TheDeadlineKillsTheWholeGroup) {
  TempDir dir;
  const std::string pid_file = dir.File("child.pid");
  auto [ctx, cancel] = WithTimeout(Background(), 300ms);
  // The shell leaves the background sleep's pid in the file and waits, so the deadline finds both
  // running; killing the shell alone would leave sleep behind.
  const auto st = RunCommand(ctx, "", "sh", {"-c", "sleep 100 & echo $! > " + pid_file + "; wait"});
  ASSERT_FALSE(st);
  EXPECT_TRUE(std::string(st.error().what()).starts_with("sh: signal: killed")) << st.error().what();
  std::ifstream in(pid_file);
  pid_t child = 0;
  ASSERT_TRUE(in >> child);
  // Signal 0 only probes. A killed process still answers until it has been reaped, so the check is
  // repeated for up to 20 s.
  EXPECT_TRUE(orvane::testing::WaitUntil([child] { return ::kill(child, 0) != 0; }, 20s)) << "sleep still runs";
}

TEST(ATATrim, IdentifyWord169) {
  std::array<std::uint8_t, 512> identify{};
  EXPECT_FALSE(IdentifySaysTrim(identify));
  identify[339] = 0xff;  // the high byte of word 169 says nothing about TRIM
  EXPECT_FALSE(IdentifySaysTrim(identify));
  identify[338] = 0x01;
  EXPECT_TRUE(IdentifySaysTrim(identify));
  // False here means that the call failed, not that a drive lacks TRIM.
  EXPECT_FALSE(ATATrim("/nonexistent/device"));
}

}  // namespace
}  // namespace orvane::disks
