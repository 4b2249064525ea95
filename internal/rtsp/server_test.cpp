#include "internal/rtsp/server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "internal/base/bytes.hpp"
#include "internal/rtsp/server_testing.hpp"

namespace orvane::rtsp {
namespace {

using testing::FfmpegSource;
using testing::TestClient;
using ::testing::HasSubstr;

// Serves one stream at every path; "user:secret" is the one login; a path
// under "/forbidden" is refused with 403.
class FakeHandler : public Handler {
 public:
  std::shared_ptr<ServerStream> stream;

  StreamAnswer OnDescribe(const ConnInfo&, const Request& req) override {
    if (auto r = Check(req)) return {*r, nullptr};
    return {Response{}, stream};
  }
  StreamAnswer OnSetup(const ConnInfo&, Session&, const Request& req, bool tcp) override {
    if (auto r = Check(req)) return {*r, nullptr};
    if (!tcp) return {WithStatus(461), nullptr};
    return {Response{}, stream};
  }
  Response OnPlay(const ConnInfo&, Session&, const Request& req) override { return Check(req).value_or(Response{}); }
  Response OnPause(const ConnInfo&, Session&, const Request& req) override { return Check(req).value_or(Response{}); }
  void OnSessionClose(Session&) override {
    std::lock_guard lock(mu);
    sessions_closed++;
    cv.notify_all();
  }
  void OnConnClose(const ConnInfo&) override {
    std::lock_guard lock(mu);
    conns_closed++;
    cv.notify_all();
  }
  void OnStreamWriteError(Session& session, const Error& err) override {
    EXPECT_TRUE(Is(err, ErrQueueFull));
    std::lock_guard lock(mu);
    drops[session.Id()]++;
  }

  // Waits until `pred` holds (under mu), up to 15 s.
  template <class P>
  bool WaitFor(P pred) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(15), pred);
  }

  std::mutex mu;
  std::condition_variable cv;
  int sessions_closed = 0;
  int conns_closed = 0;
  std::map<std::string, int> drops;

 private:
  std::optional<Response> Check(const Request& req) {
    auto values = req.headers.GetAll("Authorization");
    if (values.size() != 1) return WithStatus(401);
    auto creds = ParseBasicAuthorization(values[0]);
    if (!creds || creds->user != "user" || creds->password != "secret") return WithStatus(401);
    if (req.path.starts_with("/forbidden")) return WithStatus(403);
    return std::nullopt;
  }
};

class ServerTest : public ::testing::Test {
 protected:
  void StartServer(Server::Options options = {}) {
    auto listener = ListenTcp("127.0.0.1:0");
    ASSERT_TRUE(listener) << listener.error().what();
    listener_ = std::move(*listener);
    options.tls = testing::ServerTlsContext();
    server_ = std::make_unique<Server>(handler_, options);
    server_->UseListener(*listener_);
    ASSERT_TRUE(server_->Start());
    addr_ = *server_->Addr();
  }
  void TearDown() override {
    if (server_) server_->Close();
    if (handler_.stream) handler_.stream->Close();
  }
  std::string Url(const std::string& path = "/live/cam/main", bool with_auth = true) const {
    return fmt::format("rtsps://{}{}/{}", with_auth ? "user:secret@" : "", addr_, path.substr(1));
  }
  void StartSource(FfmpegSource::Options options = {}) {
    auto src = FfmpegSource::Start(options);
    ASSERT_TRUE(src) << src.error().what();
    source_ = std::move(*src);
    auto stream = ServerStream::New(source_->Description());
    ASSERT_TRUE(stream) << stream.error().what();
    handler_.stream = *stream;
    source_->SetStream(*stream);
  }

  FakeHandler handler_;
  std::unique_ptr<Listener> listener_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<FfmpegSource> source_;
  std::string addr_;
};

