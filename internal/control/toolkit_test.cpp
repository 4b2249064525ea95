/*
 * Exercises the camera toolkit over real loopback sockets: login, body caps, timeouts, snapshots
 * and the manager's reconnect against a scripted FakeCamera, then logins and TLS 1.0 against
 * lighttpd and openssl. Header building, event polling and word mapping are tested directly,
 * without a server. A FakeCamera is set up from JSON routes and reports what it received as lines;
 * each Line call takes the next one with that prefix, so the order of these calls is part of a
 * test. The lighttpd test is skipped where the server is not installed.
 */
#include "internal/control/toolkit.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/bytes.hpp"
#include "internal/base/crypto.hpp"
#include "internal/base/text.hpp"
#include "internal/control/control_testing.hpp"
#include "internal/control/fake_camera_testing.hpp"
#include "internal/control/manager.hpp"
#include "internal/testing/process.hpp"
#include "internal/testing/temp_dir.hpp"
#include "internal/testing/wait.hpp"
#include "internal/tlsutil/peer_testing.hpp"

namespace orvane::control {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

using testing::FakeCamera;

// `more` is taken by value, so the path can be added without changing the caller's object.
json Route(std::string path, json more = json::object()) {
  more["path"] = std::move(path);
  return more;
}

TEST(LoginClient, AnswersTheChallengeTheCameraOffers) {
  struct Case {
    const char* name;
    json auth;
    std::string password;
    int want_status;
    bool want_rejected;
    std::string want_login;  // the fake's "login" line for the second request
  };
  // The realm set below holds a comma and the qop list two words, so each digest case also shows
  // that the challenge is not split in the wrong place. An empty array makes the camera answer 401
  // with no challenge at all.
  const Case cases[] = {
      {"digest with qop and a comma in the realm", {"digest"}, "secret", 200, false, "digest ok=1"},
      {"basic listed before digest gets digest", {"basic", "digest"}, "secret", 200, false, "digest ok=1"},
      {"basic alone", {"basic"}, "secret", 200, false, "basic ok=1"},
      {"a wrong password is rejected after the second 401", {"digest"}, "wrong", 401, true, "digest ok=0"},
      {"a 401 without challenge comes back as it is", json::array(), "secret", 401, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new camera for each case keeps the login lines of one case out of the next.
    FakeCamera cam({{"username", "admin"},
                    {"password", "secret"},
                    {"auth", c.auth},
                    {"realm", "cam, inc"},
                    {"qop", "auth,auth-int"},
                    {"opaque", "op4que"},
                    {"routes", {Route("/ISAPI/System/deviceInfo", {{"login", true}, {"body", "<ok/>"}})}}});
    auto client = CameraHTTPClient();
    LoginClient login{client.get(), "admin", c.password};
    HttpReply reply;
    auto st = login.Do(Background(), "GET", cam.URL("/ISAPI/System/deviceInfo?format=xml"), "", "", reply);
    // The status is checked even when the login is rejected, because `reply` must then hold the
    // second 401.
    EXPECT_EQ(reply.status, c.want_status);
    if (c.want_rejected) {
      ASSERT_FALSE(st);
      EXPECT_TRUE(Is(st.error(), ErrRejected));
    } else {
      EXPECT_TRUE(st) << st.error().what();
    }
    // The first request goes out without a login in every case: which scheme to use is known only
    // from the 401 that answers it.
    EXPECT_EQ(cam.Line("login "), "none ok=0");
    // Without a challenge there is no second request, and so no second line to read.
    if (!c.want_login.empty()) {
      EXPECT_EQ(cam.Line("login "), c.want_login);
    }
  }
}

TEST(CameraHTTPClient, ReadsLooseAnswersAndCapsBodies) {
  // The two big bodies are 5 MiB against a default cap of 4 MiB, once with the fake's usual
  // framing and once with "close", so the cap must hold for both. The bare line ends and the empty
  // reason phrase stand for loosely written camera servers.
  FakeCamera cam(json{{"routes",
                   {Route("/bare-lf", {{"line_end", "\n"}, {"reason", ""}, {"body", "lf"}}),
                    Route("/chunked", {{"framing", "chunked"}, {"body", "abc"}, {"body_bytes", 5000}}),
                    Route("/big", {{"body", "0123456789"}, {"body_bytes", 5 << 20}}),
                    Route("/big-close", {{"framing", "close"}, {"body_bytes", 5 << 20}})}}});
  auto client = CameraHTTPClient();
  struct Case {
    const char* path;
    std::size_t size;
  };
  for (const Case& c : {Case{"/bare-lf", 2}, Case{"/chunked", 5000}, Case{"/big", 4 << 20}, Case{"/big-close", 4 << 20}}) {
    SCOPED_TRACE(c.path);
    HttpReply reply;
    // A body cut at the cap is still a success; the caller sees only that it is as long as the
    // cap.
    ASSERT_TRUE(Send(Background(), *client, "GET", cam.URL(c.path), "", "", "", reply));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body.size(), c.size);
  }
  // The same 5 MiB route now ends at 1 MiB, which shows that the cap belongs to the client and not
  // to the request.
  auto foscam = CameraHTTPClient(1 << 20);
  HttpReply reply;
  ASSERT_TRUE(Send(Background(), *foscam, "GET", cam.URL("/big"), "", "", "", reply));
  EXPECT_EQ(reply.body.size(), 1u << 20);
}

TEST(CameraHTTPClient, TransportFailuresAreConnectionErrorsWithoutTheQuery) {
  // The header delay of 10500 ms lies just past the client's limit of 10 s. The stalled route
  // sends 2000 of 100000 bytes and then nothing, which leaves a call waiting in the middle of its
  // body.
  FakeCamera cam(json{{"routes",
                   {Route("/reset", {{"reset", true}}), Route("/late", {{"header_delay_ms", 10500}}),
                    Route("/stall", {{"body_bytes", 100000}, {"stall_after_bytes", 2000}})}}});
  auto client = CameraHTTPClient();
  HttpReply reply;
  auto st = Send(Background(), *client, "GET", cam.URL("/reset?usr=admin&pwd=hunter2"), "", "", "", reply);
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsConnectionError(st.error()));
  // Both the parameter's name and its value must be gone: the query is removed whole, not masked.
  EXPECT_EQ(st.error().what().find("pwd="), std::string::npos) << st.error().what();
  EXPECT_EQ(st.error().what().find("hunter2"), std::string::npos) << st.error().what();

