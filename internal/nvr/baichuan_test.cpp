/*
 * Runs ingest's probe through BaichuanSource against a fake camera on a loopback address. The
 * small helpers build the camera's binary frames byte by byte, and each case sends them as hex in
 * the fake's configuration. A case expects either a list of codecs or an exact error text.
 */
#include "internal/nvr/baichuan.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/control/baichuan_testing.hpp"
#include "internal/control/control.hpp"

namespace orvane::nvr {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Lowest byte first: 1920 is 0x780 and becomes 80 07 00 00.
std::string Le32(std::uint32_t v) { return {char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; }
std::string Hex(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}
// Fills up to a multiple of 8 counted on the payload alone, without the header: 9 bytes get 7
// zeros, 24 get none.
std::string Pad(std::string s, std::size_t payload) { return s + std::string((8 - payload % 8) % 8, '\0'); }

const std::string kBinary =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<Extension version=\"1.1\">\n<binaryData>1</binaryData>\n</Extension>\n";

TEST(ProbeBaichuan, NamesTheCodecsOrSaysWhatCame) {
  using namespace std::string_literals;
  // The s suffix keeps the zero bytes, at which a plain literal would end. It holds an H.264 SPS,
  // PPS and IDR slice, each after a start code.
  const std::string key = "\0\0\0\1\x67\x42\xc0\x1e\xd9\0\0\0\1\x68\xce\x3c\x80\0\0\0\1\x65\x88\x84"s;
  const std::string video = Pad("00dcH264" + Le32(std::uint32_t(key.size())) + Le32(0) + Le32(0) + Le32(0) + key,
                                key.size());
  const std::string adts = "\xff\xf1\x50\x80\x01\x3f\xfc\x21\x00"s;
  // The 9-byte size is written twice, each time as a low and a high byte.
  const std::string aac = Pad("05wb" + std::string{char(adts.size()), 0, char(adts.size()), 0} + adts, adts.size());
  // The width, height and 25 written here come back in the expected error as "1920×1080, 25 fps".
  // The fields fill 18 bytes and the resize pads them to 32.
  std::string info = "1001" + Le32(32) + Le32(1920) + Le32(1080) + '\0' + char(25);
  info.resize(32, '\0');

  struct Case {
    const char* name;
    json cfg;
    std::string password;
    std::vector<std::string> codecs;  // empty: `error`
    std::string error;
  };
  const Case cases[] = {
      {"video and audio", {{"password", "pw"}, {"messages", {{{"extension", kBinary}, {"hex", Hex(video + aac)}}}}},
       "pw", {"H264", "MPEG-4 Audio"}},
      {"no whole frame in time",
       {{"password", "pw"}, {"messages", {{{"extension", kBinary}, {"hex", Hex(info + video.substr(0, 30))}}}}}, "pw",
       {},
       "logged in, but no whole video frame came in time: 0 KB came at 0 KB/s, a 1920×1080, 25 fps stream; its "
       "first frame (0 KB) was still arriving"},
      {"refused login", {{"password", "pw"}}, "wrong", {}, "baichuan: the camera rejected the username or password"},
  };
  const std::string address = "127.0.0." + std::to_string(100 + getpid() % 80);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    control::testing::FakeBaichuan fake(c.cfg, address, 9000);
    if (fake.port() == 0) GTEST_SKIP() << address << ":9000 is taken";
    // The case with a cut-off frame (30 of 48 bytes) waits until this limit runs out.
    auto [ctx, cancel] = WithTimeout(Context(), 1500ms);
    auto got = ingest::ProbeBaichuan(ctx, "rtsp://" + address + "/Preview_01_main", "admin", c.password, "main",
                                     BaichuanSource());
    if (c.codecs.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(std::string(got.error().what()), c.error);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().what();
    EXPECT_EQ(*got, c.codecs);
  }
  // The URL parses with an empty host, and the message must show it without "admin:secret".
  auto no_host = ingest::ProbeBaichuan(Context(), "rtsp://admin:secret@/x", "admin", "pw", "main", BaichuanSource());
  ASSERT_FALSE(no_host.has_value());
  EXPECT_EQ(std::string(no_host.error().what()), "camera URL rtsp:///x has no host");
}

}  // namespace
}  // namespace orvane::nvr
