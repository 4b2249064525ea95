/*
 * Runs a real Server on a loopback port and checks it from outside: test clients, ffmpeg, ffprobe
 * and GStreamer sign in, describe, set up and play while the tests publish and unpublish streams
 * on the same object. RtspsTest first builds the certificate, the user store and the
 * authenticator; StartServer then puts a Server on top of them, so a test calls it before Publish
 * or Url. Watches stands in for ingest and FakePlayback for the playback of recordings, and their
 * counts show whether the server lets go of what it took. Much of this happens on the server's own
 * threads, so tests wait on a condition variable, poll up to a limit or wait for a connection to
 * close before they judge the result.
 */
#include "internal/rtsps/server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/auth/password.hpp"
#include "internal/base/log.hpp"
#include "internal/base/text.hpp"
#include "internal/rtsp/server_testing.hpp"
#include "internal/testing/log_capture.hpp"
#include "internal/testing/temp_dir.hpp"
#include "internal/tlsutil/config.hpp"
#include "internal/tlsutil/current.hpp"

namespace orvane::rtsps {
namespace {

using rtsp::testing::FfmpegSource;
using rtsp::testing::TestClient;
using ::testing::HasSubstr;

// Counts Watch registrations and releases per camera stream.
struct Watches {
  // Taken by Watch, the release action and WaitReleased, because the hook runs on the server's
  // handler threads while the test thread waits for the counts.
  std::mutex mu;
  // Notified at each registration as well as each release, so a test can wait for either count
  // with a predicate of its own.
  std::condition_variable cv;
  int watched = 0;
  int released = 0;
  // Handed to the server as the second half of Watch's result. With true, a DESCRIBE of an
  // unpublished stream waits up to live_wait and then answers 503; with false it answers 404.
  bool on_demand = false;
  std::function<void()> on_watch;  // runs at each Watch, outside the lock

