// Administrators manage the accounts: list, create, change, delete.
#include <cctype>

#include "internal/api/server_internal.hpp"
#include "internal/auth/password.hpp"

namespace orvane::api {

// Handles the account list and each account's creation, change and deletion, and holds the camera
// id rule that the account's camera list is checked against. Requests are decoded and validated
// before the store is written, and changes leave an audit entry. Changing and deleting take the
// same admin_mu around reading the user, counting administrators and writing, so that one
// administrator always remains. After the write, the authenticator is told to forget the user, and
// a new password also removes the user's tokens, except the one the caller is using.
void DropInitialPassword(Server& s, const store::User& u);

// "^[a-z0-9][a-z0-9_-]{0,63}$"
bool ValidCameraID(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  // Plain ASCII ranges, so the result doesn't depend on the locale. "front-door_1" passes; "Front"
  // and "-door" fail.
  const auto lower_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!lower_digit(id[0])) return false;
  for (char c : id.substr(1))
    if (!lower_digit(c) && c != '_' && c != '-') return false;
  return true;
}

namespace {

// "^[A-Za-z0-9._@-]{1,64}$"
bool ValidUsername(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '@' && c != '-') return false;
  return true;
}

bool ValidCameraList(const std::vector<std::string>& list) {
  // Bounds the list before walking it. An empty list is valid, and ids are checked for their form,
  // not for whether such a camera exists.
  if (list.size() > 1000) return false;
  for (const auto& id : list)
    if (!ValidCameraID(id)) return false;
  return true;
}

bool ValidRole(std::string_view role) { return role == "admin" || role == "viewer"; }

// A list of texts from a request body; a non-list or a non-text entry is a type error.
Status ReadTexts(const json::Json& v, std::vector<std::string>& out) {
  if (!v.is_array()) return Fail("cameras: want list, got " + json::TypeName(v));
  std::vector<std::string> list;
  for (const auto& e : v) {
    if (!e.is_string()) return Fail("cameras: want string, got " + json::TypeName(e));
    list.push_back(e.get<std::string>());
  }
  // Assigned only once every entry has passed, so a failure leaves the caller's list untouched.
  out = std::move(list);
  return {};
}

class Users {
 public:
  explicit Users(Server& s) : s_(s) {}

  void Audit(Request& r, std::string_view action, std::string_view detail) {
    const auth::Identity* id = IdentityOf(r);
    if (auto st = s_.Store->Audit(r.ctx, id ? id->User.Username : "", RemoteIP(r), action, detail); !st)
      Log("audit: {}", st.error().what());
  }

  std::optional<std::int64_t> UserID(ResponseWriter& w, const Request& r) {
    auto id = ParseID(r.Param("id"));
    // The error is already answered here; on an empty result the caller must return without
    // writing anything more.
    if (!id) WriteError(w, 400, "invalid user id");
    return id;
  }

  // Whether `u` is the last administrator. Only an answer taken under
  // admin_mu may allow a change: the count must still hold when it is written.
  Result<bool> LastAdmin(Request& r, const store::User& u) {
    // Removing or demoting a viewer can't lower the number of administrators, so no count is
    // needed.
    if (u.Role != "admin") return false;
    auto n = s_.Store->AdminCount(r.ctx);
    // Passed on as an error and not as "no", which would let the change through on an unknown
    // count.
    if (!n) return Fail(n.error());
    // The count includes this user: 1 means nobody else is left, 2 means one other remains.
    return *n < 2;
  }

  void List(ResponseWriter& w, Request& r) {
    auto users = s_.Store->Users(r.ctx);
    if (!users) return InternalError(w, users.error());
    json::OrderedJson out = json::OrderedJson::array();
    for (const auto& u : *users) out.push_back(UserJSON(u));
    WriteJSON(w, 200, out);
  }

