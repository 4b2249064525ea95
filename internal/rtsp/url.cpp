#include "internal/rtsp/url.hpp"

#include <fmt/core.h>

#include "internal/base/text.hpp"
#include "internal/net/url.hpp"

namespace orvane::rtsp {
namespace {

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
  auto decoded = net::PercentDecode(path);
  return decoded ? *decoded : path;
}

Result<Url> ParseUrl(std::string_view text) {
  const auto scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return Fail("missing rtsp:// or rtsps:// in URL");
  const std::string scheme = ToLower(text.substr(0, scheme_end));
  if (scheme != "rtsp" && scheme != "rtsps") return Fail(fmt::format("unsupported scheme {}", Quote(scheme)));
  ORVANE_TRY_ASSIGN(net::URL parsed, net::ParseURL(text));
  return Url{.scheme = std::move(parsed.scheme),
             .user = std::move(parsed.user),
             .password = std::move(parsed.password),
             .has_user = parsed.has_user,
             .has_password = parsed.has_password,
             .host = std::move(parsed.host),
             .port = parsed.port,
             .path = std::move(parsed.path),
             .raw_query = std::move(parsed.raw_query),
             .has_query = parsed.has_query};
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
