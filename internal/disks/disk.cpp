/*
 * Decides which device names are accepted, which drives may be formatted or used, and how they
 * look as JSON. The name checks eat a string_view from the front, piece by piece, and accept only
 * when nothing is left over. The drive rules read fields already filled in on Disk and touch no
 * device.
 */
#include "internal/disks/disk.hpp"

#include <cctype>

#include "internal/base/json.hpp"

namespace orvane::disks {
namespace {

bool Lower(char c) { return c >= 'a' && c <= 'z'; }
bool Digit(char c) { return c >= '0' && c <= '9'; }

// Takes between `min` and `max` characters of a class from the front.
template <class Pred>
bool Take(std::string_view& s, Pred pred, std::size_t min, std::size_t max) {
  std::size_t n = 0;
  while (n < s.size() && n < max && pred(s[n])) ++n;
  // Too few matches leave s as it was. Surplus ones stay in s for the caller's empty() test:
  // "sdabc" gives up "ab" and is refused for the "c".
  if (n < min) return false;
  s.remove_prefix(n);
  return true;
}

// "nvme" [0-9]{1,2} "n" [0-9]{1,2}
bool TakeNVMe(std::string_view& s) {
  if (!s.starts_with("nvme")) return false;
  s.remove_prefix(4);
  if (!Take(s, Digit, 1, 2) || s.empty() || s[0] != 'n') return false;
  s.remove_prefix(1);
  return Take(s, Digit, 1, 2);
}

}  // namespace

bool IsDriveName(std::string_view s) {
  if (s.starts_with("sd")) {
    s.remove_prefix(2);
    return Take(s, Lower, 1, 2) && s.empty();
  }
  return TakeNVMe(s) && s.empty();
}

bool IsPartitionName(std::string_view s) {
  if (s.starts_with("sd")) {
    s.remove_prefix(2);
    // A minimum of 0 digits lets the bare drive name "sda" pass as well.
    return Take(s, Lower, 1, 2) && Take(s, Digit, 0, 3) && s.empty();
  }
  if (!TakeNVMe(s)) return false;
  // A whole NVMe drive counts too, so "nvme0n1" ends here.
  if (s.empty()) return true;
  if (s[0] != 'p') return false;
  s.remove_prefix(1);
  return Take(s, Digit, 1, 3) && s.empty();
}

bool Mountable(std::string_view fs) {
  for (std::string_view m : {"ext2", "ext3", "ext4", "xfs", "btrfs", "exfat", "ntfs"})
    if (fs == m) return true;
  return false;
}

json::OrderedJson ToJSON(const Partition& p) {
  json::OrderedJson j;
  j["name"] = p.Name;
  j["fs_type"] = p.FSType;
  j["label"] = p.Label;
  j["size_bytes"] = p.SizeBytes;
  j["mountpoint"] = p.Mountpoint;
  return j;
}

json::OrderedJson ToJSON(const Disk& d) {
  json::OrderedJson j;
  j["name"] = d.Name;
  j["model"] = d.Model;
  j["serial"] = d.Serial;
  j["size_bytes"] = d.SizeBytes;
  j["transport"] = d.Transport;
  j["partitions"] = json::OrderedJson::array();
  for (const auto& p : d.Partitions) j["partitions"].push_back(ToJSON(p));
  return j;
}

Status Formattable(const Disk& d) {
  if (d.System) return Fail("the system runs from this drive");
  // An unknown system drive could be any of them: none is offered.
  if (d.SystemUnknown) return Fail("the drive the system runs from cannot be told apart, so no drive is formatted");
  // The first mount outside /media/ is the one named in the error.
  for (const auto& m : d.Mounts)
    if (!m.starts_with(kMediaPrefix)) return Fail("it is in use at " + m);
  return {};
}

bool Usable(const Disk& d) {
  for (const auto& p : d.Partitions)
    if (Mountable(p.FSType)) return true;
  return false;
}

Status CheckLabel(std::string_view label) {
  // size() counts bytes, and the cast keeps isalnum defined for bytes above 127, which are
  // negative where char is signed.
  const bool ok = !label.empty() && label.size() <= 16 && std::all_of(label.begin(), label.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
  });
  if (!ok) return Fail("the name must be 1–16 letters, digits, - or _");
  return {};
}

}  // namespace orvane::disks
