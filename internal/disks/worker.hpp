// The drive worker: the privileged work on drives that the system helper
// runs for the service (format, mount, unmount, trim). It keeps no state of
// its own: mounting goes through the appliance's "orvane-nvr-mount@" unit,
// which writes each mount point into the mount state folder.
//
// One request per helper process; the helper serialises changes across
// processes with its lock, so the worker takes none.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/disks/disk.hpp"

namespace orvane::disks {

struct Helper {
  // Hooks; the defaults reach the real host.
  std::function<Status(const Context&, std::string_view input, const std::string& program,
                       const std::vector<std::string>& args)>
      Run = RunCommand;
  std::function<Result<std::vector<Disk>>(const Context&)> List = [](const Context& ctx) {
    return disks::List(ctx);
  };
  std::string MountState = "/run/orvane-nvr-mount";
  std::string SysBlock = "/sys/block";
  std::string UdevData = "/run/udev/data";
  std::function<Result<bool>(const std::string& device)> ATATrim = disks::ATATrim;

  // Formats the whole drive with one ext4 partition, mounts it and returns
  // the folder for recordings on it.
  [[nodiscard]] Result<std::string> Format(const Context& ctx, const FormatRequest& req) const;
  // Mounts one partition now (even one the user unmounted); its mount point.
  [[nodiscard]] Result<std::string> MountOne(const Context& ctx, const FormatRequest& req) const;
  // Mounts every new partition; the mount points beside the failures.
  [[nodiscard]] std::pair<std::vector<std::string>, Status> Mount(const Context& ctx) const;
  [[nodiscard]] Status Unmount(const Context& ctx, const FormatRequest& req) const;
  // Trims the "/media/" mounts of every drive that accepts discards; the
  // changes made beside the failures.
  [[nodiscard]] std::pair<std::vector<std::string>, Status> Trim(const Context& ctx) const;
  // Switches a USB bridge in "full" provisioning mode to "unmap" when the ATA
  // drive behind it supports TRIM; true when it did.
  [[nodiscard]] Result<bool> EnableTrim(const Disk& d) const;

  // The pieces, for tests.
  std::string DiskSeq(const std::string& drive) const;
  bool LeftUnmounted(const std::string& drive, const std::string& partition) const;
  bool Discards(const std::string& drive) const;
  std::string UdevProperty(const std::string& drive, std::string_view name) const;

 private:
  Result<Disk> Find(const Context& ctx, const FormatRequest& req) const;
  Result<std::pair<Disk, Partition>> FindPartition(const Context& ctx, const FormatRequest& req) const;
  std::string StateFile(const std::string& partition) const { return MountState + "/" + partition; }
};

// The unit that mounts one partition below "/media/".
std::string MountUnit(const std::string& partition);

}  // namespace orvane::disks
