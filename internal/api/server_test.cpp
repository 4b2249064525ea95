/*
 * Drives the API server through its complete handler, without a network: a test adds users and
 * tokens to a real store, sends calls with Do or Quick, and compares status, error text, headers,
 * audit records and what later requests then see. The limiter, the store and the clock now_ belong
 * to the fixture, so failures counted, rows written or time moved by one call shape the answers to
 * the next, and the order of calls within a test matters. Router, Decode and the zone check are
 * also tested directly, without the fixture. Where two requests may collide, threads start
 * together on a latch and only the combined outcome is checked.
 */
#include "internal/api/server.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <latch>
#include <map>
#include <mutex>
#include <thread>

#include "internal/api/api_testing.hpp"
#include "internal/api/server_internal.hpp"
#include "internal/auth/authenticator.hpp"
#include "internal/auth/limiter.hpp"
#include "internal/auth/password.hpp"
#include "internal/base/file.hpp"
#include "internal/base/text.hpp"
#include "internal/store/sqlite3_testing.hpp"
#include "internal/sysstats/host.hpp"
#include "internal/update/manager.hpp"
#include "internal/update/update_testing.hpp"

namespace orvane::api {
namespace {

using namespace std::chrono_literals;
using Json = json::Json;

using testing::Call;
using testing::Reply;

class ApiTest : public testing::ApiFixture {
 protected:
  // Version and password file are filled before Serve, following the server's rule that its public
  // fields are set before the handler is built. Some tests still set further fields later
  // (WebSetup, Stats, Updates) and see them take effect, so those are looked up at each request
  // and not copied when the handler is built.
  void SetUp() override {
    ApiFixture::SetUp();
    srv_.Info.Version = "2026.12.1";
    srv_.InitialPasswordFile = dir_.File("initial-admin-password.txt");
    Serve();
  }
};

// Many calls break or satisfy more than one rule at once, so the answer shows which check ran
// first. A viewer posting broken JSON as text/plain to an admin route gets 403, not 400 or 415:
// the role is settled before the body is looked at.
TEST_F(ApiTest, MiddlewareDecidesInItsOrder) {
  const auto alice = AddUser("alice", "admin");
  const auto bob = AddUser("bob", "viewer");
  const auto carol = AddUser("carol", "viewer", /*must_change=*/true);
  const auto alice_session = Token(alice, "session");
  const auto alice_device = Token(alice, "device");
  const auto bob_session = Token(bob, "session");
  const auto carol_session = Token(carol, "session");
  // The value belongs to alice's session token and has to come with that same session's cookie.
  // The device-token cookie case sends an empty X-CSRF-Token and must still get 403, so an empty
  // header is no match there.
  const std::pair<std::string, std::string> csrf = {"X-CSRF-Token", alice_session.Token.CSRF};
  const std::pair<std::string, std::string> json_body = {"Content-Type", "application/json"};

  struct Case {
    const char* name;
    Call call;
    int status;
    const char* error;  // empty: a success
  };
  // An Authorization header decides alone: Basic fails beside a valid cookie, and a valid Bearer
  // passes beside a stale cookie and needs no CSRF value. No case here may have an unknown token
  // looked up repeatedly, because every call comes from one address and six bad tokens lock it,
  // which would turn the later rows into 429.
  const Case cases[] = {
      {"bearer device token", {.path = "/api/v1/me", .headers = {Bearer(alice_device)}}, 200, ""},
      {"scheme in lower case", {.path = "/api/v1/me", .headers = {{"Authorization", "bearer " + alice_device.Text}}}, 200, ""},
      {"basic with a valid cookie",
       {.path = "/api/v1/me", .headers = {{"Authorization", "Basic YTpi"}, Cookie(alice_session.Text)}}, 401,
       "use a Bearer token"},
      {"scheme without a space", {.path = "/api/v1/me", .headers = {{"Authorization", "Bearer"}}}, 401,
       "use a Bearer token"},
      {"bearer and only spaces", {.path = "/api/v1/me", .headers = {{"Authorization", "Bearer   "}}}, 401,
       "authentication required"},
      {"nothing", {.path = "/api/v1/me"}, 401, "authentication required"},
      {"cookie on GET", {.path = "/api/v1/me", .headers = {Cookie(alice_session.Text)}}, 200, ""},
      {"cookie on HEAD", {.method = "HEAD", .path = "/api/v1/me", .headers = {Cookie(alice_session.Text)}}, 200, ""},
      {"cookie on POST without CSRF",
       {.method = "POST", .path = "/api/v1/tokens", .body = R"({"name":"x"})", .headers = {Cookie(alice_session.Text)}},
       403, "missing or invalid CSRF token"},
      {"cookie on POST with a wrong CSRF",
       {.method = "POST", .path = "/api/v1/tokens", .body = R"({"name":"x"})",
        .headers = {Cookie(alice_session.Text), {"X-CSRF-Token", "nope"}}},
       403, "missing or invalid CSRF token"},
      {"cookie on POST with CSRF",
       {.method = "POST", .path = "/api/v1/tokens", .body = R"({"name":"x"})", .headers = {Cookie(alice_session.Text), csrf}},
       201, ""},
      {"bearer session on POST without CSRF",
       {.method = "POST", .path = "/api/v1/tokens", .body = R"({"name":"x"})", .headers = {Bearer(alice_session)}}, 201,
       ""},
      {"device token in the cookie on GET", {.path = "/api/v1/me", .headers = {Cookie(alice_device.Text)}}, 200, ""},
      {"device token in the cookie on POST",
       {.method = "POST", .path = "/api/v1/tokens", .body = R"({"name":"x"})",
        .headers = {Cookie(alice_device.Text), {"X-CSRF-Token", ""}}},
       403, "missing or invalid CSRF token"},
      {"bearer with a stale cookie on POST",
       {.method = "POST", .path = "/api/v1/tokens", .body = R"({"name":"x"})",
        .headers = {Bearer(alice_device), Cookie("onvr_stale")}},
       201, ""},
      {"pending password change: info", {.path = "/api/v1/info", .headers = {Bearer(carol_session)}}, 403,
       "password change required"},
      {"pending password change: me", {.path = "/api/v1/me", .headers = {Bearer(carol_session)}}, 200, ""},
      {"viewer on an admin route", {.path = "/api/v1/users", .headers = {Bearer(bob_session)}}, 403,
       "administrator role required"},
      {"viewer on an admin route with a bad body",
       {.method = "POST", .path = "/api/v1/users", .body = "{", .headers = {Bearer(bob_session), {"Content-Type", "text/plain"}}},
       403, "administrator role required"},
      {"admin on an admin route", {.path = "/api/v1/users", .headers = {Bearer(alice_session), json_body}}, 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply r = Do(c.call);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.error(), c.error);
    // The challenge header goes only with the 401 for missing credentials. The 401 for a wrong
    // scheme, "use a Bearer token", must come without it.
    EXPECT_EQ(r.headers.Has("WWW-Authenticate"), std::string_view(c.error) == "authentication required");
    // Only requests that passed the middleware carry the version.
    EXPECT_EQ(r.headers.Get("X-Orvane-Version"), c.status < 300 ? "2026.12.1" : "");
    // None of these refusals may touch the cookie. Clearing it is reserved for a cookie whose
    // token turns out to be bad, which the lockout test checks.
    EXPECT_FALSE(r.headers.Has("Set-Cookie"));
  }
}

// GET me is written as text: the same bytes as the tree's dump, for names
// that need escaping or are not valid UTF-8, with and without cameras and a
// CSRF value.
TEST_F(ApiTest, MeWritesWhatTheTreeWould) {
  // Builds the expected bytes the slow way. OrderedJson keeps insertion order, so "user" must be
  // set before "csrf_token", and the line feed is added because the reply ends with one. Device
  // tokens get no csrf_token key at all, not an empty one.
  const auto want = [](const store::User& u, const auth::IssuedToken& t) {
    json::OrderedJson j;
    j["user"] = UserJSON(u);
    if (t.Token.Kind == "session") j["csrf_token"] = t.Token.CSRF;
    return json::Dump(j) + "\n";
  };
  // The second name packs the escaping cases together: a quote, a backslash, a valid two-byte
  // character, the byte 0xff that is never valid in UTF-8, and the control byte 0x01. The third
  // user has a pending password change, which GET me must still answer with 200.
  const store::User users[] = {
      AddUser("alice", "admin"),
      AddUserFor("b\"o\\b \xc3\xa9\xff\x01", "viewer", {"door", "yard \"2\""}),
      AddUser("carol", "viewer", true),
  };
  for (const store::User& u : users) {
    for (const char* kind : {"session", "device"}) {
      SCOPED_TRACE(u.Username + " " + kind);
      const auth::IssuedToken t = Token(u, kind);
      // The expectation is built from the row as stored, not from what the fixture returned on
      // creation, so that it compares against the same data the handler reads.
      auto stored = store_->User(Context(), u.ID);
      ASSERT_TRUE(stored);
      const Reply r = Do({.path = "/api/v1/me", .headers = {Bearer(t)}});
      ASSERT_EQ(r.status, 200);
      EXPECT_EQ(r.body, want(*stored, t));
    }
  }
}

TEST_F(ApiTest, BadTokensLockTheAddressBeforeTheTokenCheck) {
  const auto alice = AddUser("alice", "admin");
  const auto device = Token(alice, "device");
  // A bad cookie also gets the cookie cleared.
  Reply r = Do({.path = "/api/v1/me", .headers = {Cookie("onvr_bogus")}});
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.error(), "invalid or expired token");
  EXPECT_TRUE(r.headers.Get("Set-Cookie").starts_with("onvr_session=;"));
  EXPECT_NE(r.headers.Get("Set-Cookie").find("Max-Age=0"), std::string::npos);
  // With the bad cookie above these make six failures. The sixth is still answered 401: the lock
  // is only seen by the request after it, whatever token that one carries.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Do({.path = "/api/v1/me", .headers = {{"Authorization", "Bearer x"}}}).status, 401);
  // Six failures lock the address: a valid token from it is refused, from another address it is not.
  r = Do({.path = "/api/v1/me", .headers = {Bearer(device)}});
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.error(), "too many failed attempts, try again later");
  EXPECT_EQ(Do({.path = "/api/v1/me", .headers = {Bearer(device)}, .remote = "192.0.2.2:1"}).status, 200);
  // Two seconds are enough after six failures, whereas twelve failures lock for 64 s in the
  // sign-in test below: the lock gets longer as failures add up.
  now_ += 2s;
  EXPECT_EQ(Do({.path = "/api/v1/me", .headers = {Bearer(device)}}).status, 200);
}

