/*
 * Exercises the store's user and token methods against a real database file. Each fixture test
 * opens a new store in its own temporary directory, fills it through MakeUser and MakeToken and
 * reads the rows back through the store. Where the stored form matters, the test looks at or
 * alters the same file with plain SQL through Sqlite3. Expected failures are told apart by
 * matching the error against ErrNotFound or ErrAlreadyExists. CanView is checked on its own, on
 * values that never reach the database.
 */
#include <gtest/gtest.h>

#include "internal/store/store.hpp"
#include "internal/store/sqlite3_testing.hpp"

namespace orvane::store {
namespace {

using testing::Sqlite3;
using testing::TempDir;

class UsersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = Store::Open(dir_.File("u.db"));
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the bodies can use store_
    // without a null check.
    ASSERT_TRUE(s) << s.error().what();
    store_ = std::move(*s);
  }
  // Returns the user as CreateUser left it, with the new ID filled in, which the tests pass on to
  // MakeToken and the lookups. The check is EXPECT because ASSERT cannot be used in a function
  // that returns a value.
  store::User MakeUser(const std::string& name, const std::string& role = "viewer") {
    store::User u{.Username = name, .PasswordHash = "$argon2id$x", .Role = role};
    EXPECT_TRUE(store_->CreateUser(ctx_, u));
    return u;
  }
  // The default expiry, 4e18 ns, is 4e9 seconds after the epoch, in the year 2096. It still fits a
  // signed 64-bit count, which ends near 9.2e18.
  store::Token MakeToken(std::int64_t user_id, const std::string& hash, const std::string& kind,
                         Time expires = FromUnixNanos(4'000'000'000'000'000'000)) {
    store::Token t{.UserID = user_id, .Hash = hash, .Kind = kind, .Name = "phone", .CSRF = "c", .ExpiresAt = expires};
    EXPECT_TRUE(store_->CreateToken(ctx_, t));
    return t;
  }
  // Members are destroyed in reverse order, so store_ goes before the directory that holds its
  // file.
  TempDir dir_;
  Context ctx_;
  std::unique_ptr<Store> store_;
};

TEST_F(UsersTest, CreateReadUpdate) {
  // Taken before the insert, so it is a lower bound for CreatedAt.
  const Time before = Now();
  store::User u{.Username = "admin",
                .PasswordHash = "$argon2id$v=19$m=19456,t=2,p=1$c2FsdA$aGFzaA",
                .Role = "admin",
                .Cameras = {"door", "yard"},
                .MustChangePassword = true};
  ASSERT_TRUE(store_->CreateUser(ctx_, u));
  // CreateUser writes the ID and both times back into the caller's object.
  EXPECT_GT(u.ID, 0);
  EXPECT_GE(u.CreatedAt, before);
  EXPECT_EQ(u.CreatedAt, u.UpdatedAt);

  auto got = store_->User(ctx_, u.ID);
  ASSERT_TRUE(got) << got.error().what();
  EXPECT_EQ(got->Username, "admin");
  EXPECT_EQ(got->PasswordHash, u.PasswordHash);
  EXPECT_EQ(got->Role, "admin");
  EXPECT_EQ(got->Cameras, (std::vector<std::string>{"door", "yard"}));
  EXPECT_TRUE(got->MustChangePassword);
  EXPECT_EQ(got->CreatedAt, u.CreatedAt);

  auto by_name = store_->UserByName(ctx_, "ADMIN");
  ASSERT_TRUE(by_name) << "names compare without regard to letter case";
  EXPECT_EQ(by_name->ID, u.ID);

  // Name, list and flag all change, two of them to empty and false, so an update that skipped such
  // values would fail below.
  u.Username = "root";
  u.Cameras.clear();
  u.MustChangePassword = false;
  ASSERT_TRUE(store_->UpdateUser(ctx_, u));
  got = store_->User(ctx_, u.ID);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Username, "root");
  EXPECT_TRUE(got->Cameras.empty());
  EXPECT_FALSE(got->MustChangePassword);
  // The caller's object and the stored row must agree on the update time.
  EXPECT_EQ(got->UpdatedAt, u.UpdatedAt);
  // No WHERE is needed, as the table holds one row.
  EXPECT_EQ(Sqlite3(dir_.File("u.db"), "SELECT cameras FROM users;").out, "[]\n") << "an empty list is stored as []";
}

