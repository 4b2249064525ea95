/*
 * Sends requests to cameras, answers their login challenges, fetches JPEG snapshots, polls for
 * detections and sorts event words into kinds. Each request passes through Send, which reports
 * transport failures as connection errors and picks the challenge to answer. LoginClient::Do and
 * GetJPEGWithLogin first ask without a login, then repeat the request once with the header
 * AuthorizationFor makes from that challenge. Clients share one TLS configuration and copy the
 * dial hook, a global behind a mutex, when they are made.
 */
#include "internal/control/toolkit.hpp"

#include <atomic>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "internal/base/bytes.hpp"
#include "internal/base/crypto.hpp"
#include "internal/base/text.hpp"
#include "internal/rtsp/auth.hpp"
#include "internal/tlsutil/config.hpp"

namespace orvane::control {
namespace {

using namespace std::chrono_literals;

std::mutex g_dial_mu;
net::HttpClient::DialFunc g_dial;  // guarded by g_dial_mu

// Puts a backslash before quotes and backslashes, so that a value cannot end its own quoted
// string: a"b becomes "a\"b".
std::string Quoted(std::string_view v) {
  std::string out = "\"";
  for (char c : v) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The first Digest challenge of a WWW-Authenticate value, if any.
std::optional<rtsp::Challenge> DigestOf(std::string_view value) {
  for (auto& c : rtsp::ParseChallenges(value))
    if (c.scheme == "digest") return std::move(c);
  return std::nullopt;
}


bool IsPicture(int status, std::string_view body) {
  // The size is tested before the bytes are read, so a short body is never indexed past its end.
  // The casts matter where char is signed: there 0xFF would read as -1 and never match.
  return status == 200 && body.size() > 2 && static_cast<unsigned char>(body[0]) == 0xFF &&
         static_cast<unsigned char>(body[1]) == 0xD8;
}

// The query goes first, because camera URLs may carry the user and password as parameters and the
// error text would show them.
Error Transport(const Error& err) { return ConnectionError(WithoutQuery(err)); }

}  // namespace

std::unique_ptr<net::HttpClient> CameraHTTPClient(std::size_t max_body_bytes) {
  // One OpenSSL context for every camera client: self-signed certificates
  // are accepted (cameras have no pin for their control port) and old TLS
  // versions and suites allowed, as old firmware needs.
  static const auto tls = [] {
    auto ctx = tlsutil::CameraHTTPS();
    auto* config = new net::TlsConfig{.min_version = net::TlsVersion::k10};  // lives as long as the process
    // Ownership passes to the config, which is never deleted. Clients get a plain pointer to it,
    // so it must outlive them all.
    if (ctx) config->context = ctx->release();
    return config;
  }();
  net::HttpClient::Options options{.max_body_bytes = max_body_bytes, .tls = tls};
  {
    std::lock_guard lock(g_dial_mu);
    // The hook is copied, so a client keeps the dial it was made with, whatever is set later.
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
    // The whole field value is returned, other schemes included; DigestAuthorization picks the
    // Digest part out of it again.
    if (DigestOf(value)) return value;
    if (first.empty()) first = value;
  }
  return first;
}

std::string DigestAuthorization(std::string_view challenge, std::string_view method, std::string_view uri,
                                std::string_view user, std::string_view password) {
  const auto digest = DigestOf(challenge);
  const auto param = [&](std::string_view name) {
    return std::string(digest ? digest->Param(name).value_or("") : std::string_view());
  };
  const std::string realm = param("realm"), nonce = param("nonce"), opaque = param("opaque");
  bool auth = false;
  const std::string qop = param("qop");
  // Walks the comma-separated list and accepts only the exact word auth. With "auth,auth-int", 13
  // characters long, the pieces start at 0 and 5; start then becomes 14 and the loop ends.
  for (std::size_t start = 0; start <= qop.size();) {
    auto comma = qop.find(',', start);
    if (comma == std::string::npos) comma = qop.size();
    if (TrimSpace(std::string_view(qop).substr(start, comma - start)) == "auth") auth = true;
    start = comma + 1;
  }
  std::string out = fmt::format("Digest username={}, realm={}, nonce={}, uri={}", Quoted(user), Quoted(realm),
                                Quoted(nonce), Quoted(uri));
  rtsp::DigestInput in{.user = user, .password = password, .realm = realm, .nonce = nonce, .method = method,
                       .uri = uri, .algorithm = "MD5", .qop = "", .nc = "", .cnonce = ""};
  // With qop=auth the response also hashes nc and cnonce, so the header must carry the same text
  // as the input. Any other offer, auth-int alone included, takes the short formula without them.
  if (auth) {
    const std::string cnonce = HexEncode(crypto::RandomBytes(8));
    in.qop = "auth";
    in.nc = "00000001";
    in.cnonce = cnonce;
    out += fmt::format(", qop=auth, nc=00000001, cnonce={}, response={}", Quoted(cnonce),
                       Quoted(rtsp::DigestResponse(in)));
  } else {
    out += fmt::format(", response={}", Quoted(rtsp::DigestResponse(in)));
  }
  if (!opaque.empty()) out += ", opaque=" + Quoted(opaque);
  return out;
}

std::string AuthorizationFor(std::string_view challenge, std::string_view method, std::string_view uri,
                             std::string_view user, std::string_view password) {
  if (DigestOf(challenge)) return DigestAuthorization(challenge, method, uri, user, password);
  return "Basic " + Base64Encode(fmt::format("{}:{}", user, password));
}

Status Send(const Context& ctx, net::HttpClient& client, std::string_view method, std::string_view url,
            std::string_view content_type, std::string_view body, std::string_view authorization, HttpReply& out) {
  // Keeps an unusable URL apart from a failed exchange, and lets callers use their own ParseURL
  // result unchecked once Send has succeeded.
  if (auto u = net::ParseURL(url); !u) return Fail(u.error(), fmt::format("{} request", method));
  net::HttpRequest req{.method = std::string(method), .url = std::string(url), .body = std::string(body)};
  if (!content_type.empty()) req.headers.fields.emplace_back("Content-Type", std::string(content_type));
  if (!authorization.empty()) req.headers.fields.emplace_back("Authorization", std::string(authorization));
  auto res = client.Do(ctx, req);
  if (!res) return Fail(Transport(res.error()));
  // Any status counts as success here; judging it is left to the caller. On failure `out` is not
  // touched and still holds what it held before, such as the first 401.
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
  // Digest hashes the uri, so it has to be the request target, not the full URL.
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
  // Unlike LoginClient::Do, a 401 without a challenge is a rejection here too.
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
    // Tested before the result, since a context that ends during the fetch usually makes the fetch
    // fail as well. A pass that only used up its own 5 s leaves ctx running, and its error ends
    // the polling below.
    if (ctx.Done()) return ctx.Err();
    if (!d) return std::unexpected(d.error());
    if (!last || !(*last == *d)) {
      emit(source, *d);
      last = std::move(*d);
    }
    // A ticker: a slow pass shortens the wait, a very slow one skips ticks.
    const auto now = std::chrono::steady_clock::now();
    // Steps from the planned time, not from now, so the beat does not drift: with 1 s steps, a
    // first pass of 2.3 s moves next from 0 to 3 and leaves 0.7 s to wait. `every` must be above
    // zero or this loop cannot end.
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
  // Short words must match whole, because they also occur inside others: "car" is in "carpet".
  const auto is = [&](std::initializer_list<std::string_view> words) {
    for (auto p : words)
      if (w == p) return true;
    return false;
  };
  // The first match wins, so the order decides for mixed words: "PersonMotion" is a person, as
  // motion is tested last.
  if (has({"people", "person", "human"})) return "person";
  if (has({"vehicle"}) || is({"car", "truck", "bus", "bicycle", "motorcycle"})) return "vehicle";
  if (has({"dog", "animal"}) || is({"cat"})) return "animal";
  if (has({"facedetect"}) || is({"face"})) return "face";
  if (has({"package", "parcel"})) return "package";
  if (has({"motion"}) || is({"md"})) return "motion";
  return "";
}

}  // namespace orvane::control