// GET me may answer on the I/O thread, only for a token the database
// confirmed since its last change, and with every check of the middleware.
TEST_F(ApiTest, QuickAnswersOnlyWhatMemoryKnows) {
  const auto alice = AddUser("alice", "admin");
  const auto device = Token(alice, "device");
  const Call me{.path = "/api/v1/me", .headers = {Bearer(device)}};
  // An empty result means the quick form declines and a worker has to answer. A token fresh from
  // the store has not been confirmed through the handler yet, so the ordinary Do call below must
  // come before the quick form can succeed.
  EXPECT_FALSE(Quick(me)) << "never checked";
  const Reply first = Do(me);
  ASSERT_EQ(first.status, 200);
  auto q = Quick(me);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->status, 200);
  EXPECT_EQ(q->body, first.body);
  EXPECT_EQ(q->headers.Get("X-Orvane-Version"), "2026.12.1");
  EXPECT_EQ(q->headers.Get("Cache-Control"), "no-store");
  auto head = Quick({.method = "HEAD", .path = "/api/v1/me", .headers = {Bearer(device)}});
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);

  // Answers that need no one: from memory too. Routes without a quick form,
  // and the web files, go to a worker.
  EXPECT_EQ(Quick({.path = "/api/v1/me"}).value_or(Reply{}).status, 401);
  // A missing quick answer becomes an empty Reply here, so the comparison fails cleanly instead of
  // reading an empty optional. The unknown path is answered without any token, as the "/api/"
  // catch-all asks for no caller.
  EXPECT_EQ(Quick({.path = "/api/v1/nothing"}).value_or(Reply{}).error(), "no such endpoint");
  EXPECT_FALSE(Quick({.path = "/api/v1/info", .headers = {Bearer(device)}}));
  EXPECT_FALSE(Quick({.path = "/"}));

  // A locked address is refused before the token is looked at.
  for (int i = 0; i < 6; ++i) limiter_.Fail("ip:192.0.2.9");
  Call locked = me;
  locked.remote = "192.0.2.9:5000";
  EXPECT_EQ(Quick(locked).value_or(Reply{}).status, 429);
  EXPECT_EQ(Quick(me).value_or(Reply{}).status, 200);

  // The command line beside the service deletes the token: memory no longer
  // answers, and the worker refuses it.
  auto cli = store::testing::Sqlite3(dir_.File("orvane.db"),
                                     "DELETE FROM tokens WHERE id = " + std::to_string(device.Token.ID));
  ASSERT_EQ(cli.exit_code, 0) << cli.out;
  // The delete came from another process, so nothing in this one was told of it; the remembered
  // token must still stop counting. The quick form does not refuse by itself either, it leaves the
  // verdict to the worker. The second quick try after the 401 checks that the refusal did not put
  // the token back into memory.
  EXPECT_FALSE(Quick(me));
  EXPECT_EQ(Do(me).status, 401);
  EXPECT_FALSE(Quick(me));
}

// The admission checks the token on the head; the body may take up to the
// request deadline to come, and a token revoked meanwhile must not act.
TEST_F(ApiTest, ATokenRevokedWhileItsBodyComesIsRefused) {
  const auto alice = AddUser("alice", "admin");
  const auto device = Token(alice, "device");
  const Call add{.method = "POST", .path = "/api/v1/cameras", .body = "{}", .headers = {Bearer(device)}};
  const auto admit = srv_.Admit();
  const Request head = RequestOf(add);
  // The first try is the one allowed on the I/O thread, with blocking forbidden. This token has
  // not been used before, so the answer may be needs_worker; the same head is then offered again
  // with blocking allowed, as a worker would do.
  Admission a = admit(head, true, false);
  if (a.needs_worker) a = admit(head, true, true);
  ASSERT_FALSE(a.refused);
  ASSERT_TRUE(a.identity);

  auto cli = store::testing::Sqlite3(dir_.File("orvane.db"),
                                     "DELETE FROM tokens WHERE id = " + std::to_string(device.Token.ID));
  ASSERT_EQ(cli.exit_code, 0) << cli.out;
  // A fresh request is built that carries the body and the identity from the admission, taken
  // before the delete. The 401 shows that the handler confirms the token again instead of relying
  // on that identity; the answer must not be about the empty camera object in the body.
  Request r = RequestOf(add);
  r.identity = a.identity;  // as the connection hands it to the handler
  RecordedResponse w;
  handler_(w, r);
  EXPECT_EQ(w.status(), 401) << w.body();
}

