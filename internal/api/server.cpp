#include "internal/api/server.hpp"
#include "internal/base/address.hpp"

#include <charconv>

#include "internal/api/server_internal.hpp"
#include "internal/base/log.hpp"
#include "internal/base/text.hpp"
#include "internal/net/conn.hpp"

namespace orvane::api {

void RegisterSessionRoutes(Server& s, Router& router,
                           const std::function<HttpHandler(Access, HttpHandler)>& wrap);
void RegisterUserRoutes(Server& s, Router& router, const std::function<HttpHandler(Access, HttpHandler)>& wrap);
void RegisterStatsRoutes(Server& s, Router& router, const std::function<HttpHandler(Access, HttpHandler)>& wrap);
void RegisterUpdateRoutes(Server& s, Router& router, const std::function<HttpHandler(Access, HttpHandler)>& wrap);
void RegisterCameraRoutes(Server& s, Router& router, const std::function<HttpHandler(Access, HttpHandler)>& wrap);
void RegisterLocationRoutes(Server& s, Router& router, const std::function<HttpHandler(Access, HttpHandler)>& wrap);
void RegisterStorageRoutes(Server& s, Router& router, const std::function<HttpHandler(Access, HttpHandler)>& wrap);
void RegisterStatusRoutes(Server& s, Router& router, const std::function<HttpHandler(Access, HttpHandler)>& wrap);
void RegisterRecordingRoutes(Server& s, Router& router, const std::function<HttpHandler(Access, HttpHandler)>& wrap);
void RegisterHlsRoutes(Server& s, Router& router, const std::function<HttpHandler(Access, HttpHandler)>& wrap);
void RegisterControlRoutes(Server& s, Router& router, const std::function<HttpHandler(Access, HttpHandler)>& wrap);
void RegisterSecurityRoutes(Server& s, Router& router, const std::function<HttpHandler(Access, HttpHandler)>& wrap);
void RegisterEventRoutes(Server& s, Router& router, const std::function<HttpHandler(Access, HttpHandler)>& wrap);
void RegisterTalkRoutes(Server& s, Router& router, const std::function<HttpHandler(Access, HttpHandler)>& wrap);
void RegisterSystemRoutes(Server& s, Router& router, const std::function<HttpHandler(Access, HttpHandler)>& wrap);
void RegisterDiskRoutes(Server& s, Router& router, const std::function<HttpHandler(Access, HttpHandler)>& wrap);
void RegisterDatabaseRoutes(Server& s, Router& router, const std::function<HttpHandler(Access, HttpHandler)>& wrap);
void RegisterDetectRoutes(Server& s, Router& router, const std::function<HttpHandler(Access, HttpHandler)>& wrap);

namespace {

constexpr std::string_view kCSP =
    "default-src 'self'; img-src 'self' data:; media-src 'self' blob:; style-src 'self'; script-src 'self'; "
    "connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'self'";

void SetSecurityHeaders(ResponseWriter& w, const Request& r) {
  Headers& h = w.Header();
  h.Set("Strict-Transport-Security", "max-age=31536000");
  h.Set("X-Content-Type-Options", "nosniff");
  h.Set("X-Frame-Options", "DENY");
  h.Set("Referrer-Policy", "no-referrer");
  h.Set("Content-Security-Policy", std::string(kCSP));
  h.Set("Cross-Origin-Opener-Policy", "same-origin");
  h.Set("Permissions-Policy", "camera=(), microphone=(), geolocation=()");
  if (r.path.starts_with("/api/")) h.Set("Cache-Control", "no-store");
}

}  // namespace

// ---- replies

void WriteJSON(ResponseWriter& w, int status, const json::OrderedJson& value) {
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(status);
  (void)w.Write(json::Dump(value) + "\n");
}

void WriteError(ResponseWriter& w, int status, std::string_view message) {
  json::OrderedJson j;
  j["error"] = message;
  WriteJSON(w, status, j);
}

void InternalLog(std::string_view message) { Log("api: {}", message); }

void InternalError(ResponseWriter& w, const Error& err) {
  InternalLog(err.what());
  WriteError(w, 500, "internal error");
}

void StoreError(ResponseWriter& w, const Error& err, std::string_view what) {
  if (Is(err, store::ErrNotFound)) return WriteError(w, 404, fmt::format("{} not found", what));
  if (Is(err, store::ErrAlreadyExists)) return WriteError(w, 409, fmt::format("{} already exists", what));
  InternalError(w, err);
}

bool BadRequest(ResponseWriter& w, const Error& err) {
  // The outermost error that wraps ErrValidation carries the message.
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->cause() != nullptr && Is(*e->cause(), ErrValidation) && e->cause()->cause() == nullptr) {
      WriteError(w, 400, e->what());
      return true;
    }
  }
  return false;
}

