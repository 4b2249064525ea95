/*
 * Splits a URL into its parts in one pass from left to right and writes the parts back as a
 * request target or a loggable form. ParseURL cuts off the scheme, the fragment, the authority and
 * the tail in that order, then takes the authority apart. Only user information and bracketed
 * hosts are percent-decoded; path and query stay as written, so RequestURI can send them
 * unchanged.
 */
#include "internal/net/url.hpp"

#include <cctype>
#include <charconv>

#include <fmt/format.h>

#include "internal/base/bytes.hpp"
#include "internal/base/text.hpp"

namespace orvane::net {

Result<std::string> PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Both digits must be inside the text: "%4" has size 2 and fails (0 + 2 >= 2), while "%41" has
    // size 3 and decodes to "A".
    if (i + 2 >= s.size()) return Fail("bad escape");
    auto byte = HexDecode(s.substr(i + 1, 2));
    if (!byte) return Fail("bad escape");
    out += *byte;
    i += 2;
  }
  return out;
}

int URL::PortOrDefault() const {
  if (port != 0) return port;
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  return 0;
}

std::string URL::RequestURI() const {
  std::string out = path.empty() ? "/" : path;
  // has_query, not the query's length, decides, so "/x?" keeps its bare question mark.
  if (has_query) out.append("?").append(raw_query);
  return out;
}

std::string URL::Redacted() const {
  std::string out = scheme;
  out.append("://");
  // A colon in the host means IPv6, so the brackets ParseURL removed are put back.
  if (host.find(':') != std::string::npos) out.append("[").append(host).append("]");
  else out.append(host);
  if (port != 0) out.append(":").append(std::to_string(port));
  return out.append(path);
}

Result<URL> ParseURL(std::string_view text) {
  // Refusing these first keeps line breaks out of requests and messages built from the raw path
  // and query.
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return Fail("invalid control character in URL");
  }
  URL url;
  const auto scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return Fail("missing scheme in URL");
  url.scheme = ToLower(text.substr(0, scheme_end));
  for (char c : url.scheme)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
      return Fail("invalid scheme in URL");
  std::string_view rest = text.substr(scheme_end + 3);
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  // The first "/" or "?" ends the authority, so a password must have those two escaped.
  const auto authority_end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, authority_end);
  const std::string_view tail =
      authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  // The last "@" ends the user information: passwords hold "@" unescaped.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view info = authority.substr(0, at);
    authority = authority.substr(at + 1);
    const auto colon = info.find(':');
    auto user = PercentDecode(info.substr(0, colon));
    if (!user) return Fail("invalid user information in URL");
    url.user = std::move(*user);
    url.has_user = true;
    if (colon != std::string_view::npos) {
      auto password = PercentDecode(info.substr(colon + 1));
      if (!password) return Fail("invalid user information in URL");
      url.password = std::move(*password);
      url.has_password = true;
    }
  }
  std::string_view port_text;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return Fail("missing ']' in host");
    auto host = PercentDecode(authority.substr(1, close - 1));  // "%25" before a zone
    if (!host || host->empty()) return Fail("invalid host in URL");
    url.host = std::move(*host);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return Fail("invalid characters after host in URL");
      port_text = after.substr(1);
    }
  } else {
    // An IPv6 address needs its brackets: "fe80::1:554" is no host and port.
    const auto colon = authority.find(':');
    // Cutting at the first colon turns "fe80::1:554" into host "fe80" and port text ":1:554",
    // which the port check refuses. An empty host passes here; callers that need one must check.
    url.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
    if (url.host.find_first_of("[] %") != std::string::npos) return Fail("invalid host in URL");
  }
  // A colon with nothing after it counts as no port and leaves 0.
  if (!port_text.empty()) {
    int port = 0;
    // The whole text must be digits: "554x" stops early at "x" and is refused.
    const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (ec != std::errc() || end != port_text.data() + port_text.size() || port < 1 || port > 65535)
      return Fail(fmt::format("invalid port {} in URL", Quote(port_text)));
    url.port = port;
  }
  const auto question = tail.find('?');
  url.path = std::string(tail.substr(0, question));
  if (question != std::string_view::npos) {
    url.has_query = true;
    url.raw_query = std::string(tail.substr(question + 1));
  }
  return url;
}

}  // namespace orvane::net