  // Headers later than 10 s.
  const auto start = std::chrono::steady_clock::now();
  st = Send(Background(), *client, "GET", cam.URL("/late?pwd=hunter2"), "", "", "", reply);
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsConnectionError(st.error())) << st.error().what();
  // An earlier failure would have another cause than the header limit. This step alone makes the
  // test run for more than 10 s.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(st.error().what().find("pwd="), std::string::npos) << st.error().what();

  // A cancel in the middle of a body returns at once.
  auto [ctx, cancel] = WithCancel(Background());
  std::atomic<bool> done{false};
  // The thread uses the client, the camera and `done` by reference. It is declared after them, so
  // its destructor joins it before any of them is destroyed.
  std::jthread call([&, ctx = ctx] {
    HttpReply r;
    auto s = Send(ctx, *client, "GET", cam.URL("/stall"), "", "", "", r);
    EXPECT_FALSE(s);
    done = true;
  });
  // The lines of the two earlier requests have to be taken first. Waiting for the third makes sure
  // the camera has the request before the cancel; otherwise the call could end before it was sent.
  EXPECT_EQ(cam.Line("request "), "GET /reset?usr=admin&pwd=hunter2");
  EXPECT_EQ(cam.Line("request "), "GET /late?pwd=hunter2");
  EXPECT_EQ(cam.Line("request "), "GET /stall");
  cancel();
  // The 2 s are well below the client's 10 s limit, so a timeout cannot pass for the cancel.
  EXPECT_TRUE(orvane::testing::WaitUntil([&] { return done.load(); }, 2s));
}

