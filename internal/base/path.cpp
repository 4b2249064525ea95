/*
 * Handles paths as text, without looking at the file system or resolving links; only Abs asks the
 * system, for the working folder. Clean is the base that Join, Abs, Dir and IsWithin build on,
 * while Base and Ext cut the text as given.
 */
#include "internal/base/path.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace orvane::path {

std::string Clean(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  // Views into `p`; "/a/./b/../c" ends as "a", "c" and is put together as "/a/c".
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < p.size()) {
    while (i < p.size() && p[i] == '/') ++i;
    const std::size_t start = i;
    while (i < p.size() && p[i] != '/') ++i;
    std::string_view elem = p.substr(start, i - start);
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // A kept ".." cannot be cancelled by another, so "../../x" stays whole, while "/../x"
      // becomes "/x".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  return out.empty() ? "." : out;
}

std::string Join(std::initializer_list<std::string_view> elems) {
  std::string joined;
  bool any = false;
  for (auto e : elems) {
    if (e.empty()) continue;
    if (any) joined.push_back('/');
    joined.append(e);
    any = true;
  }
  // Without this test, nothing to join would come out of Clean as ".".
  return any ? Clean(joined) : "";
}

bool IsAbs(std::string_view p) { return !p.empty() && p.front() == '/'; }

Result<std::string> Abs(std::string_view p) {
  if (IsAbs(p)) return Clean(p);
  char buf[4096];
  if (getcwd(buf, sizeof buf) == nullptr) return Fail(std::string("getwd: ") + std::strerror(errno));
  return Join({buf, p});
}

std::string Dir(std::string_view p) {
  const auto slash = p.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash is kept so that "/a" gives "/"; an empty string would become ".".
  return Clean(p.substr(0, slash + 1));
}

std::string Base(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  const auto slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

std::string Ext(std::string_view p) {
  for (std::size_t i = p.size(); i > 0; --i) {
    // A dot in a folder's name does not count: "a.d/file" has no extension.
    if (p[i - 1] == '/') break;
    if (p[i - 1] == '.') return std::string(p.substr(i - 1));
  }
  return "";
}

bool IsWithin(std::string_view root, std::string_view p) {
  const std::string r = Clean(root);
  const std::string c = Clean(p);
  if (c == r) return true;
  // The root already ends in the slash that the test below looks for after the prefix.
  if (r == "/") return IsAbs(c);
  // The slash keeps "/data2" from passing as inside "/data".
  return c.size() > r.size() && c.compare(0, r.size(), r) == 0 && c[r.size()] == '/';
}

}  // namespace orvane::path