TEST_F(UsersTest, NotFoundAndAlreadyExists) {
  auto admin = MakeUser("admin", "admin");
  // Differs from the first user only in letter case, so the unique rule for names must ignore case
  // as the lookup does.
  auto dup = store::User{.Username = "Admin", .PasswordHash = "h", .Role = "viewer"};
  auto s = store_->CreateUser(ctx_, dup);
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), ErrAlreadyExists)) << s.error().what();

  auto bob = MakeUser("bob");
  // A rename must meet the same rule as an insert: bob cannot take a name that differs from
  // admin's only in case.
  bob.Username = "ADMIN";
  s = store_->UpdateUser(ctx_, bob);
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), ErrAlreadyExists));

  // No row has ID 999, so update, delete and read must each report the missing row instead of
  // passing silently.
  store::User ghost{.ID = 999, .Username = "ghost", .PasswordHash = "h", .Role = "viewer"};
  EXPECT_TRUE(Is(store_->UpdateUser(ctx_, ghost).error(), ErrNotFound));
  EXPECT_TRUE(Is(store_->DeleteUser(ctx_, 999).error(), ErrNotFound));
  EXPECT_TRUE(Is(store_->User(ctx_, 999).error(), ErrNotFound));
  EXPECT_TRUE(Is(store_->UserByName(ctx_, "nobody").error(), ErrNotFound));
  // Pins the exact wording of both errors.
  EXPECT_EQ(ErrNotFound.what(), "not found");
  EXPECT_EQ(ErrAlreadyExists.what(), "already exists");
}

TEST_F(UsersTest, ListsAndCounts) {
  // Created out of name order and with one capital: a byte-wise sort would put Bob before alice.
  MakeUser("carol");
  MakeUser("Bob", "admin");
  MakeUser("alice");
  MakeUser("dave", "admin");
  auto users = store_->Users(ctx_);
  ASSERT_TRUE(users);
  std::vector<std::string> names;
  for (const auto& u : *users) names.push_back(u.Username);
  EXPECT_EQ(names, (std::vector<std::string>{"alice", "Bob", "carol", "dave"})) << "letter case ignored";
  EXPECT_EQ(*store_->UserCount(ctx_), 4);
  EXPECT_EQ(*store_->AdminCount(ctx_), 2);
}

TEST_F(UsersTest, UndecodableCameraListFailsTheRead) {
  auto u = MakeUser("eve");
  // Plain SQL puts text that is not a complete JSON list behind the store's back. The read has to
  // fail, not fall back to an empty list, because an empty list lets a viewer see a camera (see
  // CanView).
  ASSERT_EQ(Sqlite3(dir_.File("u.db"), "UPDATE users SET cameras = '{' WHERE username = 'eve';").exit_code, 0);
  EXPECT_FALSE(store_->User(ctx_, u.ID));
  EXPECT_FALSE(store_->Users(ctx_)) << "a list that meets the row fails";
}

TEST(User, CanView) {
  struct Case {
    const char* role;
    std::vector<std::string> cameras;
    const char* camera;
    bool want;
  };
  // An admin passes whatever the list says. A viewer with an empty list passes too, and one with
  // entries needs an exact match, letter case included.
  const Case cases[] = {
      {"admin", {"yard"}, "door", true},
      {"viewer", {}, "door", true},
      {"viewer", {"yard", "door"}, "door", true},
      {"viewer", {"yard"}, "door", false},
      {"viewer", {"Door"}, "door", false},
  };
  for (const Case& c : cases) {
    store::User u{.Role = c.role, .Cameras = c.cameras};
    EXPECT_EQ(u.CanView(c.camera), c.want) << c.role << " " << c.camera;
  }
}

