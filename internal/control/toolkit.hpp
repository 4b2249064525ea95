// What the camera drivers share: the HTTP client toward cameras, a login
// client that answers a 401 with Digest (or Basic), JPEG snapshot fetching,
// the event-polling loop and the mapping of vendor event words to kinds.
//
//   auto client = control::CameraHTTPClient();
//   control::LoginClient login{client.get(), user, pass};
//   control::HttpReply reply;
//   if (auto st = login.Do(ctx, "GET", url, "", "", reply); !st) ...   // ErrRejected, a connection error
//
// Every transport failure comes back as a ConnectionError with no query or
// user information in its text.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/control/control.hpp"
#include "internal/net/http_client.hpp"

namespace orvane::control {

// The HTTP client for cameras: the camera TLS settings (self-signed
// certificates accepted, TLS 1.0 and old suites allowed), 10 s per request
// and for the headers, 2 idle connections per host, redirects returned as
// they came, bodies cut at `max_body_bytes` (Foscam asks for 1 MiB).
std::unique_ptr<net::HttpClient> CameraHTTPClient(std::size_t max_body_bytes = 4 << 20);

// Tests: every camera client made from now on dials through `dial` (to map
// the fixed control ports of Connect onto loopback); empty restores Dial.
void SetCameraDialForTests(net::HttpClient::DialFunc dial);

// An answer as the drivers read it.
struct HttpReply {
  int status = 0;
  std::string content_type;
  std::string body;
  std::string challenge;  // the WWW-Authenticate value to answer: one offering Digest when there is one
};

// The WWW-Authenticate value to answer: the first that offers Digest
// (alone or among other schemes), else the first.
std::string ChooseChallenge(const net::HttpHeaders& headers);

// RFC 2617 Digest with MD5 for the challenge's Digest offer; quoted
// parameter values may hold commas.
std::string DigestAuthorization(std::string_view challenge, std::string_view method, std::string_view uri,
                                std::string_view user, std::string_view password);
// Digest for a Digest challenge, Basic for any other.
std::string AuthorizationFor(std::string_view challenge, std::string_view method, std::string_view uri,
                             std::string_view user, std::string_view password);

// One request without authorization; a URL that cannot be used is returned
// as it is, an exchange or read failure as a ConnectionError.
[[nodiscard]] Status Send(const Context& ctx, net::HttpClient& client, std::string_view method, std::string_view url,
                          std::string_view content_type, std::string_view body, std::string_view authorization,
                          HttpReply& out);

// An HTTP client with a login.
struct LoginClient {
  net::HttpClient* client = nullptr;  // borrowed
  std::string username;
  std::string pass;
  // Sends; a 401 with a challenge is answered once with the login. A second
  // 401 is ErrRejected (`out` still holds it); a 401 without a challenge
  // comes back as it is, without error.
  [[nodiscard]] Status Do(const Context& ctx, std::string_view method, std::string_view url,
                          std::string_view content_type, std::string_view body, HttpReply& out) const;
};

// A JPEG from a URL that carries its own credentials: ErrNoPicture for
// anything but a 200 whose body begins FF D8 and is longer than 2 bytes.
[[nodiscard]] Result<std::string> GetJPEG(const Context& ctx, net::HttpClient& client, std::string_view url);
// The same with a Digest or Basic login after a 401 (a second 401: ErrRejected).
[[nodiscard]] Result<std::string> GetJPEGWithLogin(const Context& ctx, net::HttpClient& client, std::string_view url,
                                                   std::string_view user, std::string_view password);

// Polls `fetch` every `every` (each pass limited to 5 s) and emits the first
// Detection and every one that differs from the last emitted, until `ctx`
// ends (its error) or a fetch fails (that error).
using FetchFunc = std::function<Result<Detection>(const Context&)>;
[[nodiscard]] Status PollEvents(const Context& ctx, const std::string& source, const FetchFunc& fetch,
                                const EmitFunc& emit, std::chrono::nanoseconds every = std::chrono::seconds(1));

// The event kind a vendor's word names ("PeopleDetect" → "person"), or empty.
std::string KindOf(std::string_view word);

}  // namespace orvane::control
