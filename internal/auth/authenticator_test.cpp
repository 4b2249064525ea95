/*
 * Runs the Authenticator against a real store in a temporary directory, with time standing still
 * unless a test moves it. Most tests go through a fixture whose Accounts wrapper counts store
 * calls, returns chosen errors and runs a hook in the middle of a check. Limiter and Authenticator
 * read one hand-moved clock, so locks, expiries and cache lifetimes are stepped over without
 * sleeping. Whether an answer came from memory shows in differences: of the wrapper's lookup count
 * for tokens, and of the argon2 count from Derivations for Basic logins.
 */
#include "internal/auth/authenticator.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>

#include "internal/auth/password.hpp"
#include "internal/base/bytes.hpp"
#include "internal/base/crypto.hpp"
#include "internal/base/text.hpp"
#include "internal/store/sqlite3_testing.hpp"

namespace orvane::auth {
namespace {

using namespace std::chrono_literals;

// The real store on a temporary file, seen through Accounts so the tests can
// count calls and fail them on cue.
class Recorded final : public Accounts {
 public:
  // The adapter made here keeps only a reference to the store, so the store has to live longer
  // than this wrapper.
  explicit Recorded(store::Store& s) : real_(AccountsOf(s)) {}

  // Counted before the chosen error is returned, so a lookup made to fail still counts. Zero
  // therefore means that the code under test turned the text away before asking the store.
  int token_lookups = 0;
  int touches = 0;
  std::optional<Error> user_by_name_error;  // returned instead of the row
  std::optional<Error> user_error;
  std::optional<Error> touch_error;
  std::optional<Error> token_error;
  // Runs on the thread that called User, so a hook that blocks also holds up the Authenticator
  // method that is waiting for the row.
  std::function<void()> on_user;  // runs inside User, before the read
  bool versioned = false;  // passes the store's ChangeVersion on; without it nothing is cached

  Result<store::User> User(const Context& ctx, std::int64_t id) override {
    if (on_user) on_user();
    if (user_error) return std::unexpected(*user_error);
    return real_->User(ctx, id);
  }
  Result<store::User> UserByName(const Context& ctx, std::string_view name) override {
    if (user_by_name_error) return std::unexpected(*user_by_name_error);
    return real_->UserByName(ctx, name);
  }
  Status CreateToken(const Context& ctx, store::Token& t) override { return real_->CreateToken(ctx, t); }
  Result<store::Token> TokenByHash(const Context& ctx, std::string_view hash) override {
    ++token_lookups;
    if (token_error) return std::unexpected(*token_error);
    return real_->TokenByHash(ctx, hash);
  }
  Status TouchToken(const Context& ctx, std::int64_t id, Time last_used, Time expires) override {
    ++touches;
    if (touch_error) return std::unexpected(*touch_error);
    return real_->TouchToken(ctx, id, last_used, expires);
  }
  // With `versioned` off this falls back to the base class, which answers with an error.
  // VerifyToken then skips storing the identity, and CachedIdentity finds nothing to return.
  Result<std::uint64_t> ChangeVersion() override {
    if (!versioned) return Accounts::ChangeVersion();
    return real_->ChangeVersion();
  }

 private:
  std::unique_ptr<Accounts> real_;
};

// Member order matters here. Members are built from top to bottom and destroyed in reverse, so the
// Authenticator goes before the limiter and the accounts it refers to, and those go before the
// store and its directory.
class AuthenticatorTest : public ::testing::Test {
 protected:
  // Each object refers to the one made before it, so the order is store, wrapper, Authenticator.
  // The users are written straight to the store and leave the wrapper's counters at zero.
  void SetUp() override {
    auto s = store::Store::Open(tmp_.File("orvane.db"));
    ASSERT_TRUE(s) << s.error().what();
    store_ = std::move(*s);
    accounts_ = std::make_unique<Recorded>(*store_);
    authn_ = std::make_unique<Authenticator>(*accounts_, limiter_, clock_fn_);
    alice_ = AddUser("alice", "alice's password");
    bob_ = AddUser("bob", "bob's password!");
  }

  // The returned copy carries the ID of the new row, which the tests compare with what sign-ins
  // return. Hashing the password costs argon2 work of its own, one reason why tests compare
  // Derivations with an earlier reading and not with a fixed total.
  store::User AddUser(const std::string& name, const std::string& password) {
    store::User u;
    u.Username = name;
    u.PasswordHash = HashPassword(password).value();
    u.Role = "viewer";
    EXPECT_TRUE(store_->CreateUser(ctx_, u));
    return u;
  }

