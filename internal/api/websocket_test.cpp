/*
 * Tests the framing, the connection's message loop and the camera talk endpoint without a network.
 * ClientFrame builds the bytes a client would send; FakeStream plays them back in small pieces and
 * records what the server writes. The talk tests place such a stream behind UpgradeWriter, run the
 * handler on it and read the effect on the camera from the TalkLog that FakeTalker fills. One log
 * serves a whole test, so its sends and closes add up over all talks in that test.
 */
#include "internal/api/websocket.hpp"

#include <gtest/gtest.h>

#include <deque>

#include "internal/api/api_testing.hpp"
#include "internal/control/control_testing.hpp"
#include "internal/control/manager.hpp"
#include "internal/testing/log_capture.hpp"

namespace orvane::api {
namespace {

using namespace std::chrono_literals;

// A client frame as a browser sends it: masked, unless told otherwise.
std::string ClientFrame(std::uint8_t first_byte, std::string_view payload, bool masked = true) {
  // The caller gives the fin bit and opcode together: 0x81 is a whole text message, 0x01 its first
  // fragment, 0x80 a last continuation, 0x89 a ping and 0x88 a close.
  std::string out(1, static_cast<char>(first_byte));
  const std::uint64_t n = payload.size();
  // Shares its byte with the length: a masked payload of 5 bytes gives 0x85.
  const char mask_bit = masked ? '\x80' : 0;
  if (n < 126) {
    out += static_cast<char>(mask_bit | static_cast<char>(n));
  } else if (n <= 0xFFFF) {
    out += static_cast<char>(mask_bit | 126);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n & 0xFF);
  } else {
    out += static_cast<char>(mask_bit | 127);
    for (int i = 7; i >= 0; --i) out += static_cast<char>((n >> (8 * i)) & 0xFF);
  }
  // The key travels in the frame, so its value is free; a fixed one keeps the bytes the same on
  // each run.
  const char key[4] = {'\x12', '\x34', '\x56', '\x78'};
  if (masked) out.append(key, 4);
  for (std::size_t i = 0; i < payload.size(); ++i) out += masked ? static_cast<char>(payload[i] ^ key[i & 3]) : payload[i];
  return out;
}

TEST(WebSocketFrame, ParsesOrRefusesClientFrames) {
  struct Case {
    const char* name;
    std::string bytes;
    std::size_t limit;
    std::optional<Error> error;
    // False means ParseFrame succeeds but asks for more bytes. The fields after it are compared
    // only for complete frames.
    bool complete = true;
    std::uint8_t opcode = ws::kText;
    bool fin = true;
    std::string payload;
  };
  // Above 65535, so ClientFrame has to use the 64-bit length.
  const std::string big(70000, 'b');
  // The cut frames stop at chosen points: 3 bytes end inside the 16-bit length, and 8 bytes hold
  // the 6-byte header and 2 of the 5 payload bytes. The frame over the limit has only its first 2
  // bytes, which shows that the refusal waits for neither mask nor payload. The row with zero
  // bytes passes its size, since a string built from the bare literal would end at the first zero.
  const Case cases[] = {
      {"masked text", ClientFrame(0x81, "hello"), 0, std::nullopt, true, ws::kText, true, "hello"},
      {"16-bit length", ClientFrame(0x82, std::string(300, 'a')), 0, std::nullopt, true, ws::kBinary, true,
       std::string(300, 'a')},
      {"64-bit length", ClientFrame(0x82, big), 0, std::nullopt, true, ws::kBinary, true, big},
      {"first fragment", ClientFrame(0x01, "he"), 0, std::nullopt, true, ws::kText, false, "he"},
      {"empty ping", ClientFrame(0x89, ""), 0, std::nullopt, true, ws::kPing, true, ""},
      {"half a header", ClientFrame(0x82, std::string(300, 'a')).substr(0, 3), 0, std::nullopt, false},
      {"payload still coming", ClientFrame(0x81, "hello").substr(0, 8), 0, std::nullopt, false},
      {"unmasked", ClientFrame(0x81, "hello", false), 0, ws::ErrProtocol},
      {"reserved bit", ClientFrame(0xC1, "x"), 0, ws::ErrProtocol},
      {"unknown opcode", ClientFrame(0x83, "x"), 0, ws::ErrProtocol},
      {"fragmented ping", ClientFrame(0x09, "x"), 0, ws::ErrProtocol},
      {"long ping", ClientFrame(0x89, std::string(126, 'p')), 0, ws::ErrProtocol},
      {"top bit of a 64-bit length", std::string("\x82\xFF\x80\0\0\0\0\0\0\0", 10), 0, ws::ErrProtocol},
      {"over the limit from its header", ClientFrame(0x82, std::string(11, 'a')).substr(0, 2), 10, ws::ErrTooBig},
      {"at the limit", ClientFrame(0x82, std::string(10, 'a')), 10, std::nullopt, true, ws::kBinary, true,
       std::string(10, 'a')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ws::ParseFrame(c.bytes, c.limit);
    if (c.error) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(Is(got.error(), *c.error)) << got.error().what();
      continue;
    }
    ASSERT_TRUE(got) << got.error().what();
    ASSERT_EQ(got->has_value(), c.complete);
    if (!c.complete) continue;
    // Each complete case holds exactly one frame, so all its bytes must be used up.
    EXPECT_EQ((*got)->used, c.bytes.size());
    EXPECT_EQ((*got)->frame.opcode, c.opcode);
    EXPECT_EQ((*got)->frame.fin, c.fin);
    EXPECT_EQ((*got)->frame.payload, c.payload);
  }
}

TEST(WebSocketFrame, ServerFramesAndTheAcceptKey) {
  EXPECT_EQ(ws::EncodeFrame(ws::kText, "hi"), std::string("\x81\x02hi"));
  // 300 is 0x012C, sent after the marker 126 (0x7E). Below, 70000 is 0x011170, padded to eight
  // bytes after 127 (0x7F).
  EXPECT_EQ(ws::EncodeFrame(ws::kBinary, std::string(300, 'a')).substr(0, 4), std::string("\x82\x7E\x01\x2C"));
  EXPECT_EQ(ws::EncodeFrame(ws::kBinary, std::string(70000, 'a')).substr(0, 10),
            std::string("\x82\x7F\0\0\0\0\0\x01\x11\x70", 10));
  // The example of RFC 6455, section 1.3.
  EXPECT_EQ(ws::AcceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(WebSocketHandshake, OriginTable) {
  struct Case {
    const char* origin;  // null: none
    const char* host;
    bool allowed;
  };
  // The comparison is exact: the scheme must be https, and a port in the origin must also be in
  // the host.
  const Case cases[] = {
      {nullptr, "nvr:8443", true},
      {"https://nvr:8443", "nvr:8443", true},
      {"https://nvr:8443", "nvr", false},
      {"http://nvr:8443", "nvr:8443", false},
      {"https://evil:8443", "nvr:8443", false},
  };
  for (const auto& c : cases) {
    Request r = NewRequest("GET", "/api/v1/cameras/door/talk");
    r.headers.Set("Host", c.host);
    if (c.origin) r.headers.Set("Origin", c.origin);
    EXPECT_EQ(ws::OriginAllowed(r), c.allowed) << (c.origin ? c.origin : "none") << " " << c.host;
  }
}

// An upgraded connection whose client side the test scripts.
class FakeStream final : public UpgradedStream {
 public:
  explicit FakeStream(std::string in) : in_(std::move(in)) {}
  Result<std::size_t> Read(std::span<char> buf) override {
    // Running out of script has to be a failure: ReadFrame loops until it has a frame or an error,
    // and the wait after a sent close ends on it too.
    if (pos_ == in_.size()) return Fail(idle_);  // the client sends nothing more
    // The first frame of the fragment test below is 2 + 4 + 3 = 9 bytes, so its first read ends
    // after one payload byte.
    const std::size_t n = std::min({buf.size(), in_.size() - pos_, std::size_t(7)});  // small reads: frames split
    std::copy_n(in_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }
  Status Write(std::string_view data) override {
    out += data;
    return {};
  }
  // Keeps only whether a deadline was set or cleared, not its time.
  void SetReadDeadline(std::optional<std::chrono::steady_clock::time_point> d) override { deadlines.push_back(d.has_value()); }
  std::string out;
  std::vector<bool> deadlines;
  Error idle_ = ErrBodyTimeout;

 private:
  std::string in_;
  std::size_t pos_ = 0;
};

TEST(WebSocketConn, ControlFramesFragmentsAndLimits) {
  {
    // The ping sits between the first and second fragments of "hello!". The close carries 1000
    // (0x03E8), which must come back unchanged.
    FakeStream s(ClientFrame(0x01, "hel") + ClientFrame(0x89, "p!") + ClientFrame(0x00, "lo") +
                 ClientFrame(0x80, "!") + ClientFrame(0x88, std::string("\x03\xE8", 2)));
    ws::Conn c(s);
    auto m = c.ReadMessage();
    ASSERT_TRUE(m);
    EXPECT_FALSE(m->binary);
    EXPECT_EQ(m->data, "hello!");
    EXPECT_EQ(s.out, ws::EncodeFrame(ws::kPong, "p!")) << "a ping inside a fragmented message is answered";
    auto end = c.ReadMessage();
    ASSERT_FALSE(end);
    EXPECT_TRUE(Is(end.error(), ws::ErrClosed));
    EXPECT_EQ(s.out, ws::EncodeFrame(ws::kPong, "p!") + ws::EncodeFrame(ws::kClose, std::string("\x03\xE8", 2)));
  }
  {
    // Each fragment is under the limit of 10, so ParseFrame lets both through and the refusal
    // comes from their sum of 12.
    FakeStream s(ClientFrame(0x02, std::string(6, 'a')) + ClientFrame(0x80, std::string(6, 'b')));
    ws::Conn c(s);
    c.SetReadLimit(10);
    auto m = c.ReadMessage();
    ASSERT_FALSE(m);
    EXPECT_TRUE(Is(m.error(), ws::ErrTooBig)) << "fragments count together";
    EXPECT_EQ(s.out, ws::EncodeFrame(ws::kClose, std::string("\x03\xF1", 2)));  // 1009
  }
  {
    FakeStream s(ClientFrame(0x80, "stray continuation"));
    ws::Conn c(s);
    auto m = c.ReadMessage();
    ASSERT_FALSE(m);
    EXPECT_TRUE(Is(m.error(), ws::ErrProtocol));
    EXPECT_EQ(s.out, ws::EncodeFrame(ws::kClose, std::string("\x03\xEA", 2)));  // 1002
  }
}

// ---- talk

struct TalkLog {
  std::mutex mu;
  std::vector<std::vector<std::int16_t>> sends;
  // Counts from 0, and each later send fails as well; -1 refuses none.
  int refuse_from = -1;  // the send with this index fails
  int closes = 0;
};

class FakeTalker final : public control::Talker {
 public:
  explicit FakeTalker(std::shared_ptr<TalkLog> log) : log_(std::move(log)) {}
  int SampleRate() override { return 16000; }
  // The ready message and the send sizes expected below depend on this number.
  int ChunkSamples() override { return 1025; }
  Status Send(const std::vector<std::int16_t>& samples) override {
    std::lock_guard lock(log_->mu);
    // Recorded before the refusal is decided, so a refused send shows up in the log too.
    log_->sends.push_back(samples);
    if (log_->refuse_from >= 0 && static_cast<int>(log_->sends.size()) - 1 >= log_->refuse_from)
      return Fail("speaker unplugged");
    return {};
  }
  Status Close() override {
    std::lock_guard lock(log_->mu);
    ++log_->closes;
    return {};
  }

 private:
  std::shared_ptr<TalkLog> log_;
};

class TalkDriver final : public control::testing::FakeDriver {
 public:
  explicit TalkDriver(std::shared_ptr<TalkLog> log)
      : FakeDriver({.Vendor = "reolink"}, std::make_shared<Shared>()), log_(std::move(log)) {}
  // Each talk gets a new talker, but all of them write to the same log.
  Result<std::unique_ptr<control::Talker>> OpenTalk(const Context&) override {
    return std::unique_ptr<control::Talker>(std::make_unique<FakeTalker>(log_));
  }

 private:
  std::shared_ptr<TalkLog> log_;
};

// A writer that upgrades to a scripted stream.
class UpgradeWriter final : public ResponseWriter {
 public:
  explicit UpgradeWriter(FakeStream& s) : s_(s) {}
  Headers& Header() override { return h_; }
  void WriteHeader(int status) override {
    // The first status stays, so a Write after a refusal does not turn it into 200.
    if (status_ == 0) status_ = status;
  }
  Status Write(std::string_view data) override {
    WriteHeader(200);
    body += data;
    return {};
  }
  Status Flush() override { return {}; }
  Result<UpgradedStream*> Upgrade() override {
    // Set directly, past the rule in WriteHeader; the tests read 101 as an accepted upgrade.
    status_ = 101;
    return &s_;
  }
  int status() const { return status_; }
  std::string body;

 private:
  FakeStream& s_;
  Headers h_;
  int status_ = 0;
};

std::string Samples(int n, int from = 0) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    // Each sample goes out low byte first: 1025 is 0x0401 and becomes 01 04. The unsigned type
    // keeps the shift free of sign bits for negative samples.
    const auto v = static_cast<std::uint16_t>(static_cast<std::int16_t>(from + i));
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>(v >> 8);
  }
  return out;
}

class TalkTest : public testing::ApiFixture {
 protected:
  void SetUp() override {
    ApiFixture::SetUp();
    // Any camera name resolves to an empty target and a TalkDriver on this fixture's log, so no
    // camera has to be configured here.
    controls_ = std::make_unique<control::Manager>(
        [](const Context&, const std::string&) -> Result<control::Target> { return control::Target{}; },
        [this](const Context&, const control::Target&) -> Result<control::DriverPtr> {
          return std::make_unique<TalkDriver>(log_);
        });
    // The server gets a plain pointer and controls_ stays the owner, so TearDown closes the
    // manager but leaves the object in place.
    srv_.Controls = controls_.get();
    Serve();
    admin_ = Token(AddUser("root", "admin"), "session");
  }
  void TearDown() override { controls_->Close(); }

  struct Outcome {
    int status;
    std::string body;  // the HTTP body of a refusal
    std::string out;   // frames the server sent
    std::vector<bool> deadlines;
  };
  Outcome Talk(std::string client, std::vector<std::pair<std::string, std::string>> extra = {}) {
    FakeStream s(std::move(client));
    UpgradeWriter w(s);
    testing::Call call{.path = "/api/v1/cameras/door/talk",
                       .headers = {Bearer(admin_), {"Connection", "keep-alive, Upgrade"}, {"Upgrade", "websocket"},
                                   {"Sec-WebSocket-Version", "13"}, {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                                   {"Host", "nvr:8443"}}};
    // Added after the standard headers of a good upgrade, so a case names only what differs, such
    // as an Origin.
    for (auto& h : extra) call.headers.push_back(h);
    Request r = RequestOf(call);
    // Called directly on the test's thread: when it returns, the talk is over and the stream's
    // records can be copied.
    handler_(w, r);
    return {w.status(), w.body, s.out, s.deadlines};
  }
  std::vector<std::size_t> SendSizes() {
    std::lock_guard lock(log_->mu);
    std::vector<std::size_t> out;
    for (auto& s : log_->sends) out.push_back(s.size());
    return out;
  }

  std::shared_ptr<TalkLog> log_ = std::make_shared<TalkLog>();
  std::unique_ptr<control::Manager> controls_;
  auth::IssuedToken admin_;
};

TEST_F(TalkTest, ForwardsWholeChunksAndKeepsTheRest) {
  orvane::testing::LogCapture log;
  // The text frame between the two binary ones must neither add samples nor lose the kept ones. In
  // the 3-byte frame, 01 00 is the sample 1 and the odd last byte is dropped.
  auto o = Talk(ClientFrame(0x82, Samples(1500)) + ClientFrame(0x81, "ignored") + ClientFrame(0x82, Samples(550, 1500)) +
                ClientFrame(0x82, std::string("\x01\x00\x07", 3)) + ClientFrame(0x88, ""));
  EXPECT_EQ(o.status, 101);
  const auto ready = ws::EncodeFrame(ws::kText, "{\"type\":\"ready\",\"sample_rate\":16000,\"chunk_samples\":1025}\n");
  EXPECT_EQ(o.out.substr(0, ready.size()), ready);
  // 1500 → one chunk, 475 kept; +550 → one more, 0 kept; 3 bytes → one sample, sent at the end.
  EXPECT_EQ(SendSizes(), (std::vector<std::size_t>{1025, 1025, 1}));
  {
    std::lock_guard lock(log_->mu);
    // Samples count up from 0, so the value at the head of the second chunk equals the 1025
    // samples already sent.
    EXPECT_EQ(log_->sends[1][0], 1025) << "the kept samples lead the next chunk";
    EXPECT_EQ(log_->sends[2][0], 1);
    EXPECT_EQ(log_->closes, 1);
  }
  EXPECT_EQ(AuditOf("camera.talk").size(), 1u);
  EXPECT_EQ(log.Matching("talk: door for 0s by root").size(), 1u);
  // The camera is free again.
  EXPECT_EQ(Talk(ClientFrame(0x88, "")).status, 101);
}

TEST_F(TalkTest, IdleOrOversizedClientsEndAndFreeTheCamera) {
  // No data message before the read deadline (the fake fails the read as a deadline would).
  auto idle = Talk(ClientFrame(0x89, "still here?"));
  EXPECT_EQ(idle.status, 101);
  EXPECT_TRUE(idle.deadlines.front()) << "each read has a deadline";
  // Two bytes over 1 MiB, which keeps the payload a whole number of 16-bit samples: its size is
  // the only thing wrong with it.
  auto big = Talk(ClientFrame(0x82, std::string((1 << 20) + 2, 'x')));
  // Searched for and not compared whole, because the server may have written other frames before
  // the close.
  EXPECT_NE(big.out.find(ws::EncodeFrame(ws::kClose, std::string("\x03\xF1", 2))), std::string::npos);
  EXPECT_TRUE(SendSizes().empty());
  std::lock_guard lock(log_->mu);
  // Two talks have run, and each must close its talker exactly once.
  EXPECT_EQ(log_->closes, 2);
}

TEST_F(TalkTest, ARefusedChunkEndsTheTalkAndTheRestIsSentOnce) {
  log_->refuse_from = 0;
  auto o = Talk(ClientFrame(0x82, Samples(1100)) + ClientFrame(0x88, ""));
  EXPECT_NE(o.out.find(ws::EncodeFrame(ws::kText, R"({"type":"ended","error":"the camera ended talk: speaker unplugged"})")),
            std::string::npos);
  // The first chunk of 1025 is refused and stays with the 75 samples behind it, so the closing
  // send carries all 1100. That send is refused too and must not be repeated.
  EXPECT_EQ(SendSizes(), (std::vector<std::size_t>{1025, 1100}));
}

TEST_F(TalkTest, RefusalsComeBeforeTheCameraIsSeized) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    bool plain;  // no upgrade headers at all
    int status;
  };
  const std::vector<Case> cases = {
      {"plain GET", {}, true, 400},
      {"cross-origin", {{"Origin", "https://evil:8443"}}, false, 403},
      {"http origin", {{"Origin", "http://nvr:8443"}}, false, 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Talk() always adds the upgrade headers, so the plain request goes through Handle.
    if (c.plain) {
      auto r = Handle({.path = "/api/v1/cameras/door/talk", .headers = {Bearer(admin_)}});
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(r.error(), "talk is a WebSocket");
      continue;
    }
    // The script is empty: the status has to be decided before any frame is read.
    EXPECT_EQ(Talk("", c.headers).status, c.status);
  }
  // While a talker is held, another request is refused with 409; the refusals above held none.
  auto held = controls_->Talk(Context(), "door");
  ASSERT_TRUE(held) << held.error().what();
  EXPECT_EQ(Talk("").status, 409);
  held->stop();
}

}  // namespace
}  // namespace orvane::api
