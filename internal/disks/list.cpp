// The Linux drive listing. The service runs sandboxed without /dev, so only
// /sys/block, the device manager's records and the mount table are read.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <unordered_map>

#include "internal/base/file.hpp"
#include "internal/base/text.hpp"
#include "internal/disks/disk.hpp"
#include "internal/disks/sysfs.hpp"

namespace orvane::disks {
namespace fs = std::filesystem;

namespace {

// The whole of a small file (sysfs attributes, udev records, the mount
// table); empty when unreadable. Plain read(2): the mounter lists drives
// every 15 s, and a stream per attribute cost more than the reading
// (bench/mounter_bench.cpp).
std::string ReadSmall(const std::string& path) { return ReadFile(path).value_or(std::string()); }

}  // namespace

std::string ReadTrimmed(const std::string& path) { return std::string(TrimSpace(ReadSmall(path))); }

namespace {

// The value of the first "E:<name>=" line of a device manager record.
std::string UdevValue(std::string_view text, std::string_view name) {
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string_view line = text.substr(at, end - at);
    if (line.size() > name.size() + 2 && line.starts_with("E:") && line.substr(2, name.size()) == name &&
        line[2 + name.size()] == '=')
      return std::string(line.substr(name.size() + 3));
    at = end + 1;
  }
  return "";
}

}  // namespace

std::string UdevProperty(const std::string& udev_data, const std::string& dev, std::string_view name) {
  if (dev.empty()) return "";
  return UdevValue(ReadSmall(udev_data + "/b" + dev), name);
}

// "\040" and friends in the mount table; "\x20" in the device manager's values.
std::string Unescape(std::string_view s, char style) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto octal = [&](std::size_t k) { return s[k] >= '0' && s[k] <= '7'; };
    if (s[i] == '\\' && style == 'o' && s.size() - i >= 4 && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else if (s[i] == '\\' && style == 'x' && s.size() - i >= 4 && s[i + 1] == 'x' &&
               std::isxdigit(static_cast<unsigned char>(s[i + 2])) &&
               std::isxdigit(static_cast<unsigned char>(s[i + 3]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 2, 2)), nullptr, 16));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

namespace {

struct Mount {
  std::string dev;  // major:minor
  std::string point;
  std::string type;    // the file system type after the " - " separator
  std::string source;  // its source: "/dev/sda2", "overlay"
  std::string super;   // the file system's own options ("lowerdir=...")
};

// Fields 3 (major:minor) and 5 (mount point) of each mountinfo line, and the
// type, source and options after the optional fields' " - " end.
std::vector<Mount> ReadMounts(const std::string& path) {
  std::vector<Mount> out;
  const std::string text = ReadSmall(path);
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + at, end - at);
    at = end + 1;
    std::string_view fields[5];
    int n = 0;
    for (; n < 5; ++n) {
      const auto start = line.find_first_not_of(' ');
      if (start == std::string_view::npos) break;
      line.remove_prefix(start);
      const auto stop = std::min(line.find(' '), line.size());
      fields[n] = line.substr(0, stop);
      line.remove_prefix(stop);
    }
    if (n != 5) continue;
    Mount m{std::string(fields[2]), Unescape(fields[4], 'o'), "", "", ""};
    if (const auto dash = line.find(" - "); dash != std::string_view::npos) {
      std::string_view tail = line.substr(dash + 3);
      std::string* parts[3] = {&m.type, &m.source, &m.super};
      for (std::string* part : parts) {
        const auto stop = std::min(tail.find(' '), tail.size());
        *part = Unescape(tail.substr(0, stop), 'o');
        tail.remove_prefix(std::min(stop + 1, tail.size()));
      }
    }
    out.push_back(std::move(m));
  }
  return out;
}

// The value of `key=` among comma-separated mount options; empty when absent.
std::string MountOption(std::string_view options, std::string_view key) {
  while (!options.empty()) {
    const auto comma = std::min(options.find(','), options.size());
    const std::string_view opt = options.substr(0, comma);
    if (opt.size() > key.size() && opt.starts_with(key) && opt[key.size()] == '=')
      return std::string(opt.substr(key.size() + 1));
    options.remove_prefix(std::min(comma + 1, options.size()));
  }
  return "";
}

bool UnderFolder(std::string_view path, std::string_view folder) {
  if (folder == "/") return path.starts_with('/');
  return path.starts_with(folder) && (path.size() == folder.size() || path[folder.size()] == '/');
}

std::int64_t Sectors(const std::string& dir) {
  const std::string s = ReadTrimmed(dir + "/size");
  try {
    return s.empty() ? 0 : std::stoll(s) * 512;
  } catch (...) {
    return 0;
  }
}

// A listing's reads of the files that hold one fact for as long as the file
// exists: a block device's numbers ("dev", made with its sysfs node) and the
// device manager's records (replaced by a rename whenever they change). Each
// is read once per listing; with `previous`, one whose identity and change
// times are those of the previous listing keeps the text read then, for the
// price of a stat (bench/mounter_bench.cpp).
class StableFiles {
 public:
  struct Entry {
    struct stat st {};
    std::string text;
  };
  using Map = std::unordered_map<std::string, Entry>;

