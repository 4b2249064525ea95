// The appliance's systemd units, checked by systemd itself over a copy of the
// host's units with ours and the built program in place.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "internal/base/file.hpp"
#include "internal/base/text.hpp"
#include "tests/e2e/host_ns.hpp"
#include "tests/e2e/process.hpp"

namespace orvane::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The shell script of a unit's `key` line ("ExecStart=/bin/sh -euc '...'")
// as systemd hands it to the shell: continued lines joined with a space, the
// quotes taken off, "$$" made "$". Empty when the line is not of that form.
std::string UnitScript(const std::string& unit, const std::string& key) {
  std::string line;
  bool in = false;
  for (std::size_t at = 0; at < unit.size();) {
    std::size_t end = unit.find('\n', at);
    if (end == std::string::npos) end = unit.size();
    std::string part = unit.substr(at, end - at);
    at = end + 1;
    if (!in && !part.starts_with(key + "=")) continue;
    in = true;
    const bool more = part.ends_with("\\");
    if (more) part.back() = ' ';
    line += part;
    if (!more) break;
  }
  const std::string head = key + "=/bin/sh -euc '";
  if (!line.starts_with(head) || !line.ends_with("'")) return "";
  std::string script = line.substr(head.size(), line.size() - head.size() - 1);
  for (std::size_t i = script.find("$$"); i != std::string::npos; i = script.find("$$", i + 1)) script.erase(i, 1);
  return script;
}

TEST(Units, SystemdFindsNothingToSay) {
  if (!fs::exists("/usr/bin/systemd-analyze") || !fs::exists("/usr/lib/systemd/system"))
    GTEST_SKIP() << "needs systemd-analyze and the host's units";
  TempDir dir;
  const fs::path root = dir.path();
  fs::create_directories(root / "usr/lib/systemd");
  fs::copy("/usr/lib/systemd/system", root / "usr/lib/systemd/system",
           fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  const fs::path units = root / "usr/lib/systemd/system";
  for (const char* unit : {"orvane-nvr.service", "orvane-nvr-disks.socket", "orvane-nvr-disks@.service",
                           "orvane-nvr-mount@.service"})
    fs::copy_file(fs::path(ORVANE_DIST_DIR) / "systemd" / unit, units / unit, fs::copy_options::overwrite_existing);
  fs::create_directories(root / "usr/bin");
  fs::create_directories(root / "bin");
  fs::copy_file(ORVANE_BINARY, root / "usr/bin/orvane-nvr");
  fs::copy_file("/bin/sh", root / "bin/sh");

  auto out = RunProgram({"systemd-analyze", "verify", "--root=" + root.string(), (units / "orvane-nvr.service").string(),
                         (units / "orvane-nvr-disks.socket").string(), (units / "orvane-nvr-disks@.service").string(),
                         (units / "orvane-nvr-mount@sdb1.service").string()},
                        dir.path());
  EXPECT_EQ(out.status, 0);
  EXPECT_EQ(out.out + out.err, "");
}

// The mount unit's own scripts, as systemd would run them for one partition
// (a loop device here) inside a namespace with its own /media and /run: the
// mount point follows the label, made safe, or else the partition's name.
TEST(Units, TheMountUnitMountsAPartitionBelowItsLabel) {
  HostOptions options{.overlays = {"/etc"}, .tmpfs = {"/run", "/media"}};
  // The service's account, which owns the recordings folder.
  options.setup =
      "echo 'orvane-nvr:x:64123:64123::/nonexistent:/usr/sbin/nologin' >> /etc/passwd\n"
      "echo 'orvane-nvr:x:64123:' >> /etc/group\n";
  if (const std::string gap = PrivilegeGap(options); !gap.empty()) GTEST_SKIP() << gap;
  for (const char* tool : {"losetup", "mkfs.ext4", "e2label", "blkid", "mountpoint"})
    if (testing::FindOnPath(tool).empty()) GTEST_SKIP() << tool << " is not installed (scripts/deps)";
  const std::string unit = ReadFile(std::string(ORVANE_DIST_DIR) + "/systemd/orvane-nvr-mount@.service").value_or("");
  const std::string start = UnitScript(unit, "ExecStart");
  const std::string stop = UnitScript(unit, "ExecStop");
  ASSERT_NE(start, "");
  ASSERT_NE(stop, "");

  TempDir dir;
  const std::string image = dir.File("part.img");
  auto made = testing::Run({"mkfs.ext4", "-q", "-F", image, "8M"}, {.merge_stderr = true});
  ASSERT_EQ(made.exit_code, 0) << made.out;
  auto attached = testing::Run({"losetup", "--find", "--show", image}, {.merge_stderr = true});
  ASSERT_EQ(attached.exit_code, 0) << attached.out;
  const std::string loop(TrimSpace(attached.out));
  struct Detach {
    std::string dev;
    ~Detach() { testing::Run({"losetup", "-d", dev}); }
  } detach{loop};
  const std::string part = loop.substr(5);  // "loop7"
  ASSERT_TRUE(MkdirAll(dir.File("ns"), 0700));
  HostNamespace ns(dir.File("ns"), options);
  ASSERT_EQ(ns.error(), "");

  struct Case {
    const char* label;
    std::string point;
  };
  const Case cases[] = {
      {"NVR", "/media/NVR"},
      {"my disk.2", "/media/my_disk_2"},
      {"", "/media/" + part},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto labelled = testing::Run({"e2label", loop, c.label}, {.merge_stderr = true});
    ASSERT_EQ(labelled.exit_code, 0) << labelled.out;
    auto started = ns.Run({"env", "PART=" + part, "/bin/sh", "-euc", start}, {.merge_stderr = true, .timeout = 60s});
    ASSERT_EQ(started.exit_code, 0) << started.out;
    EXPECT_EQ(ReadFile(ns.Outside("/run/orvane-nvr-mount/" + part)).value_or(""), c.point + "\n");
    auto owner = ns.Run({"stat", "-c", "%U %a", c.point + "/orvane-nvr"});
    EXPECT_EQ(owner.out, "orvane-nvr 750\n") << owner.err;
    auto stopped = ns.Run({"env", "PART=" + part, "/bin/sh", "-euc", stop}, {.merge_stderr = true, .timeout = 60s});
    ASSERT_EQ(stopped.exit_code, 0) << stopped.out;
    EXPECT_FALSE(Exists(ns.Outside(c.point)));
    EXPECT_FALSE(Exists(ns.Outside("/run/orvane-nvr-mount/" + part)));
  }
}

}  // namespace
}  // namespace orvane::e2e
