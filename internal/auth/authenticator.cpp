#include "internal/auth/authenticator.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

#include <fmt/core.h>

#include "internal/auth/password.hpp"
#include "internal/base/bytes.hpp"
#include "internal/base/crypto.hpp"
#include "internal/base/text.hpp"

namespace orvane::auth {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kTokenPrefix = "onvr_";
constexpr std::size_t kMaxTokenBytes = 128;
constexpr Duration kSessionLife = 12h;
constexpr Duration kSessionMaxAge = 7 * 24h;
constexpr Duration kDeviceLife = 36500 * 24h;
constexpr Duration kTouchGap = 60s;
constexpr Duration kBasicLife = 5min;

class StoreAccounts final : public Accounts {
 public:
  explicit StoreAccounts(store::Store& s) : s_(s) {}
  Result<store::User> User(const Context& ctx, std::int64_t id) override { return s_.User(ctx, id); }
  Result<store::User> UserByName(const Context& ctx, std::string_view name) override {
    return s_.UserByName(ctx, name);
  }
  Status CreateToken(const Context& ctx, store::Token& t) override { return s_.CreateToken(ctx, t); }
  Result<store::Token> TokenByHash(const Context& ctx, std::string_view hash) override {
    return s_.TokenByHash(ctx, hash);
  }
  Status TouchToken(const Context& ctx, std::int64_t id, Time last_used, Time expires) override {
    return s_.TouchToken(ctx, id, last_used, expires);
  }
  Result<std::uint64_t> ChangeVersion() override { return s_.AccountsVersion(); }

 private:
  store::Store& s_;
};

// "onvr_" and 32 random bytes in URL-safe base64 without padding: 48 characters.
std::string NewTokenText() {
  return std::string(kTokenPrefix) + Base64Encode(crypto::RandomBytes(32), Base64::kRawURL);
}

// A sign-in with a name that does not exist costs the same check as one
// with a name that does, so the answer time does not tell which names exist.
// Made at its first need rather than at start: it costs a third of an empty
// start's CPU, and a service that nobody signs in to never needs it.
const std::string& DecoyHash() {
  static const std::string hash = HashPassword("decoy password for unknown user names").value_or("");
  return hash;
}

std::string IPKey(std::string_view ip) { return "ip:" + std::string(ip); }
// Lower case as the store's user name column compares (ASCII letters).
std::string UserKey(std::string_view name) { return "user:" + ToLower(name); }

}  // namespace

std::unique_ptr<Accounts> AccountsOf(store::Store& s) { return std::make_unique<StoreAccounts>(s); }

bool CheckCSRF(const std::optional<store::Token>& token, std::string_view value) {
  if (!token || token->CSRF.empty()) return false;
  return crypto::ConstantTimeEqual(token->CSRF, value);
}

Authenticator::Authenticator(store::Store& store, Limiter& limiter, Clock now)
    : owned_accounts_(AccountsOf(store)), accounts_(*owned_accounts_), limiter_(limiter), now_(std::move(now)) {}

Authenticator::Authenticator(Accounts& accounts, Limiter& limiter, Clock now)
    : accounts_(accounts), limiter_(limiter), now_(std::move(now)) {}

Authenticator::~Authenticator() = default;

Result<store::User> Authenticator::Login(const Context& ctx, std::string_view ip, std::string_view name,
                                         std::string_view password) {
  const std::string ip_key = IPKey(ip);
  const std::string user_key = UserKey(name);
  if (!limiter_.Allowed(ip_key).first || !limiter_.Allowed(user_key).first) return Fail(ErrTooManyAttempts);

  auto user = accounts_.UserByName(ctx, name);
  if (!user) {
    if (!Is(user.error(), store::ErrNotFound)) return std::unexpected(user.error());
    (void)VerifyPassword(DecoyHash(), password);
    // Only the address counts: failures for names that do not exist must
    // not lock out a user who may later get that name.
    limiter_.Fail(ip_key);
    return Fail(ErrInvalidCredentials);
  }
  if (!VerifyPassword(user->PasswordHash, password)) {
    limiter_.Fail(ip_key);
    limiter_.Fail(user_key);
    return Fail(ErrInvalidCredentials);
  }
  limiter_.Succeed(ip_key);
  limiter_.Succeed(user_key);
  return user;
}

Result<IssuedToken> Authenticator::NewToken(const Context& ctx, const store::User& user, std::string_view kind,
                                            std::string_view name) {
  const Time now = now_();
  store::Token t;
  if (kind == "device") {
    t.ExpiresAt = now + kDeviceLife;
  } else if (kind == "session") {
    t.ExpiresAt = now + kSessionLife;
    t.CSRF = NewTokenText();
  } else {
    return Fail(fmt::format("unknown token kind {}", Quote(kind)));
  }
  IssuedToken issued{NewTokenText(), {}};
  t.UserID = user.ID;
  t.Hash = crypto::Sha256(issued.Text);
  t.Kind = std::string(kind);
  t.Name = std::string(name);
  ORVANE_TRY(accounts_.CreateToken(ctx, t));
  issued.Token = std::move(t);
  return issued;
}