TEST_F(ServerTest, FfmpegAndGstreamerPlayTheLiveStream) {
  StartServer();
  StartSource();
  // ffprobe sees both tracks, ffmpeg decodes 3 s of them without a single error.
  auto probe = orvane::testing::Run({"ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-show_entries", "stream=codec_name",
                             "-of", "csv=p=0", Url()}, {.merge_stderr = true, .timeout = std::chrono::seconds(30)});
  EXPECT_EQ(probe.exit_code, 0) << probe.out;
  EXPECT_THAT(probe.out, HasSubstr("h264"));
  EXPECT_THAT(probe.out, HasSubstr("aac"));
  auto decode = orvane::testing::Run({"ffmpeg", "-v", "error", "-rtsp_transport", "tcp", "-i", Url(), "-t", "3", "-f",
                              "null", "-"}, {.merge_stderr = true, .timeout = std::chrono::seconds(30)});
  EXPECT_EQ(decode.exit_code, 0) << decode.out;
  EXPECT_EQ(decode.out, "");

  // GStreamer, both branches decoding; it runs until killed, so count what reached the sinks.
  auto gst = orvane::testing::PeerProcess::Start(
      {"gst-launch-1.0", "-v", "rtspsrc", "name=s", "location=" + Url("/live/cam/main", false), "user-id=user",
       "user-pw=secret", "protocols=tcp", "tls-validation-flags=0", "latency=0", "s.", "!",
       "application/x-rtp,media=video", "!", "rtph264depay", "!", "h264parse", "!", "avdec_h264", "!", "fakesink",
       "name=video", "silent=false", "s.", "!", "application/x-rtp,media=audio", "!", "rtpmp4gdepay", "!",
       "aacparse", "!", "avdec_aac", "!", "fakesink", "name=audio", "silent=false"}, rtsp::testing::kPlayerOptions);
  ASSERT_TRUE(gst) << gst.error().what();
  const std::string out = rtsp::testing::WaitForSinks(*gst, std::chrono::seconds(30));
  EXPECT_THAT(out, HasSubstr("/GstFakeSink:video: last-message = chain"));
  EXPECT_THAT(out, HasSubstr("/GstFakeSink:audio: last-message = chain"));
  EXPECT_THAT(out, ::testing::Not(HasSubstr("ERROR"))) << out.substr(0, 4000);
}

TEST_F(ServerTest, TwentyPlayersAtOnceAllReceive) {
  StartServer();
  StartSource();
  std::vector<std::future<orvane::testing::RunResult>> players;
  for (int i = 0; i < 20; ++i)
    players.push_back(std::async(std::launch::async, [this] {
      return orvane::testing::Run({"ffmpeg", "-v", "error", "-rtsp_transport", "tcp", "-i", Url(), "-t", "4", "-c", "copy",
                           "-f", "null", "-"}, {.merge_stderr = true, .timeout = std::chrono::seconds(40)});
    }));
  for (auto& p : players) {
    auto r = p.get();
    EXPECT_EQ(r.exit_code, 0) << r.out;
  }
}

