#include "internal/web/handler.hpp"

#include <charconv>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/bytes.hpp"
#include "internal/base/crypto.hpp"
#include "internal/base/text.hpp"

namespace orvane::web {
namespace {

constexpr std::string_view kShell = "index.html";

// One file as the handler serves it: its bytes and tag, and its compressed
// bytes and their tag when it has them.
struct Entry {
  File file;
  std::string tag;
  std::string gzip_tag;
};

// What the handler serves: every file with its tags, and the folders that the
// files' paths imply (they have no tag and only ever redirect).
struct Folder {
  std::map<std::string, Entry, std::less<>> files;
  std::vector<std::string> folders;

  bool IsFolder(std::string_view name) const {
    for (const auto& f : folders)
      if (f == name) return true;
    return false;
  }
};

std::shared_ptr<const Folder> Build(std::span<const File> files) {
  auto folder = std::make_shared<Folder>();
  for (const File& f : files) {
    folder->files.emplace(std::string(f.name), Entry{f, Tag(f.data), f.gzip.empty() ? std::string() : Tag(f.gzip)});
    for (auto slash = f.name.find('/'); slash != std::string_view::npos; slash = f.name.find('/', slash + 1)) {
      std::string dir(f.name.substr(0, slash));
      if (!folder->IsFolder(dir)) folder->folders.push_back(std::move(dir));
    }
  }
  return folder;
}

// A path inside the folder: no empty, "." or ".." element and no trailing "/".
bool ValidName(std::string_view name) {
  if (name.empty()) return false;
  for (std::string_view rest = name;;) {
    const auto slash = rest.find('/');
    const std::string_view elem = rest.substr(0, slash);
    if (elem.empty() || elem == "." || elem == "..") return false;
    if (slash == std::string_view::npos) return true;
    rest = rest.substr(slash + 1);
  }
}

std::string_view ContentType(std::string_view name) {
  if (name.ends_with(".html")) return "text/html; charset=utf-8";
  if (name.ends_with(".js")) return "text/javascript; charset=utf-8";
  if (name.ends_with(".css")) return "text/css; charset=utf-8";
  if (name.ends_with(".svg")) return "image/svg+xml";
  if (name.ends_with(".png")) return "image/png";
  return "text/plain; charset=utf-8";
}

void PlainError(api::ResponseWriter& w, int status, std::string_view text) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  (void)w.Write(std::string(text) + "\n");
}

void Redirect(api::ResponseWriter& w, const api::Request& r, std::string location) {
  if (!r.raw_query.empty()) location += "?" + r.raw_query;
  w.Header().Set("Location", std::move(location));
  w.WriteHeader(301);
}

// Whether an If-None-Match list names the tag (weak comparison, as for GET).
bool NoneMatch(std::string_view header, std::string_view tag) {
  while (!header.empty()) {
    header = TrimSpace(header);
    if (header.starts_with(",")) {
      header.remove_prefix(1);
      continue;
    }
    if (header.starts_with("*")) return true;
    if (header.starts_with("W/")) header.remove_prefix(2);
    if (!header.starts_with("\"")) return false;
    const auto close = header.find('"', 1);
    if (close == std::string_view::npos) return false;
    if (header.substr(0, close + 1) == tag) return true;
    header.remove_prefix(close + 1);
  }
  return false;
}

// Whether an Accept-Encoding list accepts gzip ("x-gzip" or "*" as well),
// with a weight above 0.
bool AcceptsGzip(const api::Headers& headers) {
  bool gzip = false, gzip_named = false, any = false;
  for (const auto& [name, value] : headers.All()) {
    if (!EqualFold(name, "Accept-Encoding")) continue;
    for (std::string_view rest = value; !rest.empty();) {
      const auto comma = rest.find(',');
      std::string_view item = TrimSpace(rest.substr(0, comma));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      const auto semi = item.find(';');
      const std::string coding = ToLower(TrimSpace(item.substr(0, semi)));
      bool weighted = true;  // q=0 (or 0.0, 0.000) refuses the coding
      if (semi != std::string_view::npos) {
        const std::string params = ToLower(item.substr(semi + 1));
        if (const auto q = params.find("q="); q != std::string::npos) {
          std::string_view v = TrimSpace(std::string_view(params).substr(q + 2));
          v = v.substr(0, v.find_first_of("; "));
          weighted = v.find_first_not_of("0.") != std::string_view::npos;
        }
      }
      if (coding == "gzip" || coding == "x-gzip") {
        gzip_named = true;
        gzip = gzip || weighted;
      } else if (coding == "*") {
        any = weighted;
      }
    }
  }
  return gzip || (any && !gzip_named);
}

// The bytes this request gets of a file, with their tag: the compressed ones
// for a client that takes them.
struct Representation {
  std::string_view data;
  const std::string& tag;
  bool gzip;
};
Representation Select(const Entry& e, const api::Request& r) {
  if (!e.file.gzip.empty() && AcceptsGzip(r.headers)) return {e.file.gzip, e.gzip_tag, true};
  return {e.file.data, e.tag, false};
}

struct Range {
  std::size_t start = 0, length = 0;
};
enum class RangeKind { kWhole, kOne, kUnsatisfiable };

std::optional<std::uint64_t> Number(std::string_view s) {
  std::uint64_t v = 0;
  if (s.empty()) return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// One "bytes=" range of a file of `size` bytes. A header this server does
// not take (another unit, several ranges, a malformed one) serves the whole
// file, as a server may.
RangeKind ParseRange(std::string_view header, std::size_t size, Range& out) {
  header = TrimSpace(header);
  if (!header.starts_with("bytes=")) return RangeKind::kWhole;
  std::string_view spec = TrimSpace(header.substr(6));
  if (spec.find(',') != std::string_view::npos) return RangeKind::kWhole;
  const auto dash = spec.find('-');
  if (dash == std::string_view::npos) return RangeKind::kWhole;
  const std::string_view first = TrimSpace(spec.substr(0, dash)), last = TrimSpace(spec.substr(dash + 1));
  if (first.empty()) {  // the last n bytes
    auto n = Number(last);
    if (!n) return RangeKind::kWhole;
    if (*n == 0 || size == 0) return RangeKind::kUnsatisfiable;
    const std::size_t len = *n > size ? size : static_cast<std::size_t>(*n);
    out = {size - len, len};
    return RangeKind::kOne;
  }
  auto start = Number(first);
  if (!start) return RangeKind::kWhole;
  if (*start >= size) return RangeKind::kUnsatisfiable;
  std::uint64_t end = size - 1;
  if (!last.empty()) {
    auto e = Number(last);
    if (!e || *e < *start) return RangeKind::kWhole;
    if (*e < end) end = *e;
  }
  out = {static_cast<std::size_t>(*start), static_cast<std::size_t>(end - *start + 1)};
  return RangeKind::kOne;
}

// The standard file server's answer for one file: content type, 304 for a
// matching tag, one byte range, no modification time. Tags and ranges apply
// to the bytes sent, compressed or not.
void ServeContent(api::ResponseWriter& w, const api::Request& r, const Entry& entry) {
  api::Headers& h = w.Header();
  const Representation rep = Select(entry, r);
  const std::string& tag = rep.tag;
  h.Set("ETag", tag);
  if (!entry.file.gzip.empty()) h.Set("Vary", "Accept-Encoding");
  if (NoneMatch(r.headers.Get("If-None-Match"), tag)) {
    w.WriteHeader(304);
    return;
  }
  h.Set("Content-Type", std::string(ContentType(entry.file.name)));
  if (rep.gzip) h.Set("Content-Encoding", "gzip");
  h.Set("Accept-Ranges", "bytes");
  const std::string_view data = rep.data;
  Range range;
  RangeKind kind = RangeKind::kWhole;
  if (const std::string header = r.headers.Get("Range"); !header.empty()) {
    const std::string if_range = r.headers.Get("If-Range");
    if (if_range.empty() || (!tag.empty() && if_range == tag)) kind = ParseRange(header, data.size(), range);
  }
  if (kind == RangeKind::kUnsatisfiable) {
    h.Set("Content-Range", "bytes */" + std::to_string(data.size()));
    return PlainError(w, 416, "invalid range: failed to overlap");
  }
  std::string_view body = data;
  int status = 200;
  if (kind == RangeKind::kOne) {
    status = 206;
    // A part of the compressed bytes is still in the gzip coding.
    body = data.substr(range.start, range.length);
    h.Set("Content-Range", "bytes " + std::to_string(range.start) + "-" +
                               std::to_string(range.start + range.length - 1) + "/" + std::to_string(data.size()));
  }
  h.Set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(status);
  (void)w.Write(body);
}

void Serve(const Folder& folder, api::ResponseWriter& w, api::Request& r) {
  // Every answer, refusals included: browsers keep copies but ask again.
  w.Header().Set("Cache-Control", "no-cache");
  if (r.method != "GET" && r.method != "HEAD") return PlainError(w, 405, "method not allowed");

  // The path is decoded element by element, so that an escaped "/" or NUL
  // cannot join or cut names: such a name is never a file. ".." is looked
  // for in the decoded elements (also between backslashes), so "%2e%2e"
  // counts as well.
  std::string decoded;
  bool is_name = true, dot_dot = false;
  for (std::string_view rest = r.path;;) {
    const auto slash = rest.find('/');
    auto elem = api::PathUnescape(rest.substr(0, slash));
    if (!elem) return PlainError(w, 400, "invalid URL escape");
    if (elem->find('/') != std::string::npos || elem->find('\0') != std::string::npos) is_name = false;
    for (std::string_view part = *elem;;) {
      const auto bs = part.find('\\');
      if (part.substr(0, bs) == "..") dot_dot = true;
      if (bs == std::string_view::npos) break;
      part = part.substr(bs + 1);
    }
    decoded += *elem;
    if (slash == std::string_view::npos) break;
    decoded += '/';
    rest = rest.substr(slash + 1);
  }
  std::string_view name = decoded;
  while (name.starts_with('/')) name.remove_prefix(1);
  const bool root = name.empty();
  if (root) name = kShell;

  const Entry* file = nullptr;
  bool is_folder = false;
  if (is_name && ValidName(name)) {
    if (auto it = folder.files.find(name); it != folder.files.end()) file = &it->second;
    else is_folder = folder.IsFolder(name);
  }

  if (file == nullptr && !is_folder) {
    // Any address of the single page loads the shell.
    const auto shell = folder.files.find(kShell);
    if (shell != folder.files.end()) w.Header().Set("ETag", Select(shell->second, r).tag);
    if (dot_dot) return PlainError(w, 400, "invalid URL path");
    if (decoded.ends_with("/index.html")) return Redirect(w, r, "./");
    if (shell == folder.files.end()) return PlainError(w, 404, "404 page not found");
    return ServeContent(w, r, shell->second);
  }
  if (is_folder) {
    // Folders have no tag; the path names one without its trailing "/".
    const auto last = name.rfind('/');
    return Redirect(w, r, std::string(last == std::string_view::npos ? name : name.substr(last + 1)) + "/");
  }
  w.Header().Set("ETag", Select(*file, r).tag);
  if (!root && decoded.ends_with("/index.html")) return Redirect(w, r, "./");
  ServeContent(w, r, *file);
}

}  // namespace

std::string Tag(std::string_view data) {
  const std::string sum = crypto::Sha256(data);
  // Appended piece by piece: g++ 12 at -O3 warns falsely (-Wrestrict) on the
  // chain of operator+.
  std::string tag = "\"";
  tag += Base64Encode(std::string_view(sum).substr(0, 12), Base64::kRawURL);
  tag += '"';
  return tag;
}

api::HttpHandler HandlerFor(std::span<const File> files) {
  std::shared_ptr<const Folder> folder = Build(files);
  return [folder](api::ResponseWriter& w, api::Request& r) { Serve(*folder, w, r); };
}

api::HttpHandler Handler() { return HandlerFor(EmbeddedFiles()); }

}  // namespace orvane::web