  // Raises the count before on_watch runs, so a waiting test may see the registration before the
  // hook has done anything. The counts are totals for all streams, since no camera or stream is
  // passed in.
  std::pair<Server::ReleaseFunc, bool> Watch() {
    std::function<void()> hook;
    bool demand;
    {
      std::lock_guard lock(mu);
      watched++;
      cv.notify_all();
      hook = on_watch;
      demand = on_demand;
    }
    // Called on a copy and without the lock, so a slow hook, or one that uses this object, blocks
    // neither other registrations nor itself.
    if (hook) hook();
    // The release action keeps a plain pointer to this object, so Watches must outlive the server
    // that holds the action. Every call adds one, which makes a second release of the same viewer
    // show up as a count too high.
    return {[this] {
              std::lock_guard lock(mu);
              released++;
              cv.notify_all();
            },
            demand};
  }
  // Waits for exactly n, not at least n: if two releases arrive where one is expected, the count
  // is 2, the predicate stays false and the result is false after 15 s.
  bool WaitReleased(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(15), [&] { return released == n; });
  }
};

// One H.264 video media with payload type 96 and a 90 kHz clock. Its control is trackID=7 while
// the tests set up trackID=0, so their SETUPs rely on the server numbering the medias itself.
media::Session TestDescription() {
  auto s = media::ParseSdp(
      "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=cam\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\n"
      "m=video 0 RTP/AVP 96\r\na=control:trackID=7\r\na=rtpmap:96 H264/90000\r\n"
      "a=fmtp:96 packetization-mode=1\r\n");
  // EXPECT rather than ASSERT, because a fatal gtest assertion returns without a value and does
  // not compile in a function that returns one.
  EXPECT_TRUE(s);
  return *s;
}

class RtspsTest : public ::testing::Test {
 protected:
  // The order matters: the authenticator is built from the opened store, and the token is made
  // from alice's record, which AddUser must have put into users_ first.
  void SetUp() override {
    dir_ = tmp_.path();
    auto cert = tlsutil::Load("", "", dir_, {"localhost"});
    ASSERT_TRUE(cert) << cert.error().what();
    current_ = std::make_unique<tlsutil::Current>(std::move(*cert));
    auto st = store::Store::Open(dir_ + "/orvane.db");
    ASSERT_TRUE(st) << st.error().what();
    store_ = std::move(*st);
    authn_ = std::make_unique<auth::Authenticator>(*store_, limiter_);
    // alice views every camera and has the device token "phone"; bob views
    // only "yard"; carol must change her password first.
    AddUser("alice", {}, false);
    AddUser("bob", {"yard"}, false);
    AddUser("carol", {}, true);
    auto token = authn_->NewToken(ctx_, users_["alice"], "device", "phone");
    ASSERT_TRUE(token) << token.error().what();
    // The token's plain text, which the tests send in place of the password: "alice:" followed by
    // this string.
    alice_token_ = token->Text;
  }
  // The password is the name plus "-password", so alice signs in with "alice-password". An empty
  // camera list puts no limit on the user. A failed ASSERT ends just this helper; SetUp itself
  // goes on.
  void AddUser(const std::string& name, std::vector<std::string> cameras, bool must_change) {
    store::User u;
    u.Username = name;
    u.PasswordHash = auth::HashPassword(name + "-password").value();
    u.Role = "viewer";
    u.Cameras = std::move(cameras);
    u.MustChangePassword = must_change;
    ASSERT_TRUE(store_->CreateUser(ctx_, u));
    // Kept after CreateUser has succeeded, so SetCameras can later change one field and write the
    // whole record back.
    users_[name] = u;
  }
  // Changes the user in the store behind the running server. Tests call it between two requests of
  // one connection to show that the rights are checked anew and not remembered from the earlier
  // request.
  void SetCameras(const std::string& name, std::vector<std::string> cameras) {
    users_[name].Cameras = std::move(cameras);
    ASSERT_TRUE(store_->UpdateUser(ctx_, users_[name]));
  }
  // server_ is null in a test that never started one. Closing the server first ends its streams,
  // connections and sessions while the source and the rest of the fixture still exist; Close is
  // idempotent, so tests that closed it themselves are fine.
  void TearDown() override {
    if (server_) server_->Close();
    source_.reset();
  }
  // Fills in the counting Watch hook unless the test brings its own, so every test using the
  // default can check watches_.
  void StartServer(Server::Options options = {}, Server::Hooks hooks = {}) {
    auto ctx = tlsutil::ServerConfig(*current_);
    ASSERT_TRUE(ctx) << ctx.error().what();
    // Ownership of the TLS context passes from the result to the shared pointer, which needs
    // SslCtxFree as its deleter because the context must not be freed with delete.
    std::shared_ptr<ssl_ctx_st> tls(ctx->release(), tlsutil::SslCtxFree());
    if (!hooks.Watch) hooks.Watch = [this](const std::string&, const std::string&) { return watches_.Watch(); };
    server_ = std::make_unique<Server>("127.0.0.1:0", tls, *authn_, std::move(hooks), options);
    ASSERT_TRUE(server_->Start());
    // The server was given port 0, so the system picks a free port and the real address is known
    // only after Start.
    addr_ = *server_->Addr();
  }
  std::string Url(const std::string& path = "/live/cam/main") const {
    return fmt::format("rtsps://{}{}", addr_, path);
  }
  // Puts user and password into the URL, for players started as programs; TestClient takes them as
  // a separate argument.
  std::string UrlWith(const std::string& auth, const std::string& path = "/live/cam/main") const {
    return fmt::format("rtsps://{}@{}{}", auth, addr_, path);
  }
  // The source must run before Publish, because its SDP describes the medias to publish. Only then
  // is there a stream to hand to SetStream.
  void PublishSource() {
    auto src = FfmpegSource::Start({});
    ASSERT_TRUE(src) << src.error().what();
    source_ = std::move(*src);
    auto desc = media::ParseSdp(source_->SdpText());
    ASSERT_TRUE(desc) << desc.error().what();
    auto stream = server_->Publish("cam", "main", *desc);
    ASSERT_TRUE(stream) << stream.error().what();
    source_->SetStream(*stream);
  }

