/*
 * Runs the stream half of the ONVIF driver against a scripted camera on 127.0.0.1. Each camera
 * test builds a JSON script, starts a FakeCamera with it, opens a driver through Open and then
 * calls Streams or SetStreams. Results are checked on the returned values and, for writes, on the
 * request body the camera received. The recorded stream paths have to be set before the first
 * call, since they decide which encoder is main and which is sub. Number parsing is tested without
 * a camera.
 */
#include "internal/control/onvif_streams.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/control/fake_camera_testing.hpp"
#include "internal/control/onvif.hpp"

namespace orvane::control {
namespace {

using nlohmann::json;
using testing::FakeCamera;

// The login has to match the one Open uses. `onvif` overrides the camera's default behaviour; an
// empty object keeps it.
json Script(json onvif = json::object()) {
  return json{{"device", "onvif"}, {"username", "admin"}, {"password", "pw"}, {"onvif", std::move(onvif)}};
}

// Sets stream_paths by hand because OpenONVIF is called directly here. On failure it records the
// error and returns null, so each caller asserts the pointer before using it.
std::unique_ptr<OnvifDriver> Open(FakeCamera& cam, std::string main_path, std::string sub_path) {
  auto d = OpenONVIF(Background(), "127.0.0.1", cam.port(), "admin", "pw");
  if (!d) {
    ADD_FAILURE() << d.error().what();
    return nullptr;
  }
  (*d)->stream_paths = {std::move(main_path), std::move(sub_path)};
  return std::move(*d);
}

// Builds a profile with a fixed codec and fixed rates. Giving two profiles the same `encoder`
// makes them share one encoder.
std::string Media1Profile(const std::string& token, const std::string& encoder, int width, int height) {
  return fmt::format(
      "<Profiles token=\"{}\"><tt:VideoEncoderConfiguration token=\"{}\"><tt:Encoding>H264</tt:Encoding>"
      "<tt:Resolution><tt:Width>{}</tt:Width><tt:Height>{}</tt:Height></tt:Resolution><tt:RateControl>"
      "<tt:FrameRateLimit>25</tt:FrameRateLimit><tt:BitrateLimit>1024</tt:BitrateLimit></tt:RateControl>"
      "</tt:VideoEncoderConfiguration></Profiles>",
      token, encoder, width, height);
}

TEST(OnvifNumber, RoundsHalvesAwayAndRefusesWhatIsNotA32BitNumber) {
  struct Case {
    const char* text;
    std::int64_t want;
  };
  // 2147483647 is the largest value let through and 2147483648 the first refused. "NaN" and "Inf"
  // parse as floating-point numbers and must still give 0.
  for (const Case& c : {Case{" 29.97 ", 30}, Case{"2.5", 3}, Case{"-2.5", -3}, Case{"25", 25}, Case{"NaN", 0},
                        Case{"Inf", 0}, Case{"-inf", 0}, Case{"1e30", 0}, Case{"2147483648", 0},
                        Case{"2147483647", 2147483647}, Case{"abc", 0}, Case{"", 0}, Case{"12fps", 0}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(OnvifNumber(c.text), c.want);
  }
  // The tab separates like a blank; the 0 and the "x" are dropped.
  EXPECT_EQ(OnvifNumbers(" 30\t25 0 x 15 "), (std::vector<std::int64_t>{30, 25, 15}));
}

TEST(OnvifStreams, NamesEncodersByAddressThenBySize) {
  // pA and pC share encX, so two encoders remain, both 640×360. Nothing but profile order can tell
  // them apart, which makes encX main.
  const std::string three_on_two = "<GetProfilesResponse xmlns=\"http://www.onvif.org/ver10/media/wsdl\">" +
                                   Media1Profile("pA", "encX", 640, 360) + Media1Profile("pB", "encY", 640, 360) +
                                   Media1Profile("pC", "encX", 640, 360) + "</GetProfilesResponse>";
  struct Case {
    const char* name;
    json onvif;
    std::string main_path, sub_path;
    std::vector<std::pair<std::string, std::int64_t>> want;  // stream, width, in the order listed
  };
  // In the first case the addresses win over the size: the 640 encoder is main, and the larger one
  // stays first in the list as sub. In the case without a sub URL, "/b" names the 640 encoder; the
  // 1920 one gets the name sub by size and is then dropped.
  const Case cases[] = {
      {"swapped paths", {{"stream_paths", {{"prof0", "/stream2"}, {"prof1", "/stream1?a=b"}}}}, "/stream1?a=b",
       "/stream2", {{"sub", 1920}, {"main", 640}}},
      {"main and sub on one path", {{"stream_paths", {{"prof0", "/same"}, {"prof1", "/same"}}}}, "/same", "/same",
       {{"main", 1920}, {"sub", 640}}},
      {"no address matches: the larger is main", {{"stream_paths", {{"prof0", "/a"}, {"prof1", "/b"}}}}, "/x", "/y",
       {{"main", 1920}, {"sub", 640}}},
      {"no sub URL: main only", {{"stream_paths", {{"prof0", "/a"}, {"prof1", "/b"}}}}, "/b", "", {{"main", 640}}},
      {"three profiles on two encoders, equal sizes keep profile order", {{"replies", {{"GetProfiles", three_on_two}}}},
       "/x", "/y", {{"main", 640}, {"sub", 640}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCamera cam(Script(c.onvif), 0, false);
    auto d = Open(cam, c.main_path, c.sub_path);
    ASSERT_TRUE(d);
    auto streams = d->Streams(Background());
    ASSERT_TRUE(streams) << streams.error().what();
    std::vector<std::pair<std::string, std::int64_t>> got;
    for (const auto& s : *streams) got.emplace_back(s.Stream, s.Width);
    EXPECT_EQ(got, c.want);
  }
}

TEST(OnvifStreams, ReadsModesOfMedia2AndMedia1) {
  struct Case {
    const char* name;
    json onvif;
    std::vector<std::string> codecs;
    // Empty `rates` stands for a frame-rate range, checked below by its length and first value.
    std::vector<std::int64_t> rates, bitrates_front_back;
  };
  // Listing "media2" among the services switches the driver to media 2, which gives single frame
  // rates and a codec per option. The default script stays on media 1, where only h264 is read.
  const Case cases[] = {
      {"media 2", {{"services", {"device", "media", "media2", "ptz", "imaging", "events"}}}, {"h264", "h265"},
       {30, 25, 15}, {128, 8192}},
      {"media 1", json::object(), {"h264"}, {}, {128, 8192}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCamera cam(Script(c.onvif), 0, false);
    auto d = Open(cam, "/main", "/sub");
    ASSERT_TRUE(d);
    auto streams = d->Streams(Background());
    ASSERT_TRUE(streams && streams->size() == 2) << (streams ? "" : streams.error().what());
    const StreamVideo& main = (*streams)[0];
    EXPECT_EQ(main.Stream, "main");
    EXPECT_EQ(main.Codec, "h264");
    EXPECT_EQ(main.FrameRate, 25);
    EXPECT_EQ(main.BitRate, 4096);
    // The camera reports 50 frames between key frames at 25 fps, which is 2 s.
    EXPECT_DOUBLE_EQ(main.KeyInterval, 2);
    EXPECT_EQ(main.KeyFramesMin, 1);
    EXPECT_EQ(main.KeyFramesMax, 400);
    const StreamMode* m = main.Mode(1920, 1080);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->Codecs, c.codecs);
    if (c.rates.empty()) {
      ASSERT_EQ(m->FrameRates.size(), 30u);  // 30 down to 1
      EXPECT_EQ(m->FrameRates.front(), 30);
    } else {
      EXPECT_EQ(m->FrameRates, c.rates);
    }
    // The ladder cut to the camera's range: 128 is its lowest and 8192 its highest step.
    EXPECT_EQ(m->BitRates.front(), c.bitrates_front_back[0]);
    EXPECT_EQ(m->BitRates.back(), c.bitrates_front_back[1]);
    EXPECT_EQ(m->KeyIntervals, (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6, 8, 10}));
    EXPECT_EQ(main.Modes.front().Width, 1920);  // largest first
  }
}

// The frame-rate range of -5 to 2147483647 must shrink to 1000 down to 1 instead of filling the
// memory.
TEST(OnvifStreams, HostileNumbersStayBounded) {
  const std::string options =
      "<GetVideoEncoderConfigurationOptionsResponse xmlns=\"http://www.onvif.org/ver10/media/wsdl\"><Options><tt:H264>"
      "<tt:ResolutionsAvailable><tt:Width>1920</tt:Width><tt:Height>1080</tt:Height></tt:ResolutionsAvailable>"
      "<tt:FrameRateRange><tt:Min>-5</tt:Min><tt:Max>2147483647</tt:Max></tt:FrameRateRange></tt:H264></Options>"
      "</GetVideoEncoderConfigurationOptionsResponse>";
  const std::string profiles = "<GetProfilesResponse xmlns=\"http://www.onvif.org/ver10/media/wsdl\">" +
                               Media1Profile("p", "e", 1920, 1080) + "</GetProfilesResponse>";
  std::string nan_profiles = profiles;
  // ">25<" occurs once in the text, as the FrameRateLimit, so only the current frame rate becomes
  // unreadable.
  nan_profiles.replace(nan_profiles.find(">25<"), 4, ">NaN<");
  for (const auto& [name, reply] : {std::pair{"2^31 - 1 fps", profiles}, std::pair{"NaN fps", nan_profiles}}) {
    SCOPED_TRACE(name);
    FakeCamera cam(Script({{"replies", {{"GetProfiles", reply}, {"GetVideoEncoderConfigurationOptions", options}}}}), 0,
                   false);
    auto d = Open(cam, "/main", "");
    ASSERT_TRUE(d);
    auto streams = d->Streams(Background());
    ASSERT_TRUE(streams && streams->size() == 1);
    const StreamMode* m = (*streams)[0].Mode(1920, 1080);
    ASSERT_NE(m, nullptr);
    // Exactly 1000 in both cases: the unreadable current rate, read as 0, adds no entry of its
    // own.
    EXPECT_EQ(m->FrameRates.size(), 1000u);
    EXPECT_EQ(m->FrameRates.front(), 1000);
    EXPECT_EQ(m->FrameRates.back(), 1);
  }
}

TEST(OnvifStreams, WritesTheEditedConfigurationWhole) {
// The children keep the schema namespace while Configuration moves to the media one, so each child
// declares its own xmlns in the expected text.
#define TT " xmlns=\"http://www.onvif.org/ver10/schema\""
  struct Case {
    const char* name;
    json onvif;
    StreamVideo wanted;
    std::string golden;
  };
  // The first case names only a codec; size, rates and the GovLength of 50 come back unchanged. In
  // the second, 50 frames at 25 fps become 30 at 15 fps, and the Extension-free media 1 body ends
  // with ForcePersistence.
  const Case cases[] = {
      {"media 2: a codec change sets Profile Main",
       {{"services", {"device", "media", "media2"}}},
       StreamVideo{.Stream = "main", .Codec = "h265"},
       "<SetVideoEncoderConfiguration xmlns=\"http://www.onvif.org/ver20/media/wsdl\">"
       "<Configuration token=\"enc0\" GovLength=\"50\" Profile=\"Main\"><Name" TT ">e0</Name>"
       "<Encoding" TT ">H265</Encoding><Resolution" TT "><Width>1920</Width><Height>1080</Height></Resolution>"
       "<RateControl" TT " ConstantBitRate=\"false\"><FrameRateLimit>25</FrameRateLimit><BitrateLimit>4096</BitrateLimit>"
       "</RateControl><Quality" TT ">5</Quality></Configuration></SetVideoEncoderConfiguration>"},
      {"media 1: frame rate, key frames scaled", json::object(), StreamVideo{.Stream = "main", .FrameRate = 15},
       "<SetVideoEncoderConfiguration xmlns=\"http://www.onvif.org/ver10/media/wsdl\"><Configuration token=\"enc0\">"
       "<Name" TT ">e0</Name><Encoding" TT ">H264</Encoding><Resolution" TT "><Width>1920</Width><Height>1080</Height>"
       "</Resolution><Quality" TT ">5</Quality><RateControl" TT "><FrameRateLimit>15</FrameRateLimit>"
       "<EncodingInterval>1</EncodingInterval><BitrateLimit>4096</BitrateLimit></RateControl><H264" TT ">"
       "<GovLength>30</GovLength><H264Profile>High</H264Profile></H264></Configuration>"
       "<ForcePersistence>true</ForcePersistence></SetVideoEncoderConfiguration>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCamera cam(Script(c.onvif));
    auto d = Open(cam, "/main", "/sub");
    ASSERT_TRUE(d);
    auto st = d->SetStreams(Background(), {c.wanted});
    ASSERT_TRUE(st) << st.error().what();
    EXPECT_EQ(cam.Line("onvif SetVideoEncoderConfiguration "), c.golden);
    // Reads the camera again to see that the write took hold. An empty codec or a 0 in `wanted`
    // meant "leave it", so the old value is expected.
    auto streams = d->Streams(Background());
    ASSERT_TRUE(streams);
    EXPECT_EQ((*streams)[0].Codec, c.wanted.Codec.empty() ? "h264" : c.wanted.Codec);
    EXPECT_EQ((*streams)[0].FrameRate, c.wanted.FrameRate ? c.wanted.FrameRate : 25);
  }
#undef TT
}

TEST(OnvifStreams, ChecksAllBeforeWritingAndNoticesAChangeThatDidNotStay) {
  {
    FakeCamera cam(Script(), 0, false);
    auto d = Open(cam, "/main", "/sub");
    ASSERT_TRUE(d);
    // The main change is valid by itself and comes first, so it would reach the camera if streams
    // were checked and written one at a time.
    auto st = d->SetStreams(Background(), {StreamVideo{.Stream = "main", .FrameRate = 15},
                                           StreamVideo{.Stream = "sub", .Width = 1234, .Height = 5}});
    ASSERT_FALSE(st);
    EXPECT_EQ(RejectedReason(st.error()).value_or(""), "the camera's sub stream can't be 1234×5");
    EXPECT_EQ((*d->Streams(Background()))[0].FrameRate, 25);  // main untouched
    EXPECT_TRUE(Is(d->SetStreams(Background(), {StreamVideo{.Stream = "third"}}).error(), ErrUnsupported));
  }
  // This camera answers the write but keeps its old configuration, which only the read-back after
  // the write can notice.
  FakeCamera cam(Script({{"apply_sets", false}}), 0, false);
  auto d = Open(cam, "/main", "/sub");
  ASSERT_TRUE(d);
  auto st = d->SetStreams(Background(), {StreamVideo{.Stream = "main", .Width = 1280, .Height = 720}});
  ASSERT_FALSE(st);
  EXPECT_EQ(RejectedReason(st.error()).value_or(""),
            "the camera answered the change but its main stream stayed H264 1920×1080");
}

}  // namespace
}  // namespace orvane::control