  void Create(ResponseWriter& w, Request& r) {
    std::string name, password, role;
    std::vector<std::string> cameras;
    if (!Decode(w, r, [&](const json::Json& j) -> Status {
          // "cameras" is read by ReadTexts and taken out of this copy, so that the decoder sees
          // only the fields it is told about. A body that isn't an object goes to the decoder as
          // it is.
          json::Json rest = j;
          if (j.is_object() && j.contains("cameras")) {
            // Null counts as not given and leaves the list empty. The contains test above is
            // needed because indexing a constant JSON object with a missing key is undefined.
            if (!j["cameras"].is_null()) ORVANE_TRY(ReadTexts(j["cameras"], cameras));
            rest.erase("cameras");
          }
          return json::ObjectDecoder(rest, true)
              .Field("username", name)
              .Field("password", password)
              .Field("role", role)
              .Finish();
        }))
      return;
    if (!ValidUsername(name)) return WriteError(w, 400, "username must be 1–64 letters, digits or . _ @ -");
    if (!ValidRole(role)) return WriteError(w, 400, "role must be admin or viewer");
    if (!ValidCameraList(cameras)) return WriteError(w, 400, "cameras must be a list of camera ids");
    if (auto st = auth::CheckPasswordPolicy(password); !st) return WriteError(w, 400, st.error().what());
    // Deriving the hash is slow on purpose, so it comes after every cheap check has passed.
    auto hash = auth::HashPassword(password);
    if (!hash) return InternalError(w, hash.error());
    // An administrator chose this password, so the new user is made to replace it.
    store::User u{.Username = name, .PasswordHash = *hash, .Role = role, .Cameras = cameras, .MustChangePassword = true};
    if (auto st = s_.Store->CreateUser(r.ctx, u); !st) return StoreError(w, st.error(), "user");
    Audit(r, "user.create", fmt::format("{} ({})", u.Username, u.Role));
    WriteJSON(w, 201, UserJSON(u));
  }

  void Update(ResponseWriter& w, Request& r) {
    auto id = UserID(w, r);
    if (!id) return;
    // Optional, so that a field left out can be told from one that is given; only given fields are
    // changed.
    std::optional<std::string> role, password;
    std::optional<std::vector<std::string>> cameras;
    if (!Decode(w, r, [&](const json::Json& j) -> Status {
          json::Json rest = j;
          if (j.is_object() && j.contains("cameras")) {
            // Null keeps the current list, while [] replaces it with an empty one.
            if (!j["cameras"].is_null()) {
              std::vector<std::string> list;
              ORVANE_TRY(ReadTexts(j["cameras"], list));
              cameras = std::move(list);
            }
            rest.erase("cameras");
          }
          return json::ObjectDecoder(rest, true).Field("role", role).Field("password", password).Finish();
        }))
      return;
    auto found = s_.Store->User(r.ctx, *id);
    if (!found) return StoreError(w, found.error(), "user");
    if (role && !ValidRole(*role)) return WriteError(w, 400, "role must be admin or viewer");
    // Checked here too, before the other fields, so that a refused demotion
    // answers 409 whatever else the body carries; the check under the lock
    // below is the one that decides.
    if (role && *role == "viewer") {
      auto last = LastAdmin(r, *found);
      if (!last) return InternalError(w, last.error());
      if (*last) return WriteError(w, 409, "cannot demote the last administrator");
    }
    if (cameras && !ValidCameraList(*cameras)) return WriteError(w, 400, "cameras must be a list of camera ids");
    // Hashed before the lock is taken, so that the slow derivation doesn't hold up other account
    // changes.
    std::string hash;
    if (password) {
      if (auto st = auth::CheckPasswordPolicy(*password); !st) return WriteError(w, 400, st.error().what());
      auto h = auth::HashPassword(*password);
      if (!h) return InternalError(w, h.error());
      hash = std::move(*h);
    }
    const auth::Identity* caller = IdentityOf(r);
    // Decides two things below: whether the new password must be changed again, and whether the
    // caller's token survives.
    const bool self = caller->User.ID == *id;
    store::User u;
    {
      // The count and the change under one lock: two administrators
      // demoting each other at once must leave one of them an administrator.
      std::lock_guard lock(s_.Internals().admin_mu);
      // Read again, because the row may have changed since the first read. UpdateUser gets the
      // whole user, so writing back the earlier copy could undo another administrator's change.
      auto fresh = s_.Store->User(r.ctx, *id);
      if (!fresh) return StoreError(w, fresh.error(), "user");
      u = std::move(*fresh);
      if (role) {
        if (*role == "viewer") {
          auto last = LastAdmin(r, u);
          if (!last) return InternalError(w, last.error());
          if (*last) return WriteError(w, 409, "cannot demote the last administrator");
        }
        u.Role = *role;
      }
      if (cameras) u.Cameras = *cameras;
      if (password) {
        u.PasswordHash = hash;
        // A password set for someone else must be replaced by its owner; one chosen for oneself
        // stands.
        u.MustChangePassword = !self;
      }
      if (auto st = s_.Store->UpdateUser(r.ctx, u); !st) return StoreError(w, st.error(), "user");
    }
    if (password) {
      // Administrators who change their own password keep the token they are using. In every other
      // case keep is 0.
      const std::int64_t keep = self && caller->Token ? caller->Token->ID : 0;
      if (auto st = s_.Store->DeleteUserTokens(r.ctx, u.ID, "", keep); !st) return InternalError(w, st.error());
    }
    // Done for role and camera changes too, not just for passwords, and after the lock is
    // released.
    s_.Auth->ForgetUser(u.ID);
    if (password) DropInitialPassword(s_, u);
    Audit(r, "user.update", u.Username);
    WriteJSON(w, 200, UserJSON(u));
  }

