// URLs as cameras, their replies and their configurations write them: one
// parser for every scheme (the camera HTTP client's, RTSP's), so that a
// host, a port or a password is read the same way wherever it goes.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.hpp"

namespace orvane::net {

// A URL of any scheme, as cameras and their replies write them.
struct URL {
  std::string scheme;  // lower case
  std::string user;    // decoded
  std::string password;
  bool has_user = false;
  bool has_password = false;  // "user:" has an empty password, "user" none
  std::string host;           // without brackets; an IPv6 zone kept, decoded ("fe80::1%eth0")
  int port = 0;               // 0: not written
  std::string path;           // as written, escapes kept
  std::string raw_query;
  bool has_query = false;

  // The written port, else 80 for http and 443 for https (0 for others).
  int PortOrDefault() const;
  // Path (or "/") and query: the request target.
  std::string RequestURI() const;
  // "scheme://host[:port]path", without user information and query: the form for messages.
  std::string Redacted() const;
};

// Needs "scheme://"; refuses control characters, a bad port, a host that
// holds a colon outside brackets, and bad escapes in the user information
// or a bracketed host. Error texts never repeat the user information.
[[nodiscard]] Result<URL> ParseURL(std::string_view text);

// "%XX" escapes decoded; a "%" without two hexadecimal digits fails.
[[nodiscard]] Result<std::string> PercentDecode(std::string_view s);

}  // namespace orvane::net
