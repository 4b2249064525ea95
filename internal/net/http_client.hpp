// The HTTP client toward cameras: plain blocking HTTP/1.1 over net::Conn.
//
//   net::HttpClient client({.tls = &camera_tls});
//   auto res = client.Do(ctx, {.method = "GET", .url = "http://10.0.0.5/cgi-bin/x?usr=a&pwd=b"});
//   if (!res) ...              // a transport failure: wraps ErrNetwork or the context's error
//   res->status, res->body     // any status, 3xx included: redirects are not followed
//
// Cameras answer loosely: bare LF line ends, a status line without reason
// phrase, bodies that end when the camera closes. The reader takes all of
// that. A body past the cap is cut, not refused, and the connection is then
// dropped. Error texts name the URL without user information or query, so a
// password carried in a query string never reaches a message or a log line.
//
// Thread-safe: several calls may run at once; idle connections are kept per
// host ("scheme://host:port") up to `max_idle_per_host`.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/time.hpp"
#include "internal/net/conn.hpp"
#include "internal/net/url.hpp"

namespace orvane::net {

// An answer the reader cannot take as HTTP at all (no status line, a broken chunk).
inline const Error ErrBadResponse = NewError("malformed HTTP response");

// Query encoding as cameras' CGI interfaces expect it: unreserved bytes kept,
// space as "+", the rest "%XX" (upper case).
std::string QueryEscape(std::string_view s);
// "k=v&k=v" with the keys in byte order (a key's values keep their order).
std::string EncodeQuery(std::vector<std::pair<std::string, std::string>> values);

struct HttpHeaders {
  std::vector<std::pair<std::string, std::string>> fields;  // in order, names as sent
  // The first value of the name (any letter case), or empty.
  std::string Get(std::string_view name) const;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;     // Host, Content-Length and User-Agent are added
  std::string body;
  std::size_t max_body_bytes = 0;  // 0: the client's cap
};

struct HttpResponse {
  int status = 0;
  HttpHeaders headers;
  std::string body;        // at most the cap
  bool truncated = false;  // the camera sent more than the cap
};

class HttpClient {
 public:
  using DialFunc =
      std::function<Result<std::unique_ptr<Conn>>(const Context&, std::string_view address, const DialOptions&)>;
  struct Options {
    Duration timeout = std::chrono::seconds(10);         // the whole request, body included
    Duration header_timeout = std::chrono::seconds(10);  // from the start until the answer's headers
    int max_idle_per_host = 2;
    std::size_t max_body_bytes = 4 << 20;
    const TlsConfig* tls = nullptr;  // for https://; borrowed for the client's life; null: TLS 1.2, no checks
    DialFunc dial;                   // tests map addresses; empty: net::Dial
  };
  HttpClient() : HttpClient(Options{}) {}
  explicit HttpClient(Options options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // One exchange. Fails only when no answer could be had: the request could
  // not be built or sent, no answer came in time, or its body could not be
  // read (wrapping ErrNetwork, ErrBadResponse or the context's error, the
  // text prefixed with the method and the redacted URL). Returns at once
  // when `ctx` is cancelled.
  [[nodiscard]] Result<HttpResponse> Do(const Context& ctx, const HttpRequest& request);

  // Drops every idle connection.
  void CloseIdle();

 private:
  struct Exchange;
  Result<std::unique_ptr<Conn>> Take(const Context& ctx, const URL& url, const std::string& key, bool& reused);
  void Put(const std::string& key, std::unique_ptr<Conn> conn);

  Options options_;
  TlsConfig default_tls_;
  std::mutex mu_;
  std::map<std::string, std::vector<std::unique_ptr<Conn>>> idle_;  // guarded by mu_
};

}  // namespace orvane::net