  // Starts at the real time, as the store stamps rows with it.
  Time now_ = Now();
  // Reads `now_` at each call and not once, so `now_ += 1s` in a test moves time for the limiter
  // and the Authenticator together.
  Clock clock_fn_ = [this] { return now_; };
  Context ctx_;
  store::testing::TempDir tmp_;
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<Recorded> accounts_;
  // Has to be declared after `clock_fn_`, which must already be built when the limiter is given
  // it.
  Limiter limiter_{clock_fn_};
  std::unique_ptr<Authenticator> authn_;
  store::User alice_, bob_;
};

// ---- Login

TEST_F(AuthenticatorTest, LoginChecksThePassword) {
  auto ok = authn_->Login(ctx_, "192.0.2.1", "ALICE", "alice's password");
  ASSERT_TRUE(ok) << ok.error().what();
  EXPECT_EQ(ok->ID, alice_.ID);

  // An unknown name and a wrong password must give the same error and text, or the answer would
  // tell which names exist. The three failures stay below the six that lock, so none of them turns
  // into ErrTooManyAttempts.
  for (const auto& [name, password] : {std::pair{"alice", "wrong"}, std::pair{"nobody", "alice's password"},
                                       std::pair{"alice", ""}}) {
    SCOPED_TRACE(name);
    auto bad = authn_->Login(ctx_, "192.0.2.1", name, password);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(Is(bad.error(), ErrInvalidCredentials)) << bad.error().what();
    EXPECT_EQ(bad.error().what(), "invalid username or password");
  }
}

// Login asks the limiter before it looks at the password. The sixth attempt still gets in with
// five failures counted, and its own failure sets the lock; from then on even the right password
// is refused until the lock ends.
TEST_F(AuthenticatorTest, LoginLocksAfterTheSixthFailureUntilTheLockEnds) {
  for (int i = 1; i <= 5; ++i) {
    auto r = authn_->Login(ctx_, "192.0.2.1", "alice", "wrong");
    ASSERT_TRUE(Is(r.error(), ErrInvalidCredentials)) << "failure " << i;
  }
  EXPECT_TRUE(Is(authn_->Login(ctx_, "192.0.2.1", "alice", "wrong").error(), ErrInvalidCredentials))
      << "the sixth is still answered, and locks";
  auto locked = authn_->Login(ctx_, "192.0.2.1", "alice", "alice's password");
  ASSERT_FALSE(locked);
  EXPECT_TRUE(Is(locked.error(), ErrTooManyAttempts));
  EXPECT_EQ(locked.error().what(), "too many failed attempts, try again later");

  now_ += 1s;
  ASSERT_TRUE(authn_->Login(ctx_, "192.0.2.1", "alice", "alice's password")) << "the 1 s lock is over";
  // The success cleared both the address and the name. Five new failures are again one short of a
  // lock; added to the earlier six they would have locked the name.
  for (int i = 1; i <= 5; ++i) (void)authn_->Login(ctx_, "192.0.2.1", "alice", "wrong");
  EXPECT_TRUE(limiter_.Allowed("user:alice").first) << "the success started the count again";
}

TEST_F(AuthenticatorTest, UnknownNamesCountForTheAddressOnlyAndCostACheck) {
  // The decoy hash is made at the process's first unknown name, from another address.
  (void)authn_->Login(ctx_, "198.51.100.99", "nobody", "guess");
  // Read after the warm-up call, because the first unknown name also makes the decoy hash and
  // would add its cost to the count.
  const auto before = Derivations();
  for (int i = 0; i < 6; ++i) (void)authn_->Login(ctx_, "192.0.2.1", "carol", "guess");
  EXPECT_EQ(Derivations() - before, 6u) << "each unknown name costs one argon2 check, like a known one";
  EXPECT_TRUE(Is(authn_->Login(ctx_, "192.0.2.1", "alice", "alice's password").error(), ErrTooManyAttempts));
  EXPECT_TRUE(limiter_.Allowed("user:carol").first) << "a name that does not exist is not counted";
  EXPECT_TRUE(authn_->Login(ctx_, "192.0.2.2", "alice", "alice's password")) << "other addresses are free";
}

TEST_F(AuthenticatorTest, WrongPasswordsFromManyAddressesLockTheName) {
  for (int i = 0; i < 6; ++i) (void)authn_->Login(ctx_, "192.0.2." + std::to_string(10 + i), "Alice", "wrong");
  auto r = authn_->Login(ctx_, "198.51.100.7", "alice", "alice's password");
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrTooManyAttempts));
  EXPECT_TRUE(authn_->Login(ctx_, "198.51.100.7", "bob", "bob's password!"));
}

