// Sign-in, sessions, first-start setup, device tokens and GET info.
#include <arpa/inet.h>

#include <cstdio>
#include <filesystem>

#include "internal/base/address.hpp"
#include "internal/api/server_internal.hpp"
#include "internal/auth/password.hpp"
#include "internal/base/text.hpp"
#include "internal/net/conn.hpp"

namespace orvane::api {

namespace {

// Signs users in and out, runs first-start setup, and issues, lists and deletes tokens, answering
// in JSON. Sessions holds nothing but a reference to the Server, so the state lives in the store,
// the authenticator, the initial password file and the server's internals. Login and PostSetup
// both end in StartSession, which issues a session token and sends it as a cookie and in the body.
// SetupAdmin decides whether setup is open, and DropInitialPassword removes the file that decision
// depends on. Handlers behind signed-in or administrator access take the user from IdentityOf and
// use it without a null check, so they must stay behind that access.
constexpr std::string_view kSessionCookie = "onvr_session";

// Max-Age 604800 is 7 × 24 × 3600 seconds, a week. HttpOnly hides the cookie from page scripts,
// and SameSite=Strict keeps browsers from sending it with requests that start on other sites.
void SetSessionCookie(ResponseWriter& w, std::string_view token) {
  w.Header().Add("Set-Cookie", fmt::format("{}={}; Path=/; Max-Age=604800; HttpOnly; Secure; SameSite=Strict",
                                           kSessionCookie, token));
}
// A browser replaces a cookie only when name and path match, so both must stay as in
// SetSessionCookie. Max-Age=0 makes it expire at once.
void ClearCookie(ResponseWriter& w) {
  w.Header().Add("Set-Cookie", fmt::format("{}=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Strict", kSessionCookie));
}

// A user name as a failed sign-in sent it: its first 64 characters and "…".
std::string CutName(std::string_view name) {
  std::size_t pos = 0, runes = 0;
  while (pos < name.size() && runes < 64) {
    // At least one byte per step, so the loop moves on even if the decoder reports size 0.
    pos += std::max<std::size_t>(1, DecodeRune(name.substr(pos)).size);
    ++runes;
  }
  // A name of exactly 64 characters ends here whole, without the ellipsis; one of 70 ASCII letters
  // goes on and keeps its first 64.
  if (pos >= name.size()) return std::string(name);
  return std::string(name.substr(0, pos)) + "…";
}

// The User-Agent as a session's name, at most 256 bytes, cut before a
// character rather than inside one.
std::string TokenName(std::string_view agent) {
  constexpr std::size_t kMax = 256;
  if (agent.size() <= kMax) return std::string(agent);
  // agent[cut] is the first byte left out. If it is a UTF-8 continuation byte (10xxxxxx), the cut
  // would split a character and moves back to its lead byte: a three-byte character at offsets 255
  // to 257 gives cut 255.
  std::size_t cut = kMax;
  while (cut > 0 && (static_cast<unsigned char>(agent[cut]) & 0xC0) == 0x80) --cut;
  return std::string(agent.substr(0, cut));
}

// Shared by the user's own list and the administrator's list. The token's secret text is not among
// the fields, so a listing cannot reveal it.
json::OrderedJson TokenJSON(const store::Token& t) {
  json::OrderedJson j;
  j["id"] = t.ID;
  j["name"] = t.Name;
  j["created_at"] = TimeJSON(t.CreatedAt);
  j["last_used_at"] = TimeJSON(t.LastUsedAt);
  return j;
}

// True for loopback, private and link-local clients, judged by the address RemoteIP reports.
// SetupAdmin relies on it to keep first-start setup closed to other networks. Text that parses as
// neither IPv6 nor IPv4 counts as not local.
bool LocalClient(const Request& r) {
  std::string host = RemoteIP(r);
  unsigned char a6[16];
  in_addr a4{};
  if (::inet_pton(AF_INET6, host.c_str(), a6) == 1) {
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    // An IPv4 client on a dual-stack socket appears as ::ffff:a.b.c.d. Its last four bytes go on
    // to the IPv4 ranges below; otherwise a LAN client would be refused.
    if (std::memcmp(a6, kMapped, 12) == 0) {
      std::memcpy(&a4, a6 + 12, 4);
    } else {
      static const unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
      if (std::memcmp(a6, kLoopback, 16) == 0) return true;
      // The mask drops the lowest bit, so both fc and fd as first byte match.
      if ((a6[0] & 0xfe) == 0xfc) return true;                  // fc00::/7
      // Ten bits are fixed: all of fe and the top two of the next byte, so fe80 to febf match.
      if (a6[0] == 0xfe && (a6[1] & 0xc0) == 0x80) return true;  // fe80::/10
      return false;
    }
  } else if (::inet_pton(AF_INET, host.c_str(), &a4) != 1) {
    return false;
  }
  // inet_pton and the mapped bytes are in network order; the shifts below need host order.
  const std::uint32_t ip = ntohl(a4.s_addr);
  const auto in = [ip](std::uint32_t net, int bits) { return (ip >> (32 - bits)) == (net >> (32 - bits)); };
  return in(0x7f000000, 8) || in(0x0a000000, 8) || in(0xac100000, 12) || in(0xc0a80000, 16) || in(0xa9fe0000, 16);
}

class Sessions {
 public:
  explicit Sessions(Server& s) : s_(s) {}