// ---- requests

namespace {

// Where the first JSON value of `s` ends (after leading white space), so
// that anything after it can be refused as trailing data. A value that never
// closes ends at the end of the text and fails in the parser.
std::size_t FirstValueEnd(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  if (i == s.size()) return i;
  if (s[i] == '"') {
    for (++i; i < s.size(); ++i) {
      if (s[i] == '\\') ++i;
      else if (s[i] == '"') return i + 1;
    }
    return s.size();
  }
  if (s[i] != '{' && s[i] != '[') {
    while (i < s.size() && std::string_view(" \t\r\n{}[],\"").find(s[i]) == std::string_view::npos) ++i;
    return i;
  }
  int depth = 0;
  bool in_string = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return i + 1;
    }
  }
  return s.size();
}

}  // namespace

bool Decode(ResponseWriter& w, Request& r, const std::function<Status(const json::Json&)>& into) {
  if (const std::string ct = r.headers.Get("Content-Type"); !ct.empty() && !ct.starts_with("application/json")) {
    WriteError(w, 415, "send application/json");
    return false;
  }
  auto body = r.ReadBody(1 << 20);
  if (!body) {
    if (Is(body.error(), ErrBodyTimeout)) {
      WriteError(w, 503,
                 "the NVR took too long to answer: a drive may have stopped responding for a while. Try again.");
    } else {
      WriteError(w, 400, "invalid JSON: " + body.error().what());
    }
    return false;
  }
  const std::string_view text = *body;
  if (TrimSpace(text).empty()) {
    WriteError(w, 400, "invalid JSON: EOF");
    return false;
  }
  const std::size_t end = FirstValueEnd(text);
  auto value = json::Parse(text.substr(0, end));
  if (!value) {
    WriteError(w, 400, "invalid JSON: " + value.error().what());
    return false;
  }
  if (!TrimSpace(text.substr(end)).empty()) {
    WriteError(w, 400, "invalid JSON: trailing data");
    return false;
  }
  if (auto s = into(*value); !s) {
    WriteError(w, 400, "invalid JSON: " + s.error().what());
    return false;
  }
  return true;
}

bool PasswordAgain(Server& s, ResponseWriter& w, Request& r, const std::string& password) {
  auto u = s.Auth->Login(r.ctx, RemoteIP(r), IdentityOf(r)->User.Username, password);
  if (u) return true;
  if (Is(u.error(), auth::ErrTooManyAttempts)) WriteError(w, 429, auth::ErrTooManyAttempts.what());
  else WriteError(w, 403, "the password is wrong");
  return false;
}

std::string RemoteIP(const Request& r) {
  auto split = SplitHostPort(r.remote_address);
  return split ? split->host : r.remote_address;
}

const auth::Identity* IdentityOf(const Request& r) { return static_cast<const auth::Identity*>(r.identity.get()); }

bool SafeMethod(std::string_view method) { return method == "GET" || method == "HEAD"; }

bool PasswordChangeAllowed(const Request& r) {
  return r.path == "/api/v1/me" || r.path == "/api/v1/logout" || r.path == "/api/v1/me/password";
}

