// The client against a scripted server: what no real server on this machine
// can be made to do on cue (lost packets, broken RTP, timestamps that wrap,
// requests from the server mid-stream), and the exact requests we send.
#include "internal/rtsp/client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "internal/media/rtcp.hpp"
#include "internal/testing/wait.hpp"

namespace orvane::rtsp {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kSdp =
    "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=scripted\r\nt=0 0\r\n"
    "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1\r\na=control:video\r\n"
    "m=audio 0 RTP/AVP 0\r\na=control:rtsp://127.0.0.1/elsewhere/audio\r\n";

std::vector<std::uint8_t> Rtp(std::uint8_t pt, std::uint16_t seq, std::uint32_t ts, std::uint8_t version = 2) {
  std::vector<std::uint8_t> p = {static_cast<std::uint8_t>(version << 6), pt, static_cast<std::uint8_t>(seq >> 8),
                                 static_cast<std::uint8_t>(seq), static_cast<std::uint8_t>(ts >> 24),
                                 static_cast<std::uint8_t>(ts >> 16), static_cast<std::uint8_t>(ts >> 8),
                                 static_cast<std::uint8_t>(ts), 0, 0, 0, 42, 0x41, 0x9a};
  return p;
}

std::string Frame(int channel, const std::vector<std::uint8_t>& data) {
  std::string out = {'$', static_cast<char>(channel), static_cast<char>(data.size() >> 8), static_cast<char>(data.size())};
  out.append(data.begin(), data.end());
  return out;
}

// A one-connection server that answers each request from a script and then
// sends what the test queued.
class ScriptedServer {
 public:
  ScriptedServer() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_fd_, 1);
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::jthread([this] { Serve(); });
  }
  ~ScriptedServer() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    {
      std::lock_guard lock(send_mu_);
      if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    }
    thread_ = {};
    if (fd_ >= 0) ::close(fd_);
    ::close(listen_fd_);
  }
  int port() const { return port_; }
  // Bytes sent right after the answer to PLAY.
  std::string after_play;
  // The "interleaved=" values of the SETUP answers, in order; empty: 6-7, then 10-11.
  std::vector<std::string> setup_channels;
  std::vector<std::string> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // Sends `bytes` on the connection once the client is connected; false before or after.
  bool Send(const std::string& bytes) {
    std::lock_guard lock(send_mu_);
    return fd_ >= 0 && ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // Ends the connection: a Send under way returns.
  void Shutdown() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  }
  // Interleaved frames the client sent: channel and payload.
  std::vector<std::pair<int, std::vector<std::uint8_t>>> Frames() {
    std::lock_guard lock(mu_);
    return frames_;
  }

 private:
  void Serve() {
    const int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) return;
    {
      std::lock_guard lock(send_mu_);
      fd_ = fd;
    }
    std::string in;
    char buf[4096];
    for (;;) {
      if (!in.empty() && in[0] == '$') {
        const std::size_t len = in.size() >= 4 ? (std::size_t{static_cast<std::uint8_t>(in[2])} << 8) |
                                                     static_cast<std::uint8_t>(in[3])
                                               : 0;
        if (in.size() < 4 || in.size() < 4 + len) {
          const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
          if (n <= 0) return;
          in.append(buf, static_cast<std::size_t>(n));
          continue;
        }
        std::lock_guard lock(mu_);
        frames_.emplace_back(static_cast<std::uint8_t>(in[1]), std::vector<std::uint8_t>(in.begin() + 4, in.begin() + 4 + len));
        in.erase(0, 4 + len);
        continue;
      }
      const auto end = in.find("\r\n\r\n");
      if (end == std::string::npos) {
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) return;
        in.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      std::string request = in.substr(0, end + 4);
      in.erase(0, end + 4);
      if (request.starts_with("RTSP/")) continue;  // our answer to the server's own request
      {
        std::lock_guard lock(mu_);
        requests_.push_back(request);
      }
      const auto cseq_at = request.find("CSeq: ");
      const std::string cseq = request.substr(cseq_at + 6, request.find("\r\n", cseq_at) - cseq_at - 6);
      std::string answer;
      if (request.starts_with("OPTIONS")) {
        answer = "RTSP/1.0 200 OK\nCSeq: " + cseq + "\nPublic: DESCRIBE, SETUP, PLAY, TEARDOWN\n\n";  // bare LFs
      } else if (request.starts_with("DESCRIBE")) {
        answer = fmt::format("RTSP/1.0 200 OK\r\nCSeq: {}\r\nContent-Location: rtsp://127.0.0.1:{}/base/\r\n"
                             "Content-Type: application/sdp\r\nContent-Length: {}\r\n\r\n{}",
                             cseq, port_, kSdp.size(), kSdp);
      } else if (request.starts_with("SETUP")) {
        const int rtp = setups_ == 0 ? 6 : 10;  // the server's own choice of channels
        const std::string channels = static_cast<std::size_t>(setups_) < setup_channels.size()
                                         ? setup_channels[static_cast<std::size_t>(setups_)]
                                         : fmt::format("{}-{}", rtp, rtp + 1);
        ++setups_;
        answer = fmt::format("RTSP/1.0 200 OK\r\nCSeq: {}\r\nSession: ABC123;timeout=2\r\n"
                             "Transport: RTP/AVP/TCP;unicast;interleaved={}\r\n\r\n",
                             cseq, channels);
      } else if (request.starts_with("PLAY")) {
        answer = "RTSP/1.0 200 OK\r\nCSeq: " + cseq + "\r\nSession: ABC123\r\n\r\n" + after_play;
      } else {
        answer = "RTSP/1.0 200 OK\r\nCSeq: " + cseq + "\r\n\r\n";
      }
      std::lock_guard lock(send_mu_);
      if (::send(fd_, answer.data(), answer.size(), MSG_NOSIGNAL) < 0) return;
    }
  }

  int listen_fd_ = -1;
  int fd_ = -1;
  int port_ = 0;
  int setups_ = 0;
  std::mutex mu_;
  std::mutex send_mu_;  // one writer at a time: answers and Send
  std::vector<std::string> requests_;
  std::vector<std::pair<int, std::vector<std::uint8_t>>> frames_;
  std::jthread thread_;
};