  // The administrator while first-start setup is open for this request.
  Result<std::optional<store::User>> SetupAdmin(const Request& r) {
    // The cheap conditions come first: a remote client or a server without web setup costs no disk
    // or store access.
    if (!s_.WebSetup || s_.InitialPasswordFile.empty() || !LocalClient(r)) return std::nullopt;
    std::error_code ec;
    // With the error code overload a failed check does not throw; it reads as a missing file, so
    // setup stays closed.
    if (!std::filesystem::exists(s_.InitialPasswordFile, ec)) return std::nullopt;
    auto u = s_.Store->UserByName(r.ctx, "admin");
    if (!u) {
      // No such user means a closed setup, an empty result. Other store failures go back as
      // errors, which the callers answer as internal ones.
      if (Is(u.error(), store::ErrNotFound)) return std::nullopt;
      return Fail(u.error());
    }
    // Once a password has been chosen the flag is false and setup is closed, even if the file is
    // still on disk.
    if (!u->MustChangePassword || u->Role != "admin") return std::nullopt;
    return std::optional<store::User>(std::move(*u));
  }

  // Call it with the record as saved, after MustChangePassword has been cleared; with the flag
  // still set it returns without touching the file. Users other than admin never cause a removal.
  void DropInitialPassword(const store::User& u) {
    if (s_.InitialPasswordFile.empty() || !EqualFold(u.Username, "admin") || u.MustChangePassword) return;
    std::error_code ec;
    std::filesystem::remove(s_.InitialPasswordFile, ec);
    // A file that is already gone is no error for remove. A real failure is just logged, since the
    // password change itself is already stored.
    if (ec) InternalLog(fmt::format("remove {}: {}", s_.InitialPasswordFile, ec.message()));
  }

  // The last step of Login and PostSetup; the caller has already verified or set the password. It
  // answers the request itself, on failure too, so nothing may be written after it.
  void StartSession(ResponseWriter& w, Request& r, const store::User& u) {
    auto issued = s_.Auth->NewToken(r.ctx, u, "session", TokenName(r.headers.Get("User-Agent")));
    if (!issued) return InternalError(w, issued.error());
    SetSessionCookie(w, issued->Text);
    json::OrderedJson j;
    // The same token as in the cookie, for clients that do not keep cookies.
    j["token"] = issued->Text;
    j["csrf_token"] = issued->Token.CSRF;
    j["expires_at"] = TimeJSON(issued->Token.ExpiresAt);
    j["user"] = UserJSON(u);
    WriteJSON(w, 200, j);
  }

  // Records the signed-in user, or an empty name when the request carries no identity.
  void Audit(Request& r, std::string_view action, std::string_view detail) {
    const auth::Identity* id = IdentityOf(r);
    AuditAs(r, id ? id->User.Username : "", action, detail);
  }
  // For requests without an identity, such as sign-in, where the caller supplies the name. A
  // failed write is logged and the request goes on.
  void AuditAs(Request& r, std::string_view user, std::string_view action, std::string_view detail) {
    if (auto st = s_.Store->Audit(r.ctx, user, RemoteIP(r), action, detail); !st)
      Log("audit: {}", st.error().what());
  }