TEST_F(ApiTest, RoutesAnswer404NeverMethodNotAllowedAndCarrySecurityHeaders) {
  srv_.Web = [](ResponseWriter& w, Request&) {
    w.Header().Set("Content-Type", "text/html");
    (void)w.Write("<html>");
  };
  handler_ = Server().Handler();  // a second server: Web is read by the handler of srv_ below
  handler_ = srv_.Handler();
  struct Case {
    Call call;
    int status;
    bool api;
  };
  // None of these calls carries a token, so the 404 has to come before authentication. A known
  // path with the wrong method gets the same text as an unknown one, and a malformed escape such
  // as %zz counts as no endpoint, not as a bad request.
  const Case cases[] = {
      {{.method = "DELETE", .path = "/api/v1/login"}, 404, true},
      {{.path = "/api/v1/login"}, 404, true},
      {{.path = "/api/v1/nothing/here"}, 404, true},
      {{.path = "/api/other"}, 404, true},
      {{.path = "/api/v1/users/%zz"}, 404, true},
      {{.path = "/"}, 200, false},
      {{.path = "/app.js"}, 200, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call.method + " " + c.call.path);
    const Reply r = Do(c.call);
    EXPECT_EQ(r.status, c.status);
    if (c.api) {
      EXPECT_EQ(r.error(), "no such endpoint");
    }
    EXPECT_EQ(r.headers.Get("Strict-Transport-Security"), "max-age=31536000");
    EXPECT_EQ(r.headers.Get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r.headers.Get("X-Frame-Options"), "DENY");
    EXPECT_EQ(r.headers.Get("Referrer-Policy"), "no-referrer");
    EXPECT_TRUE(r.headers.Get("Content-Security-Policy").starts_with("default-src 'self'; img-src 'self' data:;"));
    EXPECT_EQ(r.headers.Get("Cross-Origin-Opener-Policy"), "same-origin");
    EXPECT_EQ(r.headers.Get("Permissions-Policy"), "camera=(), microphone=(), geolocation=()");
    // The server forbids caching only for API answers. For the web files it leaves the header to
    // the Web handler, and the one in this test sets none, hence the empty value.
    EXPECT_EQ(r.headers.Get("Cache-Control"), c.api ? "no-store" : "");
  }
}

TEST(Router, LiteralBeatsBraceAndSegmentsAreDecoded) {
  Router router("/api/v1/");
  std::string hit;
  // The brace pattern is registered before the literal one on purpose: the literal must win by
  // being more exact, not by being added first.
  router.Handle("GET", "cameras/{id}", [&](ResponseWriter&, Request&) { hit = "param"; });
  router.Handle("GET", "cameras/test", [&](ResponseWriter&, Request&) { hit = "literal"; });
  router.Handle("GET", "cameras/{id}/events/{event}", [&](ResponseWriter&, Request&) { hit = "nested"; });
  RecordedResponse w;
  Request r;
  auto m = router.Find("GET", "/api/v1/cameras/test");
  ASSERT_TRUE(m);
  (*m->handler)(w, r);
  EXPECT_EQ(hit, "literal");
  // Two rules in one lookup. HEAD finds the GET route, and the path is split into segments before
  // decoding, so a%2Fb stays one segment and reaches the handler as id "a/b". Decoding first would
  // give two segments, which the one-brace pattern does not match.
  m = router.Find("HEAD", "/api/v1/cameras/a%2Fb");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->params["id"], "a/b");
  m = router.Find("GET", "/api/v1/cameras/door/events/7");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->params["event"], "7");
  // A path that matches under another method is not found, which is how the server comes to answer
  // 404 there. An empty last segment does not fill {id}, so handlers behind such a pattern are not
  // called with an empty id through this path.
  EXPECT_FALSE(router.Find("POST", "/api/v1/cameras/door"));
  EXPECT_FALSE(router.Find("GET", "/api/v1/cameras/"));
}

// A body that gives some bytes and then the read deadline.
class LateBody final : public BodySource {
 public:
  // The first read delivers an opening brace, the second fails with the timeout. Having valid JSON
  // begin matters: the failure must be recognised as a late body and not be reported as broken
  // JSON.
  Result<std::size_t> Read(std::span<char> buf) override {
    if (sent_) return Fail(ErrBodyTimeout);
    sent_ = true;
    buf[0] = '{';
    return 1;
  }
  // Ignored, because the deadline is simulated by the second read; the test never has to wait.
  void SetReadDeadline(std::optional<std::chrono::steady_clock::time_point>) override {}

 private:
  bool sent_ = false;
};

TEST(Decode, FollowsTheRequestRules) {
  // The starting values differ from every value the accepted bodies set, so a kept field, a
  // cleared one and a decoded one can be told apart. For example {"count":null,"limit":null}
  // leaves count at 7 but empties limit.
  struct Target {
    int count = 7;
    std::optional<int> limit = 3;
    std::string name = "kept";
  };
  struct Case {
    const char* name;
    std::string body;
    std::string content_type;
    int status;                 // 0: accepted
    std::string error_prefix;
    Target want;
  };
  // The oversized body is valid JSON, 1,048,576 letters plus 11 bytes around them, so only the
  // size limit can refuse it. A missing Content-Type is accepted and so is a charset parameter,
  // but the media type itself is compared with its letter case, which makes Application/JSON a
  // 415.
  const Case cases[] = {
      {"absent keys keep their values", "{}", "", 0, "", {7, 3, "kept"}},
      {"null keeps a value and clears an optional", R"({"count":null,"limit":null})", "", 0, "", {7, std::nullopt, "kept"}},
      {"values", R"({"count":1,"limit":2,"name":"n"})", "application/json; charset=utf-8", 0, "", {1, 2, "n"}},
      {"a newline after the value", "{\"count\":2}\n", "", 0, "", {2, 3, "kept"}},
      {"unknown key", R"({"count":1,"other":2})", "", 400, "invalid JSON: ", {}},
      {"a fraction for an integer", R"({"count":1.5})", "", 400, "invalid JSON: ", {}},
      {"a string for an integer", R"({"count":"1"})", "", 400, "invalid JSON: ", {}},
      {"not an object", "[1]", "", 400, "invalid JSON: ", {}},
      {"trailing value", R"({"count":1} {"count":2})", "", 400, "invalid JSON: trailing data", {}},
      {"trailing garbage", R"({"count":1}x)", "", 400, "invalid JSON: trailing data", {}},
      {"empty body", "", "", 400, "invalid JSON: ", {}},
      {"broken JSON", R"({"count":)", "", 400, "invalid JSON: ", {}},
      {"over 1 MiB", R"({"name":")" + std::string(1 << 20, 'a') + R"("})", "", 400, "invalid JSON: ", {}},
      {"another media type", "{}", "text/plain", 415, "send application/json", {}},
      {"JSON in other letter case", "{}", "Application/JSON", 415, "send application/json", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request r = NewRequest("POST", "/api/v1/x", c.body);
    if (!c.content_type.empty()) r.headers.Add("Content-Type", c.content_type);
    RecordedResponse w;
    Target t;
    // The true makes the decoder refuse unknown keys. Finish returns the status for the whole
    // chain, and Decode turns a failure from it into the 400 answer.
    const bool ok = Decode(w, r, [&](const Json& j) {
      return json::ObjectDecoder(j, true).Field("count", t.count).Field("limit", t.limit).Field("name", t.name).Finish();
    });
    // The return value is the contract callers depend on: true means the fields are decoded and
    // the handler goes on, false means a refusal is already written and the handler must return.
    // The target is not compared after a refusal, so its content then is not something to build
    // on.
    EXPECT_EQ(ok, c.status == 0);
    if (c.status == 0) {
      EXPECT_EQ(t.count, c.want.count);
      EXPECT_EQ(t.limit, c.want.limit);
      EXPECT_EQ(t.name, c.want.name);
      continue;
    }
    EXPECT_EQ(w.status(), c.status);
    auto j = json::Parse(w.body());
    ASSERT_TRUE(j);
    EXPECT_TRUE((*j)["error"].get<std::string>().starts_with(c.error_prefix)) << w.body();
  }

  Request late = NewRequest("POST", "/api/v1/x");
  late.body = std::make_shared<LateBody>();
  RecordedResponse w;
  EXPECT_FALSE(Decode(w, late, [](const Json&) -> Status { return {}; }));
  // A body that stops coming is answered 503 with a text for the user, not 400: the client's JSON
  // was not at fault, and trying again can help.
  EXPECT_EQ(w.status(), 503);
  EXPECT_EQ(json::Parse(w.body())->at("error"),
            "the NVR took too long to answer: a drive may have stopped responding for a while. Try again.");
}

TEST_F(ApiTest, SignInWritesTheAuditAndStartsASession) {
  // The stored name is "Alice" and the sign-in uses "alice". Names match without regard to letter
  // case, while the answer and the audit record keep the stored spelling.
  AddUser("Alice", "admin");
  Reply r = Do({.method = "POST", .path = "/api/v1/login", .body = R"({"username":"alice","password":"correct horse battery"})",
                .headers = {{"User-Agent", "curl/8"}}});
  ASSERT_EQ(r.status, 200) << r.body;
  const Json j = r.json();
  EXPECT_TRUE(j["token"].get<std::string>().starts_with("onvr_"));
  EXPECT_FALSE(j["csrf_token"].get<std::string>().empty());
  EXPECT_EQ(j["user"]["username"], "Alice");
  EXPECT_EQ(j["user"]["cameras"], Json::array());
  const std::string cookie = r.headers.Get("Set-Cookie");
  // The whole header is compared, so a lost attribute fails the test. The lifetime is seven days:
  // 7 × 24 × 3600 = 604800 seconds.
  EXPECT_EQ(cookie, "onvr_session=" + j["token"].get<std::string>() +
                        "; Path=/; Max-Age=604800; HttpOnly; Secure; SameSite=Strict");
  ASSERT_EQ(AuditOf("login").size(), 1u);
  EXPECT_EQ(AuditOf("login")[0].Username, "Alice");
  EXPECT_EQ(AuditOf("login")[0].Remote, "192.0.2.1");

  // The session works with its cookie, shows its CSRF value, and is named after the client.
  r = Do({.path = "/api/v1/me", .headers = {Cookie(j["token"])}});
  EXPECT_EQ(r.json()["csrf_token"], j["csrf_token"]);
  auto sessions = store_->UserTokens(Context(), j["user"]["id"].get<std::int64_t>(), "session");
  ASSERT_EQ(sessions->size(), 1u);
  EXPECT_EQ((*sessions)[0].Name, "curl/8");

  // A wrong password and an unknown user must give the same status and the same text, so the
  // answer does not tell which names exist.
  for (const char* name : {"alice", "nobody"}) {
    SCOPED_TRACE(name);
    r = Do({.method = "POST", .path = "/api/v1/login", .body = fmt::format(R"({{"username":"{}","password":"wrong password!"}})", name)});
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.error(), "invalid username or password");
  }
  const std::string long_name(70, 'n');
  Do({.method = "POST", .path = "/api/v1/login", .body = R"({"username":")" + long_name + R"(","password":"wrong password!"})"});
  auto failed = AuditOf("login.failed");
  // One record each for alice, nobody and the long name. Three failures also stay below the six
  // that lock the address, so the third attempt is still recorded as a failed sign-in and not as a
  // locked one. The 70-letter name is stored as its first 64 letters and an ellipsis.
  ASSERT_EQ(failed.size(), 3u);
  EXPECT_EQ(failed[0].Username, std::string(64, 'n') + "…");  // newest first
}

