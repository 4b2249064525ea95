/*
 * Runs the host commands that format, mount, unmount and trim drives, working from a fresh listing
 * for each job. Find and FindPartition match a request's name and serial against that listing
 * before a command runs. The mount unit's state file gives the mount point after a start, and
 * Unmount leaves a marker beside it with the drive's sequence number. Mount skips a marked
 * partition until that number changes, while MountOne deletes the marker.
 */
#include "internal/disks/worker.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "internal/base/file.hpp"
#include "internal/base/path.hpp"
#include "internal/base/text.hpp"
#include "internal/disks/sysfs.hpp"

namespace orvane::disks {
namespace {

const char* const kChanged = "the drive has changed since it was listed; look at the list again";

Status Joined(const std::vector<std::string>& errors) {
  if (errors.empty()) return {};
  std::string text;
  for (const auto& e : errors) text += (text.empty() ? "" : "\n") + e;
  return Fail(std::move(text));
}

}  // namespace

std::string MountUnit(const std::string& partition) { return "orvane-nvr-mount@" + partition + ".service"; }

// The kernel gives each attached disk a new, higher number, so a stick pulled and plugged in again
// differs even when it is sda both times.
std::string Helper::DiskSeq(const std::string& drive) const { return ReadTrimmed(SysBlock + "/" + drive + "/diskseq"); }

// True while the marker holds the number the drive has now: a marker written at sequence 7 stops
// matching once the drive comes back as 8. Without a marker file the answer is false.
bool Helper::LeftUnmounted(const std::string& drive, const std::string& partition) const {
  std::ifstream in(StateFile(partition) + ".unmounted");
  if (!in) return false;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return TrimSpace(text) == DiskSeq(drive);
}

bool Helper::Discards(const std::string& drive) const {
  const std::string v = ReadTrimmed(SysBlock + "/" + drive + "/queue/discard_max_bytes");
  return !v.empty() && v != "0";
}

std::string Helper::UdevProperty(const std::string& drive, std::string_view name) const {
  // The disks:: prefix is needed: inside the class the plain name finds this member, which hides
  // the free function.
  return disks::UdevProperty(UdevData, ReadTrimmed(SysBlock + "/" + drive + "/dev"), name);
}

Result<Disk> Helper::Find(const Context& ctx, const FormatRequest& req) const {
  if (!IsDriveName(req.Name)) return Fail(Quote(req.Name) + " is not a drive name");
  ORVANE_TRY_ASSIGN(auto listed, List(ctx));
  for (auto& d : listed) {
    if (d.Name != req.Name) continue;
    // Names such as sda are handed out again, so the serial and size must also match what was
    // listed.
    if (d.Serial != req.Serial || d.SizeBytes != req.SizeBytes) return Fail(kChanged);
    ORVANE_TRY(Formattable(d));
    return std::move(d);
  }
  return Fail(fmt::format("drive {} is not connected", req.Name));
}

Result<std::pair<Disk, Partition>> Helper::FindPartition(const Context& ctx, const FormatRequest& req) const {
  if (!IsPartitionName(req.Name)) return Fail(Quote(req.Name) + " is not a partition name");
  ORVANE_TRY_ASSIGN(auto listed, List(ctx));
  for (auto& d : listed)
    for (auto& p : d.Partitions) {
      if (p.Name != req.Name) continue;
      if (d.Serial != req.Serial || d.System) return Fail(kChanged);
      return std::pair{std::move(d), std::move(p)};
    }
  return Fail(req.Name + " is not connected");
}

Status Helper::Unmount(const Context& ctx, const FormatRequest& req) const {
  ORVANE_TRY_ASSIGN(auto found, FindPartition(ctx, req));
  const auto& [d, p] = found;
  if (!p.Mountpoint.starts_with(kMediaPrefix))
    return Fail(fmt::format("{} is not mounted under {}", p.Name, kMediaPrefix));
  // The umount runs before the unit is stopped, so a busy mount ends the job with the unit still
  // started and no marker written. The result of the stop is dropped, as the partition is already
  // unmounted by then.
  if (auto st = Run(ctx, "", "umount", {p.Mountpoint}); !st)
    return Fail(st.error(), fmt::format("{} is in use (a recording or a copy may still be open); try again in a minute",
                                        p.Mountpoint));
  (void)Run(ctx, "", "systemctl", {"stop", MountUnit(p.Name)});
  std::error_code ec;
  std::filesystem::create_directories(MountState, ec);
  if (ec) return Fail(fmt::format("create {}: {}", MountState, ec.message()));
  ::chmod(MountState.c_str(), 0755);
  return WriteFile(StateFile(p.Name) + ".unmounted", DiskSeq(d.Name) + "\n", 0644);
}

Result<std::string> Helper::MountOne(const Context& ctx, const FormatRequest& req) const {
  ORVANE_TRY_ASSIGN(auto found, FindPartition(ctx, req));
  const Partition& p = found.second;
  if (!p.Mountpoint.empty()) return p.Mountpoint;
  std::error_code ec;
  // Removed before the start, so an explicit mount also ends the earlier opt-out. A missing marker
  // is no error.
  std::filesystem::remove(StateFile(p.Name) + ".unmounted", ec);
  ORVANE_TRY(Run(ctx, "", "systemctl", {"start", MountUnit(p.Name)}));
  const std::string point = ReadTrimmed(StateFile(p.Name));
  if (point.empty()) return Fail(fmt::format("{} was not mounted (journalctl -u orvane-nvr-mount@{})", p.Name, p.Name));
  return point;
}

std::pair<std::vector<std::string>, Status> Helper::Mount(const Context& ctx) const {
  auto listed = List(ctx);
  if (!listed) return {{}, std::unexpected(listed.error())};
  std::vector<std::string> points, errors;
  for (const auto& d : *listed) {
    if (d.System) continue;
    for (const auto& p : d.Partitions) {
      if (!Mountable(p.FSType) || !p.Mountpoint.empty()) continue;
      if (!IsPartitionName(p.Name) || LeftUnmounted(d.Name, p.Name)) continue;
      // A failing partition is noted and the loop goes on, so it does not keep the others from
      // being mounted.
      if (auto st = Run(ctx, "", "systemctl", {"start", MountUnit(p.Name)}); !st) {
        errors.push_back(fmt::format("{}: {}", p.Name, st.error().what()));
        continue;
      }
      if (auto point = ReadTrimmed(StateFile(p.Name)); !point.empty()) points.push_back(point);
    }
  }
  return {points, Joined(errors)};
}

Result<std::string> Helper::Format(const Context& ctx, const FormatRequest& req) const {
  ORVANE_TRY(CheckLabel(req.Label));
  ORVANE_TRY_ASSIGN(Disk d, Find(ctx, req));
  // Stopping the unit and then unmounting covers mounts the unit did not make. Both results are
  // dropped because the second listing below decides whether the drive is free.
  for (const auto& p : d.Partitions) {
    if (p.Mountpoint.empty()) continue;
    (void)Run(ctx, "", "systemctl", {"stop", MountUnit(p.Name)});
    (void)Run(ctx, "", "umount", {p.Mountpoint});
  }
  // A file system on the whole drive (a stick without a partition table)
  // mounted under /media/ must go too, or the check below always fails.
  for (const auto& m : d.Mounts) {
    const bool of_partition =
        std::any_of(d.Partitions.begin(), d.Partitions.end(), [&m](const Partition& p) { return p.Mountpoint == m; });
    if (!of_partition && m.starts_with(kMediaPrefix)) (void)Run(ctx, "", "umount", {m});
  }
  // Listed again so that the serial, size and Formattable checks hold for the drive as it is now.
  // Formattable lets mounts under /media/ pass, so the test for empty Mounts is what stops the
  // format of a drive still mounted there.
  ORVANE_TRY_ASSIGN(d, Find(ctx, req));
  if (!d.Mounts.empty())
    return Fail(fmt::format("{} could not be unmounted; close what uses it and try again", d.Mounts.front()));
  (void)EnableTrim(d);

  const std::string device = "/dev/" + d.Name;
  // A drive name ending in a digit takes a "p" before the partition number: nvme0n1 gives
  // nvme0n1p1, sda gives sda1.
  const std::string partition = d.Name + (std::isdigit(static_cast<unsigned char>(d.Name.back())) ? "p1" : "1");
  ORVANE_TRY(Run(ctx, "", "wipefs", {"--all", "--force", device}));
  ORVANE_TRY(Run(ctx, "label: gpt\n,,L\n", "sfdisk",
                 {"--quiet", "--wipe", "always", "--wipe-partitions", "always", device}));
  // Waits for the device manager to handle the new partition table; without it mkfs could run
  // before the partition's node exists.
  ORVANE_TRY(Run(ctx, "", "udevadm", {"settle"}));
  ORVANE_TRY(Run(ctx, "", "mkfs.ext4", {"-F", "-q", "-L", req.Label, "-m", "0", "-T", "largefile", "/dev/" + partition}));
  ORVANE_TRY(Run(ctx, "", "udevadm", {"settle"}));
  ORVANE_TRY(Run(ctx, "", "systemctl", {"start", MountUnit(partition)}));
  const std::string point = ReadTrimmed(StateFile(partition));
  if (point.empty())
    return Fail(fmt::format("formatted, but it was not mounted (journalctl -u orvane-nvr-mount@{})", partition));
  return path::Join({point, "orvane-nvr"});
}

// False means nothing was switched, which is no failure. The file checks come before ATATrim, so
// the drive itself is asked only when the mode is "full" and the device manager's record says ATA.
Result<bool> Helper::EnableTrim(const Disk& d) const {
  if (d.Transport != "usb" || !IsDriveName(d.Name)) return false;
  // device/scsi_disk/*/provisioning_mode: exactly one match.
  namespace fs = std::filesystem;
  std::vector<fs::path> matches;
  std::error_code ec;
  for (const auto& b : fs::directory_iterator(fs::path(SysBlock) / d.Name / "device" / "scsi_disk", ec))
    if (fs::exists(b.path() / "provisioning_mode")) matches.push_back(b.path() / "provisioning_mode");
  if (matches.size() != 1) return false;
  if (ReadTrimmed(matches[0].string()) != "full") return false;
  if (UdevProperty(d.Name, "ID_ATA") != "1") return false;
  ORVANE_TRY_ASSIGN(bool supported, ATATrim("/dev/" + d.Name));
  if (!supported) return false;
  std::ofstream out(matches[0], std::ios::trunc);
  out << "unmap";
  out.close();
  // The text can sit in the stream's buffer until close, and failure bits stay set, so this one
  // test covers open, write and flush.
  if (!out) return Fail(fmt::format("{}: turning on TRIM: write {}: failed", d.Name, matches[0].string()));
  return true;
}

std::pair<std::vector<std::string>, Status> Helper::Trim(const Context& ctx) const {
  auto listed = List(ctx);
  if (!listed) return {{}, std::unexpected(listed.error())};
  std::vector<std::string> changes, errors;
  for (const auto& d : *listed) {
    std::vector<std::string> points;
    for (const auto& p : d.Partitions)
      if (p.Mountpoint.starts_with(kMediaPrefix)) points.push_back(p.Mountpoint);
    if (d.System || points.empty() || !IsDriveName(d.Name)) continue;
    // The switch comes before the Discards check because it can raise the limit from 0 within this
    // same run. A failed switch is reported but does not by itself keep the drive from being
    // trimmed.
    if (auto on = EnableTrim(d); !on) errors.push_back(on.error().what());
    else if (*on) changes.push_back(fmt::format("turned on TRIM for {} ({})", d.Name, d.Model));
    if (!Discards(d.Name)) continue;
    for (const auto& point : points) {
      // A failure that says "not supported" counts neither as a change nor as an error.
      auto st = Run(ctx, "", "fstrim", {point});
      if (st) changes.push_back("trimmed " + point);
      else if (std::string_view(st.error().what()).find("not supported") == std::string_view::npos)
        errors.push_back(st.error().what());
    }
  }
  return {changes, Joined(errors)};
}

}  // namespace orvane::disks