TEST(CameraHTTPClient, TestsMapCamerasOntoLoopbackWithTheDialHook) {
  FakeCamera cam(json{{"routes", {Route("/cgi-bin/CGIProxy.fcgi", {{"body", "<CGI_Result/>"}})}}});
  std::vector<std::string> dialed;
  // Notes the address the client asked for, then connects to the fake's port instead. The URL
  // below uses an address reserved for documentation, where no camera can answer, so a reply
  // proves that the hook was used.
  SetCameraDialForTests([&](const Context& ctx, std::string_view address, const net::DialOptions& options) {
    dialed.emplace_back(address);
    return net::Dial(ctx, "127.0.0.1:" + std::to_string(cam.port()), options);
  });
  auto client = CameraHTTPClient();
  // The client already has its copy of the hook. Clearing the global at once keeps later clients
  // from calling a lambda whose captured locals are gone.
  SetCameraDialForTests(nullptr);
  HttpReply reply;
  ASSERT_TRUE(Send(Background(), *client, "GET", "http://192.0.2.7:88/cgi-bin/CGIProxy.fcgi?cmd=x", "", "", "", reply));
  EXPECT_EQ(reply.body, "<CGI_Result/>");
  // The hook sees host and port as the URL gives them, and one request dials once.
  EXPECT_EQ(dialed, (std::vector<std::string>{"192.0.2.7:88"}));
}

TEST(JPEG, OnlyA200StartingFFD8IsAPicture) {
  // The routes sit on either side of the rule: two bytes FF D8 are too short, three are enough,
  // and the same three bytes with status 404 are no picture.
  FakeCamera cam(json{{"username", "admin"},
                  {"password", "pw"},
                  {"auth", {"basic", "digest"}},
                  {"routes",
                   {Route("/two", {{"body_hex", "ffd8"}}), Route("/three", {{"body_hex", "ffd8ff"}}),
                    Route("/text", {{"body", "<html>"}}), Route("/missing", {{"status", 404}, {"body_hex", "ffd8ff"}}),
                    Route("/login.jpg", {{"login", true}, {"body_hex", "ffd8ffe0"}})}}});
  auto client = CameraHTTPClient();
  struct Case {
    const char* path;
    bool picture;
  };
  for (const Case& c : {Case{"/two", false}, Case{"/three", true}, Case{"/text", false}, Case{"/missing", false}}) {
    SCOPED_TRACE(c.path);
    auto jpeg = GetJPEG(Background(), *client, cam.URL(c.path));
    EXPECT_EQ(jpeg.has_value(), c.picture);
    if (!c.picture) {
      EXPECT_TRUE(Is(jpeg.error(), ErrNoPicture));
    }
  }
  auto jpeg = GetJPEGWithLogin(Background(), *client, cam.URL("/login.jpg"), "admin", "pw");
  ASSERT_TRUE(jpeg) << jpeg.error().what();
  EXPECT_EQ(*jpeg, std::string("\xff\xd8\xff\xe0", 4));
  auto refused = GetJPEGWithLogin(Background(), *client, cam.URL("/login.jpg"), "admin", "nope");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), ErrRejected));
  // GetJPEG has no login to offer, so a 401 is to it just another answer without a picture:
  // ErrNoPicture, not ErrRejected.
  auto plain = GetJPEG(Background(), *client, cam.URL("/login.jpg"));
  ASSERT_FALSE(plain);
  EXPECT_TRUE(Is(plain.error(), ErrNoPicture));
}

// The parameters of an Authorization header, values unquoted.
std::map<std::string, std::string> Params(std::string_view header) {
  std::map<std::string, std::string> out;
  // Drops the word Digest and the blank after it, 7 characters, so the header must be a Digest
  // one.
  header.remove_prefix(7);
  while (!header.empty()) {
    const auto eq = header.find('=');
    std::string key(TrimSpace(header.substr(0, eq)));
    header.remove_prefix(eq + 1);
    std::string value;
    // A quoted value runs to the next quote, which keeps its commas inside. Escaped quotes are not
    // handled; the header parsed here has none.
    if (header.front() == '"') {
      const auto close = header.find('"', 1);
      value = header.substr(1, close - 1);
      header.remove_prefix(close + 1);
    } else {
      const auto comma = header.find(',');
      value = header.substr(0, comma);
      header.remove_prefix(comma == std::string_view::npos ? header.size() : comma);
    }
    out[key] = value;
    // Only the comma is dropped; the blank after it goes when the next key is trimmed.
    if (!header.empty() && header.front() == ',') header.remove_prefix(1);
  }
  return out;
}

// Digest joins hashes as hex text, not as raw bytes, so the nested hashes below can be put
// together as strings.
std::string Md5Hex(std::string_view s) { return HexEncode(crypto::Md5(s)); }