  // Members are destroyed from the bottom up, so their order is a rule: server_ goes before
  // watches_, which its release actions point to, and before authn_, which must outlive it. The
  // store closes before its directory is removed.
  orvane::testing::TempDir tmp_;  // removed after the server and the store are gone
  std::string dir_;
  std::unique_ptr<tlsutil::Current> current_;
  Context ctx_;
  std::unique_ptr<store::Store> store_;
  auth::Limiter limiter_;
  std::unique_ptr<auth::Authenticator> authn_;
  std::map<std::string, store::User> users_;
  std::string alice_token_;
  Watches watches_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<FfmpegSource> source_;
  std::string addr_;
};

// Slashes are trimmed at the ends but not inside, so "//live/cam/main//" passes and "/live//main"
// fails on its empty camera id. An id may start with a digit but not with "-", and upper case is
// refused.
TEST(RtspsPath, AcceptsExactlyThreeValidParts) {
  struct Case {
    const char* path;
    bool ok;
  };
  const Case cases[] = {
      {"/live/cam/main", true},
      {"live/cam-1_b/sub", true},
      {"//live/cam/main//", true},
      {"/playback/0cam/main", true},
      {"/live/Cam/main", false},
      {"/live/cam/third", false},
      {"/live/cam", false},
      {"/live/cam/main/x", false},
      {"/other/cam/main", false},
      {"/live/-cam/main", false},
      {"/live//main", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(ParsePath(c.path).has_value(), c.ok);
  }
  // The limit on a camera id lies between these two lines: 64 characters are accepted, 65 are not.
  EXPECT_EQ(ParsePath("/live/" + std::string(64, 'a') + "/main").has_value(), true);
  EXPECT_EQ(ParsePath("/live/" + std::string(65, 'a') + "/main").has_value(), false);
  EXPECT_EQ(ParsePath("/live/cam/main/")->String(), "live/cam/main");
}

// Real players of two other implementations play a published stream over TLS,
// signing in with a password or with a token.
TEST_F(RtspsTest, PlayersDecodeLiveStreamWithPasswordOrToken) {
  StartServer();
  PublishSource();
  // Both programs run on threads of their own so that this one can poll the players list
  // meanwhile. The future of std::async waits in its destructor, so an early return from a failed
  // ASSERT still waits for them to end.
  auto by_password = std::async(std::launch::async, [&] {
    return orvane::testing::Run({"ffmpeg", "-v", "error", "-rtsp_transport", "tcp", "-i",
                               UrlWith("alice:alice-password"), "-t", "4", "-f", "null", "-"}, {.merge_stderr = true, .timeout = std::chrono::seconds(30)});
  });
  auto by_token = std::async(std::launch::async, [&] {
    return orvane::testing::Run({"ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-show_entries",
                               "stream=codec_name", "-of", "csv=p=0", UrlWith("alice:" + alice_token_)}, {.merge_stderr = true, .timeout = std::chrono::seconds(30)});
  });
  // While ffmpeg plays, the players list shows it.
  std::vector<Client> clients;
  // Polls for about 5 s, 100 times 50 ms, and stops at the first player seen. That may be ffmpeg
  // or ffprobe, so the checks below use just what both share: user, address, kind, camera and
  // stream.
  for (int i = 0; i < 100 && clients.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    clients = server_->Clients();
  }
  ASSERT_FALSE(clients.empty());
  nlohmann::ordered_json j = clients.front();
  EXPECT_EQ(j["username"], "alice");
  EXPECT_EQ(j["address"], "127.0.0.1");
  EXPECT_EQ(j["kind"], "live");
  EXPECT_EQ(j["camera"], "cam");
  EXPECT_EQ(j["stream"], "main");
  // The playback fields are left out of a live player's JSON altogether, not written as false or
  // null.
  EXPECT_FALSE(j.contains("playing"));
  EXPECT_FALSE(j.contains("position"));

  auto decoded = by_password.get();
  EXPECT_EQ(decoded.exit_code, 0) << decoded.out;
  // stderr is merged into the output and ffmpeg logs errors only, so empty output means that it
  // decoded without reporting one.
  EXPECT_EQ(decoded.out, "");
  auto probed = by_token.get();
  EXPECT_EQ(probed.exit_code, 0) << probed.out;
  EXPECT_THAT(probed.out, HasSubstr("h264"));
  EXPECT_THAT(probed.out, HasSubstr("aac"));

  // The credentials go in as properties instead of in the URL, and tls-validation-flags=0 turns
  // certificate checks off for the test's certificate. With silent=false and -v, each fakesink
  // prints a message for the buffers it receives.
  auto gst = orvane::testing::PeerProcess::Start(
      {"gst-launch-1.0", "-v", "rtspsrc", "name=s", "location=" + Url(), "user-id=alice", "user-pw=" + alice_token_,
       "protocols=tcp", "tls-validation-flags=0", "latency=0", "s.", "!", "application/x-rtp,media=video", "!",
       "rtph264depay", "!", "h264parse", "!", "avdec_h264", "!", "fakesink", "name=video", "silent=false", "s.",
       "!", "application/x-rtp,media=audio", "!", "rtpmp4gdepay", "!", "aacparse", "!", "avdec_aac", "!",
       "fakesink", "name=audio", "silent=false"}, rtsp::testing::kPlayerOptions);
  ASSERT_TRUE(gst) << gst.error().what();
  const std::string out = rtsp::testing::WaitForSinks(*gst, std::chrono::seconds(30));
  // A "chain" message comes from the sink behind the decoder, so it shows that media got through
  // the depayloader, the parser and the decoder, not merely that SETUP worked.
  EXPECT_THAT(out, HasSubstr("/GstFakeSink:video: last-message = chain"));
  EXPECT_THAT(out, HasSubstr("/GstFakeSink:audio: last-message = chain"));
  EXPECT_THAT(out, ::testing::Not(HasSubstr("ERROR"))) << out.substr(0, 4000);
  bool device_seen = false;
  // The pipeline is still in scope, so its session can be found. Device carries the name given to
  // NewToken, which tells this sign-in from one with a password.
  for (const Client& c : server_->Clients()) device_seen = device_seen || c.Device == "phone";
  EXPECT_TRUE(device_seen);
}

// Each case gets a fresh connection, because some answers end it. Sign-in comes before the path
// check: "/live/Cam" is 401 without credentials and 404 with alice's. Refused credentials and
// forbidden cameras close the connection, while missing credentials and unknown paths leave it
// open for another request.
TEST_F(RtspsTest, AuthenticationAndAuthorizationAnswers) {
  orvane::testing::LogCapture logs;
  StartServer();
  ASSERT_TRUE(server_->Publish("cam", "main", TestDescription()));
  struct Case {
    const char* name;
    std::string auth;
    std::string path;
    int status;
    // Whether the server is expected to end the connection after its answer.
    bool closes;
  };
  const Case cases[] = {
      {"no credentials: challenge, stays open", "", "/live/cam/main", 401, false},
      {"no credentials before any path check", "", "/live/Cam", 401, false},
      {"password", "alice:alice-password", "/live/cam/main", 200, false},
      {"token", "alice:" + alice_token_, "/live/cam/main", 200, false},
      {"slashes around the path", "alice:alice-password", "//live/cam/main/", 200, false},
      {"wrong password", "alice:wrong", "/live/cam/main", 401, true},
      {"unknown user", "mallory:mallory-password", "/live/cam/main", 401, true},
      {"another user's token", "bob:" + alice_token_, "/live/cam/main", 401, true},
      {"camera the user may not view", "bob:bob-password", "/live/cam/main", 403, true},
      {"password change required", "carol:carol-password", "/live/cam/main", 403, true},
      {"upper-case camera id", "alice:alice-password", "/live/Cam/main", 404, false},
      {"unknown stream", "alice:alice-password", "/live/cam/third", 404, false},
      {"two parts", "alice:alice-password", "/live/cam", 404, false},
      {"not published", "alice:alice-password", "/live/cam/sub", 404, false},
      {"playback not available", "alice:alice-password", "/playback/cam/main?start=0", 404, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = TestClient::Connect(addr_);
    ASSERT_TRUE(client) << client.error().what();
    auto a = (*client)->Send("DESCRIBE", Url(c.path), c.auth);
    ASSERT_TRUE(a) << a.error().what();
    EXPECT_EQ(a->status, c.status);
    if (c.status == 401) {
      EXPECT_EQ(a->headers.Get("WWW-Authenticate"), "Basic realm=\"Orvane-NVR\"");
    }
    if (c.closes) {
      EXPECT_TRUE((*client)->WaitClosed(std::chrono::seconds(5)));
    } else {
      // OPTIONS is answered without credentials, so a 200 proves that the connection is still open
      // whatever the case did about signing in.
      auto again = (*client)->Send("OPTIONS", Url(c.path), "");
      ASSERT_TRUE(again) << again.error().what();
      EXPECT_EQ(again->status, 200);
    }
  }
  auto failed = logs.Matching("rtsps: login failed for");
  // Three of the cases count as failed logins: the wrong password, the unknown user and another
  // user's token. A request without credentials and the two 403 answers do not, as those are not
  // wrong credentials.
  ASSERT_EQ(failed.size(), 3u);
  EXPECT_THAT(failed[0], HasSubstr("rtsps: login failed for \"alice\" from 127.0.0.1: invalid username or password"));
  // Every DESCRIBE of the stream registered one viewer; the connections are gone, so all are released.
  EXPECT_TRUE(watches_.WaitReleased(watches_.watched));
}

// SETUP is allowed, then bob's rights shrink before PLAY. The server must judge PLAY by the camera
// the session was set up for and by bob's rights as they are now; checking the request's path
// alone would let it through.
TEST_F(RtspsTest, PlayOnASessionWhoseCameraTheUserMayNoLongerView) {
  StartServer();
  ASSERT_TRUE(server_->Publish("cam", "main", TestDescription()));
  auto client = TestClient::Connect(addr_);
  ASSERT_TRUE(client);
  auto session = (*client)->Play(Url(), "bob:bob-password");
  EXPECT_FALSE(session);  // bob may view only "yard"
  SetCameras("bob", {});
  // The refusal above closed the first connection, so the second attempt needs a new one.
  client = TestClient::Connect(addr_);
  ASSERT_TRUE(client);
  auto d = (*client)->Send("DESCRIBE", Url(), "bob:bob-password");
  ASSERT_TRUE(d);
  ASSERT_EQ(d->status, 200);
  auto s = (*client)->Send("SETUP", Url() + "/trackID=0", "bob:bob-password",
                           {{"Transport", "RTP/AVP/TCP;unicast;interleaved=0-1"}});
  ASSERT_TRUE(s);
  ASSERT_EQ(s->status, 200);
  std::string id(s->headers.Get("Session").value_or(""));
  // Parameters may follow the session id, as in "abc;timeout=60", which becomes "abc". Without a
  // semicolon find returns npos and substr keeps the whole string.
  id = id.substr(0, id.find(';'));
  SetCameras("bob", {"yard"});
  // The path names a camera bob may view, but the session plays "cam".
  auto p = (*client)->Send("PLAY", Url("/live/yard/main"), "bob:bob-password", {{"Session", id}});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->status, 403);
}

TEST_F(RtspsTest, OnDemandStreamComesUpThroughWatchAndIsReleased) {
  Server::Options options;
  // Longer than the 500 ms the publisher takes, so the first DESCRIBE succeeds, yet short enough
  // that the last one, for which nothing is published, soon answers 503.
  options.live_wait = std::chrono::milliseconds(1500);
  StartServer(options);
  watches_.on_demand = true;
  std::jthread publisher;
  // Runs on a handler thread at each registration; the joinable check makes sure that the
  // publisher is started once.
  watches_.on_watch = [&] {
    // Ingest connects the camera and publishes a moment later.
    if (!publisher.joinable())
      publisher = std::jthread([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        ASSERT_TRUE(server_->Publish("cam", "main", TestDescription()));
      });
  };
  auto client = TestClient::Connect(addr_);
  ASSERT_TRUE(client);
  const auto start = std::chrono::steady_clock::now();
  auto session = (*client)->Play(Url(), "alice:alice-password");
  ASSERT_TRUE(session) << session.error().what();
  // The stream appears 500 ms after the registration, so an answer in under 400 ms would mean that
  // the DESCRIBE had not waited for it.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400));
  {
    std::lock_guard lock(watches_.mu);
    EXPECT_EQ(watches_.watched, 1);  // the SETUP took the DESCRIBE's registration
    EXPECT_EQ(watches_.released, 0);
  }
  auto t = (*client)->Send("TEARDOWN", Url(), "alice:alice-password", {{"Session", *session}});
  ASSERT_TRUE(t);
  EXPECT_EQ(t->status, 200);
  // TEARDOWN alone releases the viewer: the connection stays open and carries the next DESCRIBE.
  EXPECT_TRUE(watches_.WaitReleased(1));

  // Nothing published within the wait: 503, and the viewer is released at once.
  watches_.on_watch = nullptr;
  // on_demand is still true, so the server waits the full 1500 ms before the 503. The expected
  // total of 2 is the viewer released by TEARDOWN plus this one.
  auto d = (*client)->Send("DESCRIBE", Url("/live/cam/sub"), "alice:alice-password");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->status, 503);
  EXPECT_TRUE(watches_.WaitReleased(2));
}

// Players waiting for an on-demand stream hold no handler thread: more of
// them than there are threads leave the others served, and all of them get
// the stream when it comes up.
TEST_F(RtspsTest, WaitsForAnOnDemandStreamHoldNoHandlerThread) {
  Server::Options options;
  options.live_wait = std::chrono::seconds(60);  // longer than any answer below may take
  // Two threads against four waiting players: if a wait held its thread, the first two would use
  // up both, the count of registrations would stop at 2 and the fifth player would get no answer.
  options.library.handler_threads = 2;
  StartServer(options);
  watches_.on_demand = true;
  // Published beforehand, so the DESCRIBE of this stream below has nothing to wait for.
  ASSERT_TRUE(server_->Publish("cam", "sub", TestDescription()));

  constexpr int kWaiting = 4;
  std::vector<std::future<int>> waiting;
  for (int i = 0; i < kWaiting; ++i) {
    // Send blocks until the answer comes, so each player needs its own thread. A failed connection
    // or request becomes -1, which the final comparison with 200 reports.
    waiting.push_back(std::async(std::launch::async, [this] {
      auto c = TestClient::Connect(addr_);
      if (!c) return -1;
      auto d = (*c)->Send("DESCRIBE", Url(), "alice:alice-password");
      return d ? d->status : -1;
    }));
  }
  {
    std::unique_lock lock(watches_.mu);
    ASSERT_TRUE(watches_.cv.wait_for(lock, std::chrono::seconds(15), [&] { return watches_.watched == kWaiting; }));
  }
  // Each waiting DESCRIBE has registered its viewer; another player is answered meanwhile.
  auto other = TestClient::Connect(addr_);
  ASSERT_TRUE(other);
  auto d = (*other)->Send("DESCRIBE", Url("/live/cam/sub"), "alice:alice-password");
  ASSERT_TRUE(d) << d.error().what();
  EXPECT_EQ(d->status, 200);
  for (auto& w : waiting)
    EXPECT_EQ(w.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "still waiting for the stream";

  // One Publish has to wake all four waiting DESCRIBEs, not just the first.
  ASSERT_TRUE(server_->Publish("cam", "main", TestDescription()));
  for (auto& w : waiting) EXPECT_EQ(w.get(), 200);
}

// Two viewers are registered, one per DESCRIBE, and they must end separately: the looker's with
// its connection, the player's with its session.
TEST_F(RtspsTest, DescribeWithoutSetupIsReleasedWithItsConnection) {
  StartServer();
  ASSERT_TRUE(server_->Publish("cam", "main", TestDescription()));
  auto playing = TestClient::Connect(addr_);
  ASSERT_TRUE(playing);
  auto session = (*playing)->Play(Url(), "alice:alice-password");
  ASSERT_TRUE(session);
  {
    auto looker = TestClient::Connect(addr_);
    ASSERT_TRUE(looker);
    auto d = (*looker)->Send("DESCRIBE", Url(), "alice:alice-password");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->status, 200);
  }  // the second player leaves without SETUP
  EXPECT_TRUE(watches_.WaitReleased(1));
  // Leaves time for a wrong second release to arrive; without the pause, the check for 1 could
  // pass too early.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  {
    std::lock_guard lock(watches_.mu);
    EXPECT_EQ(watches_.watched, 2);
    EXPECT_EQ(watches_.released, 1);  // the playing one keeps its registration
  }
  // Drops the client held in the result, which ends the connection without a TEARDOWN; the viewer
  // must be released all the same.
  playing->reset();
  EXPECT_TRUE(watches_.WaitReleased(2));
}

