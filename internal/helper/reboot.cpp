/*
 * Status fills one list of reasons from two sources: first the words of the flag's .pkgs file,
 * then the folders under Modules, judged against the running kernel by flavour and modification
 * time. A source that cannot be read adds nothing and raises no error.
 */
#include "internal/helper/reboot.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "internal/base/file.hpp"
#include "internal/base/text.hpp"

namespace orvane::helper {
namespace {

// Follows links, so with want_dir a link to a folder passes.
std::optional<struct timespec> ModTime(const std::string& path, bool want_dir) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || (want_dir && !S_ISDIR(st.st_mode))) return std::nullopt;
  return st.st_mtim;
}

// Strict: equal times do not count as after.
bool After(const timespec& a, const timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

// Sorted because readdir promises no order; the reasons then come out the same at each call.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") out.emplace_back(name);
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

std::string KernelFlavour(std::string_view release) {
  // The longest leading match of ^[0-9][0-9.]*
  std::size_t i = 0;
  if (!release.empty() && release[0] >= '0' && release[0] <= '9')
    while (i < release.size() && ((release[i] >= '0' && release[i] <= '9') || release[i] == '.')) ++i;
  return std::string(release.substr(i));
}

RebootStatus Reboot::Status() {
  RebootStatus out;
  if (Exists(Flag)) {
    out.Required = true;
    if (auto pkgs = ReadFile(Flag + ".pkgs")) {
      std::string_view rest = *pkgs;
      while (!rest.empty()) {
        const auto start = rest.find_first_not_of(" \t\r\n\v\f");
        if (start == std::string_view::npos) break;
        rest.remove_prefix(start);
        // The last word may have no space after it; min turns npos into the remaining length.
        const auto end = std::min(rest.find_first_of(" \t\r\n\v\f"), rest.size());
        std::string word(rest.substr(0, end));
        rest.remove_prefix(end);
        // Keeps the first occurrence, so packages stay in file order.
        if (std::find(out.Reasons.begin(), out.Reasons.end(), word) == out.Reasons.end())
          out.Reasons.push_back(std::move(word));
      }
    }
  }
  auto release_text = ReadFile(Release);
  if (!release_text) return out;
  // The trailing newline would otherwise end up in the folder path and match no name.
  const std::string running(TrimSpace(*release_text));
  const std::string flavour = KernelFlavour(running);
  const auto own = ModTime(Modules + "/" + running, false);
  for (const auto& name : Entries(Modules)) {
    if (name == running) continue;
    const auto mtime = ModTime(Modules + "/" + name, true);
    if (!mtime || KernelFlavour(name) != flavour) continue;
    // Without a time for the running kernel's folder this test is skipped, and the others of its
    // flavour count.
    if (own && !After(*mtime, *own)) continue;
    out.Reasons.push_back(fmt::format("kernel {} (running {})", name, running));
    out.Required = true;
  }
  return out;
}

}  // namespace orvane::helper