TEST_F(ApiTest, LockedSignInsWriteOneRecordAMinute) {
  AddUser("alice", "admin");
  // Twelve failures lock the address for 64 s.
  for (int i = 0; i < 12; ++i) limiter_.Fail("ip:192.0.2.1");
  // The password is right each time, yet the answer is 429, because the lock is checked first. The
  // clock stands still during the loop, so all ten refusals fall into the same minute and leave a
  // single record.
  for (int i = 0; i < 10; ++i) {
    const Reply r = Do({.method = "POST", .path = "/api/v1/login", .body = R"({"username":"alice","password":"correct horse battery"})"});
    EXPECT_EQ(r.status, 429);
    EXPECT_EQ(r.error(), "too many failed attempts, try again later");
  }
  EXPECT_EQ(AuditOf("login.locked").size(), 1u);
  // Sixty seconds is chosen to fall between two limits: the address is still locked, as 60 is less
  // than 64, but the minute for the audit record is over. Exactly 60 s already counts as over, so
  // a second record is written.
  now_ += 60s;
  Do({.method = "POST", .path = "/api/v1/login", .body = R"({"username":"alice","password":"correct horse battery"})"});
  EXPECT_EQ(AuditOf("login.locked").size(), 2u);
}

TEST_F(ApiTest, SessionNamesAreCutAtACharacterBoundary) {
  AddUser("alice", "admin");
  std::string agent = "x";
  while (agent.size() < 300) agent += "é";  // two bytes each: byte 256 is inside one
  const Reply r = Do({.method = "POST", .path = "/api/v1/login",
                      .body = R"({"username":"alice","password":"correct horse battery"})",
                      .headers = {{"User-Agent", agent}}});
  ASSERT_EQ(r.status, 200);
  auto tokens = store_->UserTokens(Context(), r.json()["user"]["id"].get<std::int64_t>(), "session");
  ASSERT_EQ(tokens->size(), 1u);
  // Names are limited to 256 bytes. One byte for the x and 127 two-byte letters make 255; the next
  // letter would end at byte 257, so it is dropped whole. Cutting at 256 would leave half a
  // character and invalid UTF-8.
  EXPECT_EQ((*tokens)[0].Name.size(), 255u);
  EXPECT_TRUE(ValidUTF8((*tokens)[0].Name));
  EXPECT_EQ((*tokens)[0].Name, agent.substr(0, 255));
}

TEST_F(ApiTest, LogoutAndMeDependOnTheTokenKind) {
  const auto alice = AddUser("alice", "admin");
  const auto device = Token(alice, "device");
  const auto session = Token(alice, "session");
  Reply r = Do({.path = "/api/v1/me", .headers = {Bearer(device)}});
  EXPECT_FALSE(r.json().contains("csrf_token"));
  r = Do({.method = "POST", .path = "/api/v1/logout", .headers = {Bearer(device)}});
  EXPECT_EQ(r.status, 204);
  EXPECT_TRUE(r.headers.Get("Set-Cookie").starts_with("onvr_session=; Path=/; Max-Age=0"));
  // Logging out does not revoke a device token, since it belongs to a device and not to a browser
  // session; the session token below stops working at once. Both calls still clear the cookie and
  // write an audit record.
  EXPECT_EQ(Do({.path = "/api/v1/me", .headers = {Bearer(device)}}).status, 200);
  r = Do({.method = "POST", .path = "/api/v1/logout", .headers = {Bearer(session)}});
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(Do({.path = "/api/v1/me", .headers = {Bearer(session)}}).status, 401);
  EXPECT_EQ(AuditOf("logout").size(), 2u);
}

