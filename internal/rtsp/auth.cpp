/*
 * Turns the login challenges of a 401 answer into Authorization header values. Learn parses the
 * header values, picks one usable challenge and stores its parameters; Authorization builds each
 * value from that stored state, going through DigestResponse for Digest. Learn has to succeed
 * first, and again when the server hands out a new nonce, because both calls share the nonce and
 * its use count.
 */
#include "internal/rtsp/auth.hpp"

#include <fmt/core.h>

#include "internal/base/bytes.hpp"
#include "internal/base/crypto.hpp"
#include "internal/base/text.hpp"

namespace orvane::rtsp {
namespace {

bool IsTokenChar(char c) {
  // Bytes above 0x7f fail one of the two range checks whether char is signed or not.
  return c > 0x20 && c < 0x7f && std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
}

void SkipSpace(std::string_view s, std::size_t& i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
}

// May return an empty token without moving i, so a loop around it has to advance by itself.
std::string_view ReadToken(std::string_view s, std::size_t& i) {
  const std::size_t start = i;
  while (i < s.size() && IsTokenChar(s[i])) ++i;
  return s.substr(start, i - start);
}

// A quoted string at s[i] == '"', backslash escapes removed.
std::string ReadQuoted(std::string_view s, std::size_t& i) {
  std::string out;
  ++i;
  while (i < s.size() && s[i] != '"') {
    // A backslash that ends the input has nothing to escape and is kept as a plain character.
    if (s[i] == '\\' && i + 1 < s.size()) ++i;
    out += s[i++];
  }
  if (i < s.size()) ++i;  // the closing quote
  return out;
}

// Puts back the escapes that ReadQuoted removes: a realm held as a"b goes out as "a\"b".
std::string Quoted(std::string_view v) {
  std::string out = "\"";
  for (char c : v) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::string Hash(std::string_view algorithm, std::string_view data) {
  // The prefix also matches sha-256-sess. The comparison is case-sensitive and every other name
  // falls to MD5, so the name must arrive in lower case.
  const std::string digest = algorithm.starts_with("sha-256") ? crypto::Sha256(data) : crypto::Md5(data);
  return HexEncode(digest);
}

bool SupportedAlgorithm(std::string_view a) {
  return a.empty() || EqualFold(a, "MD5") || EqualFold(a, "MD5-sess") || EqualFold(a, "SHA-256") ||
         EqualFold(a, "SHA-256-sess");
}

}  // namespace

// The name must be lower case, as ParseChallenges stores it. The first of several duplicates wins,
// and the view points into params, so it must not outlive the challenge.
std::optional<std::string_view> Challenge::Param(std::string_view name) const {
  for (const auto& [k, v] : params)
    if (k == name) return std::string_view(v);
  return std::nullopt;
}

std::vector<Challenge> ParseChallenges(std::string_view s) {
  std::vector<Challenge> out;
  std::size_t i = 0;
  while (i < s.size()) {
    SkipSpace(s, i);
    if (i < s.size() && s[i] == ',') {
      ++i;
      continue;
    }
    const std::string_view word = ReadToken(s, i);
    if (word.empty()) {
      ++i;  // a stray character: skip it
      continue;
    }
    SkipSpace(s, i);
    // A word can be a scheme or a parameter name; only the '=' after it tells which.
    if (i < s.size() && s[i] == '=') {
      // A parameter of the current challenge (or a token68 tail, ignored).
      ++i;
      SkipSpace(s, i);
      std::string value;
      if (i < s.size() && s[i] == '"') {
        value = ReadQuoted(s, i);
      } else {
        const std::size_t start = i;
        while (i < s.size() && s[i] != ',' && s[i] != ' ' && s[i] != '\t') ++i;
        value = std::string(s.substr(start, i - start));
      }
      // A parameter ahead of the first scheme has no challenge to join and is dropped.
      if (!out.empty()) out.back().params.emplace_back(ToLower(word), std::move(value));
      continue;
    }
    out.push_back(Challenge{ToLower(word), {}});
  }
  return out;
}

std::string DigestResponse(const DigestInput& input) {
  DigestInput in = input;
  const std::string algorithm = ToLower(in.algorithm);  // for Hash; the header keeps the server's spelling
  // The fields are views, so the lower-case copy sits in a local that lives until the last Hash
  // call.
  in.algorithm = algorithm;
  std::string ha1 = Hash(in.algorithm, fmt::format("{}:{}:{}", in.user, in.realm, in.password));
  if (in.algorithm.ends_with("-sess")) ha1 = Hash(in.algorithm, fmt::format("{}:{}:{}", ha1, in.nonce, in.cnonce));
  std::string a2 = fmt::format("{}:{}", in.method, in.uri);
  if (in.qop == "auth-int") a2.append(":").append(Hash(in.algorithm, ""));
  const std::string ha2 = Hash(in.algorithm, a2);
  if (in.qop.empty()) return Hash(in.algorithm, fmt::format("{}:{}:{}", ha1, in.nonce, ha2));
  return Hash(in.algorithm, fmt::format("{}:{}:{}:{}:{}:{}", ha1, in.nonce, in.nc, in.cnonce, in.qop, ha2));
}

Result<bool> Authenticator::Learn(const std::vector<std::string_view>& www_authenticate) {
  std::optional<Challenge> digest, basic;
  for (std::string_view header : www_authenticate) {
    for (Challenge& c : ParseChallenges(header)) {
      // A Digest challenge without a nonce or with an unknown algorithm is passed over, so a later
      // one, or Basic, can still be chosen.
      if (c.scheme == "digest" && !digest && c.Param("nonce") && SupportedAlgorithm(c.Param("algorithm").value_or("")))
        digest = std::move(c);
      else if (c.scheme == "basic" && !basic)
        basic = std::move(c);
    }
  }
  if (digest) {
    const bool stale = EqualFold(digest->Param("stale").value_or(""), "true");
    scheme_ = Scheme::kDigest;
    realm_ = std::string(digest->Param("realm").value_or(""));
    nonce_ = std::string(*digest->Param("nonce"));
    opaque_ = std::string(digest->Param("opaque").value_or(""));
    algorithm_ = std::string(digest->Param("algorithm").value_or(""));
    qop_.clear();
    // qop is a list ("auth,auth-int"); auth is preferred.
    std::string_view offered = digest->Param("qop").value_or("");
    // "auth,auth-int" has 13 characters: the passes start at 0 and 5, then 14 ends the loop. If no
    // entry is recognised, qop_ stays empty and the response takes the form without nc and cnonce.
    for (std::size_t start = 0; start <= offered.size();) {
      auto end = offered.find(',', start);
      if (end == std::string_view::npos) end = offered.size();
      const std::string_view one = TrimSpace(offered.substr(start, end - start));
      if (one == "auth") qop_ = "auth";
      else if (one == "auth-int" && qop_.empty()) qop_ = "auth-int";
      start = end + 1;
    }
    // The count belongs to the nonce, so a new challenge starts it over.
    nc_ = 0;
    return stale;
  }
  if (basic) {
    scheme_ = Scheme::kBasic;
    return false;
  }
  // The members are untouched on this path, so an earlier challenge stays in force.
  return Fail("the camera asks for a login method other than Basic or Digest");
}

std::string Authenticator::Authorization(std::string_view method, std::string_view uri) {
  if (scheme_ == Scheme::kBasic) return fmt::format("Basic {}", Base64Encode(fmt::format("{}:{}", user_, password_)));
  if (scheme_ != Scheme::kDigest) return {};
  std::string nc, cnonce;
  if (!qop_.empty()) {
    // Counted up before use and written in hex: the tenth use gives 0000000a. Each call uses up
    // one count, so call once per request sent.
    nc = fmt::format("{:08x}", ++nc_);
    cnonce = HexEncode(crypto::RandomBytes(8));
  }
  const std::string response = DigestResponse({.user = user_,
                                               .password = password_,
                                               .realm = realm_,
                                               .nonce = nonce_,
                                               .method = method,
                                               .uri = uri,
                                               .algorithm = algorithm_,
                                               .qop = qop_,
                                               .nc = nc,
                                               .cnonce = cnonce});
  std::string out = fmt::format("Digest username={}, realm={}, nonce={}, uri={}, response={}", Quoted(user_),
                                Quoted(realm_), Quoted(nonce_), Quoted(uri), Quoted(response));
  if (!algorithm_.empty()) out.append(", algorithm=").append(algorithm_);
  if (!opaque_.empty()) out.append(", opaque=").append(Quoted(opaque_));
  if (!qop_.empty()) out += fmt::format(", qop={}, nc={}, cnonce={}", qop_, nc, Quoted(cnonce));
  return out;
}

}  // namespace orvane::rtsp
