#include "internal/ingest/source.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/context.hpp"
#include "internal/ingest/camera_testing.hpp"
#include "internal/ingest/fake_timer.hpp"
#include "internal/ingest/runner.hpp"
#include "internal/testing/log_capture.hpp"
#include "internal/testing/wait.hpp"
#include "internal/media/sdp.hpp"
#include "internal/net/conn.hpp"
#include "internal/rtsp/client.hpp"
#include "internal/tlsutil/certificate.hpp"
#include "internal/tlsutil/config.hpp"

namespace orvane::ingest {
namespace {

using namespace std::chrono_literals;
using orvane::testing::WaitUntil;
using orvane::testing::LogCapture;
using testing::TestCamera;

TEST(CleanError, CutsCameraTexts) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"short text stays", "connection refused", "connection refused"},
      {"exactly 200 bytes stay", std::string(200, 'a'), std::string(200, 'a')},
      {"300 bytes cut at 200", std::string(300, 'b'), std::string(200, 'b') + "…"},
      {"line feed ends it", "RTSP/1.0 400\nbody", "RTSP/1.0 400… (binary data; the camera stream lost sync)"},
      {"tab ends it", "a\tb", "a… (binary data; the camera stream lost sync)"},
      {"invalid UTF-8 ends it", "ab\xff\xfe", "ab… (binary data; the camera stream lost sync)"},
      {"replacement character ends it", "ab\xef\xbf\xbd", "ab… (binary data; the camera stream lost sync)"},
      {"multi-byte character across byte 200 kept whole", std::string(199, 'c') + "é" + "zz",
       std::string(199, 'c') + "é…"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CleanError(NewError(c.in)).what(), c.want);
  }
}

TEST(CleanError, AWholeErrorKeepsItsIdentity) {
  const Error sentinel = NewError("camera certificate does not match the pinned fingerprint");
  const Error wrapped = Wrap(sentinel, "dial 127.0.0.1:322");
  EXPECT_TRUE(Is(CleanError(wrapped), sentinel));
  EXPECT_FALSE(Is(CleanError(Wrap(sentinel, std::string(300, 'x'))), sentinel));
}

TEST(RedactURL, DropsTheLogin) {
  EXPECT_EQ(RedactURL("rtsp://admin:secret@192.168.1.10:554/Streaming/Channels/101"),
            "rtsp://192.168.1.10:554/Streaming/Channels/101");
  EXPECT_EQ(RedactURL("rtsps://user@cam.local/live?x=1"), "rtsps://cam.local/live?x=1");
  EXPECT_EQ(RedactURL("rtsp://192.168.1.10/live"), "rtsp://192.168.1.10/live");
  EXPECT_EQ(RedactURL("rtsp://bad\nhost/"), "(invalid URL)");
  EXPECT_EQ(RedactURL("not a url"), "(invalid URL)");
}