TEST_F(ApiTest, PasswordChangeEndsOtherSessionsAndDropsTheInitialFile) {
  const auto admin = AddUser("admin", "admin", /*must_change=*/true);
  const auto viewer = AddUser("viewer", "viewer");
  std::ofstream(srv_.InitialPasswordFile) << "secret\n";
  // Three tokens of one user, because the change treats each differently: the session that makes
  // it survives, the other session ends, and the device token is kept.
  const auto here = Token(admin, "session"), other = Token(admin, "session"), device = Token(admin, "device");
  struct Case {
    const char* name;
    std::string body;
    int status;
    const char* error;
  };
  // An empty error means the text is not compared, only the status. A wrong current password is
  // 403, while a new password that breaks the rules is 400.
  const Case refusals[] = {
      {"wrong current password", R"({"current_password":"wrong password!","new_password":"another good one"})", 403,
       "current password is wrong"},
      {"too short", R"({"current_password":"correct horse battery","new_password":"short"})", 400, ""},
      {"the same", R"({"current_password":"correct horse battery","new_password":"correct horse battery"})", 400,
       "the new password must differ from the current one"},
  };
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.name);
    const Reply r = Do({.method = "POST", .path = "/api/v1/me/password", .body = c.body, .headers = {Bearer(here)}});
    EXPECT_EQ(r.status, c.status);
    if (*c.error) {
      EXPECT_EQ(r.error(), c.error);
    }
    // A refused change must have no side effect: the one-time password file stays, since that
    // password is still in force, and the other session keeps working.
    EXPECT_TRUE(Exists(srv_.InitialPasswordFile));
    EXPECT_EQ(Do({.path = "/api/v1/me", .headers = {Bearer(other)}}).status, 200);
  }
  // The viewer's own change leaves the administrator's file alone.
  const auto viewer_session = Token(viewer, "session");
  EXPECT_EQ(Do({.method = "POST", .path = "/api/v1/me/password",
                .body = R"({"current_password":"correct horse battery","new_password":"a new viewer secret"})",
                .headers = {Bearer(viewer_session)}}).status, 204);
  EXPECT_TRUE(Exists(srv_.InitialPasswordFile));

  const Reply r = Do({.method = "POST", .path = "/api/v1/me/password",
                      .body = R"({"current_password":"correct horse battery","new_password":"a brand new secret"})",
                      .headers = {Bearer(here)}});
  // From here the order of effects is checked. The file goes away because its password no longer
  // works. GET info now answers 200 where a pending change would give 403, which shows that the
  // flag was cleared as well.
  ASSERT_EQ(r.status, 204) << r.body;
  EXPECT_FALSE(Exists(srv_.InitialPasswordFile));
  EXPECT_EQ(Do({.path = "/api/v1/info", .headers = {Bearer(here)}}).status, 200);  // no longer pending
  EXPECT_EQ(Do({.path = "/api/v1/me", .headers = {Bearer(other)}}).status, 401);
  EXPECT_EQ(Do({.path = "/api/v1/me", .headers = {Bearer(device)}}).status, 200);
  // One record is the viewer's, the other the administrator's. The three refusals above wrote none
  // under this action.
  EXPECT_EQ(AuditOf("password.change").size(), 2u);
}