// Starts, describes, sets up every media and plays /live on the scripted server.
::testing::AssertionResult StartPlaying(Client& client, int port) {
  auto url = ParseUrl(fmt::format("rtsp://127.0.0.1:{}/live", port));
  if (auto st = client.Start(Background(), *url); !st) return ::testing::AssertionFailure() << st.error().what();
  auto desc = client.Describe(Background(), *url);
  if (!desc) return ::testing::AssertionFailure() << desc.error().what();
  for (const auto& m : desc->session.medias)
    if (auto st = client.Setup(Background(), desc->base, m); !st) return ::testing::AssertionFailure() << st.error().what();
  if (auto st = client.Play(Background()); !st) return ::testing::AssertionFailure() << st.error().what();
  return ::testing::AssertionSuccess();
}

TEST(ClientScript, HandsOnPacketsWithTimesLossesAndErrors) {
  ScriptedServer server;
  // Video on channel 6: 1, 2, lost 3-4, 5 with a timestamp that goes back (a
  // B-frame) and then wraps past 2^32. Audio (PCMU, 8 kHz) on channel 10.
  const std::uint32_t t0 = 0xFFFFF000u;
  server.after_play = Frame(6, Rtp(96, 1, t0)) + Frame(6, Rtp(96, 2, t0 + 3600)) +
                      Frame(6, Rtp(96, 5, t0 + 1800)) + Frame(6, Rtp(96, 6, t0 + 7200)) +
                      Frame(6, Rtp(96, 7, t0 + 7200, /*version=*/1)) +  // broken: decode error
                      Frame(6, Rtp(99, 8, t0 + 7200)) +                 // unknown payload type
                      "GET_PARAMETER rtsp://127.0.0.1/ RTSP/1.0\r\nCSeq: 77\r\n\r\n" +  // a server request mid-stream
                      Frame(3, Rtp(96, 1, 0)) +                         // a channel nobody set up: ignored
                      Frame(10, Rtp(0, 100, 500)) + Frame(10, Rtp(0, 101, 660));
  std::mutex mu;
  std::vector<std::pair<std::size_t, std::int64_t>> got;  // media, pts
  std::uint64_t lost = 0;
  std::vector<std::string> errors;
  Client::Options options;
  // A clock that moves on every time it is read: each packet carries the
  // time of the read that brought it, not of the moment it is handed on.
  std::atomic<std::int64_t> clock_reads{0};
  options.now = [&clock_reads] { return FromUnixNanos(++clock_reads * 1'000'000'000); };
  std::vector<Time> arrivals;
  options.report_interval = 100ms;
  options.on_packets_lost = [&](std::uint64_t n) {
    std::lock_guard lock(mu);
    lost += n;
  };
  options.on_decode_error = [&](const Error& e) {
    std::lock_guard lock(mu);
    errors.push_back(e.what());
  };
  Client client(options);
  client.SetPacketHandler([&](const Packet& p) {
    std::lock_guard lock(mu);
    got.emplace_back(p.media, p.pts);
    arrivals.push_back(p.arrival);
    EXPECT_TRUE(p.pts_known);
  });
  auto url = ParseUrl(fmt::format("rtsp://admin:hunter2@127.0.0.1:{}/live?ch=1", server.port()));
  ASSERT_TRUE(client.Start(Background(), *url).has_value());
  auto desc = client.Describe(Background(), *url);
  ASSERT_TRUE(desc.has_value()) << desc.error().what();
  EXPECT_EQ(desc->base.String(), fmt::format("rtsp://127.0.0.1:{}/base/", server.port()));
  for (const auto& m : desc->session.medias) ASSERT_TRUE(client.Setup(Background(), desc->base, m).has_value());
  ASSERT_TRUE(client.Play(Background()).has_value());
  ASSERT_TRUE([&] {
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lock(mu);
        if (got.size() >= 6) return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }());
  // A session timeout of 2 s: a keep-alive (OPTIONS, as GET_PARAMETER is not
  // listed) goes out every second; receiver reports every 100 ms here.
  ASSERT_TRUE(orvane::testing::WaitUntil([&] {
    std::set<int> reported;
    for (const auto& [channel, data] : server.Frames()) {
      auto rtcp = media::ParseRtcp(data);
      if (!rtcp) continue;
      for (const auto& rr : rtcp->receiver_reports)
        if (!rr.reports.empty()) reported.insert(channel);
    }
    const auto requests = server.Requests();
    const bool kept_alive = requests.size() >= 6 && requests[5].starts_with("OPTIONS");
    return kept_alive && reported.size() == 2;
  })) << "a keep-alive and a receiver report on each media";
  client.Close();

  std::lock_guard lock(mu);
  ASSERT_EQ(got.size(), 6u);
  const std::vector<std::int64_t> video = {got[0].second, got[1].second, got[2].second, got[3].second};
  EXPECT_EQ(video, (std::vector<std::int64_t>{0, 3600, 1800, 7200}));  // signed deltas, across the wrap
  EXPECT_EQ(got[4].first, 1u);
  EXPECT_EQ(got[5].second - got[4].second, 160);
  EXPECT_GE(got[4].second, 0);
  EXPECT_EQ(lost, 2u);
  for (std::size_t i = 0; i < arrivals.size(); ++i) {
    const std::int64_t read = UnixNanos(arrivals[i]) / 1'000'000'000;  // which clock reading
    EXPECT_GE(read, 1) << i;
    EXPECT_LE(read, clock_reads.load()) << i;
    if (i > 0) {
      EXPECT_GE(arrivals[i], arrivals[i - 1]) << i;
    }
  }
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_NE(errors[1].find("payload type 99"), std::string::npos) << errors[1];

  auto requests = server.Requests();
  for (int i = 0; i < 200 && !requests.back().starts_with("TEARDOWN"); ++i) {
    std::this_thread::sleep_for(10ms);  // the server reads it on its own thread
    requests = server.Requests();
  }
  ASSERT_GE(requests.size(), 7u);  // OPTIONS DESCRIBE SETUP SETUP PLAY OPTIONS(keep-alive) TEARDOWN
  const std::string base = fmt::format("rtsp://127.0.0.1:{}", server.port());
  const std::vector<std::string> want_lines = {
      "OPTIONS " + base + "/live?ch=1 RTSP/1.0",        "DESCRIBE " + base + "/live?ch=1 RTSP/1.0",
      "SETUP " + base + "/base/video RTSP/1.0",         "SETUP rtsp://127.0.0.1/elsewhere/audio RTSP/1.0",
      "PLAY " + base + "/base/ RTSP/1.0",               "OPTIONS " + base + "/base/ RTSP/1.0"};
  for (std::size_t i = 0; i < want_lines.size(); ++i) {
    SCOPED_TRACE(requests[i]);
    EXPECT_TRUE(requests[i].starts_with(want_lines[i] + "\r\n"));
    EXPECT_NE(requests[i].find("User-Agent: Orvane-NVR\r\n"), std::string::npos);
    EXPECT_NE(requests[i].find(fmt::format("CSeq: {}\r\n", i + 1)), std::string::npos);
    EXPECT_EQ(requests[i].find("hunter2"), std::string::npos);
  }
  EXPECT_NE(requests[1].find("Accept: application/sdp\r\n"), std::string::npos);
  EXPECT_NE(requests[2].find("Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n"), std::string::npos);
  EXPECT_EQ(requests[2].find("Session:"), std::string::npos);
  EXPECT_NE(requests[3].find("Session: ABC123\r\n"), std::string::npos);
  EXPECT_NE(requests[4].find("Range: npt=0.000-\r\n"), std::string::npos);
  EXPECT_TRUE(requests.back().starts_with("TEARDOWN " + base + "/base/ RTSP/1.0\r\n")) << requests.back();

  // Receiver reports on each media's RTCP channel, about the camera's SSRC.
  std::map<int, media::ReceptionReport> reports;
  for (const auto& [channel, data] : server.Frames()) {
    auto rtcp = media::ParseRtcp(data);
    ASSERT_TRUE(rtcp.has_value()) << rtcp.error().what();
    for (const auto& rr : rtcp->receiver_reports)
      for (const auto& r : rr.reports) reports[channel] = r;
  }
  ASSERT_EQ(reports.size(), 2u);
  ASSERT_TRUE(reports.contains(7) && reports.contains(11));
  EXPECT_EQ(reports[7].ssrc, 42u);
  EXPECT_EQ(reports[7].highest_sequence, 6u);  // the broken and unknown packets do not count
  EXPECT_EQ(reports[7].cumulative_lost, 2);
  EXPECT_EQ(reports[11].highest_sequence, 101u);
  EXPECT_EQ(reports[11].cumulative_lost, 0);
}

// Sender reports place each media where the camera's clock says, against
// the video; reports from clocks that do not belong together leave each
// media where it arrived.
TEST(ClientScript, PlacesMediasBySenderReports) {
  const struct {
    const char* name;
    std::uint64_t audio_ntp;  // of audio timestamp 13000 (8 kHz), against video 91000 (90 kHz) at 0
    std::int64_t want;        // the second audio packet's time
    bool audio_first;         // the audio's report comes first
  } cases[] = {{"half a second apart", std::uint64_t{1} << 31, 4160, false},  // audio 5000 is 0.5 s after video 1000
               {"the audio's report first", std::uint64_t{1} << 31, 4160, true},
               {"three hours apart", std::uint64_t{3 * 3600} << 32, 160, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server;
    const std::uint64_t ntp = std::uint64_t{3'900'000'000} << 32;
    auto sr = [](std::uint64_t ntp_time, std::uint32_t rtp_time) {
      media::SenderReport r;
      r.ssrc = 42;
      r.ntp_time = ntp_time;
      r.rtp_time = rtp_time;
      std::vector<std::uint8_t> out;
      media::MarshalSenderReport(r, out);
      return out;
    };
    // Both medias arrive at once; the reports say the audio began half a second later.
    const std::string video_sr = Frame(7, sr(ntp, 1000 + 90000));
    const std::string audio_sr = Frame(11, sr(ntp + c.audio_ntp, 5000 + 8000));
    server.after_play = Frame(6, Rtp(96, 1, 1000)) + Frame(10, Rtp(0, 1, 5000)) +
                        (c.audio_first ? audio_sr + video_sr : video_sr + audio_sr) + Frame(6, Rtp(96, 2, 1000 + 3600)) +
                        Frame(10, Rtp(0, 2, 5160));
    std::mutex mu;
    std::vector<std::pair<std::size_t, std::int64_t>> got;  // media, pts
    Client client({});
    client.SetPacketHandler([&](const Packet& p) {
      std::lock_guard lock(mu);
      got.emplace_back(p.media, p.pts);
    });
    ASSERT_TRUE(StartPlaying(client, server.port()));
    ASSERT_TRUE(orvane::testing::WaitUntil([&] {
      std::lock_guard lock(mu);
      return got.size() >= 4;
    }));
    client.Close();
    std::lock_guard lock(mu);
    EXPECT_EQ(got[0].second, 0);
    EXPECT_EQ(got[2].second, 3600) << "the video keeps its place";
    EXPECT_EQ(got[3].first, 1u);
    EXPECT_NEAR(static_cast<double>(got[3].second), static_cast<double>(c.want), 80) << "within 10 ms";
  }
}

}  // namespace
}  // namespace orvane::rtsp

namespace orvane::rtsp {
namespace {

// A camera that stops its media but keeps its session up: RTCP sender
// reports and answers to keep-alives go on, so bytes keep coming. No media
// for the read limit ends the session as a silent socket would.
TEST(ClientScript, EndsASessionWhoseMediaStopped) {
  ScriptedServer server;
  server.after_play = Frame(6, Rtp(96, 1, 0)) + Frame(6, Rtp(96, 2, 3600));
  Client::Options options;
  options.read_timeout = 600ms;
  options.report_interval = 100ms;
  std::atomic<int> packets{0};
  Client client(options);
  client.SetPacketHandler([&](const Packet&) { ++packets; });
  ASSERT_TRUE(StartPlaying(client, server.port()));

  std::atomic<bool> ended{false};
  std::optional<Error> end_error;
  std::jthread waiter([&] {
    auto st = client.Wait();
    if (!st) end_error = st.error();
    ended = true;
  });
  media::SenderReport sr;
  sr.ssrc = 42;
  std::vector<std::uint8_t> rtcp;
  // Reports every 50 ms, well within the read limit, for up to 20 s.
  const bool stopped = orvane::testing::WaitUntil([&] {
    if (ended) return true;
    rtcp.clear();
    sr.ntp_time += std::uint64_t{1} << 30;
    media::MarshalSenderReport(sr, rtcp);
    (void)server.Send(Frame(7, rtcp));
    std::this_thread::sleep_for(50ms);
    return ended.load();
  });
  client.Close();
  waiter.join();
  ASSERT_TRUE(stopped) << "the session outlived its media";
  EXPECT_EQ(packets.load(), 2);
  ASSERT_TRUE(end_error);
  EXPECT_TRUE(Is(*end_error, net::ErrTimeout)) << end_error->what();
  EXPECT_TRUE(end_error->what().starts_with(fmt::format("no media from 127.0.0.1:{} for 600ms", server.port())))
      << end_error->what();
}

// A stream only recorded is read in batches (fewer reads, each a system call
// and an acknowledgement); one somebody watches again as packets come. Every
// read is told apart by its own clock reading.
TEST(ClientScript, ReadsInBatchesWhileNobodyWatches) {
  ScriptedServer server;
  server.after_play = Frame(10, Rtp(0, 1, 0));  // the audio has started: batching may begin
  Client::Options options;
  std::atomic<bool> unwatched{true};
  options.may_batch = [&] { return unwatched.load(); };
  options.batch_after = 0ms;
  options.batch_wait = 400ms;
  std::atomic<int> batches{0};
  options.on_batch = [&] { ++batches; };
  std::atomic<std::int64_t> clock_reads{0};
  options.now = [&] { return FromUnixNanos(++clock_reads); };
  std::mutex mu;
  std::vector<std::int64_t> arrivals;  // of the video packets
  Client client(options);
  client.SetPacketHandler([&](const Packet& p) {
    std::lock_guard lock(mu);
    if (p.media == 0) arrivals.push_back(UnixNanos(p.arrival));
  });
  ASSERT_TRUE(StartPlaying(client, server.port()));

  // Sends `count` video packets 10 ms apart; the number of reads that brought them.
  std::uint16_t seq = 1;
  auto reads_for = [&](int count) {
    std::size_t first;
    {
      std::lock_guard lock(mu);
      first = arrivals.size();
    }
    for (int i = 0; i < count; ++i) {
      EXPECT_TRUE(server.Send(Frame(6, Rtp(96, seq, seq * 3600u))));
      ++seq;
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(orvane::testing::WaitUntil([&] {
      std::lock_guard lock(mu);
      return arrivals.size() == first + static_cast<std::size_t>(count);
    }));
    std::lock_guard lock(mu);
    return std::set<std::int64_t>(arrivals.begin() + static_cast<std::ptrdiff_t>(first), arrivals.end()).size();
  };
  // The audio packet starts the batching at the read that brought it; the
  // first video packet may still come on a read of its own.
  const std::size_t batched = reads_for(60);
  EXPECT_LE(batched, 5u) << "60 packets over 600 ms, read at most every 400 ms";
  EXPECT_GE(batches.load(), 1);
  EXPECT_LE(batches.load(), static_cast<int>(batched) + 1) << "one call per batched read";
  unwatched = false;
  (void)reads_for(40);  // the batch under way when a viewer came may still end at its time
  const int batches_before = batches.load();
  const std::size_t watched = reads_for(40);
  EXPECT_GE(watched, 10u) << "a watched stream is read as packets come";
  EXPECT_EQ(batches.load(), batches_before) << "reads of a watched stream are no batches";
  client.Close();
}


// A camera sending faster than its loop thread reads (a flood on loopback)
// must leave that thread's other cameras their turn: each wake reads a
// budget of it, and the loop comes back to it after the others.
TEST(ClientScript, AFloodingCameraLeavesItsLoopThreadToTheOthers) {
  ReadLoop loop({.threads = 1, .period = {}});
  ScriptedServer flooding, quiet;
  Client::Options options;
  options.loop = &loop;
  options.read_timeout = 60s;  // the quiet one is quiet for long between its packets
  std::atomic<std::uint64_t> flood_packets{0}, quiet_packets{0};
  Client flood_client(options), quiet_client(options);
  flood_client.SetPacketHandler([&](const Packet&) {
    // What handing a packet on costs (the recorder's queue, live viewers):
    // it makes the reader slower than the sender, as a camera on a link
    // faster than we read it is.
    const auto until = std::chrono::steady_clock::now() + 20us;
    while (std::chrono::steady_clock::now() < until) {
    }
    ++flood_packets;
  });
  quiet_client.SetPacketHandler([&](const Packet&) { ++quiet_packets; });
  ASSERT_TRUE(StartPlaying(flood_client, flooding.port()));
  ASSERT_TRUE(StartPlaying(quiet_client, quiet.port()));

  std::string burst;  // about 1 MiB of 1400-byte packets
  for (std::uint16_t seq = 0; seq < 750; ++seq) {
    std::vector<std::uint8_t> rtp = Rtp(96, seq, seq * 90u);
    rtp.resize(1400, 0x55);
    burst += Frame(6, rtp);
  }
  std::atomic<bool> stop{false};
  std::jthread flooder([&] {
    while (!stop.load() && flooding.Send(burst)) {
    }
  });
  ASSERT_TRUE(orvane::testing::WaitUntil([&] { return flood_packets.load() > 2'000; }));
  std::uint16_t seq = 1;
  for (int i = 1; i <= 20; ++i) {
    const std::uint64_t flooded = flood_packets.load();
    ASSERT_TRUE(quiet.Send(Frame(6, Rtp(96, seq, seq * 3600u))));
    ++seq;
    ASSERT_TRUE(orvane::testing::WaitUntil([&] { return quiet_packets.load() == static_cast<std::uint64_t>(i); }))
        << "the quiet camera's packet " << i << " waits behind the flood";
    EXPECT_GT(flood_packets.load(), flooded) << "the flood goes on being read meanwhile";
  }
  stop = true;
  flooding.Shutdown();
  flooder = {};
  flood_client.Close();
  quiet_client.Close();
}

// Cameras that hang up after a 401 ("Connection: close"): the login is sent
// on a new connection.
// The camera picks the channels; one that does not fit our table of 256, or
// one already taken, fails the SETUP.
TEST(ClientScript, RefusesInterleavedChannelsThatDoNotFit) {
  struct Case {
    std::vector<std::string> channels;  // of the first and the second SETUP
    const char* error;                  // of the last SETUP
  };
  const Case cases[] = {
      {{"255"}, "invalid interleaved channels \"255\""},
      {{"254-255", "255"}, "invalid interleaved channels \"255\""},
      {{"0-1", "1-2"}, "already in use"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.channels.back());
    ScriptedServer server;
    server.setup_channels = c.channels;
    Client client({});
    auto url = ParseUrl(fmt::format("rtsp://127.0.0.1:{}/live", server.port()));
    ASSERT_TRUE(client.Start(Background(), *url).has_value());
    auto desc = client.Describe(Background(), *url);
    ASSERT_TRUE(desc.has_value()) << desc.error().what();
    Status last;
    for (std::size_t i = 0; i < c.channels.size(); ++i) {
      last = client.Setup(Background(), desc->base, desc->session.medias.at(i));
      if (i + 1 < c.channels.size()) {
        ASSERT_TRUE(last.has_value()) << last.error().what();
      }
    }
    ASSERT_FALSE(last.has_value());
    EXPECT_NE(last.error().what().find(c.error), std::string::npos) << last.error().what();
  }
}

TEST(ClientScript, LogsInAgainOnANewConnectionAfterAHangUp) {
  const int listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listen_fd, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const int port = ntohs(addr.sin_port);
  std::atomic<int> connections{0};
  std::jthread server([&] {
    for (;;) {
      const int fd = ::accept(listen_fd, nullptr, nullptr);
      if (fd < 0) return;
      ++connections;
      std::string in;
      char buf[4096];
      for (bool open = true; open;) {
        const auto end = in.find("\r\n\r\n");
        if (end == std::string::npos) {
          const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
          if (n <= 0) break;
          in.append(buf, static_cast<std::size_t>(n));
          continue;
        }
        const std::string request = in.substr(0, end + 4);
        in.erase(0, end + 4);
        const auto at = request.find("CSeq: ");
        const std::string cseq = request.substr(at + 6, request.find("\r\n", at) - at - 6);
        std::string answer;
        if (request.find("Authorization: Basic ") == std::string::npos) {
          answer = "RTSP/1.0 401 Unauthorized\r\nCSeq: " + cseq +
                   "\r\nWWW-Authenticate: Basic realm=\"cam\"\r\nConnection: close\r\n\r\n";
          open = false;
        } else if (request.starts_with("DESCRIBE")) {
          answer = fmt::format("RTSP/1.0 200 OK\r\nCSeq: {}\r\nContent-Length: {}\r\n\r\n{}", cseq, kSdp.size(), kSdp);
        } else {
          answer = "RTSP/1.0 200 OK\r\nCSeq: " + cseq + "\r\n\r\n";
        }
        (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
      }
      ::close(fd);
    }
  });
  {
    Client client({});
    auto url = ParseUrl(fmt::format("rtsp://admin:pw@127.0.0.1:{}/live", port));
    ASSERT_TRUE(client.Start(Background(), *url).has_value());
    auto desc = client.Describe(Background(), *url);
    ASSERT_TRUE(desc.has_value()) << desc.error().what();
    EXPECT_EQ(desc->session.medias.size(), 2u);
    // The base is the request address when the answer names none.
    EXPECT_EQ(desc->base.String(), fmt::format("rtsp://127.0.0.1:{}/live", port));
    EXPECT_EQ(connections.load(), 2);
  }
  ::shutdown(listen_fd, SHUT_RDWR);
  server.join();
  ::close(listen_fd);
}

}  // namespace
}  // namespace orvane::rtsp