TEST_F(AuthenticatorTest, LoginPassesStoreErrorsThroughWithoutCounting) {
  const Error broken = NewError("database is locked");
  accounts_->user_by_name_error = broken;
  // Seven rounds are one more than it takes to lock: if store errors were counted, the last round
  // would return ErrTooManyAttempts in place of the store's own error.
  for (int i = 0; i < 7; ++i) {
    auto r = authn_->Login(ctx_, "192.0.2.1", "alice", "alice's password");
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), broken));
  }
  EXPECT_TRUE(limiter_.Allowed("ip:192.0.2.1").first);
  EXPECT_TRUE(limiter_.Allowed("user:alice").first);
}

// ---- tokens

TEST_F(AuthenticatorTest, NewTokenMakesAndStoresTheKinds) {
  auto session = authn_->NewToken(ctx_, alice_, "session", "");
  ASSERT_TRUE(session) << session.error().what();
  // The prefix has 5 characters, and 32 bytes are 256 bits, which take 43 base64 characters of 6
  // bits without padding: 5 + 43 = 48.
  EXPECT_EQ(session->Text.size(), 48u);
  EXPECT_TRUE(session->Text.starts_with("onvr_"));
  // A text that does not decode becomes an empty string here, so the size check fails in the
  // ordinary way.
  EXPECT_EQ(Base64Decode(session->Text.substr(5), Base64::kRawURL).value_or("").size(), 32u);
  EXPECT_EQ(session->Token.CSRF.size(), 48u);
  EXPECT_TRUE(session->Token.CSRF.starts_with("onvr_"));
  EXPECT_NE(session->Token.CSRF, session->Text);
  // Exact equality works because the test clock does not move between the call and the check.
  EXPECT_EQ(session->Token.ExpiresAt, now_ + 12h);
  EXPECT_EQ(session->Token.UserID, alice_.ID);
  // The ID comes from the store: CreateToken fills it into the row, which NewToken then hands out
  // with the text.
  EXPECT_GT(session->Token.ID, 0);

  auto stored = store_->TokenByHash(ctx_, crypto::Sha256(session->Text));
  ASSERT_TRUE(stored) << "only the SHA-256 of the text is kept";
  EXPECT_EQ(stored->Kind, "session");
  EXPECT_EQ(stored->CSRF, session->Token.CSRF);

  auto device = authn_->NewToken(ctx_, alice_, "device", "Kitchen tablet");
  ASSERT_TRUE(device);
  EXPECT_TRUE(device->Token.CSRF.empty());
  EXPECT_EQ(device->Token.ExpiresAt, now_ + 36500 * 24h);
  EXPECT_EQ(store_->TokenByHash(ctx_, crypto::Sha256(device->Text))->Name, "Kitchen tablet");

  auto other = authn_->NewToken(ctx_, alice_, "api", "x");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().what(), "unknown token kind \"api\"");
}