  explicit StableFiles(const Map* previous) : previous_(previous) {}

  const std::string& Read(const std::string& path) {
    if (auto it = now_.find(path); it != now_.end()) return it->second.text;
    Entry e;
    if (previous_ != nullptr && ::stat(path.c_str(), &e.st) == 0) {
      if (auto it = previous_->find(path); it != previous_->end() && Same(it->second.st, e.st))
        return now_.emplace(path, it->second).first->second.text;
    }
    e.text = ReadSmall(path);
    return now_.emplace(path, std::move(e)).first->second.text;
  }
  // What the next listing may keep: the files this one read.
  Map Take() { return std::move(now_); }

 private:
  static bool Same(const struct stat& a, const struct stat& b) {
    const auto eq = [](const timespec& x, const timespec& y) { return x.tv_sec == y.tv_sec && x.tv_nsec == y.tv_nsec; };
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size && eq(a.st_mtim, b.st_mtim) &&
           eq(a.st_ctim, b.st_ctim);
  }
  const Map* previous_;
  Map now_;
};

std::string TransportOf(const Roots& roots, const std::string& name, std::string_view udev) {
  if (name.starts_with("nvme")) return "nvme";
  const std::string bus = UdevValue(udev, "ID_BUS");
  if (bus == "usb") return "usb";
  if (bus == "ata") return UdevValue(udev, "ID_ATA_SATA") == "1" ? "sata" : "ata";
  std::error_code ec;
  const std::string target = fs::read_symlink(fs::path(roots.SysBlock) / name, ec).string();
  if (target.find("/usb") != std::string::npos) return "usb";
  if (target.find("/ata") != std::string::npos) return "sata";
  return "";
}

