/*
 * Runs the talk channel against a fake camera on loopback and reads the fake's log to learn what
 * reached it. The integer encoding is checked on bytes alone, the audio test opens talk through a
 * driver and then a second time directly, and the failure table has the fake spoil one reply per
 * round. Log lines are fetched by prefix in order of arrival, so expectations that share a prefix
 * must stand in the order of sending.
 */
#include "internal/control/foscam_talk.hpp"

#include <gtest/gtest.h>

#include "internal/control/fake_camera_testing.hpp"
#include "internal/control/foscam.hpp"

namespace orvane::control {
namespace {

using json = nlohmann::json;
using testing::FakeCamera;

json Script(const std::string& bad = "") {
  json s{{"device", "foscam"}, {"username", "admin"}, {"password", "pa ss&1"}};
  if (!bad.empty()) s["talk"] = {{"bad", bad}};
  return s;
}

// Gives n samples as the fake logs them, low byte first. The masks keep a negative sample to its
// two bytes: -16000 is 0xc180 and comes out as "80c1". The caller keeps from + n within the
// vector.
std::string HexLE(const std::vector<std::int16_t>& samples, std::size_t from, std::size_t n) {
  std::string out;
  for (std::size_t i = from; i < from + n; ++i) out += fmt::format("{:02x}{:02x}", samples[i] & 0xff, (samples[i] >> 8) & 0xff);
  return out;
}

TEST(FoscamTalk, DerInteger) {
  // Leading zero bytes go, but a number whose top bit is set gets one back, since DER would
  // otherwise read it as negative: 80 becomes 00 80. Zero itself keeps a single byte.
  EXPECT_EQ(DerInteger(std::string("\x01\x00\x01", 3)), std::string("\x02\x03\x01\x00\x01", 5));
  EXPECT_EQ(DerInteger(std::string("\x00\x00\x7f", 3)), std::string("\x02\x01\x7f", 3));
  EXPECT_EQ(DerInteger(std::string("\x80", 1)), std::string("\x02\x02\x00\x80", 4));
  EXPECT_EQ(DerInteger(std::string(2, '\0')), std::string("\x02\x01\x00", 3));
  // 200 bytes don't fit the short length form, which ends at 127, so the length takes two bytes,
  // 81 c8, and the whole is 3 + 200 = 203.
  const std::string long_int = DerInteger(std::string(200, '\x11'));
  EXPECT_EQ(long_int.substr(0, 3), std::string("\x02\x81\xc8", 3));
  EXPECT_EQ(long_int.size(), 203u);
}

TEST(FoscamTalk, SendsAudioTheCameraDecrypts) {
  FakeCamera cam(Script());
  auto driver = OpenFoscam(Background(), "127.0.0.1", cam.port(), "admin", "pa ss&1");
  ASSERT_TRUE(driver) << driver.error().what();
  auto talker = (*driver)->OpenTalk(Background());
  ASSERT_TRUE(talker) << talker.error().what();
  EXPECT_EQ((*talker)->SampleRate(), 8000);
  EXPECT_EQ((*talker)->ChunkSamples(), 480);
  const std::string key = cam.Line("talk key ");
  EXPECT_EQ(key.size(), 148u);  // the 74-byte DER key in hex
  EXPECT_EQ(cam.Line("talk login "), "admin ok=1");

  std::vector<std::int16_t> samples(1000);
  // The ramp runs from -16000 to 20963, so both signs are covered and no sample repeats. The
  // unsigned subtraction wraps for small i, and the cast brings the negative value back.
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::int16_t>(i * 37 - 16000);
  ASSERT_TRUE((*talker)->Send(samples));
  ASSERT_TRUE((*talker)->Send({}));  // nothing to send
  // 1000 samples split into frames of 480, 480 and 40, which are 960, 960 and 80 bytes. The short
  // tail goes out at its own length, not padded to a full chunk.
  EXPECT_EQ(cam.Line("talk audio "), "960 " + HexLE(samples, 0, 480) + " zeros=1");
  EXPECT_EQ(cam.Line("talk audio "), "960 " + HexLE(samples, 480, 480) + " zeros=1");
  EXPECT_EQ(cam.Line("talk audio "), "80 " + HexLE(samples, 960, 40) + " zeros=1");
  ASSERT_TRUE((*talker)->Close());
  EXPECT_EQ(cam.Line("talk close "), "admin flag=0");

  // A second channel of the same process uses the same key pair.
  auto again = OpenFoscamTalk(Background(), "127.0.0.1", cam.port(), "admin", "pa ss&1");
  ASSERT_TRUE(again) << again.error().what();
  EXPECT_EQ(cam.Line("talk key "), key);
  ASSERT_TRUE((*again)->Close());
}

TEST(FoscamTalk, BadRepliesEndTheOpening) {
  struct Case {
    const char* bad;
    const char* text;
    bool rejected;
  };
  const Case cases[] = {
      {"key_size", "foscam talk: unexpected key exchange reply (command 0x258, 128 bytes)", false},
      {"key_length", "foscam talk: unexpected session key", false},
      {"login_size", "foscam talk: unexpected talk-open reply (command 0x14)", false},
      {"refuse", "foscam talk: the camera refused talk (result -1)", true},
      {"huge", "foscam talk: FOSC frame of 5000 bytes", false},
      {"magic", "foscam talk: not a FOSC frame", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bad);
    FakeCamera cam(Script(c.bad), 0, false);
    auto t = OpenFoscamTalk(Background(), "127.0.0.1", cam.port(), "admin", "pa ss&1");
    ASSERT_FALSE(t);
    EXPECT_EQ(std::string(t.error().what()), c.text);
    // A reason is expected just where the camera itself said no; malformed replies are plain
    // errors, so a caller can tell the two apart.
    EXPECT_EQ(RejectedReason(t.error()).has_value(), c.rejected);
  }
  // Checked before anything is sent: no camera listens here.
  auto long_name = OpenFoscamTalk(Background(), "127.0.0.1", 1, std::string(64, 'a'), "pw");
  ASSERT_FALSE(long_name);
  EXPECT_EQ(RejectedReason(long_name.error()).value_or(""),
            "Foscam talk needs a username and password of at most 63 bytes");
  auto refused = OpenFoscamTalk(Background(), "127.0.0.1", 1, "admin", "pw");
  ASSERT_FALSE(refused);
  EXPECT_FALSE(std::string(refused.error().what()).starts_with("foscam talk: "));  // a connection failure as it came
}

}  // namespace
}  // namespace orvane::control
