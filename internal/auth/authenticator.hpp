// Who is calling: password sign-in behind the failed-attempt limiter, API
// tokens (browser sessions and device tokens) with their CSRF values, and
// Basic logins of RTSPS players with a short-lived cache.
//
//   auth::Limiter limiter;
//   auth::Authenticator authn(store, limiter);
//   auto user = authn.Login(ctx, "192.0.2.1", "admin", password);
//   if (!user && Is(user.error(), auth::ErrTooManyAttempts)) ...
//
// One Authenticator lives as long as the service; every method is
// thread-safe. Sign-ins and Basic logins may run an argon2 check (tens of
// milliseconds, about 19 MiB): call them from worker threads, never from a
// network I/O thread. Only hashes of passwords and tokens are ever stored.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/auth/limiter.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/time.hpp"
#include "internal/store/store.hpp"

namespace orvane::auth {

inline const Error ErrInvalidCredentials = NewError("invalid username or password");
inline const Error ErrTooManyAttempts = NewError("too many failed attempts, try again later");
inline const Error ErrInvalidToken = NewError("invalid or expired token");

// The user and token operations of the store that authentication uses, with
// the store's meaning and errors. The service hands over its store::Store;
// tests wrap it to count calls or fail on cue.
class Accounts {
 public:
  virtual ~Accounts() = default;
  virtual Result<store::User> User(const Context& ctx, std::int64_t id) = 0;
  virtual Result<store::User> UserByName(const Context& ctx, std::string_view name) = 0;
  virtual Status CreateToken(const Context& ctx, store::Token& t) = 0;
  virtual Result<store::Token> TokenByHash(const Context& ctx, std::string_view hash) = 0;
  virtual Status TouchToken(const Context& ctx, std::int64_t id, Time last_used, Time expires) = 0;
  // The store's ChangeVersion: differs after any commit to the accounts by
  // anyone. Never blocks. Without it (the default) no token check is
  // answered from memory.
  virtual Result<std::uint64_t> ChangeVersion() { return Fail("no change version"); }
};
// The Accounts of a store; `s` must outlive it.
std::unique_ptr<Accounts> AccountsOf(store::Store& s);

// Who proved themselves: the user, and the token when they used one (none
// for a password).
struct Identity {
  store::User User;
  std::optional<store::Token> Token;
};

// A token just made: the text, shown once and never stored, and its row.
struct IssuedToken {
  std::string Text;
  store::Token Token;
};

// False without a token, when the token has no CSRF value or when `value`
// differs from it; compared in constant time.
bool CheckCSRF(const std::optional<store::Token>& token, std::string_view value);

class Authenticator {
 public:
  // `store` (or `accounts`) and `limiter` must outlive the Authenticator.
  Authenticator(store::Store& store, Limiter& limiter, Clock now = Now);
  Authenticator(Accounts& accounts, Limiter& limiter, Clock now = Now);
  ~Authenticator();
  Authenticator(const Authenticator&) = delete;
  Authenticator& operator=(const Authenticator&) = delete;

  // The shared limiter; the API locks addresses with its "ip:" keys.
  Limiter& limiter() const { return limiter_; }

  // A password sign-in from `ip` (without port): the user, or
  // ErrTooManyAttempts, ErrInvalidCredentials, or a store error unchanged.
  [[nodiscard]] Result<store::User> Login(const Context& ctx, std::string_view ip, std::string_view name,
                                          std::string_view password);

  // Makes and stores a token of kind "session" (12 hours, sliding, with a
  // CSRF value) or "device" (36500 days); `name` is stored as given.
  [[nodiscard]] Result<IssuedToken> NewToken(const Context& ctx, const store::User& user, std::string_view kind,
                                             std::string_view name);

  // The identity a token text proves, or ErrInvalidToken, or a store error
  // unchanged. Records the use at most once a minute per token (a session's
  // expiry slides with it); the user is read fresh every time.
  [[nodiscard]] Result<Identity> VerifyToken(const Context& ctx, std::string_view text);

  // The same answer as VerifyToken, from memory only and without waiting for
  // the store: none when it needs the database (a token not checked since
  // the last commit to the accounts by anyone, an expired one, a use to
  // record), and the caller asks VerifyToken instead. A hit is a token that
  // VerifyToken accepted and nothing committed to the database since: a
  // revoked token, a deleted session, a changed user or role is never
  // answered from memory.
  [[nodiscard]] std::optional<Identity> VerifyTokenCached(std::string_view text);
  // VerifyTokenCached without the copy: the remembered identity itself,
  // shared and never changed; null where VerifyTokenCached gives none.
  [[nodiscard]] std::shared_ptr<const Identity> CachedIdentity(std::string_view text);

  // An RTSPS Basic login: a password that is a token text must be a valid
  // token of the user named; any other password is a sign-in as Login,
  // remembered for 5 minutes. Errors: ErrTooManyAttempts,
  // ErrInvalidCredentials, or a store error.
  [[nodiscard]] Result<Identity> VerifyBasic(const Context& ctx, std::string_view ip, std::string_view name,
                                             std::string_view password);

  // Forgets every remembered Basic login of the user: after a password
  // change, a change by an administrator, or a deletion.
  void ForgetUser(std::int64_t user_id);

 private:
  struct BasicEntry {
    std::int64_t user_id;
    Time expires;
  };

  std::unique_ptr<Accounts> owned_accounts_;  // when built from a store::Store
  Accounts& accounts_;
  Limiter& limiter_;
  Clock now_;

  // The Basic cache: never held across a database call or a hash.
  std::mutex mu_;
  std::map<std::string, BasicEntry> basic_;  // key: SHA-256 of name, NUL, password
  // Counts ForgetUser calls, so a login that was checked before one does
  // not land in the cache after it.
  std::uint64_t forgets_ = 0;

  // Tokens VerifyToken accepted, each with the store's ChangeVersion read
  // before its rows were: valid while the version stays. At most
  // kMaxCachedTokens; never held across a database call.
  struct CachedToken {
    std::shared_ptr<const Identity> identity;  // never null
    std::uint64_t version;
  };
  // The key is already a uniform digest: its first bytes are the hash.
  struct DigestHash {
    std::size_t operator()(const std::string& digest) const noexcept;
  };
  static constexpr std::size_t kMaxCachedTokens = 4096;
  std::mutex token_mu_;
  std::unordered_map<std::string, CachedToken, DigestHash> tokens_;  // key: SHA-256 of the token text
};

}  // namespace orvane::auth