TEST(DigestAuthorization, FollowsRFC2617) {
  // The example of RFC 2617 section 3.5.
  const std::string challenge =
      "Digest realm=\"testrealm@host.com\", qop=\"auth,auth-int\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
      "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"";
  const std::string h = DigestAuthorization(challenge, "GET", "/dir/index.html", "Mufasa", "Circle Of Life");
  // The client nonce is random and changes the response too, so only the fixed parts before and
  // after them can be compared as text.
  EXPECT_TRUE(h.starts_with("Digest username=\"Mufasa\", realm=\"testrealm@host.com\", "
                            "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", uri=\"/dir/index.html\", qop=auth, "
                            "nc=00000001, cnonce=\""))
      << h;
  EXPECT_TRUE(h.ends_with(", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"")) << h;
  auto p = Params(h);
  // Eight random bytes make 16 hex digits.
  ASSERT_EQ(p["cnonce"].size(), 16u);
  // HA1 covers user, realm and password, HA2 the method and the uri; the response hashes both
  // together with the nonce, count, client nonce and qop.
  const std::string ha1 = Md5Hex("Mufasa:testrealm@host.com:Circle Of Life");
  const std::string ha2 = Md5Hex("GET:/dir/index.html");
  // The expected response is worked out with the client nonce taken from the header itself, which
  // makes a random value testable.
  EXPECT_EQ(p["response"], Md5Hex(ha1 + ":dcd98b7102dd2f0e8b11d0f600bfb0c093:00000001:" + p["cnonce"] + ":auth:" + ha2));
  // With the RFC's own client nonce the formula gives the RFC's answer.
  EXPECT_EQ(Md5Hex(ha1 + ":dcd98b7102dd2f0e8b11d0f600bfb0c093:00000001:0a4f113b:auth:" + ha2),
            "6629fae49393a05397450978507c4ef1");

  struct Case {
    const char* name;
    std::string challenge;
    std::string want;  // the whole header, when no client nonce is in it
  };
  // Neither challenge offers plain auth, so no client nonce is drawn and the whole header can be
  // compared. The second offers only auth-int, which must not be mistaken for auth: qop, nc and
  // cnonce stay out. Its realm and its nonce both hold a comma.
  const Case cases[] = {
      {"no qop: HA1, nonce and HA2 alone", "Digest realm=\"r\", nonce=\"n\"",
       "Digest username=\"u\", realm=\"r\", nonce=\"n\", uri=\"/a?b=c\", response=\"" +
           Md5Hex(Md5Hex("u:r:p") + ":n:" + Md5Hex("GET:/a?b=c")) + "\""},
      {"a quoted realm with a comma", "Digest realm=\"cam, inc\", nonce=\"n,1\", qop=\"auth-int\"",
       "Digest username=\"u\", realm=\"cam, inc\", nonce=\"n,1\", uri=\"/a?b=c\", response=\"" +
           Md5Hex(Md5Hex("u:cam, inc:p") + ":n,1:" + Md5Hex("GET:/a?b=c")) + "\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DigestAuthorization(c.challenge, "GET", "/a?b=c", "u", "p"), c.want);
  }
}

TEST(ChooseChallenge, PrefersDigestWhereverItIsListed) {
  // The second field's name is in lower case, since header names match without regard to case. Its
  // Digest offer wins although Basic comes first.
  net::HttpHeaders two{{{"WWW-Authenticate", "Basic realm=\"x\""}, {"www-authenticate", "Digest realm=\"x, y\", nonce=\"1\""}}};
  EXPECT_EQ(ChooseChallenge(two), "Digest realm=\"x, y\", nonce=\"1\"");
  net::HttpHeaders one{{{"WWW-Authenticate", "Basic realm=\"a,b\", Digest realm=\"d\", nonce=\"2\", qop=\"auth\""}}};
  // One field with two schemes comes back whole, and the next check shows that AuthorizationFor
  // finds the Digest part behind the Basic one.
  EXPECT_EQ(ChooseChallenge(one), "Basic realm=\"a,b\", Digest realm=\"d\", nonce=\"2\", qop=\"auth\"");
  EXPECT_TRUE(AuthorizationFor(ChooseChallenge(one), "GET", "/", "u", "p").starts_with("Digest username=\"u\", realm=\"d\""));
  net::HttpHeaders basic{{{"WWW-Authenticate", "Basic realm=\"a\""}}};
  EXPECT_EQ(ChooseChallenge(basic), "Basic realm=\"a\"");
  // An empty result is what LoginClient::Do takes to mean that there is nothing to answer.
  EXPECT_EQ(ChooseChallenge({}), "");
}

TEST(PollEvents, EmitsChangesOnlyAndEndsAsTheSpecSays) {
  // Five results but three changes: the second repeats the first and the fifth repeats the fourth.
  // The fourth differs from the third only by the added person.
  std::vector<Detection> fetched = {{{{"motion", true}}}, {{{"motion", true}}}, {{{"motion", false}}},
                                    {{{"motion", false}, {"person", true}}}, {{{"motion", false}, {"person", true}}}};
  auto [ctx, cancel] = WithCancel(Background());
  std::size_t n = 0;
  std::vector<Detection> emitted;
  auto st = PollEvents(
      ctx, "foscam-cgi",
      [&, cancel = cancel](const Context&) -> Result<Detection> {
        // The sixth pass cancels from inside the fetch, so the end of the polling does not depend
        // on timing.
        if (n == fetched.size()) {
          cancel();
          return Fail("late");  // the context's end wins over the fetch's error
        }
        return fetched[n++];
      },
      [&](const std::string& source, const Detection& d) {
        EXPECT_EQ(source, "foscam-cgi");
        emitted.push_back(d);
      },
      1ms);
  ASSERT_FALSE(st);
  // The fetch failed with "late" in the same pass, but the cancelled context is reported.
  EXPECT_TRUE(Is(st.error(), ErrCanceled));
  ASSERT_EQ(emitted.size(), 3u);
  EXPECT_EQ(emitted[2], fetched[3]);

  const Error broken = NewError("broken");
  // The background context does not end, so only the failed fetch can stop this loop. It fails on
  // the first pass, before there is anything to emit.
  st = PollEvents(Background(), "x", [&](const Context&) -> Result<Detection> { return Fail(broken); },
                  [](const std::string&, const Detection&) { ADD_FAILURE(); }, 1ms);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), broken));
}