TEST_F(ApiTest, DeviceTokens) {
  const auto alice = AddUser("alice", "admin");
  const auto bob = AddUser("bob", "viewer");
  const auto alice_t = Token(alice, "device", "alice's"), bob_t = Token(bob, "device", "bob's");
  const auto bob_session = Token(bob, "session");
  struct Case {
    std::string name;
    int status;
  };
  // The limit is checked on both sides: 0 and 101 are refused, 100 is accepted. The accepted token
  // stays in the store and is counted in the list further down.
  const Case names[] = {{"", 400}, {std::string(101, 'a'), 400}, {std::string(100, 'a'), 201}};
  for (const Case& c : names) {
    const Reply r = Do({.method = "POST", .path = "/api/v1/tokens", .body = Json{{"name", c.name}}.dump(), .headers = {Bearer(bob_t)}});
    EXPECT_EQ(r.status, c.status);
    if (c.status == 400) {
      EXPECT_EQ(r.error(), "name must be 1–100 characters");
    }
  }
  // The length is counted in bytes. Forty two-byte letters are 80 bytes and pass; sixty are 120
  // bytes and are refused.
  std::string two_byte_40, two_byte_60;
  for (int i = 0; i < 40; ++i) two_byte_40 += "é";
  for (int i = 0; i < 60; ++i) two_byte_60 += "é";
  EXPECT_EQ(Do({.method = "POST", .path = "/api/v1/tokens", .body = Json{{"name", two_byte_40}}.dump(), .headers = {Bearer(bob_t)}}).status, 201);
  EXPECT_EQ(Do({.method = "POST", .path = "/api/v1/tokens", .body = Json{{"name", two_byte_60}}.dump(), .headers = {Bearer(bob_t)}}).status, 400);

  Reply r = Do({.path = "/api/v1/tokens", .headers = {Bearer(bob_t)}});
  ASSERT_EQ(r.json().size(), 3u);  // bob's, the 100-byte one and the 80-byte one; no session
  EXPECT_EQ(r.json()[0]["name"], "bob's");

  struct Del {
    std::string path;
    std::pair<std::string, std::string> auth;
    int status;
    const char* error;
  };
  // Under tokens/ a caller reaches only its own: alice's id gives bob a 404, the same as an id
  // that does not exist. Under device-tokens/ an administrator reaches everyone's, but a session
  // id is still 404 because only device tokens count there. The row that really deletes bob's
  // token comes last, as the earlier rows sign in with it.
  const Del deletes[] = {
      {"/api/v1/tokens/abc", Bearer(bob_t), 400, "invalid token id"},
      {"/api/v1/tokens/" + std::to_string(alice_t.Token.ID), Bearer(bob_t), 404, "token not found"},
      {"/api/v1/device-tokens/" + std::to_string(bob_session.Token.ID), Bearer(alice_t), 404, "token not found"},
      {"/api/v1/device-tokens/x1", Bearer(alice_t), 400, "invalid token id"},
      {"/api/v1/device-tokens/" + std::to_string(bob_t.Token.ID), Bearer(bob_session), 403, "administrator role required"},
      {"/api/v1/device-tokens/" + std::to_string(bob_t.Token.ID), Bearer(alice_t), 204, ""},
  };
  for (const Del& d : deletes) {
    SCOPED_TRACE(d.path);
    r = Do({.method = "DELETE", .path = d.path, .headers = {d.auth}});
    EXPECT_EQ(r.status, d.status);
    EXPECT_EQ(r.error(), d.error);
  }
  // The detail names the owner too, since an administrator may delete another user's token and the
  // token name alone would not say whose it was.
  EXPECT_EQ(AuditOf("token.delete").at(0).Detail, "bob's (bob)");
  r = Do({.path = "/api/v1/device-tokens", .headers = {Bearer(alice_t)}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.json()[0]["username"], "alice");
  EXPECT_EQ(r.json()[0]["user_id"], alice.ID);
}

TEST_F(ApiTest, InfoWithoutNetwork) {
  const auto alice = AddUser("alice", "admin");
  ::setenv("TZ", ":Asia/Tokyo", 1);
  // TZ is set only around this one request and removed before anything is compared, because the
  // environment is shared by the whole process and would change the local zone for later tests.
  // The leading colon must not appear in the answer.
  const Reply r = Do({.path = "/api/v1/info", .headers = {Bearer(Token(alice, "device"))}});
  ::unsetenv("TZ");
  // Without a network object the port is 0 and the fingerprint empty, but the keys are still
  // there. Comparing the raw body also fixes the key order and the final line feed.
  EXPECT_EQ(r.body, R"({"version":"2026.12.1","rtsps_port":0,"tls_fingerprint":"","time_zone":"Asia/Tokyo"})" "\n");
}

// The load history: "hours" 1 to 24, anything else the whole day; administrators only.
TEST_F(ApiTest, SystemStatsHours) {
  const auto admin = Token(AddUser("alice", "admin"), "device");
  const auto viewer = Token(AddUser("bob", "viewer"), "device");
  const auto get = [&](const std::string& query, const auth::IssuedToken& t) {
    return Do({.path = "/api/v1/system/stats" + query, .headers = {Bearer(t)}});
  };
  // Without a sampler the answer keeps its shape: the interval, the number of processors of the
  // host and an empty list, so a client needs no special case.
  EXPECT_EQ(get("", admin).body, R"({"interval_seconds":60,"cpus":)" + std::to_string(sysstats::LogicalCPUs()) +
                                     R"(,"points":[]})" "\n");

  // One point an hour over the last 30 hours, the newest now.
  int i = 0;
  // Each reading advances i by one hour on both clocks; r.at is computed before i++ so the two
  // belong to the same step. Begin takes reading 0, and the thirty samples take readings 1 to 30,
  // the last of which lies exactly at now_.
  sysstats::Sampler sampler(sysstats::Readers{.read =
                                                  [&] {
                                                    sysstats::Reading r;
                                                    r.at = now_ - std::chrono::hours(30 - i);
                                                    r.mono = SteadyTime(std::chrono::hours(i++));
                                                    return r;
                                                  }},
                            3);
  sampler.Begin();
  for (int k = 0; k < 30; ++k) sampler.Sample();
  srv_.Stats = &sampler;
  // The window includes both ends: one hour covers the points at now minus 1 h and at now, so 2,
  // and a full day gives 25. A number out of range or text that is not a number, such as 1x, falls
  // back to the whole day instead of an error.
  const struct {
    std::string query;
    std::size_t points;
  } cases[] = {{"", 25}, {"?hours=24", 25}, {"?hours=1", 2}, {"?hours=2", 3},
               {"?hours=48", 25}, {"?hours=0", 25}, {"?hours=-1", 25}, {"?hours=1x", 25}, {"?hours=abc", 25}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const Reply r = get(c.query, admin);
    ASSERT_EQ(r.status, 200);
    // The count now comes from the sampler, which was built with 3, and no longer from the host.
    EXPECT_EQ(r.json()["cpus"], 3);
    EXPECT_EQ(r.json()["points"].size(), c.points);
  }
  EXPECT_EQ(get("", viewer).status, 403);
}

// An installation backend that takes whatever it is given.
class TakingBackend final : public update::Helper {
 public:
  bool Available() override { return true; }
  orvane::Result<std::string> Rollback(const Context&) override { return std::string("2026.11.9"); }
  orvane::Result<std::string> Update(const Context&, ByteSource& file, bool) override {
    std::string all;
    char buf[65536];
    // Reads until a read of zero bytes, which marks the end. A read error is passed on, so a file
    // that breaks off halfway is not answered as taken.
    for (;;) {
      auto n = file.Read(buf);
      if (!n) return std::unexpected(n.error());
      if (*n == 0) break;
      all.append(buf, *n);
    }
    received = all.size();
    return std::string("taken");
  }
  std::size_t received = 0;
};

TEST_F(ApiTest, UpdateEndpoints) {
  const auto admin = Token(AddUser("alice", "admin"), "device");
  const auto call = [&](std::string method, std::string path, std::string body, std::string type) {
    Call c{.method = std::move(method), .path = "/api/v1/" + path, .body = std::move(body), .headers = {Bearer(admin)}};
    if (!type.empty()) c.headers.emplace_back("Content-Type", type);
    return Do(c);
  };
  // No update manager: the status names the running version; changes are refused.
  EXPECT_EQ(call("GET", "system/update", "", "").json()["current"]["version"], "2026.12.1");
  // Without a manager each change is refused with 501, whereas the status above still answers, so
  // a page can show the running version on a host that cannot update itself.
  EXPECT_EQ(call("POST", "system/update/check", "", "").status, 501);
  EXPECT_EQ(call("POST", "system/update", "{}", "application/json").error(), "updates can't be installed here");
  EXPECT_EQ(call("POST", "system/update/upload", "x", "application/octet-stream").status, 501);

  update::testing::TestKey key = update::testing::NewKey(dir_.path());
  TakingBackend backend;
  update::Manager manager;
  manager.Current = update::Current("2026.12.1");
  // The manager gets only the public half of the test key; the files below are signed with that
  // key, and one that is no update file at all is refused with 400.
  manager.Keys = {key.public_key};
  manager.Helper = &backend;
  srv_.Updates = &manager;

  const Reply before = call("GET", "system/update", "", "");
  // A zero time stands for "never checked" and is written as the year 1, not left out. The key
  // "latest" is absent until a check has found something to report.
  EXPECT_EQ(before.json()["checked_at"], "0001-01-01T00:00:00Z");
  EXPECT_FALSE(before.json().contains("latest"));
  EXPECT_EQ(call("POST", "system/update/check", "", "").error(), "no update URL is configured");

  const std::string newer = update::testing::SignedUpdate(key, "2026.12.7", std::string(100000, 'n'));
  // This upload compares the media type exactly: a parameter after it is enough for 415, unlike
  // JSON bodies, where a charset is accepted.
  EXPECT_EQ(call("POST", "system/update/upload", newer, "application/octet-stream; charset=x").status, 415);
  const Reply installed = call("POST", "system/update/upload", newer, "application/octet-stream");
  EXPECT_EQ(installed.status, 202) << installed.body;
  EXPECT_EQ(installed.body, R"({"version":"2026.12.7","restarting":true})" "\n");
  EXPECT_EQ(AuditOf("update.install").at(0).Detail, "2026.12.1 → 2026.12.7");

  const std::string older = update::testing::SignedUpdate(key, "2026.11.0", "old");
  const Reply refused = call("POST", "system/update/upload", older, "application/octet-stream");
  // The refusal carries "older" and the version beside the error, so that a client can ask the
  // user and repeat the upload with allow_older=1, which is then accepted with 202.
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.json()["older"], true);
  EXPECT_EQ(refused.json()["version"], "2026.11.0");
  EXPECT_EQ(AuditOf("update.failed").size(), 1u);
  EXPECT_EQ(call("POST", "system/update/upload?allow_older=1", older, "application/octet-stream").status, 202);

  const std::string same = update::testing::SignedUpdate(key, "2026.12.1", "same");
  // The permission for older versions does not cover the same version. The backend only takes
  // files and replaces nothing, so the running version is still 2026.12.1 here and in the rollback
  // record below, despite the installs accepted before.
  EXPECT_EQ(call("POST", "system/update/upload?allow_older=1", same, "application/octet-stream").error(),
            "version 2026.12.1 is already installed");
  EXPECT_EQ(call("POST", "system/update/upload", "not an update file", "application/octet-stream").status, 400);

  // Rollback takes no fields but still wants a JSON object: an empty body fails at its end, an
  // unknown key is refused, and {} is the accepted form. This keeps the call from running on a
  // body that was lost or meant for something else.
  EXPECT_EQ(call("POST", "system/update/rollback", "", "application/json").error(), "invalid JSON: EOF");
  EXPECT_EQ(call("POST", "system/update/rollback", R"({"x":1})", "application/json").status, 400);
  const Reply back = call("POST", "system/update/rollback", "{}", "application/json");
  EXPECT_EQ(back.body, R"({"version":"2026.11.9","restarting":true})" "\n");
  EXPECT_EQ(AuditOf("update.rollback").at(0).Detail, "2026.12.1 → 2026.11.9");
}

