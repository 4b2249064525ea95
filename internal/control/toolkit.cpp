#include "internal/control/toolkit.hpp"

#include <atomic>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "internal/base/bytes.hpp"
#include "internal/base/crypto.hpp"
#include "internal/base/text.hpp"
#include "internal/tlsutil/config.hpp"

namespace orvane::control {
namespace {

using namespace std::chrono_literals;

std::mutex g_dial_mu;
net::HttpClient::DialFunc g_dial;  // guarded by g_dial_mu

std::string Md5Hex(std::string_view s) { return HexEncode(crypto::Md5(s)); }

// Splits at top-level commas; quoted strings (with backslash escapes) stay whole.
std::vector<std::string_view> SplitParams(std::string_view s) {
  std::vector<std::string_view> parts;
  bool quoted = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (quoted && s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      quoted = !quoted;
    } else if (s[i] == ',' && !quoted) {
      parts.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  parts.push_back(s.substr(start));
  return parts;
}

std::string Unquote(std::string_view v) {
  v = TrimSpace(v);
  if (v.size() < 2 || v.front() != '"' || v.back() != '"') return std::string(v);
  std::string out;
  for (std::size_t i = 1; i + 1 < v.size(); ++i) {
    if (v[i] == '\\' && i + 2 < v.size()) ++i;
    out += v[i];
  }
  return out;
}

std::string Quoted(std::string_view v) {
  std::string out = "\"";
  for (char c : v) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// A challenge's parameters, keys lower-cased.
std::map<std::string, std::string> ChallengeParams(std::string_view params) {
  std::map<std::string, std::string> out;
  for (std::string_view part : SplitParams(params)) {
    part = TrimSpace(part);
    const auto eq = part.find('=');
    if (eq == std::string_view::npos) continue;
    out.emplace(ToLower(TrimSpace(part.substr(0, eq))), Unquote(part.substr(eq + 1)));
  }
  return out;
}

// The challenges of one WWW-Authenticate value ("Basic realm=x, Digest realm=y, nonce=z").
std::vector<std::string> SplitChallenges(std::string_view value) {
  std::vector<std::string> out;
  for (std::string_view part : SplitParams(value)) {
    const std::string_view trimmed = TrimSpace(part);
    if (trimmed.empty()) continue;
    const auto space = trimmed.find_first_of(" \t");
    const auto eq = trimmed.find('=');
    // A part that opens with a bare token is a new challenge; the rest are its parameters.
    const bool starts = space != std::string_view::npos && (eq == std::string_view::npos || space < eq);
    if (starts || out.empty()) out.emplace_back(trimmed);
    else out.back().append(", ").append(trimmed);
  }
  return out;
}

bool IsDigest(std::string_view challenge) { return ToLower(TrimSpace(challenge).substr(0, 7)) == "digest "; }

bool IsPicture(int status, std::string_view body) {
  return status == 200 && body.size() > 2 && static_cast<unsigned char>(body[0]) == 0xFF &&
         static_cast<unsigned char>(body[1]) == 0xD8;
}

Error Transport(const Error& err) { return ConnectionError(WithoutQuery(err)); }

}  // namespace

std::unique_ptr<net::HttpClient> CameraHTTPClient(std::size_t max_body_bytes) {
  // One OpenSSL context for every camera client: self-signed certificates
  // are accepted (cameras have no pin for their control port) and old TLS
  // versions and suites allowed, as old firmware needs.
  static const auto tls = [] {
    auto ctx = tlsutil::CameraHTTPS();
    auto* config = new net::TlsConfig{.min_version = net::TlsVersion::k10};  // lives as long as the process
    if (ctx) config->context = ctx->release();
    return config;
  }();
  net::HttpClient::Options options{.max_body_bytes = max_body_bytes, .tls = tls};
  {
    std::lock_guard lock(g_dial_mu);
    options.dial = g_dial;
  }
  return std::make_unique<net::HttpClient>(std::move(options));
}

void SetCameraDialForTests(net::HttpClient::DialFunc dial) {
  std::lock_guard lock(g_dial_mu);
  g_dial = std::move(dial);
}

std::string ChooseChallenge(const net::HttpHeaders& headers) {
  std::string first;
  for (const auto& [name, value] : headers.fields) {
    if (!EqualFold(name, "WWW-Authenticate")) continue;
    for (const auto& c : SplitChallenges(value)) {
      if (IsDigest(c + " ")) return c;
      if (first.empty()) first = c;
    }
  }
  return first;
}

std::string DigestAuthorization(std::string_view challenge, std::string_view method, std::string_view uri,
                                std::string_view user, std::string_view password) {
  const std::string_view params = challenge.size() > 7 ? challenge.substr(7) : std::string_view();
  auto p = ChallengeParams(TrimSpace(params));
  const std::string& realm = p["realm"];
  const std::string& nonce = p["nonce"];
  const std::string ha1 = Md5Hex(fmt::format("{}:{}:{}", user, realm, password));
  const std::string ha2 = Md5Hex(fmt::format("{}:{}", method, uri));
  std::string out = fmt::format("Digest username={}, realm={}, nonce={}, uri={}", Quoted(user), Quoted(realm),
                                Quoted(nonce), Quoted(uri));
  bool auth = false;
  for (std::string_view q : SplitParams(p["qop"]))
    if (TrimSpace(q) == "auth") auth = true;
  if (auth) {
    const std::string cnonce = HexEncode(crypto::RandomBytes(8));
    const std::string response = Md5Hex(fmt::format("{}:{}:00000001:{}:auth:{}", ha1, nonce, cnonce, ha2));
    out += fmt::format(", qop=auth, nc=00000001, cnonce={}, response={}", Quoted(cnonce), Quoted(response));
  } else {
    out += fmt::format(", response={}", Quoted(Md5Hex(fmt::format("{}:{}:{}", ha1, nonce, ha2))));
  }
  if (const std::string& opaque = p["opaque"]; !opaque.empty()) out += ", opaque=" + Quoted(opaque);
  return out;
}

std::string AuthorizationFor(std::string_view challenge, std::string_view method, std::string_view uri,
                             std::string_view user, std::string_view password) {
  if (IsDigest(std::string(challenge) + " ")) return DigestAuthorization(challenge, method, uri, user, password);
  return "Basic " + Base64Encode(fmt::format("{}:{}", user, password));
}

Status Send(const Context& ctx, net::HttpClient& client, std::string_view method, std::string_view url,
            std::string_view content_type, std::string_view body, std::string_view authorization, HttpReply& out) {
  if (auto u = net::ParseURL(url); !u) return Fail(u.error(), fmt::format("{} request", method));
  net::HttpRequest req{.method = std::string(method), .url = std::string(url), .body = std::string(body)};
  if (!content_type.empty()) req.headers.fields.emplace_back("Content-Type", std::string(content_type));
  if (!authorization.empty()) req.headers.fields.emplace_back("Authorization", std::string(authorization));
  auto res = client.Do(ctx, req);
  if (!res) return Fail(Transport(res.error()));
  out = HttpReply{.status = res->status,
                  .content_type = res->headers.Get("Content-Type"),
                  .body = std::move(res->body),
                  .challenge = ChooseChallenge(res->headers)};
  return {};
}

Status LoginClient::Do(const Context& ctx, std::string_view method, std::string_view url,
                       std::string_view content_type, std::string_view body, HttpReply& out) const {
  ORVANE_TRY(Send(ctx, *client, method, url, content_type, body, "", out));
  if (out.status != 401 || out.challenge.empty()) return {};
  auto u = net::ParseURL(url);  // parsed by Send already
  const std::string auth = AuthorizationFor(out.challenge, method, u->RequestURI(), username, pass);
  ORVANE_TRY(Send(ctx, *client, method, url, content_type, body, auth, out));
  if (out.status == 401) return Fail(ErrRejected);
  return {};
}

Result<std::string> GetJPEG(const Context& ctx, net::HttpClient& client, std::string_view url) {
  HttpReply reply;
  ORVANE_TRY(Send(ctx, client, "GET", url, "", "", "", reply));
  if (!IsPicture(reply.status, reply.body)) return Fail(ErrNoPicture);
  return std::move(reply.body);
}

Result<std::string> GetJPEGWithLogin(const Context& ctx, net::HttpClient& client, std::string_view url,
                                     std::string_view user, std::string_view password) {
  HttpReply reply;
  ORVANE_TRY(Send(ctx, client, "GET", url, "", "", "", reply));
  if (reply.status == 401 && !reply.challenge.empty()) {
    auto u = net::ParseURL(url);
    const std::string auth = AuthorizationFor(reply.challenge, "GET", u->RequestURI(), user, password);
    ORVANE_TRY(Send(ctx, client, "GET", url, "", "", auth, reply));
  }
  if (reply.status == 401) return Fail(ErrRejected);
  if (!IsPicture(reply.status, reply.body)) return Fail(ErrNoPicture);
  return std::move(reply.body);
}

Status PollEvents(const Context& ctx, const std::string& source, const FetchFunc& fetch, const EmitFunc& emit,
                  std::chrono::nanoseconds every) {
  std::optional<Detection> last;
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    auto [pass, cancel] = WithTimeout(ctx, 5s);
    auto d = fetch(pass);
    cancel();
    if (ctx.Done()) return ctx.Err();
    if (!d) return std::unexpected(d.error());
    if (!last || !(*last == *d)) {
      emit(source, *d);
      last = std::move(*d);
    }
    // A ticker: a slow pass shortens the wait, a very slow one skips ticks.
    const auto now = std::chrono::steady_clock::now();
    do next += every;
    while (next <= now);
    if (!ctx.Wait(next - now)) return ctx.Err();
  }
}

std::string KindOf(std::string_view word) {
  const std::string w = ToLower(word);
  const auto has = [&](std::initializer_list<std::string_view> parts) {
    for (auto p : parts)
      if (w.find(p) != std::string::npos) return true;
    return false;
  };
  const auto is = [&](std::initializer_list<std::string_view> words) {
    for (auto p : words)
      if (w == p) return true;
    return false;
  };
  if (has({"people", "person", "human"})) return "person";
  if (has({"vehicle"}) || is({"car", "truck", "bus", "bicycle", "motorcycle"})) return "vehicle";
  if (has({"dog", "animal"}) || is({"cat"})) return "animal";
  if (has({"facedetect"}) || is({"face"})) return "face";
  if (has({"package", "parcel"})) return "package";
  if (has({"motion"}) || is({"md"})) return "motion";
  return "";
}

}  // namespace orvane::control
