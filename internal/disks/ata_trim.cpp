// Asks an ATA drive behind a USB bridge whether it supports TRIM: IDENTIFY
// DEVICE through SCSI ATA PASS-THROUGH(16), then word 169 bit 0 ("Data Set
// Management TRIM supported") of the 512-byte answer.
#include <fcntl.h>
#include <unistd.h>
#ifdef __linux__
#include <scsi/sg.h>
#include <sys/ioctl.h>
#endif

#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "internal/disks/disk.hpp"
#include "internal/disks/sysfs.hpp"

namespace orvane::disks {

bool IdentifySaysTrim(std::span<const std::uint8_t, 512> identify) {
  return (identify[169 * 2] & 0x01) != 0;  // words are little-endian
}

Result<bool> ATATrim(const std::string& device) {
#ifndef __linux__
  (void)device;
  return Fail("drives can only be listed on Linux");
#else
  const int fd = ::open(device.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Fail(fmt::format("open {}: {}", device, std::strerror(errno)));
  std::array<std::uint8_t, 16> cdb{};
  cdb[0] = 0x85;  // ATA PASS-THROUGH(16)
  cdb[1] = 4 << 1;  // PIO data-in
  cdb[2] = 0x0e;    // from the device, length in sectors, given by the count field
  cdb[6] = 1;       // one sector
  cdb[14] = 0xec;   // IDENTIFY DEVICE
  std::array<std::uint8_t, 512> data{};
  std::array<std::uint8_t, 32> sense{};
  sg_io_hdr_t io{};
  io.interface_id = 'S';
  io.dxfer_direction = SG_DXFER_FROM_DEV;
  io.cmd_len = cdb.size();
  io.cmdp = cdb.data();
  io.dxfer_len = data.size();
  io.dxferp = data.data();
  io.mx_sb_len = sense.size();
  io.sbp = sense.data();
  io.timeout = 10'000;  // ms
  const int rc = ::ioctl(fd, SG_IO, &io);
  const int err = errno;
  ::close(fd);
  if (rc != 0) return Fail(fmt::format("{}: identify: {}", device, std::strerror(err)));
  if (io.status != 0 || io.host_status != 0 || (io.driver_status & 0x0f) != 0)
    return Fail(fmt::format("{}: identify: the drive refused it (status {:#x}, host {:#x}, driver {:#x})", device,
                            io.status, io.host_status, io.driver_status));
  return IdentifySaysTrim(data);
#endif
}

}  // namespace orvane::disks