TEST(Probe, NamesTheCodecsOfTheTestCamerasStreams) {
  auto camera = TestCamera::Start({"--stream", "/video=h264", "--stream", "/both=h264aac", "--stream",
                                   "/hevc=h265", "--stream", "/jpeg=mjpeg", "--stream", "/opus=opus"});
  ASSERT_TRUE(camera.has_value()) << camera.error().what();
  struct Case {
    const char* path;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"/video", {"H264"}},
      {"/both", {"H264", "MPEG-4 Audio"}},
      {"/hevc", {"H265"}},
      {"/jpeg", {"M-JPEG"}},
      {"/opus", {"H264", "Opus"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto [ctx, cancel] = WithTimeout(Background(), 20s);
    auto codecs = Probe(ctx, camera->Url(c.path), "", "", "");
    ASSERT_TRUE(codecs.has_value()) << codecs.error().what();
    EXPECT_EQ(*codecs, c.want);
  }
}

TEST(Probe, ClearErrorsForAWrongPasswordAClosedPortAndABadURL) {
  auto camera = TestCamera::Start({"--stream", "/video=h264", "--user", "admin", "--password", "right"});
  ASSERT_TRUE(camera.has_value()) << camera.error().what();
  auto [ctx, cancel] = WithTimeout(Background(), 20s);

  auto ok = Probe(ctx, camera->Url("/video"), "admin", "right", "");
  ASSERT_TRUE(ok.has_value()) << ok.error().what();
  EXPECT_EQ(*ok, std::vector<std::string>{"H264"});

  auto wrong = Probe(ctx, camera->Url("/video"), "admin", "wrong", "");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_TRUE(Is(wrong.error(), rtsp::ErrUnauthorized)) << wrong.error().what();
  EXPECT_NE(wrong.error().what().find("401 Unauthorized"), std::string::npos) << wrong.error().what();
  EXPECT_EQ(wrong.error().what().find("wrong"), std::string::npos) << "the password leaks: " << wrong.error().what();

  // A login in the URL is used when no user name is given.
  // The GStreamer camera answers 503 while it still takes down the media of
  // an earlier session, which a loaded machine can make last a while.
  const std::string with_login = "rtsp://admin:right@127.0.0.1:" + std::to_string(camera->port()) + "/video";
  auto in_url = Probe(ctx, with_login, "", "", "");
  for (int i = 0; i < 5 && !in_url && in_url.error().what().find("503") != std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    in_url = Probe(ctx, with_login, "", "", "");
  }
  EXPECT_TRUE(in_url.has_value()) << in_url.error().what();

  // A port nobody listens on: the camera we just stopped.
  const std::string gone = camera->Url("/video");
  camera->Stop();
  auto closed = Probe(ctx, gone, "admin", "right", "");
  ASSERT_FALSE(closed.has_value());
  EXPECT_TRUE(Is(closed.error(), net::ErrNetwork)) << closed.error().what();
  EXPECT_NE(closed.error().what().find("refused"), std::string::npos) << closed.error().what();

  auto bad = Probe(ctx, "http://127.0.0.1/", "", "", "");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().what().starts_with("parse URL: ")) << bad.error().what();
}

TEST(Probe, PinsTheCertificateOfAnRtspsCamera) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("orvane-ingest-tls-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto cert = tlsutil::Load("", "", dir.string(), {"127.0.0.1"});
  ASSERT_TRUE(cert.has_value()) << cert.error().what();
  auto camera = TestCamera::Start({"--stream", "/video=h264", "--cert", (dir / "server.crt").string(), "--key",
                                   (dir / "server.key").string()});
  ASSERT_TRUE(camera.has_value()) << camera.error().what();
  auto [ctx, cancel] = WithTimeout(Background(), 20s);

  auto pinned = Probe(ctx, camera->Url("/video", "rtsps"), "", "", cert->Fingerprint);
  EXPECT_TRUE(pinned.has_value()) << pinned.error().what();
  auto any = Probe(ctx, camera->Url("/video", "rtsps"), "", "", "");
  EXPECT_TRUE(any.has_value()) << any.error().what();
  std::string other = cert->Fingerprint;
  other[0] = other[0] == 'A' ? 'B' : 'A';
  auto refused = Probe(ctx, camera->Url("/video", "rtsps"), "", "", other);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(Is(refused.error(), tlsutil::ErrPinMismatch)) << refused.error().what();
  std::filesystem::remove_all(dir);
}

