// Users and their tokens.
#include <algorithm>

#include <fmt/format.h>

#include "internal/base/json.hpp"
#include "internal/store/store.hpp"
#include "internal/store/store_impl.hpp"

namespace orvane::store {

using detail::Nanos;
using detail::Session;
using detail::TimeOf;
using detail::WithSession;

namespace {

// ReadUser picks these columns by position, so the order here is part of its contract: moving or
// inserting a name shifts each later index. The INSERT and UPDATE statements below spell out their
// own lists and need the same care when a column is added.
constexpr std::string_view kUserColumns =
    "id, username, password_hash, role, cameras, must_change_password, created_at, updated_at";
// ReadToken depends on this order in the same way, and TokensOfKind repeats it by hand with a
// table prefix, so a change here has to be made in all three places.
constexpr std::string_view kTokenColumns = "id, user_id, hash, kind, name, csrf, created_at, last_used_at, expires_at";

// The cameras column: a JSON array of ids (null reads as the empty list).
Result<std::vector<std::string>> DecodeCameraList(const std::string& text) {
  // Text that does not parse, a top-level value of another type and a non-string element each end
  // in an error, with no partial list returned: ["a", 1] fails at its second element and "a" is
  // dropped.
  ORVANE_TRY_ASSIGN(json::Json j, json::Parse(text));
  std::vector<std::string> out;
  if (j.is_null()) return out;
  if (!j.is_array()) return Fail("json: cannot unmarshal " + json::TypeName(j) + " into a list of camera ids");
  for (const auto& e : j) {
    if (!e.is_string()) return Fail("json: cannot unmarshal " + json::TypeName(e) + " into a camera id");
    out.push_back(e.get<std::string>());
  }
  return out;
}

// CreateUser and UpdateUser both write the column through this function, which keeps the stored
// text in the form DecodeCameraList accepts.
std::string EncodeCameraList(const std::vector<std::string>& cameras) { return json::Dump(json::Json(cameras)); }

Result<store::User> ReadUser(const sql::Stmt& st) {
  // Index 4 is left out of the initializer because decoding it can fail; Cameras starts empty and
  // is filled in the next statement, which can return the error.
  store::User u{.ID = st.Int(0),
                .Username = st.Text(1),
                .PasswordHash = st.Text(2),
                .Role = st.Text(3),
                .Cameras = {},
                .MustChangePassword = st.Int(5) != 0,
                .CreatedAt = TimeOf(st.Int(6)),
                .UpdatedAt = TimeOf(st.Int(7))};
  ORVANE_TRY_ASSIGN(u.Cameras, DecodeCameraList(st.Text(4)));
  return u;
}

// Unlike ReadUser, this has no column that needs decoding, so it returns a plain Token. The hash
// is read as bytes, matching the sql::Blob that CreateToken binds.
store::Token ReadToken(const sql::Stmt& st) {
  return {.ID = st.Int(0),
          .UserID = st.Int(1),
          .Hash = st.Bytes(2),
          .Kind = st.Text(3),
          .Name = st.Text(4),
          .CSRF = st.Text(5),
          .CreatedAt = TimeOf(st.Int(6)),
          .LastUsedAt = TimeOf(st.Int(7)),
          .ExpiresAt = TimeOf(st.Int(8))};
}

// Runs a user query; a row whose camera list does not decode fails it.
template <class Bind>
Result<std::vector<store::User>> QueryUsers(Store::Impl& impl, const Context& ctx, const std::string& sql, Bind bind) {
  std::vector<store::User> out;
  // The callback appends to out row by row, but an error returns before out does, so the caller
  // gets either the whole list or the error, not the rows read so far.
  ORVANE_TRY(WithSession(impl, ctx, [&](Session& s) {
    return s.Query(sql, bind, [&](const sql::Stmt& st) -> Status {
      ORVANE_TRY_ASSIGN(store::User u, ReadUser(st));
      out.push_back(std::move(u));
      return {};
    });
  }));
  return out;
}

template <class Bind>
Result<std::vector<store::Token>> QueryTokens(Store::Impl& impl, const Context& ctx, const std::string& sql,
                                              Bind bind) {
  std::vector<store::Token> out;
  ORVANE_TRY(WithSession(impl, ctx, [&](Session& s) {
    return s.Query(sql, bind, [&](const sql::Stmt& st) -> Status {
      out.push_back(ReadToken(st));
      return {};
    });
  }));
  return out;
}

// Turns a list query into a single-row lookup: a query error passes through unchanged, an empty
// list becomes ErrNotFound, and otherwise the first row is moved out. Further rows are ignored
// without complaint, so the WHERE clause has to make the match unique.
template <class T>
Result<T> First(Result<std::vector<T>> rows) {
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::unexpected(ErrNotFound);
  return std::move(rows->front());
}

// Expects SQL that yields a single number in column 0, as COUNT(*) does even for an empty table.
// If there were several rows, the last one would win.
Result<std::int64_t> Count(Store::Impl& impl, const Context& ctx, std::string_view sql) {
  std::int64_t n = 0;
  ORVANE_TRY(WithSession(impl, ctx, [&](Session& s) {
    return s.Query(sql, nullptr, [&](const sql::Stmt& st) -> Status {
      n = st.Int(0);
      return {};
    });
  }));
  return n;
}

}  // namespace

// An empty camera list means no restriction rather than no access, so removing the last id from a
// user's list widens what that user can view. Ids are compared exactly, including case.
bool User::CanView(std::string_view camera_id) const {
  if (Role == "admin" || Cameras.empty()) return true;
  return std::find(Cameras.begin(), Cameras.end(), camera_id) != Cameras.end();
}

Result<std::vector<store::User>> Store::Users(const Context& ctx) {
  // ORDER BY username uses the column's NOCASE collation.
  return QueryUsers(*impl_, ctx, fmt::format("SELECT {} FROM users ORDER BY username, id", kUserColumns), nullptr);
}

Result<std::int64_t> Store::UserCount(const Context& ctx) { return Count(*impl_, ctx, "SELECT COUNT(*) FROM users"); }

Result<std::int64_t> Store::AdminCount(const Context& ctx) {
  return Count(*impl_, ctx, "SELECT COUNT(*) FROM users WHERE role = 'admin'");
}

Result<store::User> Store::User(const Context& ctx, std::int64_t id) {
  return First(QueryUsers(*impl_, ctx, fmt::format("SELECT {} FROM users WHERE id = ?", kUserColumns),
                          [&](sql::Stmt& st) { return st.Bind(id); }));
}

// The equality test uses the same column collation as the ordering in Users, so a lookup for "Bob"
// also finds "bob".
Result<store::User> Store::UserByName(const Context& ctx, std::string_view name) {
  return First(QueryUsers(*impl_, ctx, fmt::format("SELECT {} FROM users WHERE username = ?", kUserColumns),
                          [&](sql::Stmt& st) { return st.Bind(name); }));
}

Status Store::CreateUser(const Context& ctx, store::User& u) {
  // The clock is read once, so created_at and updated_at are equal on a new row and match what is
  // put back into u.
  const Time now = Now();
  return WithSession(*impl_, ctx, [&](Session& s) -> Status {
    auto r = s.Exec(
        "INSERT INTO users (username, password_hash, role, cameras, must_change_password, created_at, updated_at) "
        "VALUES (?,?,?,?,?,?,?)",
        u.Username, u.PasswordHash, u.Role, EncodeCameraList(u.Cameras), u.MustChangePassword, Nanos(now),
        Nanos(now));
    if (!r) return Fail(detail::UniqueAsExists(r.error()));
    // The row id belongs to the connection, so it must be read in this session, before another
    // insert runs on it. The caller's struct is changed only once the insert has succeeded.
    u.ID = s.conn().LastInsertRowID();
    u.CreatedAt = u.UpdatedAt = now;
    return {};
  });
}

Status Store::UpdateUser(const Context& ctx, store::User& u) {
  const Time now = Now();
  return WithSession(*impl_, ctx, [&](Session& s) -> Status {
    auto r = s.Exec(
        "UPDATE users SET username=?, password_hash=?, role=?, cameras=?, must_change_password=?, updated_at=? "
        "WHERE id=?",
        u.Username, u.PasswordHash, u.Role, EncodeCameraList(u.Cameras), u.MustChangePassword, Nanos(now), u.ID);
    if (!r) return Fail(detail::UniqueAsExists(r.error()));
    // An UPDATE that matches no row is not an SQL error, so the affected-row count is checked
    // separately. u.UpdatedAt is set after that check, and a failure leaves u as the caller passed
    // it.
    ORVANE_TRY(detail::ExpectOne(*r));
    u.UpdatedAt = now;
    return {};
  });
}

Status Store::DeleteUser(const Context& ctx, std::int64_t id) {
  return WithSession(*impl_, ctx, [&](Session& s) -> Status {
    ORVANE_TRY_ASSIGN(const std::int64_t n, s.Exec("DELETE FROM users WHERE id = ?", id));
    return detail::ExpectOne(n);
  });
}

// Fills in t.ID, t.CreatedAt and t.LastUsedAt on success; ExpiresAt is the caller's to set
// beforehand, as it is stored as given.
Status Store::CreateToken(const Context& ctx, store::Token& t) {
  const Time now = Now();
  return WithSession(*impl_, ctx, [&](Session& s) -> Status {
    ORVANE_TRY(s.Exec(
        "INSERT INTO tokens (user_id, hash, kind, name, csrf, created_at, last_used_at, expires_at) "
        "VALUES (?,?,?,?,?,?,?,?)",
        t.UserID, sql::Blob{t.Hash}, t.Kind, t.Name, t.CSRF, Nanos(now), Nanos(now), Nanos(t.ExpiresAt)));
    t.ID = s.conn().LastInsertRowID();
    t.CreatedAt = t.LastUsedAt = now;
    return {};
  });
}

Result<store::Token> Store::TokenByHash(const Context& ctx, std::string_view hash) {
  // The hash has to be bound as a blob: SQLite never treats a TEXT value as equal to a BLOB, so
  // binding it as text would miss the stored row.
  return First(QueryTokens(*impl_, ctx, fmt::format("SELECT {} FROM tokens WHERE hash = ?", kTokenColumns),
                           [&](sql::Stmt& st) { return st.Bind(sql::Blob{hash}); }));
}

// The row count is not checked, so touching a token that has been deleted meanwhile succeeds and
// changes nothing.
Status Store::TouchToken(const Context& ctx, std::int64_t id, Time last_used, Time expires) {
  return WithSession(*impl_, ctx, [&](Session& s) -> Status {
    ORVANE_TRY(
        s.Exec("UPDATE tokens SET last_used_at = ?, expires_at = ? WHERE id = ?", Nanos(last_used), Nanos(expires), id));
    return {};
  });
}

// The kind is matched literally; an empty kind is not a wildcard here, as it is in
// DeleteUserTokens.
Result<std::vector<store::Token>> Store::UserTokens(const Context& ctx, std::int64_t user_id, std::string_view kind) {
  return QueryTokens(
      *impl_, ctx,
      fmt::format("SELECT {} FROM tokens WHERE user_id = ? AND kind = ? ORDER BY created_at, id", kTokenColumns),
      [&](sql::Stmt& st) { return st.Bind(user_id, kind); });
}

Result<std::vector<UserToken>> Store::TokensOfKind(const Context& ctx, std::string_view kind) {
  std::vector<UserToken> out;
  ORVANE_TRY(WithSession(*impl_, ctx, [&](Session& s) {
    // The columns need their prefix because both tables have id and created_at. The first nine
    // follow ReadToken's order, which puts the username at index 9. The inner join leaves out
    // tokens whose user row does not exist.
    return s.Query(
        "SELECT t.id, t.user_id, t.hash, t.kind, t.name, t.csrf, t.created_at, t.last_used_at, t.expires_at, "
        "u.username FROM tokens t JOIN users u ON u.id = t.user_id WHERE t.kind = ? "
        "ORDER BY u.username, t.created_at, t.id",
        [&](sql::Stmt& st) { return st.Bind(kind); },
        [&](const sql::Stmt& st) -> Status {
          UserToken ut;
          // Assigns only the Token base part of ut; the username is added separately.
          static_cast<store::Token&>(ut) = ReadToken(st);
          ut.Username = st.Text(9);
          out.push_back(std::move(ut));
          return {};
        });
  }));
  return out;
}

// An id that exists under a different kind gives ErrNotFound, just like an unknown id.
Result<store::Token> Store::TokenOfKind(const Context& ctx, std::int64_t id, std::string_view kind) {
  return First(QueryTokens(*impl_, ctx,
                           fmt::format("SELECT {} FROM tokens WHERE id = ? AND kind = ?", kTokenColumns),
                           [&](sql::Stmt& st) { return st.Bind(id, kind); }));
}

Status Store::DeleteToken(const Context& ctx, std::int64_t user_id, std::int64_t id) {
  return WithSession(*impl_, ctx, [&](Session& s) -> Status {
    // The owner is part of the condition: if token 7 belongs to user 2, a call with user 1 matches
    // zero rows and deletes nothing, and that count goes to ExpectOne.
    ORVANE_TRY_ASSIGN(const std::int64_t n, s.Exec("DELETE FROM tokens WHERE id = ? AND user_id = ?", id, user_id));
    return detail::ExpectOne(n);
  });
}

Status Store::DeleteUserTokens(const Context& ctx, std::int64_t user_id, std::string_view kind,
                               std::int64_t keep_id) {
  return WithSession(*impl_, ctx, [&](Session& s) -> Status {
    // An empty kind removes the user's tokens of every kind. In both branches keep_id is spared,
    // and a keep_id that matches none of the user's tokens spares nothing. Deleting zero rows is a
    // success.
    if (kind.empty()) {
      ORVANE_TRY(s.Exec("DELETE FROM tokens WHERE user_id = ? AND id != ?", user_id, keep_id));
    } else {
      ORVANE_TRY(s.Exec("DELETE FROM tokens WHERE user_id = ? AND id != ? AND kind = ?", user_id, keep_id, kind));
    }
    return {};
  });
}

Status Store::DeleteExpiredTokens(const Context& ctx, Time before) {
  return WithSession(*impl_, ctx, [&](Session& s) -> Status {
    // The comparison is strict, so a token whose expiry equals before is kept.
    ORVANE_TRY(s.Exec("DELETE FROM tokens WHERE expires_at < ?", Nanos(before)));
    return {};
  });
}

}  // namespace orvane::store
