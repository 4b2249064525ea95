/*
 * Stores route patterns as lists of segments and matches request paths against them. Find cuts the
 * path at slashes before decoding, so an escaped slash stays inside its segment, then scans the
 * routes and keeps the best match. The handler pointers it returns point into routes_, so Handle
 * must not run once a Match is in use.
 */
#include "internal/api/router.hpp"

namespace orvane::api {

namespace {
bool IsParam(std::string_view seg) { return seg.size() >= 2 && seg.front() == '{' && seg.back() == '}'; }
}  // namespace

std::optional<std::vector<std::string>> SplitPath(std::string_view path, std::string_view prefix) {
  if (!path.starts_with(prefix)) return std::nullopt;
  path.remove_prefix(prefix.size());
  std::vector<std::string> out;
  // Splitting keeps empty segments: "a/" gives "a" and "", and a path equal to the prefix gives
  // one empty segment.
  for (;;) {
    const auto slash = path.find('/');
    auto seg = PathUnescape(path.substr(0, slash));
    if (!seg) return std::nullopt;
    out.push_back(std::move(*seg));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

void Router::Handle(std::string method, std::string_view pattern, HttpHandler handler, QuickHandler quick, Lane lane) {
  Route r{std::move(method), {}, std::move(handler), std::move(quick), lane};
  for (;;) {
    const auto slash = pattern.find('/');
    r.segments.emplace_back(pattern.substr(0, slash));
    if (slash == std::string_view::npos) break;
    pattern.remove_prefix(slash + 1);
  }
  routes_.push_back(std::move(r));
}

std::optional<Router::Match> Router::Find(std::string_view method, std::string_view path) const {
  auto segs = SplitPath(path, prefix_);
  if (!segs) return std::nullopt;
  const std::string_view want = method == "HEAD" ? "GET" : method;
  const Route* best = nullptr;
  for (const Route& r : routes_) {
    if (r.method != want || r.segments.size() != segs->size()) continue;
    bool ok = true;
    // A parameter refuses an empty segment, so "cameras/" does not match "cameras/{id}".
    for (std::size_t i = 0; i < segs->size() && ok; ++i)
      ok = IsParam(r.segments[i]) ? !(*segs)[i].empty() : r.segments[i] == (*segs)[i];
    if (!ok) continue;
    if (best != nullptr) {
      // The first segment where they differ decides: a literal wins.
      for (std::size_t i = 0; i < segs->size(); ++i) {
        // Both routes match this path, so two literals here are equal and decide nothing. If all
        // segments are of the same kind, the route added first stays.
        const bool a = IsParam(r.segments[i]), b = IsParam(best->segments[i]);
        if (a == b) continue;
        if (!a) best = &r;
        break;
      }
      continue;
    }
    best = &r;
  }
  if (best == nullptr) return std::nullopt;
  Match m;
  m.handler = &best->handler;
  if (best->quick) m.quick = &best->quick;
  m.lane = best->lane;
  // "{id}" is stored under "id"; a name used twice keeps the later value.
  for (std::size_t i = 0; i < segs->size(); ++i)
    if (IsParam(best->segments[i]))
      m.params[best->segments[i].substr(1, best->segments[i].size() - 2)] = (*segs)[i];
  return m;
}

std::vector<Router::Entry> Router::Routes() const {
  std::vector<Entry> out;
  out.reserve(routes_.size());
  for (const Route& r : routes_) {
    Entry e{r.method, {}};
    for (const auto& seg : r.segments) e.pattern += (e.pattern.empty() ? "" : "/") + seg;
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace orvane::api
