// The records that name drives and partitions in requests, shared by the
// drive endpoints, the drive mounter and the system helper.
#pragma once

#include <cstdint>
#include <string>

namespace orvane::disks {

// What names a drive or partition in a request.
struct FormatRequest {
  std::string Name;           // "name": the drive to format; the partition to mount or unmount
  std::string Serial;         // "serial": the drive's serial (also for a partition)
  std::int64_t SizeBytes = 0;  // "size_bytes": the drive's size as listed (format only)
  std::string Label;          // "label": the new file system's label (format only)
  bool operator==(const FormatRequest&) const = default;
};

}  // namespace orvane::disks
