/*
 * Plays streams from a real camera process over loopback and checks what the RTSP client delivers,
 * reports and ends with. A typical test starts the camera, waits for the port it prints, builds a
 * URL from that port, installs a packet handler and then runs Start, Describe, Setup and Play in
 * that order. Packets arrive on a task other than the test's own, so the two sides share counters
 * that are atomic or guarded by a mutex, and the test polls them with a time limit. Sessions end
 * through Close, a signal to the camera or a cancelled context, and the error that comes back
 * tells these endings apart.
 */
#include "internal/rtsp/client.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <sstream>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "internal/base/bytes.hpp"
#include "internal/base/crypto.hpp"
#include "internal/base/file.hpp"
#include "internal/media/aac_depacketizer.hpp"
#include "internal/media/h264.hpp"
#include "internal/media/h264_depacketizer.hpp"
#include "internal/media/nal.hpp"
#include "internal/testing/process.hpp"

namespace orvane::rtsp {
namespace {

using namespace std::chrono_literals;
using orvane::testing::PeerProcess;

// The GStreamer test camera as a child process on 127.0.0.1.
class Camera {
 public:
  // The program path goes in front of the caller's arguments. The camera reports its port in a
  // line starting with "PORT ", so a returned Camera already has a known port. A camera that
  // prints no such line within 20 seconds gives an error here, not a connection failure later in
  // the test.
  static Result<Camera> Start(std::vector<std::string> args) {
    args.insert(args.begin(), ORVANE_TEST_CAMERA);
    ORVANE_TRY_ASSIGN(auto process, PeerProcess::Start(args));
    ORVANE_TRY_ASSIGN(std::string line, process.WaitForLine("PORT ", 20s));
    ORVANE_TRY_ASSIGN(int port, orvane::testing::ParsePort(line));
    return Camera(std::move(process), port);
  }
  // The host is fixed to the IPv4 loopback address; a test of another address replaces url.host
  // afterwards.
  Url At(std::string_view path, std::string_view scheme = "rtsp") const {
    auto url = ParseUrl(fmt::format("{}://127.0.0.1:{}{}", scheme, port_, path));
    return *url;
  }
  PeerProcess& process() { return process_; }