std::optional<std::int64_t> ParseID(std::string_view s) {
  std::int64_t v = 0;
  if (s.empty() || (s[0] == '+')) return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string TimeJSON(Time t) { return FormatRFC3339NanoLocal(t); }

json::OrderedJson UserJSON(const store::User& u) {
  json::OrderedJson j;
  j["id"] = u.ID;
  j["username"] = u.Username;
  j["role"] = u.Role;
  j["cameras"] = json::OrderedJson::array();
  for (const auto& c : u.Cameras) j["cameras"].push_back(c);
  j["must_change_password"] = u.MustChangePassword;
  j["created_at"] = TimeJSON(u.CreatedAt);
  j["updated_at"] = TimeJSON(u.UpdatedAt);
  return j;
}

void AppendUserJSON(std::string& out, const store::User& u) {
  const auto append_time = [&out](Time t) {
    out += '"';
    AppendRFC3339NanoLocal(out, t);  // nothing in it needs escaping
    out += '"';
  };
  out += R"({"id":)";
  out += std::to_string(u.ID);
  out += R"(,"username":)";
  json::AppendString(out, u.Username);
  out += R"(,"role":)";
  json::AppendString(out, u.Role);
  out += R"(,"cameras":[)";
  for (std::size_t i = 0; i < u.Cameras.size(); ++i) {
    if (i > 0) out += ',';
    json::AppendString(out, u.Cameras[i]);
  }
  out += R"(],"must_change_password":)";
  out += u.MustChangePassword ? "true" : "false";
  out += R"(,"created_at":)";
  append_time(u.CreatedAt);
  out += R"(,"updated_at":)";
  append_time(u.UpdatedAt);
  out += '}';
}

bool LockoutLog::First(const std::string& address, Time now) {
  std::lock_guard lock(mu_);
  if (auto it = last_.find(address); it != last_.end() && now - it->second < std::chrono::seconds(60)) return false;
  std::erase_if(last_, [&](const auto& e) { return now - e.second >= std::chrono::seconds(60); });
  last_[address] = now;
  return true;
}

// ---- the server

Server::Server() : impl_(std::make_unique<Impl>()) {}
Server::~Server() { Close(); }

namespace {

enum class Verdict { kAnswered, kPassed, kNeedsWorker };

// The authentication middleware in front of every route but the open ones:
// the token (Bearer or the session cookie), the address lockout before the
// token check, CSRF for cookie requests with unsafe methods, the
// must-change allow-list, the role last. `quick` takes the token from
// memory only and gives kNeedsWorker, having answered nothing, when memory
// cannot tell (the worker then runs the same checks with the store).
// The token a request carries (Bearer, else the session cookie); none for a
// malformed Authorization header.
std::optional<std::string> TokenOf(const Request& r, bool& from_cookie) {
  from_cookie = false;
  if (const std::string header = r.headers.Get("Authorization"); !header.empty()) {
    const auto space = header.find(' ');
    if (space == std::string::npos || !EqualFold(header.substr(0, space), "Bearer")) return std::nullopt;
    return std::string(TrimSpace(std::string_view(header).substr(space + 1)));
  }
  if (auto cookie = r.Cookie("onvr_session")) {
    from_cookie = true;
    return *cookie;
  }
  return std::string();
}

Verdict Authorize(Server& s, ResponseWriter& w, Request& r, bool admin, bool quick) {
  bool from_cookie = false;
  const std::optional<std::string> given = TokenOf(r, from_cookie);
  if (!given) {
    WriteError(w, 401, "use a Bearer token");
    return Verdict::kAnswered;
  }
  const std::string& token = *given;
  if (token.empty()) {
    w.Header().Set("WWW-Authenticate", "Bearer realm=\"Orvane-NVR\"");
    WriteError(w, 401, "authentication required");
    return Verdict::kAnswered;
  }
  auth::Limiter& limiter = s.Auth->limiter();
  const std::string ip_key = "ip:" + RemoteIP(r);
  if (!limiter.Allowed(ip_key).first) {
    WriteError(w, 429, auth::ErrTooManyAttempts.what());
    return Verdict::kAnswered;
  }
  // Memory first, on a worker too: a hit is the answer the store would give
  // (nothing committed since the rows were read), without its two queries
  // on the one connection, and shared with the cache, so no rows are copied.
  std::shared_ptr<const auth::Identity> id = s.Auth->CachedIdentity(token);
  // The admission may have checked this token with the store a moment ago.
  // Only then: by the time the handler runs (after a body read, a queue)
  // the accounts may have changed, and a miss of the cache means they did.
  if (!id && quick && r.identity) id = std::static_pointer_cast<const auth::Identity>(r.identity);
  if (!id && quick) return Verdict::kNeedsWorker;
  if (!id) {
    auto verified = s.Auth->VerifyToken(r.ctx, token);
    if (!verified) {
      if (Is(verified.error(), auth::ErrInvalidToken)) {
        limiter.Fail(ip_key);
        if (from_cookie)
          w.Header().Add("Set-Cookie", "onvr_session=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Strict");
        WriteError(w, 401, auth::ErrInvalidToken.what());
      } else {
        InternalError(w, verified.error());
      }
      return Verdict::kAnswered;
    }
    id = std::make_shared<const auth::Identity>(std::move(*verified));
  }
  if (from_cookie && !SafeMethod(r.method) && !auth::CheckCSRF(id->Token, r.headers.Get("X-CSRF-Token"))) {
    WriteError(w, 403, "missing or invalid CSRF token");
    return Verdict::kAnswered;
  }
  if (id->User.MustChangePassword && !PasswordChangeAllowed(r)) {
    WriteError(w, 403, "password change required");
    return Verdict::kAnswered;
  }
  if (admin && id->User.Role != "admin") {
    WriteError(w, 403, "administrator role required");
    return Verdict::kAnswered;
  }
  w.Header().Set("X-Orvane-Version", s.Info.Version);
  r.identity = std::move(id);
  return Verdict::kPassed;
}

// A route behind the authentication middleware. A named type, so that the
// admission on the head can tell the route's access level from its handler.
struct Guarded {
  Server* s;
  HttpHandler next;
  bool admin;
  void operator()(ResponseWriter& w, Request& r) const {
    if (Authorize(*s, w, r, admin, false) != Verdict::kPassed) return;
    // Only camera calls have shares that turn requests away.
    if (r.share_full) return WriteError(w, 409, "the camera is busy");
    next(w, r);
  }
};

HttpHandler RequireAuth(Server& s, HttpHandler next, bool admin) { return Guarded{&s, std::move(next), admin}; }

// What a route reads of a body before its handler runs: sign-in and setup
// take a name and a password (a few hundred bytes at most), signed-in
// callers one byte past the largest JSON body (1 MiB).
constexpr std::size_t kOpenBodyAhead = 8 * 1024;
constexpr std::size_t kSignedInBodyAhead = (1 << 20) + 1;
// Camera lane shares: a camera that does not answer is not helped by more
// tries, and one viewer's calls leave the rest of the lane (32 places) to others.
constexpr int kCameraRunning = 4;
constexpr int kCameraWaiting = 4;
constexpr int kUserCameraRunning = 8;
// Password lane shares (2 places): one address never takes the whole lane.
constexpr int kAddressHashes = 1;

}  // namespace

HttpHandler Server::Handler() {
  started_ = Now();
  auto wrap = [this](Access access, HttpHandler h) -> HttpHandler {
    if (access == Access::kOpen) return h;
    return RequireAuth(*this, std::move(h), access == Access::kAdmin);
  };
  RegisterSessionRoutes(*this, impl_->router, wrap);
  RegisterUserRoutes(*this, impl_->router, wrap);
  RegisterStatsRoutes(*this, impl_->router, wrap);
  RegisterUpdateRoutes(*this, impl_->router, wrap);
  RegisterCameraRoutes(*this, impl_->router, wrap);
  RegisterLocationRoutes(*this, impl_->router, wrap);
  RegisterStorageRoutes(*this, impl_->router, wrap);
  RegisterStatusRoutes(*this, impl_->router, wrap);
  RegisterRecordingRoutes(*this, impl_->router, wrap);
  RegisterHlsRoutes(*this, impl_->router, wrap);
  RegisterControlRoutes(*this, impl_->router, wrap);
  RegisterSecurityRoutes(*this, impl_->router, wrap);
  RegisterSystemRoutes(*this, impl_->router, wrap);
  RegisterDiskRoutes(*this, impl_->router, wrap);
  RegisterEventRoutes(*this, impl_->router, wrap);
  RegisterTalkRoutes(*this, impl_->router, wrap);
  RegisterDatabaseRoutes(*this, impl_->router, wrap);
  RegisterDetectRoutes(*this, impl_->router, wrap);
  return [this](ResponseWriter& w, Request& r) {
    SetSecurityHeaders(w, r);
    if (r.path.starts_with("/api/")) {
      auto m = impl_->router.Find(r.method, r.path);
      if (!m) return WriteError(w, 404, "no such endpoint");
      r.params = std::move(m->params);
      return (*m->handler)(w, r);
    }
    if (Web) return Web(w, r);
    w.WriteHeader(404);
    (void)w.Write("404 page not found\n");
  };
}

QuickHandler Server::Quick() {
  return [this](ResponseWriter& w, Request& r) {
    // Web files and routes without a quick form go to a worker.
    if (!r.path.starts_with("/api/")) return false;
    SetSecurityHeaders(w, r);
    auto m = impl_->router.Find(r.method, r.path);
    if (!m) {
      WriteError(w, 404, "no such endpoint");
      return true;
    }
    if (m->quick == nullptr) return false;
    r.params = std::move(m->params);
    return (*m->quick)(w, r);
  };
}

std::function<Admission(const Request&, bool, bool)> Server::Admit() {
  return [this](const Request& head, bool has_body, bool may_block) {
    Admission a;  // the web files and unknown routes take no body
    if (!head.path.starts_with("/api/")) return a;
    auto m = impl_->router.Find(head.method, head.path);
    if (!m) return a;
    a.lane = m->lane;
    // A bodiless ordinary request has nothing to decide here: its handler
    // (quick or on a worker) runs the checks, once.
    if (!has_body && a.lane == Lane::kOrdinary) return a;
    const auto* guard = m->handler->target<Guarded>();
    if (guard == nullptr) {  // open: sign-in and setup
      a.body_ahead = kOpenBodyAhead;
      if (a.lane == Lane::kPassword) a.shares.push_back({"ip:" + RemoteIP(head), kAddressHashes});
      return a;
    }
    // The middleware's own checks, from memory, on a copy: the handler runs
    // them again.
    Request r = head;
    RecordedResponse ignored;
    Verdict v = Authorize(*this, ignored, r, guard->admin, true);
    if (v == Verdict::kNeedsWorker && may_block) {
      // An invalid token is left to the handler, which counts the failure once.
      bool from_cookie = false;
      if (auto token = TokenOf(r, from_cookie))
        if (auto verified = Auth->VerifyToken(Background(), *token))
          r.identity = std::make_shared<const auth::Identity>(std::move(*verified));
      v = Authorize(*this, ignored, r, guard->admin, true);
      if (v == Verdict::kNeedsWorker) v = Verdict::kAnswered;
    }
    if (v == Verdict::kNeedsWorker) {
      // A bodiless ordinary request has nothing to decide here.
      a.needs_worker = has_body || a.lane != Lane::kOrdinary;
      return a;
    }
    if (v == Verdict::kAnswered) {
      a = Admission{.refused = true};
      return a;
    }
    a.body_ahead = kSignedInBodyAhead;
    a.body_rest = true;
    a.identity = r.identity;
    const store::User& user = IdentityOf(r)->User;
    if (a.lane == Lane::kCamera) {
      if (const auto id = m->params.find("id"); id != m->params.end())
        a.shares.push_back({"camera:" + id->second, kCameraRunning, kCameraWaiting});
      // An administrator's detection and tests may use the whole lane.
      if (user.Role != "admin") a.shares.push_back({"user:" + std::to_string(user.ID), kUserCameraRunning});
    } else if (a.lane == Lane::kPassword) {
      a.shares.push_back({"ip:" + RemoteIP(head), kAddressHashes});
    }
    return a;
  };
}

QuickHandler QuickRoute(Server& s, Access access, HttpHandler h) {
  return [&s, access, h = std::move(h)](ResponseWriter& w, Request& r) {
    if (access != Access::kOpen) {
      const Verdict v = Authorize(s, w, r, access == Access::kAdmin, true);
      if (v == Verdict::kNeedsWorker) return false;
      if (v == Verdict::kAnswered) return true;
    }
    h(w, r);
    return true;
  };
}

HttpHandler PlaceholderWeb() {
  return [](ResponseWriter& w, Request& r) {
    if (r.path != "/") {
      w.WriteHeader(404);
      (void)w.Write("404 page not found\n");
      return;
    }
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
    w.WriteHeader(200);
    (void)w.Write("<!doctype html>\n<title>Orvane-NVR</title>\n<p>Orvane-NVR is running. Its API is under /api/v1/.</p>\n");
  };
}

}  // namespace orvane::api
