#include "internal/rtsp/url.hpp"

#include <charconv>

#include <fmt/core.h>

#include "internal/base/text.hpp"

namespace orvane::rtsp {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::string> PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return Fail("bad percent-escape");
    const int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return Fail("bad percent-escape");
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// Escapes what would break a request line (spaces) or is not ASCII text.
void AppendEscaped(std::string& out, std::string_view s) {
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f) {
      out += fmt::format("%{:02X}", u);
    } else {
      out += c;
    }
  }
}

}  // namespace

std::string Url::Address() const {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, Port());
  return fmt::format("{}:{}", host, Port());
}

std::string Url::String() const {
  std::string out = scheme + "://";
  if (host.find(':') != std::string::npos) {
    out += '[';
    out += host;
    out += ']';
  } else {
    out += host;
  }
  if (port != 0) out.append(":").append(std::to_string(port));
  AppendEscaped(out, path);
  if (has_query) {
    out += '?';
    AppendEscaped(out, raw_query);
  }
  return out;
}

std::string Url::DecodedPath() const {
  auto decoded = PercentDecode(path);
  return decoded ? *decoded : path;
}

Result<Url> ParseUrl(std::string_view text) {
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return Fail("invalid control character in URL");
  }
  Url url;
  const auto scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return Fail("missing rtsp:// or rtsps:// in URL");
  url.scheme = ToLower(text.substr(0, scheme_end));
  if (url.scheme != "rtsp" && url.scheme != "rtsps") return Fail(fmt::format("unsupported scheme {}", Quote(url.scheme)));
  std::string_view rest = text.substr(scheme_end + 3);
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  const auto authority_end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view tail = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);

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
    const auto colon = authority.find(':');
    url.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
    if (url.host.find_first_of("[] %") != std::string::npos) return Fail("invalid host in URL");
  }
  if (!port_text.empty()) {
    int port = 0;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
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

std::string RedactURL(std::string_view text) {
  auto url = ParseUrl(text);
  return url ? url->String() : "(invalid URL)";
}

Result<Url> ResolveControl(const Url& base, std::string_view control) {
  control = TrimSpace(control);
  if (control.empty() || control == "*") return base;
  const std::string lower = ToLower(control.substr(0, 8));
  if (lower.starts_with("rtsp://") || lower.starts_with("rtsps://")) return ParseUrl(control);
  Url out = base;
  out.has_query = false;
  out.raw_query.clear();
  std::string rest;
  if (control.front() == '/') {
    rest = std::string(control);
  } else {
    // The base as written after its authority, query included: Dahua-style
    // bases end in "?channel=1&subtype=0/" and the track follows the query.
    std::string tail = base.path;
    if (base.has_query) tail.append("?").append(base.raw_query);
    if (!tail.ends_with('/')) tail += '/';
    tail.append(control);
    rest = std::move(tail);
  }
  const auto question = rest.find('?');
  out.path = rest.substr(0, question);
  if (question != std::string::npos) {
    out.has_query = true;
    out.raw_query = rest.substr(question + 1);
  }
  if (!out.path.starts_with('/')) out.path = fmt::format("/{}", out.path);
  return out;
}

}  // namespace orvane::rtsp