// A reader that stops reading loses packets on its own; the other keeps
// every packet, and the stuck one is closed after the write timeout.
TEST_F(ServerTest, SlowReaderDropsAlone) {
  Server::Options options;
  options.write_timeout = std::chrono::seconds(3);
  options.write_queue_packets = 1024;
  StartServer(options);
  StreamDescription d;
  d.medias.push_back({.sdp = "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n", .clock_rate = 90000});
  auto stream = ServerStream::New(d);
  ASSERT_TRUE(stream);
  handler_.stream = *stream;

  auto good = TestClient::Connect(addr_);
  ASSERT_TRUE(good) << good.error().what();
  ASSERT_TRUE((*good)->Play(Url(), "user:secret"));
  auto slow = TestClient::Connect(addr_, 4096);
  ASSERT_TRUE(slow);
  ASSERT_TRUE((*slow)->Play(Url(), "user:secret"));

  std::atomic<bool> done = false;
  std::jthread writer([&] {
    std::vector<std::uint8_t> pkt(1200, 0);
    pkt[0] = 0x80;
    pkt[1] = 96;
    pkt[12] = 0x65;  // an IDR slice: readers may start here
    pkt[12] = 0x65;  // an IDR slice: readers may start here
    // 8 s at 1000 packets/s: far more than the slow reader's queue and socket
    // buffers hold, while the good reader may stall up to a second (its queue).
    for (int i = 0; i < 8000; ++i) {
      pkt[2] = std::uint8_t(i >> 8), pkt[3] = std::uint8_t(i);
      ASSERT_TRUE((*stream)->Write(0, pkt, Now()));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    done = true;
  });
  std::map<int, int> got;
  while (!done) {
    for (auto [ch, n] : (*good)->ReadFrames(std::chrono::milliseconds(100))) got[ch] += n;
  }
  for (auto [ch, n] : (*good)->ReadFrames(std::chrono::milliseconds(500))) got[ch] += n;
  EXPECT_EQ(got[0], 8000);
  {
    std::lock_guard lock(handler_.mu);
    ASSERT_EQ(handler_.drops.size(), 1u);
    EXPECT_GT(handler_.drops.begin()->second, 0);
  }
  // The stuck writer hits its deadline: the slow player's session ends, the good one stays.
  EXPECT_TRUE(handler_.WaitFor([&] { return handler_.sessions_closed == 1; }));
  EXPECT_EQ((*stream)->ReaderCount(), 1u);
}

// A writer that buffers packets and never flushes them (a playback that
// stops mid-burst) still has them reach the player, within the connection's
// safety-net wake of a second.
TEST_F(ServerTest, BufferedPacketsGoOutWithoutAFlush) {
  StartServer();
  StreamDescription d;
  d.medias.push_back({.sdp = "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n", .clock_rate = 90000});
  auto stream = ServerStream::New(d);
  ASSERT_TRUE(stream);
  handler_.stream = *stream;
  auto player = TestClient::Connect(addr_);
  ASSERT_TRUE(player) << player.error().what();
  ASSERT_TRUE((*player)->Play(Url(), "user:secret"));

  std::vector<std::uint8_t> pkt(1200, 0);
  pkt[0] = 0x80;
  pkt[1] = 96;
  pkt[12] = 0x65;  // an IDR slice: the player may start here
  // The first packet, written, brings the first sender report (which wakes the writer) along.
  auto got_all = [&](int want) {
    int got = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (got < want && std::chrono::steady_clock::now() < deadline)
      got += (*player)->ReadFrames(std::chrono::milliseconds(100))[0];
    return got;
  };
  ASSERT_TRUE((*stream)->Write(0, pkt, Now()));
  ASSERT_EQ(got_all(1), 1);
  for (int i = 1; i <= 3; ++i) {
    pkt[3] = std::uint8_t(i);
    ASSERT_TRUE((*stream)->Buffer(0, pkt, Now()));
  }
  EXPECT_EQ(got_all(3), 3);
}

TEST_F(ServerTest, ChallengesWithoutCredentialsAndClosesAfterRefusal) {
  StartServer();
  StreamDescription d;
  d.medias.push_back({.sdp = "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n", .clock_rate = 90000});
  handler_.stream = *ServerStream::New(d);
  const std::string url = fmt::format("rtsps://{}/live/cam/main", addr_);

  auto c = TestClient::Connect(addr_);
  ASSERT_TRUE(c);
  auto a = (*c)->Send("DESCRIBE", url, "");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 401);
  EXPECT_EQ(a->headers.Get("WWW-Authenticate"), "Basic realm=\"Orvane-NVR\"");
  // Still open: the retry with credentials works on the same connection.
  auto retry = (*c)->Send("DESCRIBE", url, "user:secret");
  ASSERT_TRUE(retry) << retry.error().what();
  EXPECT_EQ(retry->status, 200);
  EXPECT_EQ(retry->headers.Get("Content-Base"), url + "/");
  EXPECT_THAT(retry->body, HasSubstr("a=control:trackID=0\r\n"));

  struct Case {
    const char* name;
    std::string path;
    std::string auth;
    int status;
  };
  const Case cases[] = {
      {"wrong password", "/live/cam/main", "user:wrong", 401},
      {"forbidden", "/forbidden/cam/main", "user:secret", 403},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto conn = TestClient::Connect(addr_);
    ASSERT_TRUE(conn);
    auto ans = (*conn)->Send("DESCRIBE", fmt::format("rtsps://{}{}", addr_, k.path), k.auth);
    ASSERT_TRUE(ans) << ans.error().what();
    EXPECT_EQ(ans->status, k.status);
    EXPECT_TRUE((*conn)->WaitClosed(std::chrono::seconds(5)));
  }
}

