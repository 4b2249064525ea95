// The drives attached to a Linux appliance as the drive endpoints, the drive
// mounter and the system helper see them, and the rules that say what may be
// done to one.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/json_fwd.hpp"

namespace orvane::disks {

// Mount points of drives the appliance manages begin with this.
inline constexpr std::string_view kMediaPrefix = "/media/";

struct Partition {
  std::string Name;            // "name": sda1, nvme0n1p1
  std::string FSType;          // "fs_type": empty when none is known
  std::string Label;           // "label"
  std::int64_t SizeBytes = 0;  // "size_bytes"
  std::string Mountpoint;      // "mountpoint": empty when not mounted
  bool operator==(const Partition&) const = default;
};

struct Disk {
  std::string Name;                   // "name": sda, nvme0n1
  std::string Model;                  // "model"
  std::string Serial;                 // "serial"
  std::int64_t SizeBytes = 0;         // "size_bytes"
  std::string Transport;              // "transport": "usb", "sata", "ata", "nvme"
  std::vector<Partition> Partitions;  // "partitions", in order
  bool System = false;                // the running system lives here (not serialised)
  bool SystemUnknown = false;         // where the running system lives could not be told (not serialised)
  std::vector<std::string> Mounts;    // every mount point of the drive and its partitions (not serialised)
  bool operator==(const Disk&) const = default;
};

// What names a drive or partition in a request.
struct FormatRequest {
  std::string Name;            // "name": the drive to format; the partition to mount or unmount
  std::string Serial;          // "serial": the drive's serial (also for a partition)
  std::int64_t SizeBytes = 0;  // "size_bytes": the drive's size as listed (format only)
  std::string Label;           // "label": the new file system's label (format only)
  bool operator==(const FormatRequest&) const = default;
};

json::OrderedJson ToJSON(const Partition& p);
json::OrderedJson ToJSON(const Disk& d);

bool IsDriveName(std::string_view name);      // sda, sdab, nvme0n1
bool IsPartitionName(std::string_view name);  // a drive name, sda1, nvme0n1p1
bool Mountable(std::string_view fs_type);     // ext2-4, xfs, btrfs, exfat, ntfs

// Why the drive may not be formatted; ok when it may (mounts under /media/
// do not block: Format unmounts them).
[[nodiscard]] Status Formattable(const Disk& d);
// The drive has a partition whose file system can be mounted.
bool Usable(const Disk& d);
[[nodiscard]] Status CheckLabel(std::string_view label);

// Where the listing reads the host (fixture trees in tests).
struct Roots {
  std::string SysBlock = "/sys/block";
  std::string UdevData = "/run/udev/data";
  std::string Mountinfo = "/proc/self/mountinfo";
};

// Every attached drive on a handled transport, from the kernel's and the
// device manager's data and the mount table only (it runs sandboxed, without
// /dev). Fails on hosts other than Linux.
[[nodiscard]] Result<std::vector<Disk>> List(const Context& ctx, const Roots& roots = {});

// The same listing for a caller that lists again and again (the drive
// mounter, every 15 s): a device's numbers and device manager record are read
// again only when the file changed since the previous listing (its identity,
// size or change times), so an unchanged host costs a stat for each. Sizes
// and the mount table are read every time. Thread-safe.
class Lister {
 public:
  explicit Lister(Roots roots = {});
  ~Lister();
  [[nodiscard]] Result<std::vector<Disk>> List(const Context& ctx);

 private:
  struct Cache;
  Roots roots_;
  std::mutex mu_;
  std::unique_ptr<Cache> cache_;  // the files the previous listing read
};

// Runs `program` (searched on PATH) with `args`, `input` on its standard
// input when not empty; ending `ctx` kills its whole process group. A failure
// reads "<program>: <exit status or signal>: <its output, trimmed>".
[[nodiscard]] Status RunCommand(const Context& ctx, std::string_view input, const std::string& program,
                                const std::vector<std::string>& args);
// The same, but when `ctx` ends the group gets SIGTERM first and SIGKILL
// only `grace` later, for tools that must be let finish a step (apt-get).
[[nodiscard]] Status RunCommandGraceful(const Context& ctx, std::chrono::nanoseconds grace, std::string_view input,
                                        const std::string& program, const std::vector<std::string>& args);

// Whether the ATA drive behind `device` (through a USB bridge) supports TRIM:
// IDENTIFY DEVICE through ATA PASS-THROUGH(16), word 169 bit 0.
[[nodiscard]] Result<bool> ATATrim(const std::string& device);

}  // namespace orvane::disks