TEST(KindOf, VendorWords) {
  struct Case {
    const char* word;
    const char* kind;
  };
  // "carpet" holds "car" but is no vehicle, because such short words must match whole. "dog_cat"
  // is an animal through "dog", which may stand anywhere in the word. Upper case makes no
  // difference, and a word that fits no list gives the empty string.
  const Case cases[] = {{"PeopleDetect", "person"}, {"HUMAN", "person"},    {"Car", "vehicle"},
                        {"carpet", ""},             {"VehicleDetect", "vehicle"}, {"dog_cat", "animal"},
                        {"cat", "animal"},          {"FaceDetect", "face"}, {"face", "face"},
                        {"ParcelDrop", "package"},  {"MD", "motion"},       {"MotionAlarm", "motion"},
                        {"visitor", ""},            {"", ""}};
  for (const Case& c : cases) EXPECT_EQ(KindOf(c.word), c.kind) << c.word;
}

// A driver over HTTP: opening asks the camera, Stop asks again.
class HttpDriver : public testing::FakeDriver {
 public:
  // Each driver has a client of its own, so a driver made by a reconnect shares no open connection
  // with the one it replaces.
  HttpDriver(std::string base, std::shared_ptr<Shared> shared)
      : FakeDriver({.Vendor = "hikvision"}, std::move(shared)), base_(std::move(base)), client_(CameraHTTPClient()) {}
  // Called by the connect function below before the manager gets the driver, so a camera that does
  // not answer fails the connect itself.
  Status Open(const Context& ctx) { return Get(ctx, "/info"); }
  Status Stop(const Context& ctx, const Action&) override { return Get(ctx, "/ptz"); }

 private:
  Status Get(const Context& ctx, std::string_view path) {
    HttpReply reply;
    ORVANE_TRY(Send(ctx, *client_, "GET", base_ + std::string(path), "", "", "", reply));
    // Another status becomes a plain error, while a transport failure passes through from Send as
    // the connection error that the manager test needs.
    if (reply.status != 200) return Fail(fmt::format("status {}", reply.status));
    return {};
  }
  std::string base_;
  std::unique_ptr<net::HttpClient> client_;
};