  void Login(ResponseWriter& w, Request& r) {
    std::string name, password;
    if (!Decode(w, r, [&](const json::Json& j) {
          return json::ObjectDecoder(j, true).Field("username", name).Field("password", password).Finish();
        }))
      return;
    const std::string ip = RemoteIP(r);
    auto u = s_.Auth->Login(r.ctx, ip, name, password);
    if (!u) {
      if (Is(u.error(), auth::ErrTooManyAttempts)) {
        // A locked-out client may keep trying, so the entry is written only when First agrees for
        // this address and time; the 429 is sent either way.
        if (s_.Internals().lockouts.First(ip, s_.Now())) AuditAs(r, CutName(name), "login.locked", "");
        return WriteError(w, 429, auth::ErrTooManyAttempts.what());
      }
      if (Is(u.error(), auth::ErrInvalidCredentials)) {
        AuditAs(r, CutName(name), "login.failed", "");
        return WriteError(w, 401, auth::ErrInvalidCredentials.what());
      }
      return InternalError(w, u.error());
    }
    // The name from the stored record, not the one typed.
    AuditAs(r, u->Username, "login", "");
    StartSession(w, r, *u);
  }

  void Logout(ResponseWriter& w, Request& r) {
    const auth::Identity* id = IdentityOf(r);
    // A request made with a device token leaves that token valid; signing out ends sessions only.
    if (id->Token && id->Token->Kind == "session") {
      // A token that is already gone counts as signed out, so a repeated or concurrent logout
      // still succeeds.
      if (auto st = s_.Store->DeleteToken(r.ctx, id->User.ID, id->Token->ID); !st && !Is(st.error(), store::ErrNotFound))
        return InternalError(w, st.error());
    }
    ClearCookie(w);
    Audit(r, "logout", "");
    w.WriteHeader(204);
  }

  void Me(ResponseWriter& w, Request& r) {
    // Written as text, the same bytes as the tree's dump: the most frequent
    // call of the web page and of device clients (bench/api_https.sh).
    const auth::Identity* id = IdentityOf(r);
    std::string body = R"({"user":)";
    AppendUserJSON(body, id->User);
    // The CSRF token belongs to a session; a device client gets the user alone.
    if (id->Token && id->Token->Kind == "session") {
      body += R"(,"csrf_token":)";
      json::AppendString(body, id->Token->CSRF);
    }
    body += "}\n";
    w.Header().Set("Content-Type", "application/json; charset=utf-8");
    w.WriteHeader(200);
    (void)w.Write(body);
  }

  void ChangePassword(ResponseWriter& w, Request& r) {
    std::string current, fresh;
    if (!Decode(w, r, [&](const json::Json& j) {
          return json::ObjectDecoder(j, true).Field("current_password", current).Field("new_password", fresh).Finish();
        }))
      return;
    const auth::Identity* id = IdentityOf(r);
    // The current password goes through the same check as a sign-in, so too many wrong guesses
    // here answer 429 as well.
    auto checked = s_.Auth->Login(r.ctx, RemoteIP(r), id->User.Username, current);
    if (!checked) {
      if (Is(checked.error(), auth::ErrTooManyAttempts)) return WriteError(w, 429, auth::ErrTooManyAttempts.what());
      // 403 rather than the 401 of Login: the request is signed in, and just the typed password is
      // wrong.
      if (Is(checked.error(), auth::ErrInvalidCredentials)) return WriteError(w, 403, "current password is wrong");
      return InternalError(w, checked.error());
    }
    // Policy and sameness are checked before the costly hash is derived.
    if (auto st = auth::CheckPasswordPolicy(fresh); !st) return WriteError(w, 400, st.error().what());
    if (fresh == current) return WriteError(w, 400, "the new password must differ from the current one");
    auto hash = auth::HashPassword(fresh);
    if (!hash) return InternalError(w, hash.error());
    store::User u = *checked;
    u.PasswordHash = *hash;
    u.MustChangePassword = false;
    if (auto st = s_.Store->UpdateUser(r.ctx, u); !st) return InternalError(w, st.error());
    // The session that made the request survives the change; the user's other sessions end. 0
    // stands for no token to keep.
    const std::int64_t keep = id->Token ? id->Token->ID : 0;
    // Restricted to the session kind, so device tokens go on working after a password change.
    if (auto st = s_.Store->DeleteUserTokens(r.ctx, u.ID, "session", keep); !st) return InternalError(w, st.error());
    s_.Auth->ForgetUser(u.ID);
    DropInitialPassword(u);
    Audit(r, "password.change", "");
    w.WriteHeader(204);
  }

