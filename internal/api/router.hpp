// Method-and-path routing for the API: patterns of literal and braced
// segments ("cameras/{id}/events"), matched against the percent-decoded
// segments of a request path. Among the routes of one method a literal
// segment beats a braced one; a GET route also answers HEAD. Built once
// before serving, then only read (thread-safe for lookups).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/http.hpp"

namespace orvane::api {

class Router {
 public:
  // `pattern` without a leading "/", under `prefix` given at construction.
  explicit Router(std::string prefix) : prefix_(std::move(prefix)) {}
  // `quick`, when given, may answer the route on the I/O thread first (see
  // QuickHandler); `handler` answers whatever it leaves.
  // `lane`: the worker slots its handler takes (HttpServer::Admit).
  void Handle(std::string method, std::string_view pattern, HttpHandler handler, QuickHandler quick = {},
              Lane lane = Lane::kOrdinary);

  struct Match {
    const HttpHandler* handler = nullptr;
    const QuickHandler* quick = nullptr;  // null: the route has none
    Lane lane = Lane::kOrdinary;
    std::map<std::string, std::string, std::less<>> params;
  };
  // The route for the method and the (still encoded) path, if any.
  std::optional<Match> Find(std::string_view method, std::string_view path) const;

  // Method and pattern ("cameras/{id}") of every route, in the order added.
  struct Entry {
    std::string method;
    std::string pattern;
  };
  std::vector<Entry> Routes() const;

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;  // "{name}" for a parameter
    HttpHandler handler;
    QuickHandler quick;
    Lane lane;
  };
  std::string prefix_;
  std::vector<Route> routes_;
};

// The decoded segments of an encoded path after `prefix`; none when the path
// is not under it or holds a malformed escape.
std::optional<std::vector<std::string>> SplitPath(std::string_view path, std::string_view prefix);

}  // namespace orvane::api