// A player that sends requests without reading the answers is not read any
// further once an answer waits: what it can make the server hold is bounded
// by the socket buffers, not by how long it keeps sending.
TEST_F(ServerTest, StopsReadingAPlayerThatDoesNotReadItsAnswers) {
  Server::Options options;
  options.write_timeout = std::chrono::minutes(5);  // the stuck connection stays for the whole test
  StartServer(options);
  auto flooder = TestClient::Connect(addr_, 4096);
  ASSERT_TRUE(flooder) << flooder.error().what();
  const std::string request = fmt::format("OPTIONS rtsps://{}/live/cam/main RTSP/1.0\r\nCSeq: 1\r\n\r\n", addr_);
  constexpr std::size_t kLimit = 64 << 20;
  const std::size_t sent = (*flooder)->Flood(request, kLimit, std::chrono::seconds(2));
  // The kernel's buffers on both sides hold a few MB; a server that went on
  // reading would take all 64 MB (and queue about as many bytes of answers).
  EXPECT_LT(sent, kLimit / 4) << sent << " bytes of requests taken";
  // Other players are served meanwhile.
  auto other = TestClient::Connect(addr_);
  ASSERT_TRUE(other);
  auto answer = (*other)->Send("OPTIONS", fmt::format("rtsps://{}/live/cam/main", addr_), "");
  ASSERT_TRUE(answer) << answer.error().what();
  EXPECT_EQ(answer->status, 200);
}

TEST_F(ServerTest, AnswersOtherRequestsAndErrors) {
  StartServer();
  StreamDescription d;
  d.medias.push_back({.sdp = "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n", .clock_rate = 90000});
  handler_.stream = *ServerStream::New(d);
  const std::string url = fmt::format("rtsps://{}/live/cam/main", addr_);
  auto c = TestClient::Connect(addr_);
  ASSERT_TRUE(c);
  struct Case {
    const char* name;
    std::string method;
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  const Case cases[] = {
      {"options without credentials", "OPTIONS", url, {}, 200},
      {"get parameter without credentials", "GET_PARAMETER", url, {}, 200},
      {"unknown method", "RECORD", url, {}, 501},
      {"udp transport", "SETUP", url + "/trackID=0", {{"Transport", "RTP/AVP;unicast;client_port=5000-5001"}}, 461},
      {"unknown media", "SETUP", url + "/trackID=3", {{"Transport", "RTP/AVP/TCP;interleaved=0-1"}}, 404},
      {"play without session", "PLAY", url, {}, 454},
      {"play with unknown session", "PLAY", url, {{"Session", "0123456789abcdef"}}, 454},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto a = (*c)->Send(k.method, k.url, k.method == "OPTIONS" || k.method == "GET_PARAMETER" ? "" : "user:secret",
                        k.headers);
    ASSERT_TRUE(a) << a.error().what();
    EXPECT_EQ(a->status, k.status);
  }
  auto a = (*c)->Send("OPTIONS", url, "");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->headers.Get("Public"), "OPTIONS, DESCRIBE, SETUP, PLAY, PAUSE, TEARDOWN, GET_PARAMETER");
  // A session is bound to its connection.
  auto setup = (*c)->Send("SETUP", url + "/trackID=0", "user:secret", {{"Transport", "RTP/AVP/TCP;interleaved=4-5"}});
  ASSERT_TRUE(setup);
  ASSERT_EQ(setup->status, 200);
  EXPECT_EQ(setup->headers.Get("Transport"), "RTP/AVP/TCP;unicast;interleaved=4-5");
  std::string id(setup->headers.Get("Session").value_or(""));
  id = id.substr(0, id.find(';'));
  auto other = TestClient::Connect(addr_);
  ASSERT_TRUE(other);
  auto stolen = (*other)->Send("PLAY", url, "user:secret", {{"Session", id}});
  ASSERT_TRUE(stolen);
  EXPECT_EQ(stolen->status, 454);
  // The SETUP of an unknown media was accepted by the handler and refused by
  // the server: that new session was closed, so the handler got its resources back.
  EXPECT_TRUE(handler_.WaitFor([&] { return handler_.sessions_closed == 1; }));
  auto teardown = (*c)->Send("TEARDOWN", url, "user:secret", {{"Session", id}});
  ASSERT_TRUE(teardown);
  EXPECT_EQ(teardown->status, 200);
  EXPECT_TRUE(handler_.WaitFor([&] { return handler_.sessions_closed == 2; }));
}

