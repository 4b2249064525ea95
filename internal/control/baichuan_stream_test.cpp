/*
 * Plays a scripted camera, FakeBaichuan, on the loopback address and checks the frames, errors and
 * text that a stream opened on it gives back. Small helpers build media packets byte by byte, Msg
 * wraps them as JSON messages, and the fake sends them once the stream is open. Tests then call
 * Read until it yields a frame or an error. Where a blocked read has to end, the fake stalls, so a
 * time limit, Close or the context must free it. One test takes its media from ffmpeg instead.
 */
#include "internal/control/baichuan_stream.hpp"

#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "internal/control/baichuan_testing.hpp"
#include "internal/net/conn.hpp"
#include "internal/testing/process.hpp"
#include "internal/testing/temp_dir.hpp"
#include "internal/testing/wait.hpp"

namespace orvane::control {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using nlohmann::json;
using testing::FakeBaichuan;

// Little-endian on any host, since shifts pick the bytes and the casts keep the low eight bits:
// 0x18 gives 18 00 00 00.
std::string Le32(std::uint32_t v) { return {char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; }
std::string Le16(std::uint16_t v) { return {char(v), char(v >> 8)}; }
// Zero bytes are counted from the payload alone, not from the header before it. A payload of 9
// gets (8 - 1) % 8 = 7; the outer modulo keeps a payload of 8 from getting 8 more.
std::string Pad(std::string s, std::size_t payload) { return s + std::string((8 - payload % 8) % 8, '\0'); }

// A fixed part of 24 bytes, then the additional bytes, the payload and its padding. With the 9
// bytes of kNal a packet is 24 + 9 + 7 = 40 bytes.
std::string Video(std::string magic, std::string codec, std::string payload, std::uint32_t micros = 40000,
                  std::string additional = "") {
  return Pad(magic + codec + Le32(std::uint32_t(payload.size())) + Le32(std::uint32_t(additional.size())) +
                 Le32(micros) + Le32(0) + additional + payload,
             payload.size());
}
// The length is written twice in 16 bits, so a payload has to stay under 65536 bytes.
std::string Audio(std::string magic, std::string payload) {
  return Pad(magic + Le16(std::uint16_t(payload.size())) + Le16(std::uint16_t(payload.size())) + payload,
             payload.size());
}
// The fields end after 18 bytes, fps last; resize fills up with zeros to 32, the number written
// after the magic.
std::string Info(std::uint32_t w, std::uint32_t h, int fps) {
  std::string p = "1001" + Le32(32) + Le32(w) + Le32(h) + '\0' + char(fps);
  p.resize(32, '\0');
  return p;
}
std::string Hex(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Unsigned, because a plain char may be signed, and 0xf0 would then shift to a negative index.
  for (unsigned char c : s) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

const std::string kBinary =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<Extension version=\"1.1\">\n<binaryData>1</binaryData>\n</Extension>\n";
// The length is passed because the text starts with zero bytes, which would end a C string at
// once. kAdts needs it too, for the zero at its end.
const std::string kNal = std::string("\0\0\0\1\x65\x88\x84\x21\xa0", 9);  // an IDR slice in Annex-B form
const std::string kAdts = std::string("\xff\xf1\x50\x80\x01\x3f\xfc\x21\x00", 9);

// Hex, because JSON strings must be valid UTF-8 and media bytes are not. With ext left empty, a
// message relies on what an earlier one announced.
json Msg(const std::string& bytes, std::string ext = "") { return {{"extension", ext}, {"hex", Hex(bytes)}}; }

// The defaults suit audio, which is expected without a key flag and with time 0.
struct Want {
  bool video;
  std::string data;
  bool key = false;
  std::uint32_t micros = 0;
};

TEST(BaichuanStream, CutsFramesOutOfMessages) {
  const std::string key_frame = Video("00dc", "H264", kNal, 1234);
  const std::string delta = Video("01dc", "H265", "\0\0\1\x02\x01\xd0"s, 5678);
  // Added up in 32 bits, 24 + 0xFFFFFFF0 + 0x18 gives 32, a believable size that would swallow 8
  // bytes of the packet behind this header. The case expects just the 24 header bytes to be
  // skipped.
  const std::string wrap = "00dcH264" + Le32(0x18) + Le32(0xFFFFFFF0) + Le32(0) + Le32(0);  // 24 + A + P wraps 32 bits
  struct Case {
    const char* name;
    std::vector<json> messages;
    std::vector<Want> want;
    std::string received;  // a part of Received() at the end
  };
  // The first case cuts at byte 5, inside the codec name, and at byte 25, one byte into the
  // payload. Its later messages carry no extension, so the announcement of binary data has to
  // last. Media sent before any announcement must leave no trace, neither as a frame nor in the
  // list of packets.
  const std::vector<Case> cases = {
      {"a packet over three messages",
       {Msg(key_frame.substr(0, 5), kBinary), Msg(key_frame.substr(5, 20)), Msg(key_frame.substr(25))},
       {{true, kNal, true, 1234}},
       "; packets 00dc"},
      {"info, video and AAC in one message",
       {Msg(Info(1920, 1080, 25) + delta + Audio("05wb", kAdts), kBinary)},
       {{true, "\0\0\1\x02\x01\xd0"s, false, 5678}, {false, kAdts}},
       ", a 1920×1080, 25 fps stream; packets 1001 01dc 05wb"},
      {"garbage before a packet", {Msg("0123456789" + key_frame, kBinary)}, {{true, kNal, true, 1234}},
       ", 10 bytes not understood"},
      {"a 16 MiB claim is skipped", {Msg(Video("00dc", "H264", "").substr(0, 8) + Le32(16 << 20) + Le32(0) + Le32(0) +
                                         Le32(0) + key_frame,
                                     kBinary)},
       {{true, kNal, true, 1234}},
       ", 24 bytes not understood"},
      {"lengths that wrap 32 bits are skipped", {Msg(wrap + key_frame, kBinary)}, {{true, kNal, true, 1234}},
       ", 24 bytes not understood"},
      {"no media before binary data is announced",
       {Msg(key_frame, "<?xml version=\"1.0\" ?>\n<Extension version=\"1.1\">\n<channelId>0</channelId>\n</Extension>\n"),
        Msg(key_frame), Msg(delta, kBinary)},
       {{true, "\0\0\1\x02\x01\xd0"s, false, 5678}},
       "; packets 01dc"},
      {"other audio and non-ADTS AAC give no frame",
       {Msg(Audio("01wb", "abcd") + Audio("05wb", "abcdefgh") + key_frame, kBinary)},
       {{true, kNal, true, 1234}},
       "; packets 01wb 05wb 00dc"},
      {"video with an additional header and an unknown codec",
       {Msg(Video("00dc", "MJPG", kNal) + Video("00dc", "H264", kNal, 9, "extra"), kBinary)},
       {{true, kNal, true, 9}},
       "; packets 00dc"},
      {"a frame still arriving", {Msg(key_frame + key_frame.substr(0, 30), kBinary)}, {{true, kNal, true, 1234}},
       "; its first frame (0 KB) was still arriving"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBaichuan fake(json{{"password", "pw"}, {"messages", c.messages}, {"after", "close"}});
    auto s = OpenBaichuanStream(Context(), "127.0.0.1", fake.port(), 0, "admin", "pw", "main");
    ASSERT_TRUE(s.has_value()) << s.error().what();
    std::vector<media::MediaFrame> got;
    // The fake closes after its messages, so Read fails in the end and the loop stops.
    for (;;) {
      auto f = (*s)->Read();
      if (!f) {
        EXPECT_EQ(std::string(f.error().what()).rfind("baichuan: ", 0), 0u) << f.error().what();
        break;
      }
      got.push_back(std::move(*f));
    }
    // Compared after every read: a frame keeps its bytes whatever came later.
    ASSERT_EQ(got.size(), c.want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].Video, c.want[i].video);
      EXPECT_EQ(std::string(got[i].Data.begin(), got[i].Data.end()), c.want[i].data);
      EXPECT_EQ(got[i].Key, c.want[i].key);
      EXPECT_EQ(got[i].Micros, c.want[i].micros);
      // Key frames in the cases are all H264 and the delta is H265, so the key flag tells which
      // codec to expect. A new case has to keep to this.
      EXPECT_EQ(got[i].Codec, c.want[i].video ? (c.want[i].key ? "H264" : "H265") : "AAC");
    }
    EXPECT_NE((*s)->Received().find(c.received), std::string::npos) << (*s)->Received();
    EXPECT_NE(fake.Line("baichuan id=3 "), "");
  }
}

// The extension announces how many leading bytes are encrypted, and encrypt_len makes the fake
// encrypt them. The first 16 of the frame's 40 bytes hold magic, codec and both lengths, so
// without decryption no packet would be found. In the other cases nothing is encrypted, and
// decrypting anyway would ruin the same bytes.
TEST(BaichuanStream, DecryptsTheAnnouncedPrefix) {
  const std::string frame = Video("00dc", "H264", kNal, 7);
  auto ext = [](const std::string& n) {
    return "<?xml version=\"1.0\" ?>\n<Extension version=\"1.1\">\n<binaryData>1</binaryData>\n<encryptLen>" + n +
           "</encryptLen>\n</Extension>\n";
  };
  struct Case {
    const char* name;
    std::string announced;
    int encrypted;
  };
  for (const Case& c : {Case{"prefix encrypted", "16", 16}, Case{"zero: as received", "0", 0},
                        Case{"longer than the data: as received", "99999", 0}, Case{"not a number", "1x", 0}}) {
    SCOPED_TRACE(c.name);
    json m = Msg(frame, ext(c.announced));
    m["encrypt_len"] = c.encrypted;
    FakeBaichuan fake(json{{"password", "pw"}, {"messages", {m}}, {"after", "stall"}});
    auto s = OpenBaichuanStream(Context(), "127.0.0.1", fake.port(), 0, "admin", "pw", "main");
    ASSERT_TRUE(s.has_value()) << s.error().what();
    auto f = (*s)->Read();
    ASSERT_TRUE(f.has_value()) << f.error().what();
    EXPECT_EQ(std::string(f->Data.begin(), f->Data.end()), kNal);
  }
}

// A refused login fails the opening itself, whereas a refused preview leaves an open stream whose
// first Read carries the refusal.
TEST(BaichuanStream, EndsAsTheCameraOrCallerSays) {
  {
    SCOPED_TRACE("refused preview");
    FakeBaichuan fake(json{{"password", "pw"}, {"preview_status", 400}});
    auto s = OpenBaichuanStream(Context(), "127.0.0.1", fake.port(), 1, "admin", "pw", "sub");
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ((*s)->Received(), "no media came");
    auto f = (*s)->Read();
    ASSERT_FALSE(f.has_value());
    EXPECT_EQ(RejectedReason(f.error()),
              "the camera refused the stream (status 400; it may be giving it to another client already)");
    // Connecting uses numbers up to 3, so the preview gets 4. Channel 1 and "sub" differ from what
    // the other tests pass, which shows that both arguments reach the request.
    EXPECT_EQ(fake.Line("baichuan id=3 "),
              "number=4 class=25620 ext=<?xml version=\"1.0\" encoding=\"UTF-8\" ?>|<Extension version=\"1.1\">|"
              "<channelId>1</channelId>|</Extension>| payload=<?xml version=\"1.0\" encoding=\"UTF-8\" ?>|<body>|"
              "<Preview version=\"1.1\">|<channelId>1</channelId>|<handle>0</handle>|<streamType>subStream</streamType>|"
              "</Preview>|</body>|");
  }
  {
    SCOPED_TRACE("refused login");
    FakeBaichuan fake(json{{"password", "pw"}, {"after", "stall"}});
    auto s = OpenBaichuanStream(Context(), "127.0.0.1", fake.port(), 0, "admin", "nope", "main");
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(Is(s.error(), ErrRejected));
    EXPECT_EQ(std::string(s.error().what()).rfind("baichuan: ", 0), 0u);
  }
  // The context given at opening governs the stream afterwards too, so cancelling it must free a
  // Read just as Close does.
  for (const bool by_context : {false, true}) {
    SCOPED_TRACE(by_context ? "the opening context ends" : "Close from another thread");
    FakeBaichuan fake(json{{"password", "pw"}, {"after", "stall"}});
    auto [ctx, cancel] = WithCancel(Context());
    auto s = OpenBaichuanStream(ctx, "127.0.0.1", fake.port(), 0, "admin", "pw", "main", {.keep_alive = 50ms});
    ASSERT_TRUE(s.has_value());
    EXPECT_NE(fake.Line("baichuan id=93 "), "");  // keep-alive while nothing comes
    std::atomic<bool> returned = false;
    // Read may begin before or after the stream is ended. Both orders must give an error, so no
    // signal is needed that it has begun.
    std::thread reader([&] {
      auto f = (*s)->Read();
      EXPECT_FALSE(f.has_value());
      returned = true;
    });
    if (by_context) cancel();
    else (*s)->Close();
    // EXPECT and not ASSERT: returning here would destroy a joinable thread, which terminates the
    // program.
    EXPECT_TRUE(orvane::testing::WaitUntil([&] { return returned.load(); }, 5s));
    // The two Close calls after the join check that it can be repeated, also once the context has
    // ended the stream.
    reader.join();
    (*s)->Close();
    (*s)->Close();
  }
  {
    // Keep-alives answered every 100 ms, and no media after the first frame.
    SCOPED_TRACE("stalled media");
    FakeBaichuan fake(json{{"password", "pw"},
                           {"messages", {Msg(Video("00dc", "H264", kNal), kBinary)}},
                           {"answer_keep_alive", true},
                           {"after", "stall"}});
    // Answers come well inside the 600 ms, so a limit on any traffic would not run out. The limit
    // has to count media alone.
    auto s = OpenBaichuanStream(Context(), "127.0.0.1", fake.port(), 0, "admin", "pw", "main",
                                {.read_limit = 600ms, .keep_alive = 100ms});
    ASSERT_TRUE(s.has_value());
    auto first = (*s)->Read();
    ASSERT_TRUE(first.has_value()) << first.error().what();
    // Written before returned is set and looked at after the join, so it needs no lock.
    std::optional<Result<media::MediaFrame>> next;
    std::atomic<bool> returned = false;
    std::thread reader([&] {
      next = (*s)->Read();
      returned = true;
    });
    // Kept and asserted after the join, because Close must first free a Read that still waits, and
    // leaving early would destroy a joinable thread.
    const bool ended = orvane::testing::WaitUntil([&] { return returned.load(); }, 10s);
    (*s)->Close();
    reader.join();
    ASSERT_TRUE(ended) << "keep-alive answers kept a stream without media open";
    EXPECT_NE(fake.Line("baichuan id=93 "), "");
    ASSERT_FALSE(next->has_value());
    EXPECT_TRUE(Is(next->error(), net::ErrTimeout)) << next->error().what();
    EXPECT_EQ(next->error().what(), "baichuan: no media for 600ms");
  }
  {
    SCOPED_TRACE("a header the reader refuses, named once");
    // A bare 20-byte header that claims 0xFFFFFFF0 = 4294967280 bytes. No body follows, so the
    // reader must refuse on the length instead of waiting for data.
    FakeBaichuan fake(json{{"password", "pw"},
                           {"messages", {{{"raw", Hex("\xF0\xDE\xBC\x0A"s + Le32(3) + Le32(0xFFFFFFF0) + Le32(0) +
                                                       Le16(200) + Le16(0x6614))}}}},
                           {"after", "stall"}});
    auto s = OpenBaichuanStream(Context(), "127.0.0.1", fake.port(), 0, "admin", "pw", "main");
    ASSERT_TRUE(s.has_value());
    auto f = (*s)->Read();
    ASSERT_FALSE(f.has_value());
    // Compared whole, so a prefix added twice would show.
    EXPECT_EQ(f.error().what(), "baichuan: frame of 4294967280 bytes");
  }
  {
    SCOPED_TRACE("silence");
    FakeBaichuan fake(json{{"password", "pw"}, {"after", "stall"}});
    // Here nothing follows the opening, so the read itself times out; the text differs from the
    // stalled media above, where traffic went on.
    auto s = OpenBaichuanStream(Context(), "127.0.0.1", fake.port(), 0, "admin", "pw", "main", {.read_limit = 300ms});
    ASSERT_TRUE(s.has_value());
    auto f = (*s)->Read();
    ASSERT_FALSE(f.has_value());
    EXPECT_TRUE(Is(f.error(), net::ErrTimeout)) << f.error().what();
    EXPECT_EQ(f.error().what(), "baichuan: read: i/o timeout");
  }
}

TEST(BaichuanStream, ReadsFfmpegMadeMediaCutAcrossMessages) {
  if (orvane::testing::FindOnPath("ffmpeg").empty()) GTEST_SKIP() << "ffmpeg is not installed";
  orvane::testing::TempDir dir;
  struct Case {
    const char* codec;
    std::vector<std::string> encode;  // ffmpeg's video output options
  };
  // Both encoders put an access unit delimiter before each picture, which marks the boundaries in
  // a raw stream without a container.
  const Case cases[] = {
      {"H264", {"-c:v", "libx264", "-bsf:v", "h264_metadata=aud=insert", "-f", "h264"}},
      {"H265", {"-c:v", "libx265", "-x265-params", "log-level=error:aud=1", "-f", "hevc"}},
  };
  auto audio = orvane::testing::Run({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "sine=sample_rate=16000", "-t", "2",
                                     "-c:a", "aac", "-f", "adts", dir.File("a.aac")});
  ASSERT_EQ(audio.exit_code, 0) << audio.err;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.codec);
    // 2 s at 25 fps with a key frame every 25 gives the 50 frames and 2 keys counted below. Both
    // rounds write v.es, hence -y.
    std::vector<std::string> argv = {"ffmpeg", "-y", "-v",  "error", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=25",
                                     "-t",     "2",   "-g",    "25", "-pix_fmt", "yuv420p"};
    argv.insert(argv.end(), c.encode.begin(), c.encode.end());
    argv.push_back(dir.File("v.es"));
    auto video = orvane::testing::Run(argv);
    ASSERT_EQ(video.exit_code, 0) << video.err;
    // Small messages: most packets span several.
    FakeBaichuan fake(json{{"password", "pw"},
                           {"media",
                            {{"video", dir.File("v.es")},
                             {"audio", dir.File("a.aac")},
                             {"codec", c.codec},
                             {"realtime", false},
                             {"loop", false},
                             {"chunk", 700}}},
                           {"after", "close"}});
    auto s = OpenBaichuanStream(Context(), "127.0.0.1", fake.port(), 0, "admin", "pw", "main");
    ASSERT_TRUE(s.has_value()) << s.error().what();
    int video_frames = 0, keys = 0, audio_frames = 0;
    std::uint32_t last_micros = 0;
    for (;;) {
      auto f = (*s)->Read();
      if (!f) break;
      if (f->Video) {
        EXPECT_EQ(f->Codec, c.codec);
        // One frame at 25 fps lasts 40000 µs; the first has no predecessor to compare with.
        EXPECT_TRUE(video_frames == 0 || f->Micros == last_micros + 40000);
        last_micros = f->Micros;
        keys += f->Key ? 1 : 0;
        ++video_frames;
      } else {
        // at() throws on an empty frame instead of reading past its end. An ADTS header starts
        // with 0xFF.
        EXPECT_EQ(f->Data.at(0), 0xFF);
        ++audio_frames;
      }
    }
    EXPECT_EQ(video_frames, 50);
    EXPECT_EQ(keys, 2);
    EXPECT_GE(audio_frames, 30);  // 2 s at 16 kHz: 31 frames of 1024 samples
    // A slip where a packet crosses two messages would leave bytes that fit no packet, and they
    // would be named here.
    EXPECT_EQ((*s)->Received().find("not understood"), std::string::npos) << (*s)->Received();
  }
}

// The path counts channels from 1 and the result from 0, so 03 gives 2. Text without such a path
// also gives 0, so 0 does not tell a match from a miss.
TEST(BaichuanStream, ChannelOfURL) {
  EXPECT_EQ(ChannelOfURL("rtsp://cam/Preview_03_main"), 2);
  EXPECT_EQ(ChannelOfURL("rtsp://cam:554/h264Preview_01_sub"), 0);
  EXPECT_EQ(ChannelOfURL("not a url"), 0);
}

}  // namespace
}  // namespace orvane::control
