// RTSP and RTSPS addresses: parsed once, then written without credentials
// wherever they go (request lines, logs, error texts).
//
//   auto url = rtsp::ParseUrl("rtsp://admin:secret@[fe80::1]/Streaming/Channels/101?x=1");
//   url->host == "fe80::1"; url->Port() == 554; url->String() has no "admin:secret"
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.hpp"

namespace orvane::rtsp {

inline constexpr int kDefaultPort = 554;        // rtsp://
inline constexpr int kDefaultSecurePort = 322;  // rtsps://

// A plain value.
struct Url {
  std::string scheme;  // "rtsp" or "rtsps", lower case
  std::string user;    // decoded user information
  std::string password;
  bool has_user = false;
  bool has_password = false;  // "user:" has an empty password, "user" none
  std::string host;           // without brackets; an IPv6 zone kept ("fe80::1%eth0")
  int port = 0;               // 0: not written, the scheme's default applies
  std::string path;           // as written, escapes kept; "" or starting with "/"
  std::string raw_query;      // after "?", as written
  bool has_query = false;

  bool Secure() const { return scheme == "rtsps"; }
  int Port() const { return port != 0 ? port : Secure() ? kDefaultSecurePort : kDefaultPort; }
  // "host:port" for dialing, brackets around IPv6 literals, the default port filled in.
  std::string Address() const;
  // The whole address without user information: the request URI and the log form.
  std::string String() const;
  // The path with its percent-escapes decoded (the path as written when they do not decode).
  std::string DecodedPath() const;
};

// Accepts the schemes rtsp and rtsps in any letter case; refuses control
// characters, a bad port or bad percent-escapes in the user information.
// Error texts never repeat the user information.
[[nodiscard]] Result<Url> ParseUrl(std::string_view text);

// The address without user name and password, for logs; "(invalid URL)" when
// it cannot be parsed.
std::string RedactURL(std::string_view text);

// A media's `a=control` against the session's base address (RFC 2326 C.1.1):
// empty or "*" is the base itself; an absolute rtsp(s) address is taken as it
// is; "/path" replaces the base's path; anything else is appended to the base
// after a "/" (what cameras mean, also when the base ends in a query).
[[nodiscard]] Result<Url> ResolveControl(const Url& base, std::string_view control);

}  // namespace orvane::rtsp