  void Delete(ResponseWriter& w, Request& r) {
    auto id = UserID(w, r);
    if (!id) return;
    store::User u;
    {
      // The same lock as in Update, so that a deletion and a demotion can't both count two
      // administrators and together leave none.
      std::lock_guard lock(s_.Internals().admin_mu);
      auto found = s_.Store->User(r.ctx, *id);
      if (!found) return StoreError(w, found.error(), "user");
      u = std::move(*found);
      auto last = LastAdmin(r, u);
      if (!last) return InternalError(w, last.error());
      if (*last) return WriteError(w, 409, "cannot delete the last administrator");
      // A user who is already gone counts as deleted, since the wanted result is there.
      if (auto st = s_.Store->DeleteUser(r.ctx, u.ID); !st && !Is(st.error(), store::ErrNotFound))
        return InternalError(w, st.error());
    }
    s_.Auth->ForgetUser(u.ID);
    Audit(r, "user.delete", u.Username);
    w.WriteHeader(204);
  }

 private:
  Server& s_;
};

}  // namespace

void RegisterUserRoutes(Server& s, Router& router, const std::function<HttpHandler(Access, HttpHandler)>& wrap) {
  auto h = std::make_shared<Users>(s);
  // Routes go to the ordinary lane unless they name another.
  const auto add = [&](const char* method, const char* pattern, void (Users::*fn)(ResponseWriter&, Request&),
                       Lane lane = Lane::kOrdinary) {
    router.Handle(method, pattern, wrap(Access::kAdmin, [h, fn](ResponseWriter& w, Request& r) { ((*h).*fn)(w, r); }),
                  {}, lane);
  };
  add("GET", "users", &Users::List);
  // Creating a user and setting a password derive hashes (the password lane).
  add("POST", "users", &Users::Create, Lane::kPassword);
  // The lane is fixed per route, so a change of role or cameras alone also uses the password lane.
  add("PUT", "users/{id}", &Users::Update, Lane::kPassword);
  add("DELETE", "users/{id}", &Users::Delete);
}

}  // namespace orvane::api