Result<Identity> Authenticator::VerifyToken(const Context& ctx, std::string_view text) {
  if (!text.starts_with(kTokenPrefix) || text.size() > kMaxTokenBytes) return Fail(ErrInvalidToken);
  // Read before the rows: a commit after this point makes the cached answer stale.
  const auto version = accounts_.ChangeVersion();
  std::string hash = crypto::Sha256(text);
  auto token = accounts_.TokenByHash(ctx, hash);
  if (!token) {
    if (Is(token.error(), store::ErrNotFound)) return Fail(ErrInvalidToken);
    return std::unexpected(token.error());
  }
  const Time now = now_();
  const bool session = token->Kind == "session";
  if (now > token->ExpiresAt) return Fail(ErrInvalidToken);
  if (session && now - token->CreatedAt > kSessionMaxAge) return Fail(ErrInvalidToken);

  auto user = accounts_.User(ctx, token->UserID);
  if (!user) {
    if (Is(user.error(), store::ErrNotFound)) return Fail(ErrInvalidToken);
    return std::unexpected(user.error());
  }

  if (now - token->LastUsedAt > kTouchGap) {
    const Time expires = session ? now + kSessionLife : token->ExpiresAt;
    // A failed write only means the use is recorded later; the token is fine.
    if (accounts_.TouchToken(ctx, token->ID, now, expires)) {
      token->LastUsedAt = now;
      token->ExpiresAt = expires;
    }
  }
  Identity id{std::move(*user), std::move(*token)};
  if (version) {
    std::lock_guard lock(token_mu_);
    if (tokens_.size() >= kMaxCachedTokens && !tokens_.contains(hash)) {
      std::erase_if(tokens_, [&](const auto& kv) { return kv.second.version != *version; });
      if (tokens_.size() >= kMaxCachedTokens) tokens_.clear();
    }
    tokens_.insert_or_assign(std::move(hash), CachedToken{std::make_shared<const Identity>(id), *version});
  }
  return id;
}

std::size_t Authenticator::DigestHash::operator()(const std::string& digest) const noexcept {
  std::size_t h = 0;
  std::memcpy(&h, digest.data(), std::min(sizeof h, digest.size()));
  return h;
}

std::optional<Identity> Authenticator::VerifyTokenCached(std::string_view text) {
  auto id = CachedIdentity(text);
  if (!id) return std::nullopt;
  return *id;
}

std::shared_ptr<const Identity> Authenticator::CachedIdentity(std::string_view text) {
  if (!text.starts_with(kTokenPrefix) || text.size() > kMaxTokenBytes) return nullptr;
  const std::string hash = crypto::Sha256(text);
  CachedToken hit;
  {
    std::lock_guard lock(token_mu_);
    const auto it = tokens_.find(hash);
    if (it == tokens_.end()) return nullptr;
    hit = it->second;
  }
  // Nothing committed since the rows were read: they are the rows now.
  const auto version = accounts_.ChangeVersion();
  if (!version || *version != hit.version) return nullptr;
  // The same checks as VerifyToken, on the same rows; a use to record goes
  // to VerifyToken, which writes it.
  const store::Token& token = *hit.identity->Token;
  const Time now = now_();
  if (now > token.ExpiresAt) return nullptr;
  if (token.Kind == "session" && now - token.CreatedAt > kSessionMaxAge) return nullptr;
  if (now - token.LastUsedAt > kTouchGap) return nullptr;
  return std::move(hit.identity);
}

Result<Identity> Authenticator::VerifyBasic(const Context& ctx, std::string_view ip, std::string_view name,
                                            std::string_view password) {
  if (password.starts_with(kTokenPrefix)) {
    const std::string ip_key = IPKey(ip);
    if (!limiter_.Allowed(ip_key).first) return Fail(ErrTooManyAttempts);
    auto id = VerifyToken(ctx, password);
    // A store failure says nothing about the caller: it passes through and
    // counts no failure, as for passwords.
    if (!id && !Is(id.error(), ErrInvalidToken)) return std::unexpected(id.error());
    if (id && EqualFold(id->User.Username, name)) {
      limiter_.Succeed(ip_key);
      return id;
    }
    limiter_.Fail(ip_key);
    return Fail(ErrInvalidCredentials);
  }

  std::string material = ToLower(name);
  material.push_back('\0');
  material.append(password);
  const std::string key = crypto::Sha256(material);

  // Copy what the cache holds and let go of the lock before the database.
  std::optional<std::int64_t> cached;
  std::uint64_t forgets_before = 0;
  {
    std::lock_guard lock(mu_);
    forgets_before = forgets_;
    const auto it = basic_.find(key);
    if (it != basic_.end() && now_() < it->second.expires) cached = it->second.user_id;
  }
  if (cached) {
    auto user = accounts_.User(ctx, *cached);
    if (user && EqualFold(user->Username, name)) return Identity{std::move(*user), std::nullopt};
  }

  auto user = Login(ctx, ip, name, password);
  if (!user) return std::unexpected(user.error());

  {
    std::lock_guard lock(mu_);
    const Time now = now_();
    std::erase_if(basic_, [now](const auto& kv) { return !(now < kv.second.expires); });
    // A ForgetUser while the password was being checked (say, a password
    // change) must not be undone by caching what was checked before it.
    if (forgets_ == forgets_before) basic_[key] = BasicEntry{user->ID, now + kBasicLife};
  }
  return Identity{std::move(*user), std::nullopt};
}

void Authenticator::ForgetUser(std::int64_t user_id) {
  std::lock_guard lock(mu_);
  ++forgets_;
  std::erase_if(basic_, [user_id](const auto& kv) { return kv.second.user_id == user_id; });
  std::lock_guard token_lock(token_mu_);
  std::erase_if(tokens_, [user_id](const auto& kv) { return kv.second.identity->User.ID == user_id; });
}

}  // namespace orvane::auth