// Publishing a name again closes the stream that held it and disconnects its readers. Unpublish is
// given the stream it means, so a runner that ends late cannot take down its successor.
TEST_F(RtspsTest, RepublishEndsOldReadersAndLateUnpublishKeepsTheNewStream) {
  StartServer();
  auto first = server_->Publish("cam", "main", TestDescription());
  ASSERT_TRUE(first);
  auto client = TestClient::Connect(addr_);
  ASSERT_TRUE(client);
  ASSERT_TRUE((*client)->Play(Url(), "alice:alice-password"));
  auto second = server_->Publish("cam", "main", TestDescription());
  ASSERT_TRUE(second);
  EXPECT_TRUE((*first)->Closed());
  EXPECT_TRUE((*client)->WaitClosed(std::chrono::seconds(5)));
  server_->Unpublish("cam", "main", *first);  // the old runner ends late
  auto again = TestClient::Connect(addr_);
  ASSERT_TRUE(again);
  ASSERT_TRUE((*again)->Play(Url(), "alice:alice-password"));
  // Shows that the new player reads from the second stream, and so that the late Unpublish left it
  // in place.
  EXPECT_EQ((*second)->ReaderCount(), 1u);
  server_->Unpublish("cam", "main", *second);
  EXPECT_TRUE((*again)->WaitClosed(std::chrono::seconds(5)));
  auto gone = TestClient::Connect(addr_);
  ASSERT_TRUE(gone);
  auto d = (*gone)->Send("DESCRIBE", Url(), "alice:alice-password");
  ASSERT_TRUE(d);
  // Not 503: on_demand is false here, so there is nothing to wait for.
  EXPECT_EQ(d->status, 404);
  // A description the server cannot serve is refused and leaves nothing published.
  EXPECT_FALSE(server_->Publish("cam", "main", media::Session{}));
  server_->Close();
  auto late = server_->Publish("cam", "main", TestDescription());
  ASSERT_FALSE(late);
  EXPECT_TRUE(Is(late.error(), ErrServerClosed));
}