 private:
  // Private, so code outside the class gets a Camera from Start, with the port already read.
  Camera(PeerProcess process, int port) : process_(std::move(process)), port_(port) {}
  PeerProcess process_;
  int port_;
};

// Writes the login straight into the fields, not through URL text, so a password holding ':' needs
// no escaping. The two flags are what mark the login as present.
Url WithLogin(Url url, std::string user, std::string password) {
  url.user = std::move(user);
  url.password = std::move(password);
  url.has_user = url.has_password = true;
  return url;
}

// Counts what arrives, per media, on the client's reading task.
struct Counter {
  // Guards `packets`. `total` is atomic, so a test can poll it without taking the lock.
  std::mutex mu;
  std::vector<std::size_t> packets = std::vector<std::size_t>(4);
  std::atomic<std::size_t> total{0};
  void Add(const Packet& p) {
    std::lock_guard lock(mu);
    // A packet of a media index past the four slots still counts in `total` but in no slot.
    if (p.media < packets.size()) ++packets[p.media];
    ++total;
  }
};

// DESCRIBE, SETUP of every media, PLAY.
Result<Description> PlayAll(const Context& ctx, Client& client, const Url& url) {
  // Stops at the first step that fails and returns its error, so a caller can check a refused
  // login or certificate on the result. The packet handler belongs in place before this call, as
  // packets may flow once Play is sent. Setup gets the base from the description, not the URL that
  // was asked for.
  ORVANE_TRY(client.Start(ctx, url));
  ORVANE_TRY_ASSIGN(Description desc, client.Describe(ctx, url));
  for (const auto& m : desc.session.medias) ORVANE_TRY(client.Setup(ctx, desc.base, m));
  ORVANE_TRY(client.Play(ctx));
  return desc;
}

// Waits (polling, with a limit) until `done` holds.
template <class F>
bool Eventually(F done, Duration limit) {
  // The condition is tested before the clock, so one that already holds succeeds whatever the
  // limit. `done` runs on the calling thread about every 20 ms, so whatever it reads from the
  // reading task must be atomic or locked.
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Paced reads take several packets at once, often cut mid-frame; nothing
// may be lost or reordered on the way.
class PacedClient : public ::testing::TestWithParam<Duration> {};

// Follows the media the whole way: packets are rebuilt into access units, their timestamps
// compared, and the video handed to ffmpeg as an independent judge of whether it is intact.
TEST_P(PacedClient, PlaysH264AndAacThatDepacketiseAndDecode) {
  auto camera = Camera::Start({"--stream", "/av=h264aac"});
  ASSERT_TRUE(camera.has_value()) << camera.error().what();
  // Filled by the client's callbacks and checked after the session has ended.
  std::atomic<int> decode_errors{0}, lost{0};
  Client::Options options;
  options.on_decode_error = [&](const Error& e) {
    ADD_FAILURE() << e.what();
    ++decode_errors;
  };
  options.on_packets_lost = [&](std::uint64_t n) { lost += static_cast<int>(n); };
  // Zero in one run of this test, 100 ms in the other; the expectations below are the same for
  // both.
  options.read_pacing = GetParam();
  Client client(options);
  const Url url = camera->At("/av");
  ASSERT_TRUE(client.Start(Background(), url).has_value());
  auto desc = client.Describe(Background(), url);
  ASSERT_TRUE(desc.has_value()) << desc.error().what();
  ASSERT_EQ(desc->session.medias.size(), 2u);
  // The order matters as well as the names: below, media 0 is taken as the video and media 1 as
  // the audio.
  EXPECT_EQ(CodecNames(desc->session), (std::vector<std::string>{"H264", "MPEG-4 Audio"}));
  for (const auto& m : desc->session.medias) ASSERT_TRUE(client.Setup(Background(), desc->base, m).has_value());

  // Each depacketizer is set up from the first format of its media, so this has to wait for the
  // description.
  auto video = media::H264Depacketizer::Create(desc->session.medias[0].formats[0]);
  auto audio = media::AacDepacketizer::Create(desc->session.medias[1].formats[0]);
  ASSERT_TRUE(video.has_value() && audio.has_value());
  std::mutex mu;
  std::vector<std::uint8_t> annex_b;  // the video as a raw H.264 file for ffmpeg
  std::vector<std::int64_t> video_pts, audio_pts;
  std::size_t audio_units = 0, depacketise_errors = 0;
  bool seen_key = false;
  media::AccessUnit au;
  std::vector<media::Nal> nals;
  std::atomic<bool> enough{false};
  client.SetPacketHandler([&](const Packet& p) {
    // The handler and the final checks use the same vectors and counters, so both take this lock.
    std::lock_guard lock(mu);
    ASSERT_TRUE(p.pts_known);
    if (p.media == 0) {
      if (!video->Push(*p.rtp)) ++depacketise_errors;
      // One packet may complete no unit, one or several, so units are pulled until none is left.
      while (video->Pull(au)) {
        nals.assign(au.units.begin(), au.units.end());
        // Once a key frame has been seen this stays true, and the later frames are kept as well.
        seen_key = seen_key || media::H264IsRandomAccess(nals);
        if (!seen_key) continue;  // a decoder starts at a key frame
        media::AppendAnnexB(nals, annex_b);
        // Records the time of the packet that was just pushed, the one that made this unit
        // available.
        video_pts.push_back(p.pts);
      }
    } else {
      if (!audio->Push(*p.rtp)) ++depacketise_errors;
      while (audio->Pull(au)) {
        audio_units += au.units.size();
        audio_pts.push_back(p.pts);
      }
    }
    // Fifty video frames at 25 per second are two seconds of stream, enough for the timestamp
    // checks and for a decoder. It also guarantees that both pts lists are non-empty when back()
    // is called on them.
    if (video_pts.size() >= 50 && audio_units >= 50) enough = true;
  });
  ASSERT_TRUE(client.Play(Background()).has_value());
  ASSERT_TRUE(Eventually([&] { return enough.load(); }, 15s)) << "too few units arrived";
  // Close comes first, since Wait returns when the session is over. An intended close is still
  // reported as an error, and ErrClosed is what sets it apart from a network failure.
  client.Close();
  auto ended = client.Wait();
  ASSERT_FALSE(ended.has_value());
  EXPECT_TRUE(Is(ended.error(), net::ErrClosed)) << ended.error().what();
  // The byte count covers audio and protocol overhead too, so it must exceed the video alone.
  EXPECT_GT(client.BytesReceived(), annex_b.size());

  std::lock_guard lock(mu);
  EXPECT_EQ(depacketise_errors, 0u);
  EXPECT_EQ(decode_errors.load(), 0);  // GStreamer's RTCP (SR, SDES) reads cleanly too
  EXPECT_EQ(lost.load(), 0);
  // 25 frames per second on a 90 kHz clock; no B-frames with zerolatency.
  for (std::size_t i = 1; i < video_pts.size(); ++i) EXPECT_EQ(video_pts[i] - video_pts[i - 1], 3600) << i;
  // One time origin: audio and video of the same moment carry close times.
  const double video_s = static_cast<double>(video_pts.back()) / 90000;
  // Each pts is divided by its own clock rate before comparing: video at 180000 and audio at 96000
  // are both at 2.0 seconds. Half a second of difference is allowed, as the two lists need not end
  // on the same moment.
  const double audio_s = static_cast<double>(audio_pts.back()) / 48000;
  EXPECT_NEAR(video_s, audio_s, 0.5);

  // The process id keeps test processes running at the same time out of each other's directory.
  const auto dir = std::filesystem::temp_directory_path() / ("orvane-rtsp-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string file = (dir / "video.h264").string();
  ASSERT_TRUE(WriteFile(file, std::string_view(reinterpret_cast<const char*>(annex_b.data()), annex_b.size()), 0600)
                  .has_value());
  // With -xerror ffmpeg stops with a failing exit code on an error, so a damaged frame shows in
  // Wait. The null output decodes everything and writes no file.
  auto ffmpeg = PeerProcess::Start({"ffmpeg", "-v", "error", "-xerror", "-f", "h264", "-i", file, "-f", "null", "-"});
  ASSERT_TRUE(ffmpeg.has_value()) << ffmpeg.error().what();
  EXPECT_EQ(ffmpeg->Wait(), 0) << "ffmpeg could not decode the received video";
  std::filesystem::remove_all(dir);
}

// Runs the test once without pacing and once with reads 100 ms apart.
INSTANTIATE_TEST_SUITE_P(Pacing, PacedClient, ::testing::Values(Duration::zero(), Duration(std::chrono::milliseconds(100))));

// Each case gets its own camera and client, so a failure in one codec leaves no state behind for
// the next.
TEST(Client, PlaysEveryCodecTheCameraOffersAlsoOverIPv6) {
  struct Case {
    const char* kind;
    std::vector<std::string_view> codecs;
    // The default serves the cases that name no address; the last one overrides it with the IPv6
    // loopback.
    const char* address = "127.0.0.1";
  };
  // The codec names are listed in media order. Both audio cases also carry H264 as media 0, so
  // their audio is media 1.
  const Case cases[] = {
      {"h265", {"H265"}},
      {"mjpeg", {"M-JPEG"}},
      {"pcmu", {"H264", "G711"}},
      {"opus", {"H264", "Opus"}},
      {"h264", {"H264"}, "::1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " on " + c.address);
    auto camera = Camera::Start({"--address", c.address, "--stream", std::string("/cam=") + c.kind});
    ASSERT_TRUE(camera.has_value()) << camera.error().what();
    Url url = camera->At("/cam");
    // Camera::At writes the IPv4 loopback address, so the host is set to the address this camera
    // listens on.
    url.host = c.address;
    Counter counter;  // outlives the client, whose reading task calls it
    Client client({});
    client.SetPacketHandler([&](const Packet& p) { counter.Add(p); });
    auto desc = PlayAll(Background(), client, url);
    ASSERT_TRUE(desc.has_value()) << desc.error().what();
    EXPECT_EQ(CodecNames(desc->session), std::vector<std::string>(c.codecs.begin(), c.codecs.end()));
    // Looks at each media by itself: a total could be reached by video alone while the audio stays
    // silent.
    EXPECT_TRUE(Eventually(
        [&] {
          std::lock_guard lock(counter.mu);
          // The position in `codecs` is the media index that Counter uses, at most 1 here and so
          // within its four slots.
          for (std::size_t i = 0; i < c.codecs.size(); ++i)
            if (counter.packets[i] < 5) return false;
          return true;
        },
        15s))
        << "every media delivers packets";
  }
}

// Runs three logins against each of the two methods. Success is judged by packets arriving,
// failure by the kind of error and by what its text does and does not contain.
TEST(Client, LogsInWithBasicAndDigestAndKeepsThePasswordOutOfErrors) {
  // The colon is deliberate input: Basic joins user and password with ':', and the password must
  // survive that.
  const std::string password = "s3cret:pass";
  for (const char* method : {"basic", "digest"}) {
    SCOPED_TRACE(method);
    auto camera = Camera::Start({"--stream", "/cam=h264", "--user", "admin", "--password", password, "--auth", method});
    ASSERT_TRUE(camera.has_value()) << camera.error().what();
    struct Case {
      const char* name;
      std::optional<std::string> password;  // none: no login at all
      bool ok;
    };
    // The wrong password contains the right one, giving "wrong-s3cret:pass", so the search for
    // "s3cret" in the error text covers this case too.
    const Case cases[] = {{"right password", password, true}, {"wrong password", "wrong-" + password, false},
                          {"no login", std::nullopt, false}};
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const Url url = c.password ? WithLogin(camera->At("/cam"), "admin", *c.password) : camera->At("/cam");
      Counter counter;  // outlives the client, whose reading task calls it
      Client client({});
      client.SetPacketHandler([&](const Packet& p) { counter.Add(p); });
      auto played = PlayAll(Background(), client, url);
      if (c.ok) {
        ASSERT_TRUE(played.has_value()) << played.error().what();
        EXPECT_TRUE(Eventually([&] { return counter.total.load() > 10; }, 10s));
        continue;
      }
      ASSERT_FALSE(played.has_value());
      EXPECT_TRUE(Is(played.error(), ErrUnauthorized)) << played.error().what();
      // The status has to be in the text for whoever reads the error, while the login must not be.
      EXPECT_NE(played.error().what().find("401"), std::string::npos) << played.error().what();
      EXPECT_EQ(played.error().what().find("s3cret"), std::string::npos) << played.error().what();
      EXPECT_EQ(played.error().what().find("admin"), std::string::npos) << played.error().what();
    }
  }
}

TEST(Client, OtherStatusesAreNotUnauthorized) {
  auto camera = Camera::Start({"--stream", "/cam=h264"});
  ASSERT_TRUE(camera.has_value()) << camera.error().what();
  Client client({});
  // Start succeeds even for a path the camera does not serve; the refusal comes as the answer to
  // DESCRIBE.
  ASSERT_TRUE(client.Start(Background(), camera->At("/nothing-here")).has_value());
  auto desc = client.Describe(Background(), camera->At("/nothing-here"));
  ASSERT_FALSE(desc.has_value());
  EXPECT_TRUE(Is(desc.error(), ErrBadStatus)) << desc.error().what();
  // A caller may ask for a login on ErrUnauthorized, so a missing stream must not match it.
  EXPECT_FALSE(Is(desc.error(), ErrUnauthorized));
  EXPECT_NE(desc.error().what().find("404"), std::string::npos) << desc.error().what();
}

// RTSPS with the certificate pinned by its SHA-256 fingerprint, the way camera
// connections check it.
class SecureCamera : public ::testing::Test {
 protected:
  // Creates a fresh key and self-signed certificate for each test, then starts a camera that
  // serves two streams with them.
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("orvane-rtsps-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    // The -nodes option leaves the key without a passphrase, so nothing has to be typed in.
    auto made = PeerProcess::Start({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                                    "-nodes", "-days", "1", "-subj", "/CN=camera", "-keyout", Path("key"), "-out",
                                    Path("crt")});
    ASSERT_TRUE(made.has_value()) << made.error().what();
    // The certificate files must be complete before the camera is started on them, so openssl has
    // to finish first.
    ASSERT_EQ(made->Wait(), 0);
    auto camera = Camera::Start(
        {"--stream", "/cam=h264", "--stream", "/busy=busy", "--cert", Path("crt"), "--key", Path("key")});
    ASSERT_TRUE(camera.has_value()) << camera.error().what();
    camera_.emplace(std::move(*camera));
  }
  void TearDown() override {
    // The camera goes before the directory that holds its key and certificate. When SetUp failed
    // early there is no camera and the reset does nothing.
    camera_.reset();
    std::filesystem::remove_all(dir_);
  }
  std::string Path(std::string_view ext) const { return (dir_ / ("camera." + std::string(ext))).string(); }
  // "AB:01:...": SHA-256 of the DER certificate, upper-case hex pairs joined by ":".
  static std::string Fingerprint(std::string_view der) {
    // A SHA-256 digest is 32 bytes, so 64 hex digits become 32 pairs with 31 colons between them,
    // 95 characters in all.
    const std::string hex = HexEncode(crypto::Sha256(der), true);
    std::string out;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
      // The separator goes in front of each pair but the first, so none trails at the end.
      if (!out.empty()) out += ':';
      out += hex.substr(i, 2);
    }
    return out;
  }
  // Derives the pin from the certificate file, independently of the TLS connection. A PEM file is
  // base64 text between two dashed lines; without those lines and the line breaks it decodes to
  // the DER bytes that Fingerprint hashes.
  std::string FileFingerprint() const {
    auto pem = ReadFile(Path("crt"));
    EXPECT_TRUE(pem.has_value());
    std::string body;
    std::istringstream in(*pem);
    for (std::string line; std::getline(in, line);)
      if (!line.starts_with("-----")) body += line;
    return Fingerprint(Base64Decode(body).value_or(""));
  }
  static net::TlsConfig Pinned(std::string pin) {
    net::TlsConfig tls;
    // The pin is captured by value because the check runs during the handshake, after this
    // function has returned. chain[0] is the peer's own certificate. An empty pin accepts whatever
    // is presented, while a set pin refuses an empty chain.
    tls.verify_peer = [pin](const std::vector<std::string>& chain) -> Status {
      if (pin.empty() || (!chain.empty() && Fingerprint(chain[0]) == pin)) return {};
      return Fail("camera certificate does not match the pinned fingerprint");
    };
    return tls;
  }

  std::filesystem::path dir_;
  std::optional<Camera> camera_;
};

// Uses the same camera for both halves, so the pin alone decides between playing and refusal.
TEST_F(SecureCamera, PlaysWithTheMatchingPinAndRefusesAnother) {
  {
    Client::Options options;
    options.tls = Pinned(FileFingerprint());
    Counter counter;  // outlives the client, whose reading task calls it
    Client client(options);
    client.SetPacketHandler([&](const Packet& p) { counter.Add(p); });
    auto played = PlayAll(Background(), client, camera_->At("/cam", "rtsps"));
    ASSERT_TRUE(played.has_value()) << played.error().what();
    EXPECT_TRUE(Eventually([&] { return counter.total.load() > 10; }, 10s));
  }
  {
    Client::Options options;
    // A hash of other text has the right form but is not this camera's, so the comparison itself
    // is what fails.
    options.tls = Pinned(Fingerprint("another certificate"));
    Client client(options);
    auto played = PlayAll(Background(), client, camera_->At("/cam", "rtsps"));
    ASSERT_FALSE(played.has_value());
    // The text from the verify callback must reach the caller through the TLS layer.
    EXPECT_NE(played.error().what().find("camera certificate does not match the pinned fingerprint"), std::string::npos)
        << played.error().what();
    // A caller that retries network errors must be able to tell that this one is not such an
    // error.
    EXPECT_FALSE(Is(played.error(), net::ErrNetwork));
  }
}

TEST_F(SecureCamera, PacedReadsKeepUpWithAFastCamera) {
  // About 4 Mbit/s over TLS, where every read returns one record (about one
  // RTP packet): the client paced as ingest reads (50 ms) must get what an
  // unpaced one of the same camera stream gets.
  struct Reader {
    std::atomic<std::size_t> frames{0};
    std::atomic<std::size_t> packets{0};
    std::atomic<std::uint64_t> lost{0};
    // Declared last and so destroyed first: its callbacks refer to the counters above, which have
    // to outlive it.
    std::unique_ptr<Client> client;
  };
  // Starts one reader. The callbacks keep a reference to `r`, so the Reader must stay in place
  // while its client exists.
  auto play = [&](Reader& r, Duration pacing) {
    Client::Options options;
    options.tls = Pinned("");
    options.read_pacing = pacing;
    options.on_packets_lost = [&r](std::uint64_t n) { r.lost += n; };
    r.client = std::make_unique<Client>(options);
    r.client->SetPacketHandler([&r](const Packet& p) {
      ++r.packets;
      // The RTP marker is set on the last packet of a video frame, so counting markers on media 0
      // counts whole frames.
      if (p.media == 0 && p.rtp->marker) ++r.frames;
    });
    auto played = PlayAll(Background(), *r.client, camera_->At("/busy", "rtsps"));
    ASSERT_TRUE(played.has_value()) << played.error().what();
  };
  Reader paced, unpaced;
  // The paced one joins second: GStreamer's shared media can skip one
  // packet of the client already playing when another joins.
  play(unpaced, Duration::zero());
  play(paced, 50ms);
  ASSERT_TRUE(Eventually([&] { return unpaced.frames.load() >= 150; }, 30s)) << "the camera is too slow";
  // Fixes the goal at one moment, since the unpaced count goes on growing. With 150 frames the
  // paced client must reach 135, and it has 10 more seconds to do so.
  const std::size_t sent = unpaced.frames.load();
  EXPECT_TRUE(Eventually([&] { return paced.frames.load() >= sent * 9 / 10; }, 10s))
      << "paced: " << paced.frames.load() << " frames, unpaced: " << sent;
  paced.client->Close();
  unpaced.client->Close();
  // GStreamer drops a few packets for any TCP client it finds behind when a
  // starved machine delays a read; a client that sleeps while data waits
  // loses most of the stream instead.
  EXPECT_LE(paced.lost.load() * 100, paced.packets.load()) << "paced lost " << paced.lost.load() << " of "
                                                           << paced.packets.load() + paced.lost.load() << " packets";
}

TEST(Client, KeepsAShortSessionAliveForThreeTimesItsTimeout) {
  // GStreamer never expires a session whose TCP connection is open, so the
  // camera also reports each request: the keep-alives must be seen arriving.
  auto camera = Camera::Start({"--stream", "/cam=h264", "--session-timeout", "3", "--print-requests"});
  ASSERT_TRUE(camera.has_value()) << camera.error().what();
  Counter counter;  // outlives the client, whose reading task calls it
  Client client({});
  client.SetPacketHandler([&](const Packet& p) { counter.Add(p); });
  ASSERT_TRUE(PlayAll(Background(), client, camera->At("/cam")).has_value());
  // Takes the PLAY line first, so the nine seconds start with the session already playing.
  ASSERT_TRUE(camera->process().WaitForLine("REQUEST PLAY", 5s).has_value());
  const auto start = std::chrono::steady_clock::now();
  int keepalives = 0;
  while (std::chrono::steady_clock::now() - start < 9s) {
    // Each wait lasts up to 2 s, longer than the 1.5 s between keep-alives, so a regular client is
    // seen in each turn. Nine seconds hold about six of them; asking for four leaves room for a
    // slow machine.
    if (camera->process().WaitForLine("REQUEST GET_PARAMETER", 2s).has_value()) ++keepalives;
  }
  EXPECT_GE(keepalives, 4) << "every half session timeout (1.5 s) for 9 s";
  // Counts from here, so packets received earlier cannot hide a stream that has stopped.
  const std::size_t before = counter.total.load();
  EXPECT_TRUE(Eventually([&] { return counter.total.load() > before + 10; }, 2s)) << "the stream stopped";
  client.Close();
  // Close must also tell the camera that the session is over, not just drop the connection.
  EXPECT_TRUE(camera->process().WaitForLine("REQUEST TEARDOWN", 5s).has_value());
}

TEST(Client, ServerGoneEndsTheSessionWithAnError) {
  struct Case {
    const char* name;
    int signal;
  };
  // SIGKILL closes the socket (EOF); SIGSTOP leaves it open and silent (read timeout).
  for (const Case& c : {Case{"killed", SIGKILL}, Case{"frozen", SIGSTOP}}) {
    SCOPED_TRACE(c.name);
    auto camera = Camera::Start({"--stream", "/cam=h264"});
    ASSERT_TRUE(camera.has_value()) << camera.error().what();
    Client::Options options;
    // Keeps the frozen case short; the killed one ends on the closed connection without needing
    // it.
    options.read_timeout = 2s;
    Counter counter;  // outlives the client, whose reading task calls it
    Client client(options);
    client.SetPacketHandler([&](const Packet& p) { counter.Add(p); });
    ASSERT_TRUE(PlayAll(Background(), client, camera->At("/cam")).has_value());
    // Waits for packets so that the signal hits a session that is playing, not one still being set
    // up.
    ASSERT_TRUE(Eventually([&] { return counter.total.load() > 10; }, 10s));
    camera->process().Signal(c.signal);
    auto ended = client.Wait();
    ASSERT_FALSE(ended.has_value());
    EXPECT_TRUE(Is(ended.error(), net::ErrNetwork)) << ended.error().what();
    // The timeout error matches ErrNetwork as well, so code that handles network failures in
    // general catches both cases.
    if (c.signal == SIGSTOP) {
      EXPECT_TRUE(Is(ended.error(), net::ErrTimeout)) << ended.error().what();
      // A stopped process does not act on most signals until it continues, so the camera is woken
      // before it is cleaned up.
      camera->process().Signal(SIGCONT);
    }
  }
}

// Two clients share one loop with a single thread, so a session that blocks or tears down the loop
// would silence the other.
TEST(Client, SessionsOfOneLoopPlayAndCloseApart) {
  auto camera = Camera::Start({"--stream", "/cam=h264"});
  ASSERT_TRUE(camera.has_value()) << camera.error().what();
  // Declared before the clients and so destroyed after them, because they hold its address.
  ReadLoop loop({.threads = 1, .period = 50ms});
  Counter first_count, second_count;  // outlive the clients, whose loop calls them
  Client first({.loop = &loop}), second({.loop = &loop});
  first.SetPacketHandler([&](const Packet& p) { first_count.Add(p); });
  second.SetPacketHandler([&](const Packet& p) { second_count.Add(p); });
  ASSERT_TRUE(PlayAll(Background(), first, camera->At("/cam")).has_value());
  ASSERT_TRUE(PlayAll(Background(), second, camera->At("/cam")).has_value());
  EXPECT_EQ(loop.Size(), 2u);
  ASSERT_TRUE(Eventually([&] { return first_count.total.load() > 20 && second_count.total.load() > 20; }, 10s));
  first.Close();
  auto ended = first.Wait();
  ASSERT_FALSE(ended.has_value());
  EXPECT_TRUE(Is(ended.error(), net::ErrClosed)) << ended.error().what();
  // The closed session has left the loop by the time Wait returns, and the other one stays in it.
  EXPECT_EQ(loop.Size(), 1u);
  const std::size_t before = second_count.total.load();
  EXPECT_TRUE(Eventually([&] { return second_count.total.load() > before + 20; }, 10s)) << "the other session stopped";
  second.Close();
  // There is no Wait before this check: Close itself must have taken the session out of the loop
  // when it returns.
  EXPECT_EQ(loop.Size(), 0u);
}

TEST(Client, CloseFromAnotherThreadEndsABlockedRead) {
  auto camera = Camera::Start({"--stream", "/cam=h264"});
  ASSERT_TRUE(camera.has_value()) << camera.error().what();
  Counter counter;  // outlives the client, whose reading task calls it
  Client client({});  // 10 s read timeout: Close must not wait for it
  client.SetPacketHandler([&](const Packet& p) { counter.Add(p); });
  ASSERT_TRUE(PlayAll(Background(), client, camera->At("/cam")).has_value());
  ASSERT_TRUE(Eventually([&] { return counter.total.load() > 10; }, 10s));
  camera->process().Signal(SIGSTOP);  // the reading task now waits for data that never comes
  // Gives the reading task time to use up what had already arrived and to block on an empty
  // socket.
  std::this_thread::sleep_for(300ms);
  const auto start = std::chrono::steady_clock::now();
  // Close runs on its own thread while this one sits in Wait, so the two calls overlap.
  std::jthread closer([&] { client.Close(); });
  auto ended = client.Wait();
  closer.join();
  // Five seconds is half the read timeout: well above what a prompt close needs, and too short for
  // one that waits the timeout out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "Close waited for the read timeout";
  ASSERT_FALSE(ended.has_value());
  EXPECT_TRUE(Is(ended.error(), net::ErrClosed)) << ended.error().what();
  camera->process().Signal(SIGCONT);
}

TEST(Client, CancelledContextEndsARequestUnderWay) {
  auto camera = Camera::Start({"--stream", "/cam=h264"});
  ASSERT_TRUE(camera.has_value()) << camera.error().what();
  Client client({});
  ASSERT_TRUE(client.Start(Background(), camera->At("/cam")).has_value());
  camera->process().Signal(SIGSTOP);  // DESCRIBE will get no answer
  auto [ctx, cancel] = WithCancel(Background());
  // Cancelling also closes the client, which ends a read that is already blocked on the silent
  // camera.
  auto reg = ctx.OnCancel([&] { client.Close(); });
  std::jthread canceller([&] {
    // Lets DESCRIBE be sent and start waiting first, so the cancel meets a request under way and
    // not one still to come.
    std::this_thread::sleep_for(200ms);
    cancel();
  });
  auto desc = client.Describe(ctx, camera->At("/cam"));
  ASSERT_FALSE(desc.has_value());
  // The close and the cancelled context race to end the request, so either error is accepted.
  EXPECT_TRUE(Is(desc.error(), net::ErrClosed) || Is(desc.error(), ErrCanceled)) << desc.error().what();
  camera->process().Signal(SIGCONT);
}

}  // namespace
}  // namespace orvane::rtsp
