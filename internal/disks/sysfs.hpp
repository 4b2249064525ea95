// Reading the kernel's and the device manager's files, shared by the listing
// and the trim work.
#pragma once

#include <string>
#include <string_view>

namespace orvane::disks {

// The file's content without surrounding white space; empty when unreadable.
std::string ReadTrimmed(const std::string& path);
// The "E:<name>=" property of the block device `dev` (major:minor) in the
// device manager's folder; empty when there is none.
std::string UdevProperty(const std::string& udev_data, const std::string& dev, std::string_view name);
// Undoes the mount table's octal escapes (style 'o': "\040") or the device
// manager's hex escapes (style 'x': "\x20").
std::string Unescape(std::string_view s, char style);

}  // namespace orvane::disks

#include <cstdint>
#include <span>

namespace orvane::disks {

// Word 169 bit 0 of an IDENTIFY DEVICE answer.
bool IdentifySaysTrim(std::span<const std::uint8_t, 512> identify);

}  // namespace orvane::disks