  void GetInfo(ResponseWriter& w, Request& r) {
    // A copy, so the values filled in per request never reach the shared server record.
    api::Info info = s_.Info;
    info.TimeZone = LocalZoneName();
    if (s_.Network != nullptr) {
      const NetworkState st = s_.Network->NetworkState();
      info.TLSFingerprint = st.Certificate.Fingerprint;
      // Reset first: if the listening address has no usable port, the answer says 0 instead of the
      // preset value.
      info.RTSPSPort = 0;
      if (auto split = SplitHostPort(st.RTSPSListening)) {
        if (auto port = ParseID(split->port); port && *port >= 0 && *port <= 65535)
          info.RTSPSPort = static_cast<int>(*port);
      }
    }
    (void)r;
    json::OrderedJson j;
    j["version"] = info.Version;
    j["rtsps_port"] = info.RTSPSPort;
    j["tls_fingerprint"] = info.TLSFingerprint;
    j["time_zone"] = info.TimeZone;
    WriteJSON(w, 200, j);
  }

  void ListTokens(ResponseWriter& w, Request& r) {
    auto tokens = s_.Store->UserTokens(r.ctx, IdentityOf(r)->User.ID, "device");
    if (!tokens) return InternalError(w, tokens.error());
    // An explicit array, so a user without tokens gets [] and not null.
    json::OrderedJson out = json::OrderedJson::array();
    for (const auto& t : *tokens) out.push_back(TokenJSON(t));
    WriteJSON(w, 200, out);
  }

  void CreateToken(ResponseWriter& w, Request& r) {
    std::string name;
    if (!Decode(w, r, [&](const json::Json& j) { return json::ObjectDecoder(j, true).Field("name", name).Finish(); }))
      return;
    if (name.empty() || name.size() > 100) return WriteError(w, 400, "name must be 1–100 characters");
    const auth::Identity* id = IdentityOf(r);
    auto issued = s_.Auth->NewToken(r.ctx, id->User, "device", name);
    if (!issued) return InternalError(w, issued.error());
    Audit(r, "token.create", name);
    json::OrderedJson j;
    j["id"] = issued->Token.ID;
    j["name"] = issued->Token.Name;
    // The one answer that carries a device token's text; the lists leave it out, so the client
    // must keep it now.
    j["token"] = issued->Text;
    j["username"] = id->User.Username;
    WriteJSON(w, 201, j);
  }

  void DeleteToken(ResponseWriter& w, Request& r) {
    auto tid = ParseID(r.Param("id"));
    if (!tid) return WriteError(w, 400, "invalid token id");
    if (auto st = s_.Store->DeleteToken(r.ctx, IdentityOf(r)->User.ID, *tid); !st)
      return StoreError(w, st.error(), "token");
    Audit(r, "token.delete", std::to_string(*tid));
    w.WriteHeader(204);
  }

  void ListDeviceTokens(ResponseWriter& w, Request& r) {
    auto tokens = s_.Store->TokensOfKind(r.ctx, "device");
    if (!tokens) return InternalError(w, tokens.error());
    json::OrderedJson out = json::OrderedJson::array();
    for (const auto& t : *tokens) {
      json::OrderedJson j = TokenJSON(t);
      j["user_id"] = t.UserID;
      j["username"] = t.Username;
      out.push_back(std::move(j));
    }
    WriteJSON(w, 200, out);
  }

  void DeleteDeviceToken(ResponseWriter& w, Request& r) {
    auto tid = ParseID(r.Param("id"));
    if (!tid) return WriteError(w, 400, "invalid token id");
    // Looks up by kind, so an administrator cannot end a session through this route.
    auto t = s_.Store->TokenOfKind(r.ctx, *tid, "device");
    if (!t) return StoreError(w, t.error(), "token");
    // The owner supplies the user ID for the deletion and the name for the audit entry.
    auto owner = s_.Store->User(r.ctx, t->UserID);
    if (!owner) return StoreError(w, owner.error(), "token");
    if (auto st = s_.Store->DeleteToken(r.ctx, owner->ID, t->ID); !st) return StoreError(w, st.error(), "token");
    Audit(r, "token.delete", fmt::format("{} ({})", t->Name, owner->Username));
    w.WriteHeader(204);
  }

  void GetSetup(ResponseWriter& w, Request& r) {
    auto admin = SetupAdmin(r);
    if (!admin) return InternalError(w, admin.error());
    json::OrderedJson j;
    j["open"] = admin->has_value();
    // The user name is sent only while setup is open.
    if (*admin) j["username"] = (*admin)->Username;
    WriteJSON(w, 200, j);
  }