// Without a drive backend: an empty list, and each change refused once its body reads.
TEST_F(ApiTest, DisksWithoutADriveBackend) {
  const auto admin = Token(AddUser("alice", "admin"), "device");
  const auto viewer = Token(AddUser("bob", "viewer"), "device");
  const auto call = [&](const std::string& method, const std::string& path, const std::string& body,
                        const auth::IssuedToken& t) {
    return Do({.method = method,
               .path = "/api/v1/" + path,
               .body = body,
               .headers = {Bearer(t), {"Content-Type", "application/json"}}});
  };
  EXPECT_EQ(call("GET", "disks", "", admin).body, R"({"can_format":false,"disks":[]})" "\n");
  EXPECT_EQ(call("GET", "disks", "", viewer).status, 403);
  const struct {
    const char* path;
    const char* body;
    int status;
    const char* error;
  } cases[] = {
      {"disks/format", R"({"name":"sda","serial":"S","size_bytes":1,"label":"NVR","password":"x"})", 501,
       "drives can't be formatted here (the Raspberry Pi image can)"},
      {"disks/mount", R"({"name":"sda1","serial":"S"})", 501, "drives can't be mounted here (the Raspberry Pi image can)"},
      {"disks/unmount", R"({"name":"sda1","serial":"S"})", 501,
       "drives can't be unmounted here (the Raspberry Pi image can)"},
      {"disks/mount", R"({"name":"sda1","bogus":1})", 400, ""},
      {"disks/format", R"({"size_bytes":"big"})", 400, ""},
  };
  // The first three bodies decode and meet the missing backend, so they get 501; the format row
  // does so with a made-up password, which is therefore not checked before. The last two fail in
  // decoding and get 400, although no backend could have served them either.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.body);
    const Reply r = call("POST", c.path, c.body, admin);
    EXPECT_EQ(r.status, c.status);
    if (*c.error) {
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST_F(ApiTest, FirstStartSetup) {
  AddUser("admin", "admin", /*must_change=*/true);
  srv_.WebSetup = true;
  std::ofstream(srv_.InitialPasswordFile) << "one-time\n";
  struct Case {
    const char* remote;
    bool open;
  };
  const Case cases[] = {{"203.0.113.5:1", false}, {"192.168.1.10:5555", true}, {"[::1]:80", true},
                        {"[fe80::1]:80", true},   {"[::ffff:10.1.2.3]:80", true}, {"172.32.0.1:1", false},
                        {"garbage", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.remote);
    const Reply r = Do({.path = "/api/v1/setup", .remote = c.remote});
    EXPECT_EQ(r.json()["open"], c.open);
    if (c.open) {
      // The administrator's name is given only while setup is open to this caller; for others the
      // key is missing altogether.
      EXPECT_EQ(r.json()["username"], "admin");
    } else {
      EXPECT_FALSE(r.json().contains("username"));
    }
  }
  // The policy comes before the question whether setup is open.
  Reply r = Do({.method = "POST", .path = "/api/v1/setup", .body = R"({"password":"123456789"})", .remote = "203.0.113.5:1"});
  // The password has nine characters and the caller is outside the local network, so both checks
  // would refuse it. The 400 instead of 403 shows which one runs first.
  EXPECT_EQ(r.status, 400);

  // Two browsers at once: exactly one sets the password.
  std::latch go(2);
  // Each thread writes only its own element, and both are read after the joins, so the replies
  // need no lock.
  Reply replies[2];
  std::thread a([&] { go.arrive_and_wait(); replies[0] = Do({.method = "POST", .path = "/api/v1/setup", .body = R"({"password":"first browser pw"})", .remote = "192.168.1.10:1"}); });
  std::thread b([&] { go.arrive_and_wait(); replies[1] = Do({.method = "POST", .path = "/api/v1/setup", .body = R"({"password":"other browser pw"})", .remote = "192.168.1.11:1"}); });
  a.join();
  b.join();
  // Either browser may win, so the test counts the successes and then picks winner and loser by
  // status. The loser must find setup closed, which holds only if checking that it is open and
  // setting the password happen as one step (setup_mu).
  const int ok = (replies[0].status == 200) + (replies[1].status == 200);
  EXPECT_EQ(ok, 1);
  const Reply& refused = replies[0].status == 200 ? replies[1] : replies[0];
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.error(), "setup is closed: sign in instead");
  EXPECT_FALSE(Exists(srv_.InitialPasswordFile));
  EXPECT_EQ(AuditOf("setup").size(), 1u);
  const Reply& won = replies[0].status == 200 ? replies[0] : replies[1];
  EXPECT_EQ(won.json()["user"]["must_change_password"], false);
  // GET info is refused while a password change is pending, so 200 with the winner's cookie shows
  // both that the session works and that the pending flag is gone.
  EXPECT_EQ(Do({.path = "/api/v1/info", .headers = {Cookie(won.json()["token"])}}).status, 200);
  EXPECT_EQ(Do({.path = "/api/v1/setup", .remote = "192.168.1.10:1"}).json()["open"], false);
}

TEST_F(ApiTest, UserRules) {
  const auto root = AddUser("root", "admin");
  const auto root_t = Token(root, "session");
  struct Case {
    const char* name;
    Call call;
    int status;
    const char* error;  // a prefix
  };
  // Every id in the list is well formed, so the only thing wrong is the number: 1001 entries, one
  // over the limit.
  const std::string many = [] {
    Json list = Json::array();
    for (int i = 0; i < 1001; ++i) list.push_back("cam" + std::to_string(i));
    return Json{{"username", "many"}, {"password", "long enough pw"}, {"role", "viewer"}, {"cameras", list}}.dump();
  }();
  const Case cases[] = {
      {"mixed name", {.method = "POST", .path = "/api/v1/users", .body = R"({"username":"a.b_c@d-1","password":"long enough pw","role":"viewer"})"}, 201, ""},
      {"same name in other case", {.method = "POST", .path = "/api/v1/users", .body = R"({"username":"A.B_C@D-1","password":"long enough pw","role":"viewer"})"}, 409, "user already exists"},
      {"space in the name", {.method = "POST", .path = "/api/v1/users", .body = R"({"username":"a b","password":"long enough pw","role":"viewer"})"}, 400, "username must be 1–64 letters, digits or . _ @ -"},
      {"65 characters", {.method = "POST", .path = "/api/v1/users", .body = R"({"username":")" + std::string(65, 'x') + R"(","password":"long enough pw","role":"viewer"})"}, 400, "username must be"},
      {"bad role", {.method = "POST", .path = "/api/v1/users", .body = R"({"username":"r","password":"long enough pw","role":"root"})"}, 400, "role must be admin or viewer"},
      {"capital camera id", {.method = "POST", .path = "/api/v1/users", .body = R"({"username":"c","password":"long enough pw","role":"viewer","cameras":["Door"]})"}, 400, "cameras must be a list of camera ids"},
      {"1001 cameras", {.method = "POST", .path = "/api/v1/users", .body = many}, 400, "cameras must be a list of camera ids"},
      {"cameras that do not exist", {.method = "POST", .path = "/api/v1/users", .body = R"({"username":"d","password":"long enough pw","role":"viewer","cameras":["nowhere"]})"}, 201, ""},
      {"short password", {.method = "POST", .path = "/api/v1/users", .body = R"({"username":"e","password":"short","role":"viewer"})"}, 400, ""},
      {"username in a change", {.method = "PUT", .path = "/api/v1/users/1", .body = R"({"username":"x"})"}, 400, "invalid JSON: "},
      {"bad id", {.method = "PUT", .path = "/api/v1/users/x", .body = "{}"}, 400, "invalid user id"},
      {"missing user", {.method = "DELETE", .path = "/api/v1/users/999"}, 404, "user not found"},
      {"demote the only admin", {.method = "PUT", .path = "/api/v1/users/" + std::to_string(root.ID), .body = R"({"role":"viewer"})"}, 409, "cannot demote the last administrator"},
      // The last-administrator check comes before the camera list and the password are checked.
      {"demote the only admin with a bad camera list", {.method = "PUT", .path = "/api/v1/users/" + std::to_string(root.ID), .body = R"({"role":"viewer","cameras":["Door"]})"}, 409, "cannot demote the last administrator"},
      {"demote the only admin with a short password", {.method = "PUT", .path = "/api/v1/users/" + std::to_string(root.ID), .body = R"({"role":"viewer","password":"short"})"}, 409, "cannot demote the last administrator"},
      {"delete the only admin", {.method = "DELETE", .path = "/api/v1/users/" + std::to_string(root.ID)}, 409, "cannot delete the last administrator"},
  };
  // The case is copied, not referenced, because the caller's token is added to its headers. Error
  // texts are compared as prefixes; an empty one matches any text, so those rows check only the
  // status.
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    c.call.headers.push_back(Bearer(root_t));
    const Reply r = Do(c.call);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
    if (r.status == 201) {
      // An account made by an administrator starts with a pending password change, since someone
      // else knows its first password. The camera list must be an array even when it is empty.
      EXPECT_EQ(r.json()["must_change_password"], true);
      EXPECT_TRUE(r.json()["cameras"].is_array());
    }
  }
  auto list = Do({.path = "/api/v1/users", .headers = {Bearer(root_t)}}).json();
  // Root and the two accounts created above; the refused rows must have left nothing behind. The
  // list is sorted by name, which puts a.b_c@d-1 first although root was added earlier.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["username"], "a.b_c@d-1");
  EXPECT_EQ(list[0]["cameras"], Json::array());
  EXPECT_EQ(AuditOf("user.create").back().Detail, "a.b_c@d-1 (viewer)");
}