TEST(Manager, OneReconnectOverARealSocket) {
  auto cam = std::make_unique<FakeCamera>(json{{"routes", {Route("/info"), Route("/ptz")}}});
  // Port and base URL are kept apart from the camera object, because the second fake must listen
  // on the same port for the drivers' URL to stay right.
  const int port = cam->port();
  const std::string base = cam->URL("");
  auto shared = std::make_shared<testing::FakeDriver::Shared>();
  std::atomic<int> connects{0};
  Manager m([&](const Context&, const std::string&) -> Result<Target> { return Target{.URL = "rtsp://127.0.0.1/x"}; },
            [&](const Context& ctx, const Target&) -> Result<DriverPtr> {
              // Counted before Open, so an attempt that fails counts as well; the last check,
              // which expects 3, relies on this.
              ++connects;
              auto d = std::make_unique<HttpDriver>(base, shared);
              ORVANE_TRY(d->Open(ctx));
              return DriverPtr(std::move(d));
            });
  const auto stop = [&] { return m.Do(Background(), "door", [](Driver& d) { return d.Stop(Background(), {}); }); };
  // The first call connects, which asks for /info, and then sends /ptz through the new driver.
  ASSERT_TRUE(stop());
  EXPECT_EQ(connects, 1);

  // The camera restarts and drops the first request: the cached driver's
  // connection failure is mended by one reconnect and one retry.
  cam->Kill();
  // The first /ptz route resets the connection once, then the later one answers. So the old
  // driver's request fails, the new driver opens with /info, and its repeated /ptz succeeds.
  cam = std::make_unique<FakeCamera>(
      json{{"routes", {Route("/ptz", {{"reset", true}, {"times", 1}}), Route("/info"), Route("/ptz")}}}, port);
  auto st = stop();
  EXPECT_TRUE(st) << st.error().what();
  // One connect at the start and one after the reset; the replaced driver is closed exactly once.
  EXPECT_EQ(connects, 2);
  EXPECT_EQ(shared->closes, 1);

  // The camera is gone: the reconnect fails and the first failure comes back.
  cam->Kill();
  st = stop();
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsConnectionError(st.error())) << st.error().what();
  // The third attempt fails in Open, as nothing listens on the port any more, and no fourth
  // follows.
  EXPECT_EQ(connects, 3);
}

// Real servers: lighttpd's Digest (qop=auth) and Basic logins with a comma
// in the realm, and openssl's TLS 1.0 server.
TEST(RealServers, LighttpdAcceptsOurDigestAndBasicLogins) {
  // System servers are often installed in /usr/sbin, which is not on every user's PATH, so that
  // place is tried when the search finds nothing.
  const std::string lighttpd = orvane::testing::FindOnPath("lighttpd").empty() && access("/usr/sbin/lighttpd", X_OK) == 0
                                   ? "/usr/sbin/lighttpd"
                                   : orvane::testing::FindOnPath("lighttpd");
  if (lighttpd.empty()) GTEST_SKIP() << "lighttpd is not installed (scripts/deps installs it)";
  orvane::testing::TempDir dir;
  const std::string www = dir.File("www");
  std::filesystem::create_directories(www + "/digest");
  std::filesystem::create_directories(www + "/basic");
  // A hex escape swallows every hex digit that follows it, so the text after the last one must not
  // begin with a digit or a letter from a to f.
  const std::string jpeg("\xff\xd8\xff\xe0picture", 11);
  for (const char* sub : {"/digest/snap.jpg", "/basic/snap.jpg"}) std::ofstream(www + sub) << jpeg;
  const std::string realm = "cam, inc";
  // An htdigest line holds user, realm and the hash of user, realm and password. The realm is part
  // of the hash, so it must be the same, to the letter, as in the configuration below. The Basic
  // folder is checked against this file too.
  std::ofstream(dir.File("users")) << "admin:" << realm << ":" << Md5Hex("admin:" + realm + ":s3cret") << "\n";
  const int port = tlsutil::peer::FreePort();
  std::ofstream(dir.File("lighttpd.conf"))
      << "server.document-root = \"" << www << "\"\n"
      << "server.bind = \"127.0.0.1\"\nserver.port = " << port << "\n"
      << "server.errorlog = \"" << dir.File("error.log") << "\"\n"
      << "server.modules = (\"mod_auth\", \"mod_authn_file\")\n"
      << "mimetype.assign = (\".jpg\" => \"image/jpeg\")\n"
      << "auth.backend = \"htdigest\"\nauth.backend.htdigest.userfile = \"" << dir.File("users") << "\"\n"
      << "auth.require = (\"/digest/\" => (\"method\" => \"digest\", \"realm\" => \"" << realm
      << "\", \"require\" => \"valid-user\"), \"/basic/\" => (\"method\" => \"basic\", \"realm\" => \""
      << realm << "\", \"require\" => \"valid-user\"))\n";
  // With -D lighttpd stays in the foreground, so the process started here is the server itself and
  // not a parent that exits.
  auto server = orvane::testing::PeerProcess::Start({lighttpd, "-D", "-f", dir.File("lighttpd.conf")});
  ASSERT_TRUE(server) << server.error().what();
  auto client = CameraHTTPClient();
  const std::string base = fmt::format("http://127.0.0.1:{}", port);
  // Any answer will do, even an error status, since Send fails only when the exchange does; this
  // waits for the port and not for a page.
  ASSERT_TRUE(orvane::testing::WaitUntil([&] {
    HttpReply r;
    return static_cast<bool>(Send(Background(), *client, "GET", base + "/", "", "", "", r));
  }));
  // The query on the digest path tests the hashed uri against a real server: it has to name the
  // request target with the query included.
  for (const char* path : {"/digest/snap.jpg?x=1", "/basic/snap.jpg"}) {
    SCOPED_TRACE(path);
    LoginClient login{client.get(), "admin", "s3cret"};
    HttpReply reply;
    auto st = login.Do(Background(), "GET", base + path, "", "", reply);
    ASSERT_TRUE(st) << st.error().what();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, jpeg);
    auto picture = GetJPEGWithLogin(Background(), *client, base + path, "admin", "s3cret");
    ASSERT_TRUE(picture) << picture.error().what();
    EXPECT_EQ(*picture, jpeg);
    // The server answers a wrong password with another 401, which must come back as ErrRejected
    // for both schemes.
    LoginClient wrong{client.get(), "admin", "nope"};
    st = wrong.Do(Background(), "GET", base + path, "", "", reply);
    ASSERT_FALSE(st);
    EXPECT_TRUE(Is(st.error(), ErrRejected));
  }
}

