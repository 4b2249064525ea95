#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "internal/base/bytes.hpp"
#include "internal/media/rtcp.hpp"
#include "internal/rtsp/server_internal.hpp"

namespace orvane::rtsp {
namespace {

TEST(ServerUrl, StripsControlInBothShapes) {
  struct Case {
    const char* url;
    const char* path;
    const char* query;
    std::optional<int> track;
  };
  const Case cases[] = {
      {"rtsps://h:8322/live/cam/main", "/live/cam/main", "", std::nullopt},
      {"rtsps://user:pw@h:8322/live/cam/main/", "/live/cam/main/", "", std::nullopt},
      {"rtsps://h/live/cam/main/trackID=1", "/live/cam/main", "", 1},
      {"rtsps://h/playback/cam/main/trackID=0?start=20240501T100000Z", "/playback/cam/main",
       "start=20240501T100000Z", 0},
      // ffmpeg appends the control after the query.
      {"rtsps://h/playback/cam/main?start=1714557600/trackID=1", "/playback/cam/main", "start=1714557600", 1},
      {"rtsps://h/live/cam/main?/trackID=0", "/live/cam/main", "", 0},
      {"rtsps://h/live/cam/main/trackID=x", "/live/cam/main/trackID=x", "", std::nullopt},
      {"rtsps://h", "/", "", std::nullopt},
      {"/live/cam/sub", "/live/cam/sub", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    ParsedUrl u = ParseRequestUrl(c.url);
    EXPECT_EQ(u.path, c.path);
    EXPECT_EQ(u.query, c.query);
    EXPECT_EQ(u.track, c.track);
  }
}

TEST(ServerInput, ReadsRequestsFramesAndRefusesBadInput) {
  const std::string describe =
      "DESCRIBE rtsps://h/live/cam/main RTSP/1.0\r\nCSeq: 2\r\nauthorization: Basic eDp5\r\n"
      "X-A: 1\r\nx-a: 2\r\n\r\n";
  Parsed p = ParseInput(describe);
  ASSERT_EQ(p.kind, Parsed::kRequest);
  EXPECT_EQ(p.consumed, describe.size());
  EXPECT_EQ(p.request.method, "DESCRIBE");
  EXPECT_EQ(p.request.path, "/live/cam/main");
  EXPECT_EQ(p.request.headers.Get("CSeq"), "2");
  EXPECT_EQ(p.request.headers.Get("Authorization"), "Basic eDp5");
  EXPECT_EQ(p.request.headers.GetAll("X-A").size(), 2u);

  // Incomplete header, incomplete body: wait for more.
  EXPECT_EQ(ParseInput(describe.substr(0, describe.size() - 2)).kind, Parsed::kNeedMore);
  const std::string with_body = "SET_PARAMETER rtsps://h/ RTSP/1.0\r\nCSeq: 3\r\nContent-Length: 5\r\n\r\nab";
  EXPECT_EQ(ParseInput(with_body).kind, Parsed::kNeedMore);
  Parsed b = ParseInput(with_body + "cde" + "OPTIONS");
  ASSERT_EQ(b.kind, Parsed::kRequest);
  EXPECT_EQ(b.request.body, "abcde");
  EXPECT_EQ(b.consumed, with_body.size() + 3);

  // A receiver report from the player: skipped whole, once it is all there.
  const std::string frame("$\x01\x00\x03xyzOPTIONS", 14);
  EXPECT_EQ(ParseInput(frame.substr(0, 5)).kind, Parsed::kNeedMore);
  Parsed f = ParseInput(frame);
  EXPECT_EQ(f.kind, Parsed::kFrame);
  EXPECT_EQ(f.consumed, 7u);

  struct Bad {
    const char* name;
    std::string input;
  };
  const Bad bad[] = {
      {"no protocol", "GET / HTTP/1.1\r\n\r\n"},
      {"one word", "HELLO\r\n\r\n"},
      {"header without colon", "OPTIONS * RTSP/1.0\r\nCSeq 1\r\n\r\n"},
      {"body over the limit", "OPTIONS * RTSP/1.0\r\nContent-Length: 99999999\r\n\r\n"},
      {"negative length", "OPTIONS * RTSP/1.0\r\nContent-Length: -1\r\n\r\n"},
      {"header over the limit, unterminated", "OPTIONS * RTSP/1.0\r\nX: " + std::string(kMaxHeaderBytes, 'a')},
      {"header over the limit", "OPTIONS * RTSP/1.0\r\nX: " + std::string(kMaxHeaderBytes, 'a') + "\r\n\r\n"},
  };
  for (const Bad& c : bad) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseInput(c.input).kind, Parsed::kBad);
  }
}

TEST(ServerAuth, ParsesOnlyBasicCredentials) {
  auto ok = ParseBasicAuthorization("Basic " + Base64Encode("alice:pa:ss"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->user, "alice");
  EXPECT_EQ(ok->password, "pa:ss");
  EXPECT_TRUE(ParseBasicAuthorization("basic " + Base64Encode("a:")));
  EXPECT_FALSE(ParseBasicAuthorization("Digest username=\"a\""));
  EXPECT_FALSE(ParseBasicAuthorization("Basic !!!"));
  EXPECT_FALSE(ParseBasicAuthorization("Basic " + Base64Encode("no colon")));
  EXPECT_FALSE(ParseBasicAuthorization("Basic"));
}

TEST(ServerRtcp, SenderReportCarriesNtpTimeAndCounts) {
  // 2024-05-01T10:00:00.5Z
  const Time wall = FromUnixNanos(1714557600'500'000'000LL);
  auto sr = SenderReport(0x11223344, wall, 0xaabbccdd, 7, 1000);
  ASSERT_EQ(sr.size(), 28u);
  EXPECT_EQ(HexEncode(std::string(sr.begin(), sr.begin() + 8)), "80c8000611223344");
  const std::uint32_t secs = (sr[8] << 24) | (sr[9] << 16) | (sr[10] << 8) | sr[11];
  EXPECT_EQ(secs, 1714557600u + 2208988800u);
  EXPECT_EQ(sr[12], 0x80);  // half a second
  EXPECT_EQ(HexEncode(std::string(sr.begin() + 16, sr.end())), "aabbccdd00000007000003e8");
}

TEST(ServerKeyGate, FindsTheStartOfKeyFrames) {
  EXPECT_EQ(KeyGateFor("m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"), KeyGate::kH264);
  EXPECT_EQ(KeyGateFor("m=video 0 RTP/AVP 96\r\na=rtpmap:96 h265/90000\r\n"), KeyGate::kH265);
  EXPECT_EQ(KeyGateFor("m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/48000/2\r\n"), KeyGate::kNone);
  EXPECT_EQ(KeyGateFor("m=video 0 RTP/AVP 26\r\n"), KeyGate::kNone);
  struct Case {
    const char* name;
    KeyGate gate;
    std::vector<std::uint8_t> payload;
    bool key;
  };
  const Case cases[] = {
      {"h264 SPS", KeyGate::kH264, {0x67, 0x42, 0x00}, true},
      {"h264 IDR", KeyGate::kH264, {0x65, 0x88, 0x80}, true},
      {"h264 P slice", KeyGate::kH264, {0x41, 0x9a, 0x00}, false},
      {"h264 STAP-A with SPS", KeyGate::kH264, {0x78, 0x00, 0x0a, 0x67, 0x42}, true},
      {"h264 FU-A IDR start", KeyGate::kH264, {0x7c, 0x85, 0x88}, true},
      {"h264 FU-A IDR middle", KeyGate::kH264, {0x7c, 0x05, 0x88}, false},
      {"h265 VPS", KeyGate::kH265, {0x40, 0x01, 0x0c}, true},
      {"h265 trailing picture", KeyGate::kH265, {0x02, 0x01, 0xd0}, false},
      {"h265 FU IDR start", KeyGate::kH265, {0x62, 0x01, 0x93, 0xaf}, true},
      {"h265 AP with VPS", KeyGate::kH265, {0x60, 0x01, 0x00, 0x18, 0x40, 0x01}, true},
      {"h264 STAP-A cut after its size", KeyGate::kH264, {0x78, 0x00, 0x0a}, false},
      {"h265 AP cut after its size", KeyGate::kH265, {0x60, 0x01, 0x00, 0x18}, false},
      {"too short", KeyGate::kH264, {0x65}, false},
      {"no gate", KeyGate::kNone, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> pkt = {0x80, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1};
    pkt.insert(pkt.end(), c.payload.begin(), c.payload.end());
    // An allocation of exactly the packet's size, so that a read past it is caught.
    const std::vector<std::uint8_t> exact(pkt);
    EXPECT_EQ(StartsKeyFrame(c.gate, exact), c.key);
  }
}

TEST(ServerRtcp, ReportTimesKeepTheRtpClockPace) {
  SenderClock clock(90000);
  const Time t0 = FromUnixNanos(1714557600'000'000'000LL);
  EXPECT_EQ(clock.Observe(4294960000u, t0), t0);
  // Frames 40 ms apart arriving with jitter: reports follow the RTP clock, across the 32-bit wrap.
  const int jitter_ms[] = {7, -5, 12, 0, -9};
  for (int i = 1; i <= 5; ++i) {
    SCOPED_TRACE(i);
    const std::uint32_t ts = 4294960000u + static_cast<std::uint32_t>(3600 * i);
    const Time arrived = t0 + std::chrono::milliseconds(40 * i + jitter_ms[i - 1]);
    EXPECT_EQ(clock.Observe(ts, arrived), t0 + std::chrono::milliseconds(40 * i));
  }
  // Straying more than a second (a reconnect, a seek): a new anchor.
  const Time later = t0 + std::chrono::seconds(30);
  EXPECT_EQ(clock.Observe(4294960000u + 3600 * 6, later), later);
  EXPECT_EQ(clock.Observe(4294960000u + 3600 * 7, later + std::chrono::milliseconds(45)),
            later + std::chrono::milliseconds(40));
}

// Records the sessions whose packets were reported dropped.
class DropRecorder : public Handler {
 public:
  StreamAnswer OnDescribe(const ConnInfo&, const Request&) override { return {}; }
  StreamAnswer OnSetup(const ConnInfo&, Session&, const Request&, bool) override { return {}; }
  Response OnPlay(const ConnInfo&, Session&, const Request&) override { return {}; }
  Response OnPause(const ConnInfo&, Session&, const Request&) override { return {}; }
  void OnSessionClose(Session&) override {}
  void OnConnClose(const ConnInfo&) override {}
  void OnStreamWriteError(Session& session, const Error& err) override {
    EXPECT_TRUE(Is(err, ErrQueueFull));
    reported.push_back(session.Id());
    if (on_report) on_report(session);
  }
  std::vector<std::string> reported;
  std::function<void(Session&)> on_report;
};

// A drop is a reader's queue overflowing while its session lives: not the
// refusal of a connection that is closing (a player that left), and never a
// report after the session began to close (the program forgot it by then).
TEST(ServerStreamDrops, OnlyLiveSessionsWithFullQueuesAreReported) {
  StreamDescription d;
  d.medias.push_back({.sdp = "m=audio 0 RTP/AVP 0\r\n", .clock_rate = 8000});
  auto stream = ServerStream::New(d);
  ASSERT_TRUE(stream);
  DropRecorder handler;
  auto reader = [&](const char* id) {
    auto core = std::make_shared<SessionCore>();
    core->id = id;
    core->handler = &handler;
    core->outbox = std::make_shared<Outbox>(1, [] {});  // one place: the first sender report takes it
    core->channels = {0};
    EXPECT_TRUE((*stream)->Attach(core));
    (*stream)->StartReading(core);
    return core;
  };
  auto left = reader("left");
  auto slow = reader("slow");
  auto closing = reader("closing");
  left->outbox->Close();  // its connection ended; the session is not detached yet
  // The close of "closing" begins while the report of "slow", before it, runs.
  handler.on_report = [&](Session& s) {
    if (s.Id() == "slow") closing->StopReports();
  };
  const std::vector<std::uint8_t> pkt = {0x80, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0xff};
  ASSERT_TRUE((*stream)->Write(0, pkt, Now()));
  EXPECT_EQ(handler.reported, std::vector<std::string>{"slow"});
  (*stream)->Close();
}

// Packets nobody watched are counted, not queued: a reader that comes later
// is told the same packet and octet counts as if each had been written, and
// Watched follows the readers.
TEST(ServerStreamCounts, UnwatchedPacketsStillCountInTheSenderReport) {
  StreamDescription d;
  d.medias.push_back({.sdp = "m=audio 0 RTP/AVP 0\r\n", .clock_rate = 8000});
  auto stream = ServerStream::New(d);
  ASSERT_TRUE(stream);
  EXPECT_FALSE((*stream)->Watched());
  const std::vector<std::uint8_t> pkt = {0x80, 0, 0, 1, 0, 0, 0, 160, 0, 0, 0, 9, 1, 2, 3, 4};
  // One, then a run of two counted at once.
  ASSERT_TRUE((*stream)->Count(0, 9, 160, pkt.size() - 12, Now()));
  ASSERT_TRUE((*stream)->Count(0, 9, 160, 2 * (pkt.size() - 12), Now(), 2));
  EXPECT_FALSE((*stream)->Count(1, 9, 160, 4, Now())) << "a media the stream does not have";

  DropRecorder handler;
  auto core = std::make_shared<SessionCore>();
  core->id = "late";
  core->handler = &handler;
  core->outbox = std::make_shared<Outbox>(8, [] {});
  core->channels = {0};
  ASSERT_TRUE((*stream)->Attach(core));
  (*stream)->StartReading(core);
  EXPECT_TRUE((*stream)->Watched());
  ASSERT_TRUE((*stream)->Write(0, pkt, Now()));
  std::vector<OutPacket> out;
  ASSERT_TRUE(core->outbox->TakeOrSleep(out, 8));
  ASSERT_GE(out.size(), 2u);  // the report the new reader waits for, then the packet
  EXPECT_EQ(out[0].channel, 1);
  EXPECT_EQ(out[1].channel, 0);
  auto rtcp = media::ParseRtcp(*out[0].bytes);
  ASSERT_TRUE(rtcp);
  ASSERT_EQ(rtcp->sender_reports.size(), 1u);
  EXPECT_EQ(rtcp->sender_reports[0].ssrc, 9u);
  EXPECT_EQ(rtcp->sender_reports[0].packet_count, 4u);
  EXPECT_EQ(rtcp->sender_reports[0].octet_count, 16u);
  (*stream)->StopReading(core.get());
  EXPECT_FALSE((*stream)->Watched());
  (*stream)->Close();
  EXPECT_FALSE((*stream)->Count(0, 9, 160, 4, Now())) << "a closed stream";
}

// A burst queued quietly wakes the sleeping writer once: at Wake, or when
// the queue is half full so that a forgotten Wake cannot drop packets.
TEST(ServerOutbox, QuietPushesWakeTheWriterOnce) {
  int wakes = 0;
  Outbox box(8, [&] { ++wakes; });
  const auto packet = [] { return OutPacket{std::make_shared<const std::vector<std::uint8_t>>(12, 0x80), 0}; };
  std::vector<OutPacket> got;
  EXPECT_FALSE(box.TakeOrSleep(got, 100));  // the writer sleeps
  EXPECT_TRUE(box.Push(packet(), false));
  EXPECT_TRUE(box.Push(packet(), false));
  EXPECT_EQ(wakes, 0);
  box.Wake();
  box.Wake();
  EXPECT_EQ(wakes, 1) << "woken while awake";
  EXPECT_TRUE(box.TakeOrSleep(got, 100));
  EXPECT_EQ(got.size(), 2u);
  EXPECT_FALSE(box.TakeOrSleep(got, 100));
  box.Wake();
  EXPECT_EQ(wakes, 1) << "woken with nothing to send";
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(box.Push(packet(), false));
  EXPECT_EQ(wakes, 1);
  EXPECT_TRUE(box.Push(packet(), false));  // half of 8
  EXPECT_EQ(wakes, 2);
  // An ordinary push still wakes a sleeping writer at once.
  got.clear();
  EXPECT_TRUE(box.TakeOrSleep(got, 100));
  EXPECT_FALSE(box.TakeOrSleep(got, 100));
  EXPECT_TRUE(box.Push(packet()));
  EXPECT_EQ(wakes, 3);
}

TEST(ServerResponse, EchoesCSeqAndCountsTheBody) {
  Response r = WithStatus(404);
  r.headers.Add("Public", "OPTIONS");
  EXPECT_EQ(FormatResponse(r, "5", ""), "RTSP/1.0 404 Not Found\r\nCSeq: 5\r\nPublic: OPTIONS\r\n\r\n");
  EXPECT_EQ(FormatResponse({}, "", "v=0"), "RTSP/1.0 200 OK\r\nContent-Length: 3\r\n\r\nv=0");
}

}  // namespace
}  // namespace orvane::rtsp
