// RTSP logins (RFC 2326 section 16.8 with RFC 2617): the challenges of a 401
// answer and the Authorization header for each later request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.hpp"

namespace orvane::rtsp {

// One challenge of a WWW-Authenticate header: the scheme in lower case and
// its parameters (names lower case, quoted values unescaped).
struct Challenge {
  std::string scheme;
  std::vector<std::pair<std::string, std::string>> params;
  std::optional<std::string_view> Param(std::string_view name) const;
};

// Every challenge of one header value; quoted values may hold commas. A
// header with no readable challenge gives an empty list.
std::vector<Challenge> ParseChallenges(std::string_view header);

// RFC 2617 section 3.2.2: the hex "response" of a Digest login. `qop` empty
// is the RFC 2069 form (no nc, no cnonce). `algorithm` is "MD5" (also when
// empty), "MD5-sess", "SHA-256" or "SHA-256-sess" (RFC 7616).
struct DigestInput {
  std::string_view user, password, realm, nonce, method, uri;
  std::string_view algorithm;
  std::string_view qop;  // "", "auth" or "auth-int" (with an empty body)
  std::string_view nc;   // 8 hex digits
  std::string_view cnonce;
};
std::string DigestResponse(const DigestInput& in);

// Holds one login and the server's last challenge; writes the Authorization
// header for each request (counting Digest's nonce uses). Used by one client
// task; not thread-safe.
class Authenticator {
 public:
  Authenticator(std::string user, std::string password) : user_(std::move(user)), password_(std::move(password)) {}

  // Takes the WWW-Authenticate values of a 401. Digest is preferred; Basic is
  // used only when the server offers it. Fails when no offered method is
  // supported. Returns true when the server only asked for a fresh nonce
  // (stale=true), so a login already sent was not refused.
  [[nodiscard]] Result<bool> Learn(const std::vector<std::string_view>& www_authenticate);
  bool Ready() const { return scheme_ != Scheme::kNone; }
  // The header value for one request; empty before Learn succeeded.
  std::string Authorization(std::string_view method, std::string_view uri);

 private:
  enum class Scheme { kNone, kBasic, kDigest };
  std::string user_, password_;
  Scheme scheme_ = Scheme::kNone;
  std::string realm_, nonce_, opaque_, algorithm_, qop_;
  std::uint32_t nc_ = 0;
};

}  // namespace orvane::rtsp