// Close lets go of the port the server opened itself: nothing accepts there
// any more, and a new server can take the address at once.
TEST_F(RtspsTest, CloseReleasesItsOwnListener) {
  StartServer();
  const std::string addr = addr_;
  server_->Close();
  EXPECT_FALSE(server_->Addr().has_value());
  const auto colon = addr.rfind(':');
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(std::stoi(addr.substr(colon + 1))));
  ASSERT_EQ(::inet_pton(AF_INET, addr.substr(0, colon).c_str(), &sa.sin_addr), 1);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  const int r = ::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  // Saved before close, which may overwrite errno.
  const int err = errno;
  ::close(fd);
  EXPECT_EQ(r, -1) << "the closed server's port still accepts connections";
  EXPECT_EQ(err, ECONNREFUSED);

  auto ctx = tlsutil::ServerConfig(*current_);
  ASSERT_TRUE(ctx);
  // Given the exact address with its port, not port 0, so Start succeeds only if the first server
  // has let go of it.
  Server next(addr, std::shared_ptr<ssl_ctx_st>(ctx->release(), tlsutil::SslCtxFree()), *authn_);
  EXPECT_TRUE(next.Start()) << "the address is free again";
  next.Close();
}

// A reader that stops reading is reported at its first drop, then at most
// every 5 s, and once more with the rest when its session ends.
TEST_F(RtspsTest, SlowReaderDropsAreReportedSparingly) {
  orvane::testing::LogCapture logs;
  Server::Options options;
  // A short queue fills quickly once the client stops reading. The 7 s write deadline is longer
  // than the 5 s between reports, so a repeated report can occur before the connection is closed.
  options.library.write_queue_packets = 32;
  options.library.write_timeout = std::chrono::seconds(7);
  StartServer(options);
  auto stream = server_->Publish("cam", "main", TestDescription());
  ASSERT_TRUE(stream);
  auto slow = TestClient::Connect(addr_, 4096);
  ASSERT_TRUE(slow);
  ASSERT_TRUE((*slow)->Play(Url(), "alice:alice-password"));
  std::vector<std::uint8_t> pkt(1200, 0);
  // The smallest valid RTP header: 0x80 is version 2 with no padding, extension or extra sources,
  // and the next byte is payload type 96 without the marker. The header is 12 bytes long, so byte
  // 12 starts the payload; the low five bits of 0x65 are 5, the H.264 type of an IDR slice.
  pkt[0] = 0x80;
  pkt[1] = 96;
  pkt[12] = 0x65;  // an IDR slice: readers may start here
  // 2000 packets a second until the stuck connection is closed by its write deadline.
  const auto began = std::chrono::steady_clock::now();
  const auto end = began + std::chrono::seconds(15);
  // Ends when the server drops the stuck reader; the 15 s limit keeps a server that never does so
  // from hanging the test.
  while ((*stream)->ReaderCount() == 1 && std::chrono::steady_clock::now() < end) {
    // A full queue is the slow reader's loss alone: Write must still succeed for the stream.
    ASSERT_TRUE((*stream)->Write(0, pkt, Now()));
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  EXPECT_EQ((*stream)->ReaderCount(), 0u);
  const auto stuck = std::chrono::steady_clock::now() - began;
  for (int i = 0; i < 100; ++i) {  // the session's end is reported from a handler thread
    auto l = logs.Matching("too slow");
    // Reports made during the session end in "(write queue full)", the final one has no bracket,
    // so a last line without "(" means that the session's end has been logged.
    if (!l.empty() && l.back().find('(') == std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  auto lines = logs.Matching("too slow, dropped");
  ASSERT_GE(lines.size(), 2u);
  // The first drop, one more every 5 s while the write deadline (7 s, later
  // on a loaded machine) runs, and the final count: never one per drop.
  EXPECT_LE(lines.size(), 2u + static_cast<std::size_t>(stuck / std::chrono::seconds(5)))
      << "stuck for " << std::chrono::duration_cast<std::chrono::milliseconds>(stuck).count() << " ms";
  EXPECT_THAT(lines.front(), HasSubstr("too slow, dropped 1 packets (write queue full)"));
  EXPECT_THAT(lines.front(), HasSubstr("rtsps: reader 127.0.0.1:"));
  EXPECT_THAT(lines.back(), ::testing::Not(HasSubstr("(")));  // the last one comes from the session's end
}

// The certificate is read from Current at every handshake: a new one is
// served to the next player without a restart.
TEST_F(RtspsTest, EachHandshakeServesTheCurrentCertificate) {
  StartServer();
  auto before = TestClient::Connect(addr_);
  ASSERT_TRUE(before);
  EXPECT_EQ((*before)->PeerCertificateDer(), current_->Get()->chain_der.at(0));
  auto renewed = tlsutil::Regenerate(dir_, {"localhost"});
  ASSERT_TRUE(renewed) << renewed.error().what();
  // Copied now, because renewed is moved into current_ below.
  const std::string new_der = renewed->TLS->chain_der.at(0);
  // Makes sure the two certificates differ; otherwise the last check would pass even if the server
  // kept serving the old one.
  ASSERT_NE(new_der, (*before)->PeerCertificateDer());
  current_->Set(std::move(*renewed));
  auto after = TestClient::Connect(addr_);
  ASSERT_TRUE(after);
  EXPECT_EQ((*after)->PeerCertificateDer(), new_der);
}

// A stand-in for the playback of recordings: its own stream, with calls counted.
class FakePlayback : public Playback {
 public:
  // The stream is made here, so Stream has one to return from the start and DESCRIBE can be
  // answered before Play.
  explicit FakePlayback(Target t) : target_(std::move(t)) {
    rtsp::StreamDescription d;
    d.medias.push_back({.sdp = "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n", .clock_rate = 90000});
    stream_ = *rtsp::ServerStream::New(d);
  }
  const Target& PlaybackTarget() const override { return target_; }
  std::shared_ptr<rtsp::ServerStream> Stream() const override { return stream_; }
  // Sets a fixed position and speed, so that the players list can later be compared with exact
  // JSON. The Scale header lets the test see that this response reaches the client.
  rtsp::Response Play(rtsp::Session&, const rtsp::Request&) override {
    std::lock_guard lock(mu_);
    state_ = {.playing = true, .position = FromUnixNanos(1714557600'000'000'000LL), .speed = 2};
    rtsp::Response r;
    r.headers.Add("Scale", "2");
    return r;
  }
  // Clears playing but keeps the position and the speed of 2, so the speed missing from the JSON
  // after PAUSE is left out because playback stands still, not because it was reset here.
  void Stop() override {
    std::lock_guard lock(mu_);
    state_.playing = false;
    stops++;
  }
  // Counts every call, so a test expecting 1 also catches a playback that is closed twice.
  void Close() override {
    std::lock_guard lock(mu_);
    closes++;
    stream_->Close();
  }
  State CurrentState() const override {
    std::lock_guard lock(mu_);
    return state_;
  }
  mutable std::mutex mu_;
  int stops = 0;
  int closes = 0;

 private:
  Target target_;
  std::shared_ptr<rtsp::ServerStream> stream_;
  State state_;
};

// The server's side of playback: a DESCRIBE leaves the playback pending for
// its connection, a SETUP of the same target takes it, the session owns it.
TEST_F(RtspsTest, PlaybackSessionsTakeTheirPendingPlayback) {
  std::mutex mu;
  std::vector<std::shared_ptr<FakePlayback>> made;
  std::vector<std::string> queries;
  Server::Hooks hooks;
  // Returns either a playback or the status to answer: a query without "start=" gives 400. Each
  // playback is also kept in made, in order of creation, so that its counts can still be read
  // after the server has let it go.
  hooks.NewPlayback = [&](const Target& t, std::string_view query) -> std::variant<std::shared_ptr<Playback>, int> {
    if (query.find("start=") == std::string_view::npos) return 400;
    auto pb = std::make_shared<FakePlayback>(t);
    std::lock_guard lock(mu);
    made.push_back(pb);
    queries.emplace_back(query);
    return pb;
  };
  StartServer({}, std::move(hooks));
  // The live stream must exist, so that the live SETUP on the playback session below is refused
  // for mixing the two kinds and not for an unknown stream.
  ASSERT_TRUE(server_->Publish("cam", "main", TestDescription()));
  const std::string auth = "alice:alice-password";
  auto c = TestClient::Connect(addr_);
  ASSERT_TRUE(c);
  auto bad = (*c)->Send("DESCRIBE", Url("/playback/cam/main"), auth);
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  auto first = (*c)->Send("DESCRIBE", Url("/playback/cam/main?start=1"), auth);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  auto second = (*c)->Send("DESCRIBE", Url("/playback/cam/sub?start=2"), auth);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 200);
  ASSERT_EQ(made.size(), 2u);
  EXPECT_EQ(made[0]->closes, 1);  // replaced by the connection's next DESCRIBE

  // ffmpeg's shape of the URL: the control after the query.
  auto setup = (*c)->Send("SETUP", Url("/playback/cam/sub?start=2/trackID=0"), auth,
                          {{"Transport", "RTP/AVP/TCP;unicast;interleaved=0-1"}});
  ASSERT_TRUE(setup);
  ASSERT_EQ(setup->status, 200);
  EXPECT_EQ(made.size(), 2u);  // the pending one was taken
  std::string id(setup->headers.Get("Session").value_or(""));
  id = id.substr(0, id.find(';'));
  // Asks for channels 2-3 because 0-1 are taken by the first track, which leaves the different
  // kind of target as the reason for the 400.
  auto live_on_playback = (*c)->Send("SETUP", Url("/live/cam/main/trackID=0"), auth,
                                     {{"Transport", "RTP/AVP/TCP;unicast;interleaved=2-3"}, {"Session", id}});
  ASSERT_TRUE(live_on_playback);
  EXPECT_EQ(live_on_playback->status, 400);
  auto play = (*c)->Send("PLAY", Url("/playback/cam/sub?start=2"), auth, {{"Session", id}});
  ASSERT_TRUE(play);
  EXPECT_EQ(play->status, 200);
  EXPECT_EQ(play->headers.Get("Scale"), "2");
  auto clients = server_->Clients();
  ASSERT_EQ(clients.size(), 1u);
  nlohmann::ordered_json j = clients[0];
  // Comparing the dumped text checks the order of the fields too. No device is expected after a
  // sign-in with a password, and the start time is taken from the entry itself because it cannot
  // be known beforehand.
  EXPECT_EQ(j.dump(),
            nlohmann::ordered_json({{"username", "alice"},
                                    {"address", "127.0.0.1"},
                                    {"kind", "playback"},
                                    {"camera", "cam"},
                                    {"stream", "sub"},
                                    {"since", FormatRFC3339NanoLocal(clients[0].Since)},
                                    {"playing", true},
                                    {"position", FormatRFC3339NanoLocal(FromUnixNanos(1714557600'000'000'000LL))},
                                    {"speed", 2.0}})
                .dump());
  auto pause = (*c)->Send("PAUSE", Url("/playback/cam/sub?start=2"), auth, {{"Session", id}});
  ASSERT_TRUE(pause);
  EXPECT_EQ(pause->status, 200);
  EXPECT_EQ(made[1]->stops, 1);
  j = server_->Clients().at(0);
  EXPECT_FALSE(j.contains("playing"));
  EXPECT_FALSE(j.contains("speed"));
  EXPECT_TRUE(j.contains("position"));

  // A DESCRIBE nobody sets up is closed with its connection; the session's playback with the session.
  auto third = (*c)->Send("DESCRIBE", Url("/playback/cam/main?start=3"), auth);
  ASSERT_TRUE(third);
  c->reset();
  // Polls for up to 5 s, 200 times 25 ms, since the server notices the lost connection on its own
  // threads.
  for (int i = 0; i < 200 && (made[1]->closes == 0 || made[2]->closes == 0); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  EXPECT_EQ(made[1]->closes, 1);
  EXPECT_EQ(made[2]->closes, 1);
  EXPECT_TRUE(server_->Clients().empty());
}

}  // namespace
}  // namespace orvane::rtsps