TEST_F(UsersTest, TokensByHashAndKind) {
  auto u = MakeUser("admin", "admin");
  // The second byte is zero, so the length is given: built from the literal alone, the string
  // would end after one byte.
  const std::string hash("\x9f\x00\x86\xd0\x81\x88\x4c\x7d\x65\x9a\x2f\xea\xa0\xc5\x5a\xd0", 16);
  const Time before = Now();
  auto t = MakeToken(u.ID, hash, "session");
  EXPECT_GT(t.ID, 0);
  EXPECT_GE(t.CreatedAt, before);
  // A new token counts as used at the moment it was made.
  EXPECT_EQ(t.CreatedAt, t.LastUsedAt);

  auto got = store_->TokenByHash(ctx_, hash);
  ASSERT_TRUE(got) << got.error().what();
  EXPECT_EQ(got->ID, t.ID);
  EXPECT_EQ(got->UserID, u.ID);
  EXPECT_EQ(got->Hash, hash);
  EXPECT_EQ(got->Kind, "session");
  EXPECT_EQ(got->Name, "phone");
  EXPECT_EQ(got->CSRF, "c");
  EXPECT_EQ(got->ExpiresAt, t.ExpiresAt);
  // Stored as a blob of all 16 bytes, so the zero byte did not cut it short.
  EXPECT_EQ(Sqlite3(dir_.File("u.db"), "SELECT typeof(hash), length(hash) FROM tokens;").out, "blob|16\n");
  // A 15-byte prefix must not match; the whole hash is compared.
  EXPECT_TRUE(Is(store_->TokenByHash(ctx_, hash.substr(0, 15)).error(), ErrNotFound));

  EXPECT_TRUE(store_->TokenOfKind(ctx_, t.ID, "session"));
  // The row exists, but the wrong kind gives the same answer as no row.
  EXPECT_TRUE(Is(store_->TokenOfKind(ctx_, t.ID, "device").error(), ErrNotFound));

  // Another kind does not help: a hash is unique across kinds.
  auto dup = store::Token{.UserID = u.ID, .Hash = hash, .Kind = "device"};
  auto s = store_->CreateToken(ctx_, dup);
  ASSERT_FALSE(s);
  EXPECT_FALSE(Is(s.error(), ErrAlreadyExists)) << "a duplicate hash is a plain database error";

  // The new expiry is 43,200 seconds, or 12 hours, after the use. It is earlier than the one the
  // token was made with, so TouchToken must write the value as given and not keep the later one.
  const Time used = FromUnixNanos(1'700'000'000'000'000'000);
  const Time expires = FromUnixNanos(1'700'043'200'000'000'000);
  ASSERT_TRUE(store_->TouchToken(ctx_, t.ID, used, expires));
  got = store_->TokenByHash(ctx_, hash);
  EXPECT_EQ(got->LastUsedAt, used);
  EXPECT_EQ(got->ExpiresAt, expires);
  EXPECT_TRUE(store_->TouchToken(ctx_, 999, used, expires)) << "a missing row is no error";
}

TEST_F(UsersTest, TokenListsAndDeletes) {
  auto zed = MakeUser("zed");
  auto amy = MakeUser("Amy");
  // zed and his token come first, so creation order alone cannot produce the order expected from
  // TokensOfKind.
  auto z1 = MakeToken(zed.ID, "z1", "device");
  auto a1 = MakeToken(amy.ID, "a1", "device");
  auto a2 = MakeToken(amy.ID, "a2", "device");
  auto as = MakeToken(amy.ID, "as", "session");

  // Filters by both user and kind: the session and zed's device stay out.
  auto mine = store_->UserTokens(ctx_, amy.ID, "device");
  ASSERT_TRUE(mine);
  ASSERT_EQ(mine->size(), 2u);
  EXPECT_EQ((*mine)[0].ID, a1.ID);
  EXPECT_EQ((*mine)[1].ID, a2.ID);

  // Spans all users, adds each owner's name to the token and groups by that name.
  auto all = store_->TokensOfKind(ctx_, "device");
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].Username, "Amy");
  EXPECT_EQ((*all)[0].ID, a1.ID);
  EXPECT_EQ((*all)[1].ID, a2.ID);
  EXPECT_EQ((*all)[2].Username, "zed");
  EXPECT_EQ((*all)[2].Hash, "z1");

  // Both IDs must match. The refused call leaves the token in place, as the owner's delete on the
  // next line shows.
  EXPECT_TRUE(Is(store_->DeleteToken(ctx_, zed.ID, a1.ID).error(), ErrNotFound)) << "another user's token";
  ASSERT_TRUE(store_->DeleteToken(ctx_, amy.ID, a1.ID));
  EXPECT_TRUE(Is(store_->DeleteToken(ctx_, amy.ID, a1.ID).error(), ErrNotFound));
  (void)as;
  (void)z1;
}

