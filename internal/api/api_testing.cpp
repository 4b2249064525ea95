/*
 * Runs the API in-process: test calls become requests, and recorded answers become Replies. SetUp
 * opens the store, builds the authenticator on it and lends both to `srv_`, which does not own
 * them. Serve then builds the two handlers from `srv_`, so it has to run before Quick, Handle or
 * Do. The limiter, the authenticator and the server read the same clock, so moving `now_` moves
 * them together.
 */
#include "internal/api/api_testing.hpp"

#include <map>
#include <mutex>

#include "internal/auth/password.hpp"

namespace orvane::api::testing {

std::string HashOf(const std::string& password) {
  static std::mutex mu;
  static std::map<std::string, std::string> cache;
  std::lock_guard lock(mu);
  // A password seen for the first time gets an empty entry here, so empty means "not hashed yet".
  // The lock is held through the hashing, so a second thread waits for the result.
  auto& h = cache[password];
  if (h.empty()) h = *auth::HashPassword(password);
  return h;
}

json::Json Reply::json() const {
  auto j = json::Parse(body);
  // A body that does not parse becomes a null value, which lets error() test is_object() without a
  // check of its own.
  return j ? *j : json::Json();
}

std::string Reply::error() const {
  auto j = json();
  return j.is_object() && j.contains("error") && j["error"].is_string() ? j["error"].get<std::string>() : "";
}

void ApiFixture::SetUp() {
  auto s = store::Store::Open(dir_.File("orvane.db"));
  // A failed assertion returns from SetUp, so the lines below use only an open store.
  ASSERT_TRUE(s) << s.error().what();
  store_ = std::move(*s);
  auth_ = std::make_unique<auth::Authenticator>(*store_, limiter_, clock_);
  srv_.Store = store_.get();
  srv_.Auth = auth_.get();
  srv_.Now = clock_;
}

void ApiFixture::Serve() {
  handler_ = srv_.Handler();
  quick_ = srv_.Quick();
}

store::User ApiFixture::AddUser(const std::string& name, const std::string& role, bool must_change,
                                const std::string& password) {
  store::User u{.Username = name, .PasswordHash = HashOf(password), .Role = role, .MustChangePassword = must_change};
  EXPECT_TRUE(store_->CreateUser(Context(), u));
  return u;
}

store::User ApiFixture::AddUserFor(const std::string& name, const std::string& role,
                                   std::vector<std::string> cameras) {
  store::User u{.Username = name, .PasswordHash = HashOf(kPassword), .Role = role, .Cameras = std::move(cameras)};
  EXPECT_TRUE(store_->CreateUser(Context(), u));
  return u;
}

auth::IssuedToken ApiFixture::Token(const store::User& u, const std::string& kind, const std::string& name) {
  auto t = auth_->NewToken(Context(), u, kind, name);
  EXPECT_TRUE(t);
  return t ? *t : auth::IssuedToken{};
}

Request ApiFixture::RequestOf(const Call& c) const {
  Request r = NewRequest(c.method, c.path, c.body);
  if (!c.remote.empty()) {
    r.remote_address = c.remote;
  } else if (!remote_.empty()) {
    r.remote_address = remote_;
  }
  r.ctx = c.ctx;
  for (const auto& [k, v] : c.headers) r.headers.Add(k, v);
  return r;
}

std::optional<Reply> ApiFixture::Quick(const Call& c) {
  Request r = RequestOf(c);
  RecordedResponse w;
  if (!quick_(w, r)) return std::nullopt;
  return Reply{w.status(), w.sent_headers(), w.body()};
}

Reply ApiFixture::Do(const Call& c) {
  if (c.body.empty()) {
    if (auto r = Quick(c)) return *r;
  }
  // Quick worked on a Request of its own; Handle builds another from the same call.
  return Handle(c);
}

Reply ApiFixture::Handle(const Call& c) {
  Request r = RequestOf(c);
  RecordedResponse w;
  handler_(w, r);
  return {w.status(), w.sent_headers(), w.body(), w.broken()};
}

std::vector<store::AuditEntry> ApiFixture::AuditOf(std::string_view action) {
  std::vector<store::AuditEntry> out;
  auto log = store_->AuditLog(Context(), 0, 1000);
  for (auto& e : *log)
    if (e.Action == action) out.push_back(e);
  return out;
}

}  // namespace orvane::api::testing