TEST(RealServers, OpensslServesAJPEGOverTLS10) {
  orvane::testing::TempDir dir;
  const std::string crt = dir.File("cam.crt"), key = dir.File("cam.key");
  // The certificate is signed with its own key and names IPCAM, not the host in the URL, as a
  // camera's own certificate may.
  auto made = tlsutil::peer::RunCommand({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                                         "-out", crt, "-days", "30", "-subj", "/CN=IPCAM"});
  ASSERT_EQ(made.status, 0) << made.output;
  const std::string jpeg("\xff\xd8\xff\xdbtls", 7);
  // -HTTP sends a file of the working folder as the whole answer, head included.
  std::ofstream(dir.File("snap.jpg")) << "HTTP/1.0 200 ok\r\nContent-Type: image/jpeg\r\n\r\n" << jpeg;
  const int port = tlsutil::peer::FreePort();
  using orvane::testing::PeerOptions;
  // The server speaks TLS 1.0 and nothing newer, so the fetch succeeds only if the client still
  // offers it. Security level 0 is set because OpenSSL may refuse the old protocol at a higher
  // level.
  auto s_server = orvane::testing::PeerProcess::Start(
      {"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert", crt, "-key", key, "-tls1",
       "-cipher", "DEFAULT:@SECLEVEL=0", "-HTTP"},
      {.collect = PeerOptions::Collect::kBoth, .input = PeerOptions::Stdin::kPipe, .cwd = dir.path()});
  ASSERT_TRUE(s_server) << s_server.error().what();
  // s_server prints ACCEPT once it is listening; connecting before that could be refused.
  ASSERT_TRUE(s_server->WaitForText("ACCEPT", std::chrono::seconds(10))) << s_server->Output();
  auto client = CameraHTTPClient();
  auto picture = GetJPEG(Background(), *client, fmt::format("https://127.0.0.1:{}/snap.jpg", port));
  ASSERT_TRUE(picture) << picture.error().what();
  // The answer gives no length, so the body ends where the server closes the connection, and all 7
  // bytes must have arrived by then.
  EXPECT_EQ(*picture, jpeg);
}

}  // namespace
}  // namespace orvane::control