TEST_F(UsersTest, DeleteUserTokens) {
  struct Case {
    const char* name;
    const char* kind;
    int keep;  // index into the tokens, -1 = none
    std::vector<std::string> left;
  };
  // With keep at 0 and kind session, s2 goes, s1 is spared and d1 is untouched because of its
  // kind.
  const Case cases[] = {
      {"sessions but the current", "session", 0, {"s1", "d1"}},
      {"all sessions", "session", -1, {"d1"}},
      {"every kind but one", "", 2, {"d1"}},
      {"everything", "", -1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one store, so the case name goes into user names and hashes to keep them
    // unique.
    auto u = MakeUser(std::string("user-") + c.name);
    auto other = MakeUser(std::string("other-") + c.name);
    // A braced list is evaluated left to right, so the indexes used by keep are s1 = 0, s2 = 1 and
    // d1 = 2.
    std::vector<store::Token> tokens = {MakeToken(u.ID, c.name + std::string("s1"), "session"),
                                        MakeToken(u.ID, c.name + std::string("s2"), "session"),
                                        MakeToken(u.ID, c.name + std::string("d1"), "device")};
    MakeToken(other.ID, c.name + std::string("o1"), "session");
    // Token IDs start above 0, so passing 0 spares none.
    ASSERT_TRUE(store_->DeleteUserTokens(ctx_, u.ID, c.kind, c.keep >= 0 ? tokens[c.keep].ID : 0));
    std::vector<std::string> left;
    // Sessions are read before devices, which fixes the order the expected lists are written in.
    for (const char* kind : {"session", "device"}) {
      auto tokens_left = store_->UserTokens(ctx_, u.ID, kind);
      ASSERT_TRUE(tokens_left);
      // The last two characters drop the case name again and leave s1, s2 or d1.
      for (const auto& t : *tokens_left) left.push_back(t.Hash.substr(t.Hash.size() - 2));
    }
    EXPECT_EQ(left, c.left);
    EXPECT_EQ(store_->UserTokens(ctx_, other.ID, "session")->size(), 1u) << "other users keep theirs";
  }
}

TEST_F(UsersTest, DeleteUserTakesItsTokensAndExpiryPrunes) {
  auto u = MakeUser("gone");
  auto keep = MakeUser("kept");
  // Has the far default expiry and is looked up before the prune, so only the user's deletion can
  // explain its loss.
  MakeToken(u.ID, "g1", "session");
  MakeToken(keep.ID, "k1", "session", FromUnixNanos(100));
  MakeToken(keep.ID, "k2", "session", FromUnixNanos(300));
  ASSERT_TRUE(store_->DeleteUser(ctx_, u.ID));
  EXPECT_TRUE(Is(store_->TokenByHash(ctx_, "g1").error(), ErrNotFound)) << "cascade";

  // The cutoff of 200 lies between the two expiries: 100 is pruned and 300 stays.
  ASSERT_TRUE(store_->DeleteExpiredTokens(ctx_, FromUnixNanos(200)));
  EXPECT_FALSE(store_->TokenByHash(ctx_, "k1"));
  EXPECT_TRUE(store_->TokenByHash(ctx_, "k2"));
}

}  // namespace
}  // namespace orvane::store