TEST_F(ApiTest, UserChangesAndTheirTokens) {
  const auto root = AddUser("root", "admin");
  const auto viewer = AddUser("viewer", "viewer");
  const auto root_here = Token(root, "session"), root_other = Token(root, "session"), root_dev = Token(root, "device");
  const auto viewer_s = Token(viewer, "session"), viewer_d = Token(viewer, "device");
  const std::string viewer_path = "/api/v1/users/" + std::to_string(viewer.ID);

  // A new camera list applies at the viewer's next request, tokens kept.
  Reply r = Do({.method = "PUT", .path = viewer_path, .body = R"({"cameras":["door"]})", .headers = {Bearer(root_here)}});
  ASSERT_EQ(r.status, 200) << r.body;
  // The old session token shows the new list at once, so a user's rights are taken from the stored
  // user at each request and not fixed when the token is issued.
  EXPECT_EQ(Do({.path = "/api/v1/me", .headers = {Bearer(viewer_s)}}).json()["user"]["cameras"], Json::array({"door"}));
  // null leaves it unchanged; an empty list means every camera.
  r = Do({.method = "PUT", .path = viewer_path, .body = R"({"cameras":null,"role":null})", .headers = {Bearer(root_here)}});
  EXPECT_EQ(r.json()["cameras"], Json::array({"door"}));
  r = Do({.method = "PUT", .path = viewer_path, .body = R"({"cameras":[]})", .headers = {Bearer(root_here)}});
  EXPECT_EQ(r.json()["cameras"], Json::array());

  // Resetting the viewer's password revokes all of its tokens and makes it choose one.
  r = Do({.method = "PUT", .path = viewer_path, .body = R"({"password":"reset by root"})", .headers = {Bearer(root_here)}});
  EXPECT_EQ(r.json()["must_change_password"], true);
  // This is stricter than a user changing the password at me/password, where device tokens live
  // on: a reset by an administrator ends sessions and devices alike.
  EXPECT_EQ(Do({.path = "/api/v1/me", .headers = {Bearer(viewer_s)}}).status, 401);
  EXPECT_EQ(Do({.path = "/api/v1/me", .headers = {Bearer(viewer_d)}}).status, 401);

  // Setting one's own password keeps this session only, and asks nothing more.
  r = Do({.method = "PUT", .path = "/api/v1/users/" + std::to_string(root.ID), .body = R"({"password":"root's new secret"})",
          .headers = {Bearer(root_here)}});
  EXPECT_EQ(r.json()["must_change_password"], false);
  EXPECT_EQ(Do({.path = "/api/v1/me", .headers = {Bearer(root_here)}}).status, 200);
  EXPECT_EQ(Do({.path = "/api/v1/me", .headers = {Bearer(root_other)}}).status, 401);
  // Setting one's own password through the users endpoint also ends one's device tokens; only the
  // session that made the request is spared.
  EXPECT_EQ(Do({.path = "/api/v1/me", .headers = {Bearer(root_dev)}}).status, 401);
  // Three camera changes, the reset and the own password make five. The request whose fields were
  // all null is counted too, although it changed nothing.
  EXPECT_EQ(AuditOf("user.update").size(), 5u);

  // With two administrators either may go, also by itself.
  const auto second = AddUser("second", "admin");
  const auto second_t = Token(second, "session");
  r = Do({.method = "DELETE", .path = "/api/v1/users/" + std::to_string(second.ID), .headers = {Bearer(second_t)}});
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(Do({.path = "/api/v1/me", .headers = {Bearer(second_t)}}).status, 401);
  EXPECT_EQ(AuditOf("user.delete").at(0).Detail, "second");
}

TEST_F(ApiTest, MutualDemotionLeavesOneAdministrator) {
  // Five rounds give the two threads several chances to collide. Even rounds demote, odd rounds
  // delete, as both paths have to keep the last administrator.
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    const auto a = AddUser(fmt::format("a{}", round), "admin");
    const auto b = AddUser(fmt::format("b{}", round), "admin");
    const auto ta = Token(a, "device"), tb = Token(b, "device");
    auto users = store_->Users(Context());
    // The winner of the previous round is still an administrator. It is removed so that a and b
    // are the only two; with a third one both requests would be allowed and the test would prove
    // nothing.
    for (const auto& u : *users)
      if (u.Role == "admin" && u.ID != a.ID && u.ID != b.ID) {
        ASSERT_TRUE(store_->DeleteUser(Context(), u.ID));
      }
    std::latch go(2);
    Reply ra, rb;
    const bool delete_round = round % 2 == 1;
    std::thread x([&] {
      go.arrive_and_wait();
      ra = Do({.method = delete_round ? "DELETE" : "PUT", .path = "/api/v1/users/" + std::to_string(b.ID),
               .body = delete_round ? "" : R"({"role":"viewer"})", .headers = {Bearer(ta)}});
    });
    std::thread y([&] {
      go.arrive_and_wait();
      rb = Do({.method = delete_round ? "DELETE" : "PUT", .path = "/api/v1/users/" + std::to_string(a.ID),
               .body = delete_round ? "" : R"({"role":"viewer"})", .headers = {Bearer(tb)}});
    });
    x.join();
    y.join();
    EXPECT_EQ(*store_->AdminCount(Context()), 1);
    // Only the number of successes is fixed, not the loser's status: it may be told that it is
    // removing the last administrator, or be refused earlier because its own role or token is
    // already gone.
    EXPECT_EQ((ra.status < 300) + (rb.status < 300), 1) << ra.body << rb.body;
  }
}

TEST(Zone, ValidZoneNeedsAZoneFile) {
  store::testing::TempDir dir;
  std::filesystem::create_directories(dir.File("Fake"));
  // The file exists at a valid relative name but does not hold zone data, so a check that only
  // looked for the file would wrongly accept Fake/Zone.
  std::ofstream(dir.File("Fake/Zone")) << "# a table, not a zone\n";
  // A real zone file is copied from the host, so the test needs the zone data installed there. It
  // lies directly in the folder, which makes its name "Tokyo" instead of "Asia/Tokyo".
  std::filesystem::copy_file("/usr/share/zoneinfo/Asia/Tokyo", dir.File("Tokyo"));
  struct Case {
    const char* name;
    bool valid;
  };
  // UTC is valid although the folder has no such file, because it is compiled in, and the empty
  // name stands for the local zone. The absolute path and the one with ".." are refused for their
  // form, wherever they may lead.
  const Case cases[] = {{"", true},          {"UTC", true},           {"Tokyo", true},
                        {"Local", false},    {"/etc/localtime", false}, {"../zoneinfo", false},
                        {"Fake/Zone", false}, {"No/Such_Zone", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ValidZoneIn(c.name, dir.path()), c.valid);
  }
  EXPECT_TRUE(ValidZone("Europe/Berlin"));
}

}  // namespace
}  // namespace orvane::api