TEST_F(AuthenticatorTest, VerifyTokenAppliesTheLifetimes) {
  struct Use {
    Duration after;  // since the previous step
    bool valid;
  };
  struct Case {
    const char* name;
    const char* kind;
    std::vector<Use> uses;
  };
  // A token is still good at the very moment it expires, since only a later time is refused. In
  // the 12 h case the first use, at 12 h - 1 s, moves the expiry to 12 h after itself; the second
  // comes exactly then, passes and moves it again; the third comes one second too late.
  const Case cases[] = {
      {"fresh session", "session", {{0s, true}}},
      {"session unused for 12 h", "session", {{12h - 1s, true}, {12h, true}, {12h + 1s, false}}},
      {"session slides with use", "session", {{11h, true}, {11h, true}, {11h, true}}},
      // Used every 11 hours: its expiry keeps sliding, but 7 days after its
      // creation it ends (15 * 11 h = 165 h < 168 h, 16 * 11 h = 176 h).
      {"session ends after 7 days",
       "session",
       {{11h, true}, {11h, true}, {11h, true}, {11h, true}, {11h, true}, {11h, true}, {11h, true}, {11h, true},
        {11h, true}, {11h, true}, {11h, true}, {11h, true}, {11h, true}, {11h, true}, {11h, true}, {11h, false}}},
      {"device unused for years", "device", {{3 * 365 * 24h, true}, {20 * 365 * 24h, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows are stamped with the real time, so each case starts from it again. The second and third
    // cases leave the clock about 36 h and 33 h further on; without the reset the next session
    // would seem 69 h old at its start and reach the 7-day limit too early.
    now_ = Now();
    auto issued = authn_->NewToken(ctx_, alice_, c.kind, "");
    ASSERT_TRUE(issued);
    const Time start = now_;
    for (const Use& u : c.uses) {
      now_ += u.after;
      SCOPED_TRACE(FormatDuration(now_ - start));
      auto id = authn_->VerifyToken(ctx_, issued->Text);
      ASSERT_EQ(id.has_value(), u.valid) << (id ? "valid" : id.error().what());
      if (!id) {
        EXPECT_TRUE(Is(id.error(), ErrInvalidToken));
        EXPECT_EQ(id.error().what(), "invalid or expired token");
        continue;
      }
      EXPECT_EQ(id->User.ID, alice_.ID);
      ASSERT_TRUE(id->Token);
      const Time want_expiry = std::string(c.kind) == "session" ? now_ + 12h : issued->Token.ExpiresAt;
      // The first check of the fresh session is the one step within the 60 s gap, so nothing is
      // written and the issued expiry stands. The other valid steps record a use: a session then
      // expires 12 h from now, while a device token keeps the expiry it was given.
      EXPECT_EQ(id->Token->ExpiresAt, u.after > 60s ? want_expiry : issued->Token.ExpiresAt);
    }
  }
}

// Memory answers only for a token checked since the last commit to the
// database by anyone, and only what VerifyToken would answer now.
TEST_F(AuthenticatorTest, VerifyTokenCachedAnswersOnlyWhileNothingChanged) {
  // The path of the fixture's own database, so that one case can change it from a separate sqlite3
  // process, behind the back of the open store.
  const std::string db = tmp_.File("orvane.db");
  {
    auto issued = authn_->NewToken(ctx_, alice_, "session", "");
    ASSERT_TRUE(authn_->VerifyToken(ctx_, issued->Text));
    EXPECT_FALSE(authn_->VerifyTokenCached(issued->Text)) << "accounts without a change version";
  }
  accounts_->versioned = true;
  struct Case {
    const char* name;
    std::function<void(const IssuedToken&)> change;
    bool valid_after;  // what VerifyToken answers after the change
  };
  const Case cases[] = {
      {"nothing changed", [](const IssuedToken&) {}, true},
      {"an unrelated commit", [&](const IssuedToken&) { ASSERT_TRUE(store_->Audit(ctx_, "x", "", "test", "")); }, true},
      {"role changed",
       [&](const IssuedToken&) {
         // The fixture's copy is changed along with the row, because later checks and later cases
         // compare the returned role with `alice_.Role`.
         alice_.Role = alice_.Role == "admin" ? "viewer" : "admin";
         ASSERT_TRUE(store_->UpdateUser(ctx_, alice_));
       },
       true},
      {"revoked by another process",
       [&](const IssuedToken& t) {
         auto r = store::testing::Sqlite3(db, "DELETE FROM tokens WHERE id = " + std::to_string(t.Token.ID));
         ASSERT_EQ(r.exit_code, 0) << r.out;
       },
       false},
      {"revoked here", [&](const IssuedToken& t) { ASSERT_TRUE(store_->DeleteToken(ctx_, alice_.ID, t.Token.ID)); }, false},
      {"a use to record", [&](const IssuedToken&) { now_ += 61s; }, true},
      {"expired", [&](const IssuedToken&) { now_ += 12h + 1s; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An earlier case may have left the clock 61 s ahead. The first VerifyToken would then record
    // a use, that commit would change the version, and the identity just remembered would already
    // be stale when the test expects a hit.
    now_ = Now();
    auto issued = authn_->NewToken(ctx_, alice_, "session", "");
    ASSERT_TRUE(issued);
    // Making a token does not put it in memory; only a successful VerifyToken does.
    EXPECT_FALSE(authn_->VerifyTokenCached(issued->Text)) << "never checked";
    auto checked = authn_->VerifyToken(ctx_, issued->Text);
    ASSERT_TRUE(checked);
    const int lookups = accounts_->token_lookups;
    auto hit = authn_->VerifyTokenCached(issued->Text);
    ASSERT_TRUE(hit);
    EXPECT_EQ(accounts_->token_lookups, lookups) << "answered without the store";
    EXPECT_EQ(hit->User.ID, alice_.ID);
    EXPECT_EQ(hit->User.Role, alice_.Role);
    ASSERT_TRUE(hit->Token);
    EXPECT_EQ(hit->Token->CSRF, issued->Token.CSRF);
    // At 49 bytes this text passes the prefix and length checks, but its digest is another key, so
    // it finds no entry.
    EXPECT_FALSE(authn_->VerifyTokenCached(issued->Text + "x"));

    c.change(*issued);
    // A failed sign-in's audit row is such a commit: one outsider must not
    // send every signed-in user back to the store.
    const bool unchanged =
        std::string_view(c.name) == "nothing changed" || std::string_view(c.name) == "an unrelated commit";
    EXPECT_EQ(authn_->VerifyTokenCached(issued->Text).has_value(), unchanged);
    auto after = authn_->VerifyToken(ctx_, issued->Text);
    EXPECT_EQ(after.has_value(), c.valid_after);
    if (after) {
      EXPECT_EQ(after->User.Role, alice_.Role);
    }
    // Checked again, it is known again only when valid. Recording a use is
    // a commit of its own: the check after it is the one remembered.
    if (after) {
      EXPECT_TRUE(authn_->VerifyToken(ctx_, issued->Text));
    }
    EXPECT_EQ(authn_->VerifyTokenCached(issued->Text).has_value(), c.valid_after);
  }
}

// The command line changes accounts through its own store on the same file
// while the service runs: each such commit ends what the cache may answer.
TEST_F(AuthenticatorTest, VerifyTokenCachedSeesCommitsOfASecondStore) {
  accounts_->versioned = true;
  // A second connection to the same file, whose commits the first store must notice through its
  // change version. Nothing in this process tells the Authenticator about them.
  auto other = store::Store::Open(tmp_.File("orvane.db"));
  ASSERT_TRUE(other) << other.error().what();
  struct Case {
    const char* name;
    std::function<void(const IssuedToken&)> change;
    bool valid_after;
  };
  // The cases share alice's row and run in this order. Removing her has to come last, as the cases
  // before it still issue tokens to her.
  const Case cases[] = {
      {"token revoked", [&](const IssuedToken& t) { ASSERT_TRUE((*other)->DeleteToken(ctx_, alice_.ID, t.Token.ID)); },
       false},
      {"password reset",
       [&](const IssuedToken&) {
         auto u = (*other)->User(ctx_, alice_.ID);
         ASSERT_TRUE(u);
         u->PasswordHash = HashPassword("a new password").value();
         u->MustChangePassword = true;
         ASSERT_TRUE((*other)->UpdateUser(ctx_, *u));
       },
       true},
      {"user removed", [&](const IssuedToken&) { ASSERT_TRUE((*other)->DeleteUser(ctx_, alice_.ID)); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto issued = authn_->NewToken(ctx_, alice_, "device", "");
    ASSERT_TRUE(issued);
    ASSERT_TRUE(authn_->VerifyToken(ctx_, issued->Text));
    auto hit = authn_->CachedIdentity(issued->Text);
    ASSERT_TRUE(hit);

    c.change(*issued);
    EXPECT_FALSE(authn_->CachedIdentity(issued->Text)) << "answered from memory after the commit";
    auto after = authn_->VerifyToken(ctx_, issued->Text);
    ASSERT_EQ(after.has_value(), c.valid_after);
    // Reached by the password reset alone. VerifyToken reads the user again and replaces the stale
    // entry; as the clock has not moved, it records no use, so the new entry can be served at
    // once.
    if (after) {
      EXPECT_TRUE(after->User.MustChangePassword) << "the new row";
      auto again = authn_->CachedIdentity(issued->Text);
      ASSERT_TRUE(again);
      EXPECT_TRUE(again->User.MustChangePassword);
    }
  }
}

// Texts with a wrong prefix or more than 128 bytes must be turned away before they are hashed and
// looked up, so that long junk costs no database work. The limit itself is allowed: 5 + 123 = 128
// bytes reach the store, 5 + 124 = 129 do not.
TEST_F(AuthenticatorTest, VerifyTokenRefusesBadTextsWithoutALookup) {
  auto issued = authn_->NewToken(ctx_, alice_, "device", "");
  ASSERT_TRUE(issued);
  const std::string cases[] = {
      "",
      issued->Text.substr(5),                           // no prefix
      "ONVR_" + issued->Text.substr(5),                 // prefix in other case
      "onvr_" + std::string(124, 'A'),                  // 129 bytes
      issued->Text + std::string(129 - 48, 'A'),        // a real one, lengthened past 128
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    auto r = authn_->VerifyToken(ctx_, text);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrInvalidToken));
  }
  EXPECT_EQ(accounts_->token_lookups, 0);

  auto unknown = authn_->VerifyToken(ctx_, "onvr_" + std::string(123, 'A'));  // 128 bytes: looked up
  EXPECT_TRUE(Is(unknown.error(), ErrInvalidToken));
  EXPECT_EQ(accounts_->token_lookups, 1);
}

// The gap runs from the last recorded use, not from the last check. The use at 2 min is written,
// the one 30 s later is not and leaves the recorded time alone, so 31 s after that the gap is 61 s
// and the second write follows.
TEST_F(AuthenticatorTest, VerifyTokenTouchesAtMostOnceAMinute) {
  auto issued = authn_->NewToken(ctx_, alice_, "device", "");
  ASSERT_TRUE(issued);
  now_ += 2min;
  ASSERT_TRUE(authn_->VerifyToken(ctx_, issued->Text));
  now_ += 30s;
  auto second = authn_->VerifyToken(ctx_, issued->Text);
  ASSERT_TRUE(second);
  EXPECT_EQ(accounts_->touches, 1) << "used twice within 60 s: touched once";
  EXPECT_EQ(second->Token->LastUsedAt, now_ - 30s);
  EXPECT_EQ(store_->TokenByHash(ctx_, crypto::Sha256(issued->Text))->LastUsedAt, now_ - 30s);
  now_ += 31s;
  ASSERT_TRUE(authn_->VerifyToken(ctx_, issued->Text));
  EXPECT_EQ(accounts_->touches, 2);
}

// A successful write at 2 h would have moved the expiry to 14 h after the issue. When it fails,
// the returned identity must keep the old 12 h, or the caller would be told of a lifetime that the
// row does not have.
TEST_F(AuthenticatorTest, VerifyTokenIgnoresAFailedTouch) {
  auto issued = authn_->NewToken(ctx_, alice_, "session", "");
  ASSERT_TRUE(issued);
  accounts_->touch_error = NewError("disk I/O error");
  now_ += 2h;
  auto id = authn_->VerifyToken(ctx_, issued->Text);
  ASSERT_TRUE(id) << id.error().what();
  EXPECT_EQ(id->Token->ExpiresAt, issued->Token.ExpiresAt) << "the record keeps what the row holds";
  EXPECT_EQ(id->Token->LastUsedAt, issued->Token.LastUsedAt);
}

TEST_F(AuthenticatorTest, VerifyTokenOfAUserThatIsGone) {
  auto issued = authn_->NewToken(ctx_, alice_, "device", "");
  ASSERT_TRUE(issued);
  // The token row is still there and only the user is reported missing, a state that deleting the
  // user for real does not leave behind. The error is wrapped to show that Is looks through the
  // wrapping.
  accounts_->user_error = Wrap(store::ErrNotFound, "user 1");
  EXPECT_TRUE(Is(authn_->VerifyToken(ctx_, issued->Text).error(), ErrInvalidToken));
  const Error broken = NewError("database is locked");
  accounts_->user_error = broken;
  EXPECT_TRUE(Is(authn_->VerifyToken(ctx_, issued->Text).error(), broken)) << "other errors pass through";
  accounts_->user_error.reset();
  ASSERT_TRUE(store_->DeleteUser(ctx_, alice_.ID));
  EXPECT_TRUE(Is(authn_->VerifyToken(ctx_, issued->Text).error(), ErrInvalidToken)) << "tokens go with the user";
}

TEST(CheckCSRF, ComparesWithTheSessionValue) {
  store::Token with;
  with.CSRF = "onvr_abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJK";
  store::Token without;
  struct Case {
    const char* name;
    std::optional<store::Token> token;
    std::string value;
    bool want;
  };
  // The token without a value is compared with an empty string on purpose: the two are equal, so
  // only the separate check for an empty CSRF refuses them. The value of the same length differs
  // in its last character alone, so a comparison that stopped early would accept it.
  const Case cases[] = {
      {"no token", std::nullopt, "x", false},
      {"token without a value", without, "", false},
      {"same value", with, with.CSRF, true},
      {"other value of the same length", with, "onvr_abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJX", false},
      {"prefix", with, with.CSRF.substr(0, 10), false},
      {"empty", with, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CheckCSRF(c.token, c.value), c.want);
  }
}

// ---- Basic logins of RTSPS players

TEST_F(AuthenticatorTest, VerifyBasicRemembersALoginForFiveMinutes) {
  const auto before = Derivations();
  // A hit does not renew the entry. The check at minute 0 sets the expiry to minute 5, the uses at
  // minutes 1 and 2 leave it there, and the loop ends at minute 3.
  for (int i = 0; i < 3; ++i) {
    auto id = authn_->VerifyBasic(ctx_, "192.0.2.1", "alice", "alice's password");
    ASSERT_TRUE(id) << id.error().what();
    EXPECT_EQ(id->User.ID, alice_.ID);
    EXPECT_FALSE(id->Token);
    now_ += 1min;
  }
  EXPECT_EQ(Derivations() - before, 1u) << "one argon2 check for three requests within 5 minutes";

  now_ += 2min + 1s;  // 5 minutes and a second after the check
  ASSERT_TRUE(authn_->VerifyBasic(ctx_, "192.0.2.1", "alice", "alice's password"));
  EXPECT_EQ(Derivations() - before, 2u) << "the entry expired";

  authn_->ForgetUser(bob_.ID);
  ASSERT_TRUE(authn_->VerifyBasic(ctx_, "192.0.2.1", "ALICE", "alice's password"));
  EXPECT_EQ(Derivations() - before, 2u) << "another user's change keeps alice's entry; the name's case is no matter";

  authn_->ForgetUser(alice_.ID);
  ASSERT_TRUE(authn_->VerifyBasic(ctx_, "192.0.2.1", "alice", "alice's password"));
  EXPECT_EQ(Derivations() - before, 3u) << "checked again after ForgetUser";
}

// The cache key is a digest of the lowered name and the exact password, so a trailing space or
// another user's name misses it and goes through a full sign-in. The good login in the middle
// clears the two failures before it, which keeps the address clear of a lock throughout.
TEST_F(AuthenticatorTest, VerifyBasicCachesOnlySuccessAndOnlyForThatPassword) {
  const auto before = Derivations();
  for (int i = 0; i < 2; ++i)
    EXPECT_TRUE(Is(authn_->VerifyBasic(ctx_, "192.0.2.1", "alice", "wrong").error(), ErrInvalidCredentials));
  EXPECT_EQ(Derivations() - before, 2u);
  ASSERT_TRUE(authn_->VerifyBasic(ctx_, "192.0.2.1", "alice", "alice's password"));
  EXPECT_TRUE(Is(authn_->VerifyBasic(ctx_, "192.0.2.1", "alice", "alice's password ").error(), ErrInvalidCredentials));
  EXPECT_TRUE(Is(authn_->VerifyBasic(ctx_, "192.0.2.1", "bob", "alice's password").error(), ErrInvalidCredentials));
}

TEST_F(AuthenticatorTest, VerifyBasicTakesTokensOfTheNamedUser) {
  auto device = authn_->NewToken(ctx_, alice_, "device", "VLC");
  auto session = authn_->NewToken(ctx_, alice_, "session", "");
  ASSERT_TRUE(device && session);

  for (const auto* issued : {&*device, &*session}) {
    auto id = authn_->VerifyBasic(ctx_, "192.0.2.1", "ALICE", issued->Text);
    ASSERT_TRUE(id) << id.error().what();
    EXPECT_EQ(id->User.ID, alice_.ID);
    ASSERT_TRUE(id->Token);
    EXPECT_EQ(id->Token->ID, issued->Token.ID);
  }

  // Someone else's name with alice's token: refused, and counted for the address.
  for (int i = 1; i <= 6; ++i) {
    auto r = authn_->VerifyBasic(ctx_, "192.0.2.9", "bob", device->Text);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrInvalidCredentials));
  }
  // The right name with a good token is refused now, because the limiter is asked about the
  // address before the token is checked.
  EXPECT_TRUE(Is(authn_->VerifyBasic(ctx_, "192.0.2.9", "alice", device->Text).error(), ErrTooManyAttempts));
  EXPECT_TRUE(limiter_.Allowed("user:bob").first) << "token failures lock the address only";

  // The prefix alone sends this password down the token path. The ErrInvalidToken found there is
  // reported as ErrInvalidCredentials, the same answer as for a wrong password.
  EXPECT_TRUE(Is(authn_->VerifyBasic(ctx_, "192.0.2.1", "alice", "onvr_nonsense").error(), ErrInvalidCredentials));

  // A store failure is no wrong token: it passes through and counts nothing.
  const Error broken = NewError("database is locked");
  accounts_->token_error = broken;
  for (int i = 0; i < 7; ++i)
    EXPECT_TRUE(Is(authn_->VerifyBasic(ctx_, "192.0.2.3", "alice", device->Text).error(), broken));
  EXPECT_TRUE(limiter_.Allowed("ip:192.0.2.3").first);
}

TEST_F(AuthenticatorTest, VerifyBasicReadsTheUserOutsideTheCacheLock) {
  // Fills the cache, so that the second login takes the remembered user ID and reads the row
  // through User, where the hook is waiting.
  ASSERT_TRUE(authn_->VerifyBasic(ctx_, "192.0.2.1", "alice", "alice's password"));
  // While the cached user is read from the store, another thread changes a
  // user (ForgetUser takes the cache lock): it must not wait for the read.
  // The other thread's future lives out here: were the lock held, it could
  // only finish once VerifyBasic has returned.
  std::future<void> done;
  bool forget_waited = false;
  accounts_->on_user = [&] {
    done = std::async(std::launch::async, [&] { authn_->ForgetUser(bob_.ID); });
    // ForgetUser normally ends at once. If VerifyBasic held the cache lock during the read, the
    // other thread could not go on until this hook returned, and the wait would run out after 2 s.
    forget_waited = done.wait_for(2s) != std::future_status::ready;
  };
  ASSERT_TRUE(authn_->VerifyBasic(ctx_, "192.0.2.1", "alice", "alice's password"));
  done.wait();
  EXPECT_FALSE(forget_waited);
}

TEST_F(AuthenticatorTest, VerifyBasicDoesNotCacheALoginCheckedBeforeForgetUser) {
  // A password change lands while a player's login with the old password is
  // being checked: the old password must not be remembered afterwards.
  bool once = false;
  // Runs the hook after the user row is read and before Login checks the password against it,
  // which is the window where a password change can slip in. The hook is set later than the
  // Authenticator is built because it calls that Authenticator.
  struct ForgetOnLookup final : public Accounts {
    Accounts& inner;
    std::function<void()> hook;
    explicit ForgetOnLookup(Accounts& a) : inner(a) {}
    Result<store::User> User(const Context& c, std::int64_t id) override { return inner.User(c, id); }
    Result<store::User> UserByName(const Context& c, std::string_view n) override {
      auto u = inner.UserByName(c, n);
      if (hook) hook();
      return u;
    }
    Status CreateToken(const Context& c, store::Token& t) override { return inner.CreateToken(c, t); }
    Result<store::Token> TokenByHash(const Context& c, std::string_view h) override { return inner.TokenByHash(c, h); }
    Status TouchToken(const Context& c, std::int64_t id, Time l, Time e) override { return inner.TouchToken(c, id, l, e); }
  } racing(*accounts_);
  Authenticator authn(racing, limiter_, clock_fn_);
  racing.hook = [&] {
    // Only the first lookup is disturbed. VerifyBasic noted 0 forgets at its start and finds 1
    // after the check, so it returns the login without remembering it; the second login sees 1
    // both times and is cached, and the third is answered from that entry.
    if (!once) authn.ForgetUser(alice_.ID);
    once = true;
  };
  const auto before = Derivations();
  ASSERT_TRUE(authn.VerifyBasic(ctx_, "192.0.2.1", "alice", "alice's password"));
  ASSERT_TRUE(authn.VerifyBasic(ctx_, "192.0.2.1", "alice", "alice's password"));
  EXPECT_EQ(Derivations() - before, 2u) << "the first result was not cached";
  ASSERT_TRUE(authn.VerifyBasic(ctx_, "192.0.2.1", "alice", "alice's password"));
  EXPECT_EQ(Derivations() - before, 2u) << "the second was";
}

// Covers the constructor that takes a store and owns its adapter, with the real clock and no
// wrapper between. Store and limiter are declared before the Authenticator because it keeps
// references to them and must be destroyed first.
TEST(Authenticator, WorksOverTheStoreItself) {
  store::testing::TempDir tmp;
  auto s = store::Store::Open(tmp.File("orvane.db"));
  ASSERT_TRUE(s) << s.error().what();
  store::User u;
  u.Username = "admin";
  u.PasswordHash = HashPassword("first password").value();
  u.Role = "admin";
  Context ctx;
  ASSERT_TRUE((*s)->CreateUser(ctx, u));
  Limiter limiter;
  Authenticator authn(**s, limiter);
  EXPECT_EQ(&authn.limiter(), &limiter);
  auto user = authn.Login(ctx, "127.0.0.1", "Admin", "first password");
  ASSERT_TRUE(user) << user.error().what();
  auto issued = authn.NewToken(ctx, *user, "session", "");
  ASSERT_TRUE(issued);
  auto id = authn.VerifyToken(ctx, issued->Text);
  ASSERT_TRUE(id) << id.error().what();
  EXPECT_EQ(id->User.Username, "admin");
  // The identity's token was read back from the database by its hash, so this also shows that the
  // CSRF value survives being stored.
  EXPECT_TRUE(CheckCSRF(id->Token, issued->Token.CSRF));
}

}  // namespace
}  // namespace orvane::auth