TEST_F(ServerTest, ClosingTheStreamEndsItsSessions) {
  StartServer();
  StreamDescription d;
  d.medias.push_back({.sdp = "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n", .clock_rate = 90000});
  auto stream = *ServerStream::New(d);
  handler_.stream = stream;
  auto c = TestClient::Connect(addr_);
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->Play(Url(), "user:secret"));
  EXPECT_EQ(stream->ReaderCount(), 1u);
  stream->Close();
  EXPECT_TRUE((*c)->WaitClosed(std::chrono::seconds(5)));
  EXPECT_TRUE(handler_.WaitFor([&] { return handler_.sessions_closed == 1 && handler_.conns_closed == 1; }));
  std::vector<std::uint8_t> pkt(12, 0);
  pkt[0] = 0x80;
  auto w = stream->Write(0, pkt, Now());
  ASSERT_FALSE(w);
  EXPECT_TRUE(Is(w.error(), ErrStreamClosed));
}

// A quiet connection without a playing session ends at the idle timeout; a
// TCP player that plays and sends nothing stays.
TEST_F(ServerTest, IdleTimeoutSparesPlayingConnections) {
  Server::Options options;
  options.idle_timeout = std::chrono::seconds(1);
  StartServer(options);
  StreamDescription d;
  d.medias.push_back({.sdp = "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n", .clock_rate = 90000});
  handler_.stream = *ServerStream::New(d);
  auto quiet = TestClient::Connect(addr_);
  ASSERT_TRUE(quiet);
  auto playing = TestClient::Connect(addr_);
  ASSERT_TRUE(playing);
  ASSERT_TRUE((*playing)->Play(Url(), "user:secret"));
  EXPECT_TRUE((*quiet)->WaitClosed(std::chrono::seconds(4)));
  EXPECT_FALSE((*playing)->WaitClosed(std::chrono::seconds(3)));
}

// Giving freed memory back walks every arena under its lock and stalls each
// thread that allocates meanwhile: an ended connection asks for it, and it
// runs on a thread of its own, once per interval however many ended.
TEST_F(ServerTest, EndedConnectionsTrimMemoryOffTheIoThreadOncePerInterval) {
  std::mutex mu;
  std::condition_variable cv;
  int trims = 0;
  bool release = false;
  Server::Options options;
  options.io_threads = 1;  // a trim on it would stall every connection
  options.release_memory = {.interval = std::chrono::hours(1), .trim = [&] {
                              std::unique_lock lock(mu);
                              ++trims;
                              cv.notify_all();
                              cv.wait(lock, [&] { return release; });  // a trim that takes its time
                            }};
  StartServer(options);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    auto c = TestClient::Connect(addr_);
    ASSERT_TRUE(c) << c.error().what();
    auto a = (*c)->Send("OPTIONS", Url(), "");
    ASSERT_TRUE(a) << a.error().what();
  }
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(15), [&] { return trims == 1; }));
  }
  auto other = TestClient::Connect(addr_);
  Result<TestClient::Answer> answer =
      other ? (*other)->Send("OPTIONS", Url(), "") : Result<TestClient::Answer>(std::unexpected(other.error()));
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(answer) << "served while the trim runs: " << answer.error().what();
  EXPECT_EQ(answer->status, 200);
  other->reset();
  ASSERT_TRUE(handler_.WaitFor([&] { return handler_.conns_closed == 4; }));
  server_->Close();
  std::lock_guard lock(mu);
  EXPECT_EQ(trims, 1) << "four ends within the interval: one trim";
}

TEST(ServerStreamTest, RefusesBadDescriptionsAndPackets) {
  EXPECT_FALSE(ServerStream::New({}));
  StreamDescription zero_rate;
  zero_rate.medias.push_back({.sdp = "m=video 0 RTP/AVP 96\r\n", .clock_rate = 0});
  EXPECT_FALSE(ServerStream::New(zero_rate));
  StreamDescription d;
  d.medias.push_back({.sdp = "m=video 0 RTP/AVP 96\r\n", .clock_rate = 90000});
  auto s = ServerStream::New(d);
  ASSERT_TRUE(s);
  std::vector<std::uint8_t> short_pkt(11, 0x80), v1(12, 0x40), ok(12, 0x80);
  EXPECT_FALSE((*s)->Write(0, short_pkt, Now()));
  EXPECT_FALSE((*s)->Write(0, v1, Now()));
  EXPECT_FALSE((*s)->Write(1, ok, Now()));
  EXPECT_TRUE((*s)->Write(0, ok, Now()));
  EXPECT_THAT((*s)->Sdp(), HasSubstr("m=video 0 RTP/AVP 96\r\na=control:trackID=0\r\n"));
}

}  // namespace
}  // namespace orvane::rtsp