  void PostSetup(ResponseWriter& w, Request& r) {
    std::string password;
    if (!Decode(w, r, [&](const json::Json& j) {
          return json::ObjectDecoder(j, true).Field("password", password).Finish();
        }))
      return;
    if (auto st = auth::CheckPasswordPolicy(password); !st) return WriteError(w, 400, st.error().what());
    // A hash is costly and anyone may post here: none for a closed setup.
    if (auto open = SetupAdmin(r); !open) return InternalError(w, open.error());
    else if (!*open) return WriteError(w, 403, "setup is closed: sign in instead");
    auto hash = auth::HashPassword(password);
    if (!hash) return InternalError(w, hash.error());
    // The hash is derived before the lock, so the slow part does not hold up others. Setup is then
    // checked again: of two simultaneous posts the second finds MustChangePassword cleared and
    // gets 403 instead of overwriting the first password.
    std::lock_guard lock(s_.Internals().setup_mu);
    auto admin = SetupAdmin(r);
    if (!admin) return InternalError(w, admin.error());
    if (!*admin) return WriteError(w, 403, "setup is closed: sign in instead");
    store::User u = std::move(**admin);
    u.PasswordHash = *hash;
    u.MustChangePassword = false;
    if (auto st = s_.Store->UpdateUser(r.ctx, u); !st) return InternalError(w, st.error());
    // Keeps none: the session for this client is issued afterwards by StartSession.
    if (auto st = s_.Store->DeleteUserTokens(r.ctx, u.ID, "session", 0); !st) return InternalError(w, st.error());
    s_.Auth->ForgetUser(u.ID);
    DropInitialPassword(u);
    // Unlike AuditAs, a failed entry ends the request here with an error and no session, though
    // the new password is already saved.
    if (auto st = s_.Store->Audit(r.ctx, u.Username, RemoteIP(r), "setup", ""); !st)
      return InternalError(w, st.error());
    StartSession(w, r, u);
  }

 private:
  // Not owned. The route handlers keep this object alive, so the Server must outlive the router.
  Server& s_;
};

}  // namespace

// A temporary object is enough, as Sessions has no state of its own.
void DropInitialPassword(Server& s, const store::User& u) { Sessions(s).DropInitialPassword(u); }

void RegisterSessionRoutes(Server& s, Router& router, const std::function<HttpHandler(Access, HttpHandler)>& wrap) {
  // Shared by the handlers, which each hold a copy of the pointer after this function returns.
  auto h = std::make_shared<Sessions>(s);
  const auto add = [&](const char* method, const char* pattern, Access access,
                       void (Sessions::*fn)(ResponseWriter&, Request&), Lane lane = Lane::kOrdinary) {
    router.Handle(method, pattern, wrap(access, [h, fn](ResponseWriter& w, Request& r) { ((*h).*fn)(w, r); }), {},
                  lane);
  };
  // Sign-in, setup and password changes derive hashes: they wait in the
  // password lane, never in front of ordinary requests.
  add("POST", "login", Access::kOpen, &Sessions::Login, Lane::kPassword);
  // Derives no hash, so it stays in the ordinary lane, unlike the POST.
  add("GET", "setup", Access::kOpen, &Sessions::GetSetup);
  add("POST", "setup", Access::kOpen, &Sessions::PostSetup, Lane::kPassword);
  add("POST", "logout", Access::kSignedIn, &Sessions::Logout);
  // GET me reads the identity alone, so it may answer on the I/O thread: the
  // most frequent call of the web page and of device clients.
  const auto me = [h](ResponseWriter& w, Request& r) { h->Me(w, r); };
  // Both routes run the same handler, so the quick answer and the worker's cannot differ.
  router.Handle("GET", "me", wrap(Access::kSignedIn, me), QuickRoute(s, Access::kSignedIn, me));
  add("POST", "me/password", Access::kSignedIn, &Sessions::ChangePassword, Lane::kPassword);
  add("GET", "info", Access::kSignedIn, &Sessions::GetInfo);
  add("GET", "tokens", Access::kSignedIn, &Sessions::ListTokens);
  add("POST", "tokens", Access::kSignedIn, &Sessions::CreateToken);
  add("DELETE", "tokens/{id}", Access::kSignedIn, &Sessions::DeleteToken);
  add("GET", "device-tokens", Access::kAdmin, &Sessions::ListDeviceTokens);
  add("DELETE", "device-tokens/{id}", Access::kAdmin, &Sessions::DeleteDeviceToken);
}

}  // namespace orvane::api