TEST(Probe, EndsWhenTheContextEnds) {
  // A listener that never answers: the probe would wait for its 10 s read
  // timeout unless the context ends first.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  auto [ctx, cancel] = WithTimeout(Background(), 300ms);
  const auto start = std::chrono::steady_clock::now();
  auto r = Probe(ctx, fmt::format("rtsp://127.0.0.1:{}/video", ntohs(addr.sin_port)), "", "", "");
  EXPECT_FALSE(r.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ::close(fd);
}

// The live server as a double: counts what each published stream gets.
class FakePublisher final : public Publisher {
 public:
  struct Stream final : LiveStream {
    std::atomic<std::size_t> packets{0};
    void WritePacket(std::size_t, const media::RtpPacket&) override { ++packets; }
  };
  Result<std::shared_ptr<LiveStream>> Publish(std::string_view camera_id, std::string_view stream,
                                              const media::Session& description) override {
    std::lock_guard lock(mu);
    auto s = std::make_shared<Stream>();
    published.push_back(fmt::format("{}/{} {}", camera_id, stream, description.medias.size()));
    current = s;
    return s;
  }
  void Unpublish(std::string_view camera_id, std::string_view stream, const std::shared_ptr<LiveStream>& s) override {
    std::lock_guard lock(mu);
    unpublished.push_back(fmt::format("{}/{}", camera_id, stream));
    if (current == s) current.reset();
  }
  std::size_t Packets() {
    std::lock_guard lock(mu);
    return current ? current->packets.load() : 0;
  }
  std::mutex mu;
  std::vector<std::string> published, unpublished;
  std::shared_ptr<Stream> current;
};

TEST(RunRtsp, PublishesTheStreamLiveAndCountsWhatItReceives) {
  auto camera = TestCamera::Start({"--stream", "/both=h264aac", "--user", "admin", "--password", "pw"});
  ASSERT_TRUE(camera.has_value()) << camera.error().what();
  LogCapture log;
  FakePublisher live;
  StreamConfig cfg;
  cfg.camera_id = "door";
  cfg.stream = "main";
  cfg.url = camera->Url("/both");
  cfg.user = "admin";
  cfg.password = "pw";
  StreamRunner runner(cfg, nullptr, &live, SystemTimer(), RunRtsp);
  auto [ctx, cancel] = WithCancel(Background());
  Status result;
  std::jthread task([&, ctx = ctx] { result = RunRtsp(ctx, runner); });
  ASSERT_TRUE(WaitUntil([&] { return live.Packets() > 20; }));
  StreamStatus s = runner.Status();
  EXPECT_EQ(s.State, "streaming");
  EXPECT_EQ(s.Codecs, (std::vector<std::string>{"H264", "MPEG-4 Audio"}));
  EXPECT_GT(s.Received, 0u);
  EXPECT_EQ(live.published, std::vector<std::string>{"door/main 2"});
  ASSERT_TRUE(log.WaitFor("streaming"));
  EXPECT_EQ(log.Matching("streaming").back(),
            "camera \"door\" main: streaming " + camera->Url("/both") + " ([H264 MPEG-4 Audio])");

  cancel();  // ends the connection at once
  task.join();
  EXPECT_FALSE(result.has_value());
  EXPECT_EQ(live.unpublished, std::vector<std::string>{"door/main"});
  const std::uint64_t bytes = runner.Status().Received;
  EXPECT_GT(bytes, 0u);
}

TEST(RunRtsp, AFailedPublicationFailsTheConnection) {
  struct Refusing final : Publisher {
    Result<std::shared_ptr<LiveStream>> Publish(std::string_view, std::string_view, const media::Session&) override {
      return std::unexpected(NewError("no room"));
    }
    void Unpublish(std::string_view, std::string_view, const std::shared_ptr<LiveStream>&) override {
      ADD_FAILURE() << "nothing was published";
    }
  } live;
  auto camera = TestCamera::Start({"--stream", "/video=h264"});
  ASSERT_TRUE(camera.has_value()) << camera.error().what();
  StreamConfig cfg;
  cfg.camera_id = "door";
  cfg.stream = "sub";
  cfg.url = camera->Url("/video");
  StreamRunner runner(cfg, nullptr, &live, SystemTimer(), RunRtsp);
  auto [ctx, cancel] = WithTimeout(Background(), 20s);
  auto st = RunRtsp(ctx, runner);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().what(), "no room");
}

}  // namespace
}  // namespace orvane::ingest