Result<std::vector<Disk>> ListWith(const Context& ctx, const Roots& roots, StableFiles& files) {
#ifndef __linux__
  (void)ctx, (void)roots, (void)files;
  return Fail("drives can only be listed on Linux");
#else
  std::error_code ec;
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(roots.SysBlock, ec)) names.push_back(e.path().filename().string());
  if (ec) return Fail("list drives: " + ec.message());
  std::sort(names.begin(), names.end());
  ORVANE_TRY(ctx.Err());

  const std::vector<Mount> mounts = ReadMounts(roots.Mountinfo);
  const auto points_of = [&mounts](const std::string& dev) {
    std::vector<std::string> out;
    if (dev.empty()) return out;
    for (const auto& m : mounts)
      if (m.dev == dev) out.push_back(m.point);
    return out;
  };
  const auto dev_of = [&files](const std::string& dir) { return std::string(TrimSpace(files.Read(dir + "/dev"))); };
  const auto udev_of = [&](const std::string& dev) -> std::string_view {
    if (dev.empty()) return {};
    return files.Read(roots.UdevData + "/b" + dev);
  };

  // Every block device and partition by its numbers, and what each stacks on
  // (a logical volume or RAID names its parts under "slaves").
  std::map<std::string, std::string> name_of_dev;
  std::map<std::string, std::string> drive_of;  // partition or drive name -> drive name
  std::map<std::string, std::string> dev_by_name;
  std::map<std::string, std::vector<std::string>> parts_of;  // in the folder's order
  std::map<std::string, std::vector<std::string>> slaves;
  for (const auto& name : names) {
    const std::string dir = roots.SysBlock + "/" + name;
    const std::string dev = dev_of(dir);
    dev_by_name[name] = dev;
    name_of_dev[dev] = name;
    drive_of[name] = name;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
      const std::string child = e.path().filename().string();
      if (fs::exists(e.path() / "partition")) {
        const std::string pdev = dev_of(e.path().string());
        dev_by_name[child] = pdev;
        name_of_dev[pdev] = child;
        drive_of[child] = name;
        parts_of[name].push_back(child);
      }
    }
    for (const auto& e : fs::directory_iterator(dir + "/slaves", ec)) slaves[name].push_back(e.path().filename().string());
  }
  // The block devices a mount's files live on, by name, into `found`; false
  // when they cannot be told. A file system on a device of its own names it
  // by its numbers; btrfs and overlays have anonymous numbers (major 0), so
  // btrfs is followed through its source device (and the other devices of
  // the same file system), an overlay through the mounts that hold its
  // folders. Memory file systems live on no drive.
  std::function<bool(const Mount&, int, std::vector<std::string>&)> devices_of =
      [&](const Mount& m, int depth, std::vector<std::string>& found) {
        if (auto it = name_of_dev.find(m.dev); it != name_of_dev.end()) {
          found.push_back(it->second);
          return true;
        }
        if (!m.dev.starts_with("0:")) return true;  // a device, but none of these
        if (m.type == "tmpfs" || m.type == "ramfs") return true;
        if (depth > 8) return false;
        if (m.type == "overlay") {
          std::vector<std::string> dirs = {MountOption(m.super, "upperdir")};
          const std::string lowers = MountOption(m.super, "lowerdir");
          for (std::string_view lower = lowers; !lower.empty();) {
            const auto colon = std::min(lower.find(':'), lower.size());
            dirs.emplace_back(lower.substr(0, colon));
            lower.remove_prefix(std::min(colon + 1, lower.size()));
          }
          bool any = false;
          for (const auto& dir : dirs) {
            if (dir.empty()) continue;
            const Mount* holder = nullptr;  // the innermost other mount over `dir`
            for (const auto& other : mounts)
              if (&other != &m && UnderFolder(dir, other.point) &&
                  (holder == nullptr || other.point.size() >= holder->point.size()))
                holder = &other;
            if (holder == nullptr || holder->point == m.point) return false;  // not visible from here
            if (!devices_of(*holder, depth + 1, found)) return false;
            any = true;
          }
          return any;
        }
        if (!m.source.starts_with("/dev/")) return false;
        const std::string rel = m.source.substr(5);
        std::string name;
        if (rel.starts_with("mapper/")) {
          for (const auto& [n, dev] : dev_by_name)
            if (n.starts_with("dm-") && ReadTrimmed(roots.SysBlock + "/" + n + "/dm/name") == rel.substr(7)) name = n;
        } else if (dev_by_name.contains(rel)) {
          name = rel;
        }
        if (name.empty()) return false;
        found.push_back(name);
        // A btrfs file system spanning several devices: each carries its UUID.
        const std::string uuid = UdevValue(udev_of(dev_by_name[name]), "ID_FS_UUID");
        if (m.type == "btrfs" && !uuid.empty())
          for (const auto& [n, dev] : dev_by_name)
            if (n != name && UdevValue(udev_of(dev), "ID_FS_UUID") == uuid) found.push_back(n);
        return true;
      };

  // The drives under the root file system, through any stacking.
  std::set<std::string> system;
  std::vector<std::string> todo;
  bool system_unknown = false;
  for (const auto& m : mounts)
    if (m.point == "/" && !devices_of(m, 0, todo)) system_unknown = true;
  std::set<std::string> seen;
  while (!todo.empty()) {
    const std::string n = todo.back();
    todo.pop_back();
    if (!seen.insert(n).second) continue;
    const std::string drive = drive_of.contains(n) ? drive_of[n] : n;
    system.insert(drive);
    for (const auto& s : slaves[drive]) todo.push_back(s);
  }

  std::vector<Disk> out;
  for (const auto& name : names) {
    if (!IsDriveName(name)) continue;
    const std::string dir = roots.SysBlock + "/" + name;
    const std::string& dev = dev_by_name[name];
    const std::string_view udev = udev_of(dev);
    Disk d;
    d.Name = name;
    d.Transport = TransportOf(roots, name, udev);
    if (d.Transport.empty()) continue;
    d.SizeBytes = Sectors(dir);
    if (d.SizeBytes == 0) continue;  // a card reader without a card
    d.Model = ReadTrimmed(dir + "/device/model");
    if (d.Model.empty()) d.Model = UdevValue(udev, "ID_MODEL");
    d.Serial = UdevValue(udev, "ID_SERIAL_SHORT");
    if (d.Serial.empty()) d.Serial = ReadTrimmed(dir + "/device/serial");
    d.System = system.contains(name);
    d.SystemUnknown = system_unknown;
    d.Mounts = points_of(dev);

    std::vector<std::string> parts = parts_of[name];
    std::sort(parts.begin(), parts.end(), [](const std::string& a, const std::string& b) {
      return a.size() != b.size() ? a.size() < b.size() : a < b;  // sda2 before sda10
    });
    for (const auto& pname : parts) {
      const std::string pdir = dir + "/" + pname;
      const std::string& pdev = dev_by_name[pname];
      const std::string_view pudev = udev_of(pdev);
      Partition p;
      p.Name = pname;
      p.SizeBytes = Sectors(pdir);  // read each time: a partition grows in place
      p.FSType = UdevValue(pudev, "ID_FS_TYPE");
      const std::string enc = UdevValue(pudev, "ID_FS_LABEL_ENC");
      p.Label = enc.empty() ? UdevValue(pudev, "ID_FS_LABEL") : Unescape(enc, 'x');
      const auto points = points_of(pdev);
      if (!points.empty()) p.Mountpoint = points.front();
      d.Mounts.insert(d.Mounts.end(), points.begin(), points.end());
      d.Partitions.push_back(std::move(p));
    }
    out.push_back(std::move(d));
  }
  return out;
#endif
}

}  // namespace

Result<std::vector<Disk>> List(const Context& ctx, const Roots& roots) {
  StableFiles files(nullptr);
  return ListWith(ctx, roots, files);
}

struct Lister::Cache {
  StableFiles::Map files;
};

Lister::Lister(Roots roots) : roots_(std::move(roots)), cache_(std::make_unique<Cache>()) {}
Lister::~Lister() = default;

Result<std::vector<Disk>> Lister::List(const Context& ctx) {
  std::lock_guard lock(mu_);
  StableFiles files(&cache_->files);
  auto out = ListWith(ctx, roots_, files);
  cache_->files = files.Take();
  return out;
}

}  // namespace orvane::disks
