/*
 * Checks the camera protocol from the bottom up: obscuring, encryption and digest, frame headers,
 * login, alarm events and talk. The lower layers work on bytes in memory, compared with values
 * worked out by hand or by openssl. The others talk over a socket to FakeBaichuan, whose JSON
 * settings choose its replies and whose logged lines show what reached it. DialBaichuan gives a
 * connection that the alarm watch takes over, while talk opens its own. The fake saves the audio
 * it is sent, which ffmpeg then decodes, so the encoder is judged by an independent decoder.
 */
#include "internal/control/baichuan.hpp"

#include <cmath>
#include <cstring>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/base/context.hpp"
#include "internal/control/baichuan_testing.hpp"
#include "internal/net/conn.hpp"
#include "internal/testing/process.hpp"
#include "internal/testing/temp_dir.hpp"
#include "internal/testing/wait.hpp"

namespace orvane::control {
namespace {

using namespace std::chrono_literals;
using testing::FakeBaichuan;
using nlohmann::json;

std::string Hex(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Unsigned keeps both indexes between 0 and 15, so 0xfe becomes "fe" whether or not plain char
  // is signed.
  for (unsigned char c : s) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// Messages held in memory, handed out in small pieces as a socket would.
class MemorySource final : public BcSource {
 public:
  explicit MemorySource(std::string data) : data_(std::move(data)) {}
  // All or nothing: asking for more than is left fails with ErrEOF and takes no bytes. So at_
  // never passes the size, and the subtraction below cannot wrap.
  Status ReadFull(std::span<std::uint8_t> out) override {
    if (data_.size() - at_ < out.size()) return std::unexpected(net::ErrEOF);
    std::memcpy(out.data(), data_.data() + at_, out.size());
    at_ += out.size();
    return {};
  }
  std::size_t at() const { return at_; }

 private:
  std::string data_;
  std::size_t at_ = 0;
};

// Makes the 20 bytes that every class shares. For a class with a payload offset the caller adds
// those 4 bytes, and length does not count them: it covers the body alone.
std::string RawHeader(std::uint32_t id, std::uint32_t length, std::uint32_t number, std::uint16_t status,
                      std::uint16_t cls) {
  std::string h = "\xF0\xDE\xBC\x0A";
  for (std::uint32_t v : {id, length, number}) h += std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
  h += std::string{char(status), char(status >> 8), char(cls), char(cls >> 8)};
  return h;
}

// Nine characters run past the table of eight, so the last one shows the table starting over: 'r'
// is 0x72, and 0x72 ^ 0x1F = 0x6D.
TEST(Baichuan, FixedValuesMatchPublishedExample) {
  // The declaration obscured by the published table 1F 2D 3C 4B 5A 69 78 FF,
  // worked out by hand from the table, not from our constant.
  EXPECT_EQ(Hex(BcObscure("<?xml ver")), "2312442636490e9a6d");
  // XOR with the same table undoes itself, so one function serves both directions.
  EXPECT_EQ(BcObscure(BcObscure("<nonce>abc</nonce>")), "<nonce>abc</nonce>");

  // AES-128-CFB128 with the published IV "0123456789abcdef" against openssl's own.
  const std::string key = "0123456789ABCDEF";
  // 66 bytes, which is four blocks of 16 and two bytes over, so both the chaining and a partial
  // last block are compared.
  const std::string data = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<Extension version=\"1.1\">\n";
  // openssl wants key and IV as hex digits, so the 16 characters of each become 32.
  auto ssl = orvane::testing::Run({"openssl", "enc", "-aes-128-cfb", "-K", Hex(key), "-iv", Hex("0123456789abcdef")},
                                  {.input = data});
  ASSERT_EQ(ssl.exit_code, 0) << ssl.err;
  EXPECT_EQ(Hex(BcCFB(key, data)), Hex(ssl.out));
  EXPECT_EQ(BcCFBDecrypt(key, BcCFB(key, data)), data);
  // Each call starts a fresh stream: two halves are not the whole.
  EXPECT_EQ(BcCFB(key, data.substr(0, 5)), BcCFB(key, data).substr(0, 5));
  // Five bytes cannot be an AES-128 key. The data comes back unchanged, and no error tells the
  // caller that nothing was encrypted.
  EXPECT_EQ(BcCFB("short", data), data);
  EXPECT_EQ(BcCFB(key, ""), "");
  EXPECT_EQ(Md5Upper("abc"), "900150983CD24FB0D6963F7D28E17F72");
}

TEST(Baichuan, ReadsFramesByHeaderClass) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string want_error;  // empty: a frame with `body`
    std::uint32_t offset = 0;
    std::string body;
  };
  // The body "ExPay" stays whole and offset 2 says that the payload starts at "P". 8388609 is 8 *
  // 1024 * 1024 + 1, and that case supplies a header without a body: EOF instead of the length
  // error would mean that the size was checked too late.
  const Case cases[] = {
      {"class 0x6614 has a 20-byte header", RawHeader(1, 3, 0, 200, 0x6614) + "abc", "", 0, "abc"},
      {"class 0x6514 has a 20-byte header", RawHeader(1, 2, 0, 200, 0x6514) + "xy", "", 0, "xy"},
      {"class 0x6414 reads the payload offset", RawHeader(3, 5, 9, 200, 0x6414) + std::string("\x02\0\0\0", 4) + "ExPay",
       "", 2, "ExPay"},
      {"any other class reads it too", RawHeader(3, 1, 9, 200, 0x0000) + std::string("\x01\0\0\0", 4) + "z", "", 1,
       "z"},
      {"bad magic", "\xF0\xDE\xBC\x0B" + RawHeader(1, 0, 0, 0, 0x6614).substr(4), "baichuan: bad magic"},
      {"body over 8 MiB", RawHeader(3, 8388609, 0, 200, 0x6614), "baichuan: frame of 8388609 bytes"},
      {"body cut short", RawHeader(3, 10, 0, 200, 0x6614) + "abc", "EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemorySource src(c.bytes);
    auto f = ReadBCFrame(src);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(f.has_value());
      EXPECT_NE(std::string(f.error().what()).find(c.want_error), std::string::npos) << f.error().what();
      continue;
    }
    ASSERT_TRUE(f.has_value()) << f.error().what();
    EXPECT_EQ(f->offset, c.offset);
    EXPECT_EQ(f->body, c.body);
    // The reader must take the frame to its last byte and no further, or the next frame on a
    // connection would start in the wrong place.
    EXPECT_EQ(src.at(), c.bytes.size());
  }
}

TEST(Baichuan, LoginOverTheWire) {
  struct Case {
    const char* name;
    json cfg;
    std::string want_error;  // empty: logged in
    bool rejected = false;
  };
  // The test logs in with "pw" throughout, and the setting is the password that the fake expects.
  // After 49 other messages the reply is the 50th and still found; after 50 it would be the 51st,
  // and the client has given up.
  const Case cases[] = {
      {"right password", {{"password", "pw"}}, ""},
      {"49 unrelated messages before each reply", {{"password", "pw"}, {"noise", 49}}, ""},
      {"50 unrelated messages before the reply", {{"password", "pw"}, {"noise", 50}}, "baichuan: no reply"},
      {"wrong password", {{"password", "other"}}, "", true},
      {"status 401 whatever the password", {{"password", "pw"}, {"login_status", 401}}, "", true},
      {"no nonce", {{"password", "pw"}, {"hello", "no_nonce"}}, "no nonce in the version-detect reply"},
      {"nonce closed before opened", {{"password", "pw"}, {"hello", "nonce_reversed"}},
       "no nonce in the version-detect reply"},
      {"closed before the hello reply", {{"password", "pw"}, {"hello", "close"}}, "EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBaichuan fake(c.cfg);
    auto conn = DialBaichuan(Context(), "127.0.0.1", fake.port(), "admin", "pw");
    // Comes before the want_error check, since refusals leave that text empty and would otherwise
    // fall through to the checks for a good login.
    if (c.rejected) {
      ASSERT_FALSE(conn.has_value());
      EXPECT_TRUE(Is(conn.error(), ErrRejected)) << conn.error().what();
      continue;
    }
    if (!c.want_error.empty()) {
      ASSERT_FALSE(conn.has_value());
      EXPECT_NE(std::string(conn.error().what()).find(c.want_error), std::string::npos) << conn.error().what();
      continue;
    }
    ASSERT_TRUE(conn.has_value()) << conn.error().what();
    EXPECT_EQ(fake.Line("baichuan login "), "ok=1 number=0");
    // The two messages after the login take numbers 2 and 3, encrypted with the session key.
    EXPECT_EQ(fake.Line("baichuan id=151 "),
              "number=2 class=25620 ext=<?xml version=\"1.0\" encoding=\"UTF-8\" ?>|<Extension version=\"1.1\">|"
              "<userName>admin</userName>|<token>system, network, alarm, record, video, image</token>|"
              "</Extension>| payload=");
    EXPECT_EQ(fake.Line("baichuan id=58 "),
              "number=3 class=25620 ext=<?xml version=\"1.0\" encoding=\"UTF-8\" ?>|<Extension version=\"1.1\">|"
              "<userName>admin</userName>|</Extension>| payload=");
    // Send returns the number it gave the message, here the next after 2 and 3. The first request
    // on a fresh connection gets the same 4, as the talk test shows.
    EXPECT_EQ((*conn)->Send(kBcKeepAlive, "", ""), 4u);
  }
}

TEST(Baichuan, ParsesAlarmEvents) {
  struct Case {
    const char* name;
    std::string xml;
    // False means that no event for the wanted channel was found. That differs from true with no
    // kinds, where the channel was reported but with nothing detected.
    bool ok;
    std::vector<std::string> kinds;
  };
  const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n";
  auto ev = [](int ch, std::string inner) {
    return "<AlarmEvent version=\"1.1\"><channelId>" + std::to_string(ch) + "</channelId>" + inner + "</AlarmEvent>";
  };
  // All cases ask for channel 0. A status is a list split at commas, trimmed and matched in any
  // case, and words without a kind drop out, so " none , md ,visitor" leaves motion alone. Where
  // two channels are listed, the MD of channel 1 must not leak into the empty result for 0.
  const Case cases[] = {
      {"motion", head + "<body><AlarmEventList>" + ev(0, "<status>MD</status>") + "</AlarmEventList></body>", true,
       {"motion"}},
      {"MD among other words, any case, spaces", "<AlarmEventList>" + ev(0, "<status> none , md ,visitor</status>") +
                                                     "</AlarmEventList>",
       true, {"motion"}},
      {"AI types", "<AlarmEventList>" + ev(0, "<status>none</status><AItype>people, vehicle</AItype>") +
                       "</AlarmEventList>",
       true, {"person", "vehicle"}},
      {"another channel only", "<AlarmEventList>" + ev(1, "<status>MD</status>") + "</AlarmEventList>", false, {}},
      {"the wanted channel after another", "<AlarmEventList>" + ev(1, "<status>MD</status>") +
                                               ev(0, "<status>none</status>") + "</AlarmEventList>",
       true, {}},
      {"empty status, no AItype: empty but ok", "<AlarmEventList>" + ev(0, "<status></status>") + "</AlarmEventList>",
       true, {}},
      {"channel with spaces", "<AlarmEventList><AlarmEvent><channelId> 0 </channelId><status>MD</status></AlarmEvent>"
                              "</AlarmEventList>",
       true, {"motion"}},
      {"no list", "<body><Other/></body>", false, {}},
      {"not XML", "MD", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = ParseAlarmEvents(c.xml, 0);
    ASSERT_EQ(d.has_value(), c.ok);
    if (d) {
      EXPECT_EQ(d->Kinds(), c.kinds);
    }
  }
}

TEST(Baichuan, WatchesAlarmPushes) {
  const std::string push =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<body>\n<AlarmEventList>\n<AlarmEvent version=\"1.1\">\n"
      "<channelId>0</channelId>\n<status>MD</status>\n<AItype>people</AItype>\n</AlarmEvent>\n</AlarmEventList>\n</body>\n";
  struct Case {
    const char* name;
    json alarm;
    bool cancel;                // the test ends the watch
    std::string want_error;     // a part of the error
    std::optional<std::string> reason;  // a RejectedError's reason
    // Left alone, it still checks that the error is not a connection error, as for the refused
    // subscription. Setting nullopt skips the check.
    std::optional<bool> connection_error = false;
  };
  // Silence and a closed socket count as connection errors and a refusal does not, so a caller can
  // tell a lost link from a camera that says no.
  const Case cases[] = {
      {"pushes until cancelled", {{"pushes", {push, push}}, {"after", "stall"}}, true, "canceled", std::nullopt,
       std::nullopt},
      {"silence ends the watch", {{"pushes", {push}}, {"after", "stall"}}, false, "reolink events: ", std::nullopt,
       true},
      {"camera closes", {{"pushes", {push}}, {"after", "close"}}, false, "reolink events: ", std::nullopt, true},
      {"subscription refused", {{"status", 400}}, false, "", "the camera refused alarm events (status 400)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBaichuan fake(json{{"password", "pw"}, {"alarm", c.alarm}});
    auto conn = DialBaichuan(Context(), "127.0.0.1", fake.port(), "admin", "pw");
    ASSERT_TRUE(conn.has_value()) << conn.error().what();
    auto [ctx, cancel] = WithCancel(Context());
    std::mutex mu;
    std::vector<std::vector<std::string>> got;
    Status st;
    // The watch takes ownership of the connection, so conn moves into the thread and on into the
    // call. Without mutable the captured conn would be const and could not be moved out.
    std::thread watcher([&, ctx = ctx, conn = std::move(*conn)]() mutable {
      st = WatchBaichuanEvents(
          ctx, std::move(conn), 0,
          [&](const std::string& source, const Detection& d) {
            // Runs while the test thread polls got, hence the lock. After the join, got and st are
            // read without it.
            std::lock_guard lock(mu);
            EXPECT_EQ(source, "baichuan");
            got.push_back(d.Kinds());
          },
          {.read_limit = 500ms, .keep_alive = 100ms});
    });
    // The cancel has to arrive before 500 ms pass without a message; otherwise the read limit ends
    // the watch first and the error is not "canceled".
    if (c.cancel) {
      ASSERT_TRUE(orvane::testing::WaitUntil([&] {
        std::lock_guard lock(mu);
        return got.size() == 2;
      }));
      EXPECT_NE(fake.Line("baichuan id=93 "), "");  // keep-alive goes out
      cancel();
    }
    watcher.join();
    ASSERT_FALSE(st.has_value());
    EXPECT_NE(std::string(st.error().what()).find(c.want_error), std::string::npos) << st.error().what();
    if (c.reason) {
      EXPECT_EQ(RejectedReason(st.error()), c.reason);
    }
    if (c.connection_error) {
      EXPECT_EQ(IsConnectionError(st.error()), *c.connection_error);
    }
    // Person comes before motion although the XML names MD first, so the order does not follow the
    // message. A refused subscription delivers nothing, and the loop is then empty.
    for (const auto& kinds : got) EXPECT_EQ(kinds, (std::vector<std::string>{"person", "motion"}));
  }
}

// IMA ADPCM in a WAV file as ffmpeg reads it: 1025 samples in 516-byte blocks.
std::string ImaWav(const std::string& blocks) {
  // n can be 4 at most, because shifting a 32-bit value by 32 or more is undefined.
  auto le = [](std::uint32_t v, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += char(v >> (8 * i));
    return s;
  };
  // A block keeps its first sample in a 4-byte header and 1024 more at 4 bits each: 4 + 512 = 516
  // bytes for 1025 samples. The byte rate is 16000 * 516 / 1025, cut to 8054 by integer division.
  std::string fmt_chunk = le(0x11, 2) + le(1, 2) + le(16000, 4) + le(16000 * 516 / 1025, 4) + le(516, 2) + le(4, 2) +
                          le(2, 2) + le(1025, 2);
  // The RIFF size leaves out the 8 bytes before "WAVE". For one block it is 4 + 8 + 20 + 8 + 516 =
  // 556.
  std::string out = "RIFF" + le(4 + 8 + fmt_chunk.size() + 8 + blocks.size(), 4) + "WAVE";
  out += "fmt " + le(fmt_chunk.size(), 4) + fmt_chunk;
  out += "data" + le(blocks.size(), 4) + blocks;
  return out;
}

TEST(Baichuan, TalkSendsAdpcmThatFfmpegDecodes) {
  if (orvane::testing::FindOnPath("ffmpeg").empty()) GTEST_SKIP() << "ffmpeg is not installed";
  struct Case {
    std::size_t samples;
    int messages;
  };
  // The counts sit around the block size of 1025: a single sample still fills a message, one
  // sample over needs a second, and exactly two blocks must not add an empty third.
  for (const Case c : {Case{1, 1}, Case{1026, 2}, Case{2050, 2}}) {
    SCOPED_TRACE(c.samples);
    orvane::testing::TempDir dir;
    const std::string out = dir.File("talk.adpcm");
    FakeBaichuan fake(json{{"password", "pw"}, {"talk", {{"out", out}}}});
    auto talk = OpenBaichuanTalk(Context(), "127.0.0.1", fake.port(), "admin", "pw", 0);
    ASSERT_TRUE(talk.has_value()) << talk.error().what();
    EXPECT_EQ((*talk)->SampleRate(), 16000);
    EXPECT_EQ((*talk)->ChunkSamples(), 1025);
    EXPECT_NE(fake.Line("baichuan id=201 number=4 "), "");
    // 200 Hz at 16000 samples a second is 80 samples a period. With amplitude 1000, neighbours
    // differ by at most about 79, a gentle slope for the encoder's step to follow.
    std::vector<std::int16_t> sine(c.samples);
    for (std::size_t i = 0; i < sine.size(); ++i)
      sine[i] = static_cast<std::int16_t>(std::lround(1000 * std::sin(2 * M_PI * 200 * double(i) / 16000)));
    ASSERT_TRUE((*talk)->Send(sine).has_value());
    // Audio messages share the number 5 and have the full size even for one sample. Of the 528
    // bytes, 516 are the ADPCM block that ends up in the file.
    for (int i = 0; i < c.messages; ++i) EXPECT_EQ(fake.Line("baichuan audio "), "number=5 bytes=528");
    ASSERT_TRUE((*talk)->Close().has_value());
    EXPECT_NE(fake.Line("baichuan id=11 number=6 "), "");

    std::ifstream in(out, std::ios::binary);
    const std::string blocks((std::istreambuf_iterator<char>(in)), {});
    ASSERT_EQ(blocks.size(), 516u * c.messages);
    // The temporary stream is flushed and closed at the end of this statement, before ffmpeg opens
    // the file.
    std::ofstream(dir.File("talk.wav"), std::ios::binary) << ImaWav(blocks);
    auto dec = orvane::testing::Run({"ffmpeg", "-v", "error", "-i", dir.File("talk.wav"), "-f", "s16le", "-"});
    ASSERT_EQ(dec.exit_code, 0) << dec.err;
    ASSERT_EQ(dec.out.size(), 2u * 1025 * c.messages);
    // ffmpeg was asked for little-endian samples, so reading the bytes this way needs a
    // little-endian host.
    const auto* pcm = reinterpret_cast<const std::int16_t*>(dec.out.data());
    int worst = 0;
    for (std::size_t i = 0; i < 1025u * c.messages; ++i) {
      // Each block's step starts from its smallest, and the zero padding after
      // the sine is a jump the step needs a few samples to follow.
      if (i % 1025 < 8 || (i >= sine.size() && i < sine.size() + 16)) continue;
      // Past the sine the block was filled with zeros, so silence is expected there. With one
      // sample sent, indexes 0 to 16 are left out and the other 1008 are compared with 0.
      const int want = i < sine.size() ? sine[i] : 0;
      worst = std::max(worst, std::abs(pcm[i] - want));
    }
    EXPECT_LE(worst, 40) << "worst sample error";
  }
}

TEST(Baichuan, TalkRefusedAndEmptySend) {
  FakeBaichuan fake(json{{"password", "pw"}, {"talk", {{"status", 403}}}});
  auto talk = OpenBaichuanTalk(Context(), "127.0.0.1", fake.port(), "admin", "pw", 0);
  ASSERT_FALSE(talk.has_value());
  // The full text names the operation, while RejectedReason gives the bare reason without that
  // prefix.
  EXPECT_EQ(std::string(talk.error().what()), "reolink talk: the camera refused talk (status 403)");
  EXPECT_EQ(RejectedReason(talk.error()), "the camera refused talk (status 403)");

  // Here the login fails before talk is asked for. The error must still be recognisable as
  // ErrRejected after the talk prefix is added.
  auto refused = OpenBaichuanTalk(Context(), "127.0.0.1", fake.port(), "admin", "wrong", 0);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(Is(refused.error(), ErrRejected));
  EXPECT_EQ(std::string(refused.error().what()).rfind("reolink talk: ", 0), 0u);
}

TEST(Baichuan, AdpcmBlockLayout) {
  EXPECT_EQ(AdpcmEncodeBlock({}), "");
  const std::vector<std::int16_t> one = {-2};
  // -2 is 0xFFFE, stored low byte first as fe ff, and the other two header bytes are zero. A
  // single sample fits in the header, so no codes follow.
  EXPECT_EQ(Hex(AdpcmEncodeBlock(one)), "feff0000");
  // Three codes: the odd one is padded with a zero code in the high bits.
  const std::vector<std::int16_t> four = {0, 7, 7, -32768};
  const std::string b = AdpcmEncodeBlock(four);
  // The header's 4 bytes hold the first sample, and the other three samples take one code each,
  // two to a byte with the earlier one in the low bits: 4 + 2 = 6.
  ASSERT_EQ(b.size(), 6u);
  EXPECT_EQ(std::uint8_t(b[4]) & 0x0f, 4);  // +7 with step 7: exactly the 4 bit
  EXPECT_EQ(std::uint8_t(b[5]) >> 4, 0);
  EXPECT_EQ(std::uint8_t(b[5]) & 0x08, 8);  // the fall is negative
  // A full chunk gives 4 + 1024 / 2 = 516 bytes, the block size that ImaWav writes into its
  // header.
  EXPECT_EQ(AdpcmEncodeBlock(std::vector<std::int16_t>(1025)).size(), 516u);
}

}  // namespace
}  // namespace orvane::control
