// The load history behind the status charts.
#include <charconv>

#include "internal/api/server_internal.hpp"
#include "internal/sysstats/host.hpp"
#include "internal/sysstats/sampler.hpp"

namespace orvane::api {

namespace {

// "hours" from 1 to 24; anything else (absent, 0, 48, letters) is the whole day.
int HoursOf(const std::string& text) {
  int hours = 0;
  const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), hours);
  // from_chars stops without an error at the first character it cannot use, so "12h" parses as 12;
  // the end check is what turns it into 24.
  if (ec != std::errc() || p != text.data() + text.size() || hours < 1 || hours > 24) return 24;
  return hours;
}

}  // namespace

// The handler keeps a reference to the server, which must outlive the router.
void RegisterStatsRoutes(Server& s, Router& router, const std::function<HttpHandler(Access, HttpHandler)>& wrap) {
  router.Handle("GET", "system/stats", wrap(Access::kAdmin, [&s](ResponseWriter& w, Request& r) {
                  const auto since = s.Now() - std::chrono::hours(HoursOf(r.Query("hours")));
                  json::OrderedJson out;
                  out["interval_seconds"] = std::chrono::seconds(sysstats::kInterval).count();
                  // Without a sampler the answer keeps its shape: the processor count comes from
                  // the host and the list of points is empty.
                  out["cpus"] = s.Stats ? s.Stats->CPUs() : sysstats::LogicalCPUs();
                  out["points"] = s.Stats ? sysstats::ToJSON(s.Stats->Points(since)) : json::OrderedJson::array();
                  WriteJSON(w, 200, out);
                }));
}

}  // namespace orvane::api
