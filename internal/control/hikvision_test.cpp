/*
 * Runs the driver against a scripted fake camera and checks both the results and the requests it
 * logs. Script builds the fake's configuration and Open connects to it with matching login data.
 * Tests that look at traffic read the log line by line, so lines from earlier steps must be
 * consumed first; RequestsUntilMarker does this by sending a known request and collecting what
 * came before it. Replies can be replaced per method and path to play out refusals and failures.
 */
#include "internal/control/hikvision.hpp"

#include <gtest/gtest.h>

#include "internal/control/fake_camera_testing.hpp"
#include "internal/control/onvif_streams.hpp"

namespace orvane::control {
namespace {

using json = nlohmann::json;
using testing::FakeCamera;

// The isapi argument carries what a test changes, such as presets or canned answers. The user name
// and password must agree with those that Open sends.
json Script(json isapi = json::object(), json auth = {"digest"}) {
  return {{"device", "hikvision"}, {"username", "admin"}, {"password", "pw"}, {"auth", std::move(auth)},
          {"qop", "auth"},         {"isapi", std::move(isapi)}};
}

// The fixed main path gives channel 1 and main id 101, so expected request paths below contain
// those numbers. An empty sub leaves the sub stream out.
Result<std::unique_ptr<HikvisionDriver>> Open(FakeCamera& cam, const std::string& sub = "rtsp://cam/Streaming/channels/102",
                                              const std::string& password = "pw") {
  return OpenHikvision(Background(), "127.0.0.1", cam.port(), "/Streaming/channels/101", sub, "admin", password);
}

// The requests the fake logged up to (not including) a marker request made
// now, so a test can see what was not sent.
std::vector<std::string> RequestsUntilMarker(FakeCamera& cam, HikvisionDriver& d) {
  (void)d.Isapi(Background(), "GET", "/ISAPI/marker", "");
  // Reading takes lines out of the log, so a second call starts after the first call's marker.
  std::vector<std::string> out;
  for (;;) {
    std::string line = cam.Line("isapi ");
    // An empty line means nothing more arrived, so the loop must end there too. ADD_FAILURE is
    // used because the ASSERT macros can't be used in a function that returns a value.
    if (line.empty() || line.starts_with("GET /ISAPI/marker")) {
      if (line.empty()) ADD_FAILURE() << "the marker request never came";
      return out;
    }
    out.push_back(line);
  }
}

TEST(Hikvision, StreamIDs) {
  struct Case {
    const char* main;
    const char* sub;
    HikvisionStreamIDs want;
  };
  // The cases cover both path forms, letters in any case and the fallbacks. "/CH3/Sub/av_stream"
  // reads as 302, so the channel is 3 and the main id is rebuilt as 301. "/live" holds no id and
  // falls back to channel 1. The sub id 403 is kept although 402 would be the default. The
  // twenty-digit number doesn't fit an int, counts as 0 and gives the defaults.
  const Case cases[] = {
      {"/Streaming/channels/101", "rtsp://cam:554/Streaming/channels/102", {1, 101, 102}},
      {"/ch2/main", "", {2, 201, 202}},
      {"/CH3/Sub/av_stream", "rtsp://cam/ch3/SUB", {3, 301, 302}},
      {"/live", "rtsp://cam/other?x=1", {1, 101, 102}},
      {"/Streaming/channels/102", "", {1, 101, 102}},
      {"/ISAPI/Streaming/Channels/401", "rtsp://cam/Streaming/Channels/403?transportmode=unicast", {4, 401, 403}},
      {"/channels/99", "", {1, 101, 102}},  // below 100: not a streaming id
      {"/channels/99999999999999999999", "", {1, 101, 102}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.main);
    const auto got = HikvisionStreamIDsOf(c.main, c.sub);
    EXPECT_EQ(got.channel, c.want.channel);
    EXPECT_EQ(got.main, c.want.main);
    EXPECT_EQ(got.sub, c.want.sub);
  }
  // An IPv6 host needs brackets, or its colons would run into the port.
  EXPECT_EQ(ProbeBase("::1", 80), "http://[::1]:80");
  EXPECT_EQ(ProbeBase("cam", 443), "https://cam:443");
}

TEST(Hikvision, OpensWithEitherLoginAndRefusesOthers) {
  // Each pass offers a single scheme, so the login has to work with that one alone.
  for (const char* scheme : {"basic", "digest"}) {
    SCOPED_TRACE(scheme);
    FakeCamera cam(Script({}, {scheme}), 0, false);
    auto d = Open(cam, "");
    ASSERT_TRUE(d) << d.error().what();
    const DeviceInfo info = (*d)->Info();
    EXPECT_EQ(info.Vendor, "hikvision");
    EXPECT_EQ(info.Port, cam.port());
    EXPECT_EQ(info.Model, "DS-2DE2A404IW");
    EXPECT_EQ(info.Firmware, "V5.7.3");
    EXPECT_EQ((*d)->streams[1], 0);  // no sub URL: no sub stream
  }
  FakeCamera cam(Script(), 0, false);
  // The login client's own error must come through, not ErrNotThisProtocol, though no device
  // information was read.
  auto wrong = Open(cam, "", "nope");
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(Is(wrong.error(), ErrRejected)) << wrong.error().what();

  // A 200 reply from some other web server isn't enough: the body must be a DeviceInfo document.
  FakeCamera other(Script({{"answers", {{"GET /ISAPI/System/deviceInfo", {{"body", "<html>router</html>"}}}}}}), 0, false);
  auto not_hik = Open(other);
  ASSERT_FALSE(not_hik);
  EXPECT_TRUE(Is(not_hik.error(), ErrNotThisProtocol)) << not_hik.error().what();
}

// Tests Isapi through GoTo, which passes its errors on unchanged and drops the document.
TEST(Hikvision, IsapiOutcomes) {
  const std::string ns = std::string(kHikvisionNamespace);
  auto status = [&](const char* code, const char* text, const char* sub) {
    return fmt::format("<ResponseStatus version=\"2.0\" xmlns=\"{}\"><statusCode>{}</statusCode>"
                       "<statusString>{}</statusString><subStatusCode>{}</subStatusCode></ResponseStatus>",
                       ns, code, text, sub);
  };
  struct Case {
    const char* name;
    int status;
    std::string body;
    // If ok is set, the two fields after it aren't checked.
    bool ok;
    bool unsupported;
    const char* rejected;  // the refusal's text, or empty
  };
  // The refusals show that the body counts before the HTTP status: "Device Busy" comes with a 200
  // and still fails. The spaces around "Invalid Content" must be trimmed from the message, and an
  // empty sub-status must leave no brackets behind.
  const Case cases[] = {
      {"status 1", 200, status("1", "OK", "ok"), true, false, ""},
      {"status 7 (reboot needed)", 200, status("7", "Reboot Required", "rebootRequired"), true, false, ""},
      {"notSupport in any case", 403, status("4", "Invalid Operation", "NOTSUPPORT"), false, true, ""},
      {"404 with a ResponseStatus", 404, status("4", "Invalid Operation", "badURL"), false, true, ""},
      {"bare 404", 404, "not here", false, true, ""},
      {"refusal with a sub-status", 400, status("6", " Invalid Content ", "badParameters"), false, false,
       "the camera refused: Invalid Content (badParameters)"},
      {"refusal without a sub-status", 200, status("4", "Device Busy", ""), false, false,
       "the camera refused: Device Busy"},
      {"2xx that is not XML", 204, "", true, false, ""},
      {"other status", 500, "<html>oops</html>", false, false, "the camera answered HTTP 500"},
  };
  json answers = json::object();
  // Gives each case its own preset id, counted from 1, so a single fake can serve them all: the
  // first case answers presets/1/goto, the second presets/2/goto.
  for (std::size_t i = 0; i < std::size(cases); ++i)
    answers[fmt::format("PUT /ISAPI/PTZCtrl/channels/1/presets/{}/goto", i + 1)] = {{"status", cases[i].status},
                                                                                    {"body", cases[i].body}};
  FakeCamera cam(Script({{"answers", answers}}), 0, false);
  auto d = Open(cam);
  ASSERT_TRUE(d) << d.error().what();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    auto st = (*d)->GoTo(Background(), Preset{.ID = std::to_string(i + 1)});
    ASSERT_EQ(st.has_value(), c.ok) << (st ? "" : st.error().what());
    if (c.ok) continue;
    // Compares in both directions, so a plain refusal must not pass for ErrUnsupported either.
    EXPECT_EQ(Is(st.error(), ErrUnsupported), c.unsupported) << st.error().what();
    if (*c.rejected) {
      EXPECT_EQ(RejectedReason(st.error()).value_or("(none)"), c.rejected);
    }
  }
}

TEST(Hikvision, MovesSendSpeedsInTheVendorNamespace) {
  FakeCamera cam(Script());
  auto d = Open(cam);
  ASSERT_TRUE(d) << d.error().what();
  // Takes the request made by opening out of the log; otherwise the first comparison in the loop
  // would meet it instead of a move.
  ASSERT_TRUE(cam.Line("isapi ").starts_with("GET /ISAPI/System/deviceInfo"));
  struct Case {
    Action action;
    double speed;
    int pan, tilt, zoom;
  };
  // Speed 0 and speed -1 both stand for half speed, giving 50 and -50. 0.004 rounds to 0 and is
  // raised to 1, so "upLeft" sends pan -1 and tilt 1. 7 is cut to 100.
  const Case cases[] = {
      {{"move", "up"}, 0, 0, 50, 0},           {{"move", "left"}, 0.25, -25, 0, 0},
      {{"move", "downRight"}, 1, 100, -100, 0}, {{"move", "upLeft"}, 0.004, -1, 1, 0},
      {{"move", "right"}, 7, 100, 0, 0},        {{"zoomIn", ""}, 0.5, 0, 0, 50},
      {{"zoomOut", ""}, -1, 0, 0, -50},
  };
  const std::string prefix = "PUT /ISAPI/PTZCtrl/channels/1/continuous <?xml version=\"1.0\" encoding=\"UTF-8\"?>";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action.Kind + " " + c.action.Direction);
    ASSERT_TRUE((*d)->Start(Background(), c.action, c.speed));
    // Compares the whole line, so element order, namespace and XML declaration are pinned along
    // with the numbers.
    EXPECT_EQ(cam.Line("isapi "), fmt::format("{}<PTZData version=\"2.0\" xmlns=\"http://www.hikvision.com/ver20/"
                                              "XMLSchema\"><pan>{}</pan><tilt>{}</tilt><zoom>{}</zoom></PTZData>",
                                              prefix, c.pan, c.tilt, c.zoom));
  }
  // Stopping a zoom sends zero for pan and tilt as well.
  ASSERT_TRUE((*d)->Stop(Background(), {"zoomIn", ""}));
  EXPECT_NE(cam.Line("isapi ").find("<pan>0</pan><tilt>0</tilt><zoom>0</zoom>"), std::string::npos);
  // Focus kinds must be refused by Start rather than sent as a move.
  for (const char* kind : {"focusFar", "focusNear"}) {
    auto st = (*d)->Start(Background(), {kind, ""}, 1);
    ASSERT_FALSE(st);
    EXPECT_TRUE(Is(st.error(), ErrUnsupported));
  }
  EXPECT_TRUE(Is((*d)->SetLens(Background(), "zoom", 1).error(), ErrUnsupported));
  EXPECT_TRUE(Is((*d)->OpenTalk(Background()).error(), ErrUnsupported));
}

TEST(Hikvision, FeaturesAndPresets) {
  // Preset 2 has no enabled element and counts as in use, while preset 3 is disabled. That leaves
  // 3 as the lowest free slot for the save below.
  FakeCamera cam(Script({{"presets", json::array({{{"id", "1"}, {"name", "Gate"}, {"enabled", "true"}},
                                                   {{"id", "2"}, {"name", "Door"}},
                                                   {{"id", "3"}, {"name", "Old"}, {"enabled", "false"}},
                                                   {{"id", "4"}, {"name", "Yard"}, {"enabled", "true"}}})}}));
  auto d = Open(cam);
  ASSERT_TRUE(d) << d.error().what();
  auto f = (*d)->Features(Background());
  ASSERT_TRUE(f) << f.error().what();
  EXPECT_TRUE(f->PanTilt && f->Zoom && f->Presets && f->Speed);
  EXPECT_FALSE(f->Focus || f->Settings || f->Talk);
  EXPECT_EQ(f->PresetNaming, "onvif");

  auto list = (*d)->Presets(Background());
  ASSERT_TRUE(list) << list.error().what();
  ASSERT_EQ(list->size(), 3u);  // the disabled preset 3 is not in use
  EXPECT_EQ((*list)[1].ID, "2");
  EXPECT_EQ((*list)[1].Name, "Door");

  auto saved = (*d)->SavePreset(Background(), "Back <&> door", std::nullopt);
  ASSERT_TRUE(saved) << saved.error().what();
  EXPECT_EQ(saved->ID, "3");
  // The caller gets the name as typed; the escaped form appears only in the request.
  EXPECT_EQ(saved->Name, "Back <&> door");
  auto sent = RequestsUntilMarker(cam, **d);
  // Guards the call to back(), which is undefined on an empty vector.
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back(),
            "PUT /ISAPI/PTZCtrl/channels/1/presets/3 <?xml version=\"1.0\" encoding=\"UTF-8\"?><PTZPreset "
            "version=\"2.0\" xmlns=\"http://www.hikvision.com/ver20/XMLSchema\"><id>3</id><presetName>Back "
            "&lt;&amp;&gt; door</presetName></PTZPreset>");

  // Passing an existing preset reuses its slot, although slot 1 is taken.
  auto over = (*d)->SavePreset(Background(), "Gate", Preset{.ID = "1", .Name = "Gate"});
  ASSERT_TRUE(over);
  EXPECT_EQ(over->ID, "1");
  // "1/../2" begins with a digit and would change the request path, so the whole id has to be an
  // integer.
  for (const char* bad : {"", "one", "1/../2"}) {
    auto st = (*d)->DeletePreset(Background(), Preset{.ID = bad});
    ASSERT_FALSE(st);
    EXPECT_EQ(RejectedReason(st.error()).value_or(""), "no such preset");
  }
  // The unreadable id turns into slot 0, so the refusal is the one for a full list and not "no
  // such preset".
  auto bad_existing = (*d)->SavePreset(Background(), "X", Preset{.ID = "x"});
  ASSERT_FALSE(bad_existing);
  EXPECT_EQ(RejectedReason(bad_existing.error()).value_or(""), "no free preset slot");
  ASSERT_TRUE((*d)->DeletePreset(Background(), Preset{.ID = "4"}));
  sent = RequestsUntilMarker(cam, **d);
  ASSERT_FALSE(sent.empty());
  // The line ends in a space because nothing follows the path: a delete has no body, not even the
  // XML declaration.
  EXPECT_EQ(sent.back(), "DELETE /ISAPI/PTZCtrl/channels/1/presets/4 ");
}

TEST(Hikvision, FullPresetListAndNoPTZ) {
  json presets = json::array();
  // Fills all the slots SavePreset searches, 1 to 32. The entries have no enabled element, so they
  // count as in use.
  for (int i = 1; i <= 32; ++i) presets.push_back({{"id", std::to_string(i)}, {"name", "p"}});
  FakeCamera cam(Script({{"presets", presets},
                         {"answers", {{"GET /ISAPI/PTZCtrl/channels/1/capabilities",
                                       {{"status", 403},
                                        {"body", "<ResponseStatus><statusCode>4</statusCode>"
                                                 "<subStatusCode>notSupport</subStatusCode></ResponseStatus>"}}}}}}),
                 0, false);
  auto d = Open(cam);
  ASSERT_TRUE(d);
  auto full = (*d)->SavePreset(Background(), "new", std::nullopt);
  ASSERT_FALSE(full);
  EXPECT_EQ(RejectedReason(full.error()).value_or(""), "no free preset slot");
  // The scripted refusal says notSupport, so Features still succeeds and merely leaves pan, tilt,
  // zoom and presets off.
  auto f = (*d)->Features(Background());
  ASSERT_TRUE(f) << f.error().what();
  EXPECT_EQ(f->Protocol, "hikvision");
  EXPECT_TRUE(f->Speed);
  EXPECT_FALSE(f->PanTilt || f->Zoom || f->Presets);
}

TEST(Hikvision, StreamsWithCapabilities) {
  FakeCamera cam(Script(), 0, false);
  auto d = Open(cam);
  ASSERT_TRUE(d);
  auto streams = (*d)->Streams(Background());
  ASSERT_TRUE(streams) << streams.error().what();
  ASSERT_EQ(streams->size(), 2u);
  const StreamVideo& main = (*streams)[0];
  EXPECT_EQ(main.Stream, "main");
  EXPECT_EQ(main.Codec, "h264");
  EXPECT_EQ(main.Width, 1920);
  // The camera counts in hundredths, so 2500 in its document is 25 here.
  EXPECT_EQ(main.FrameRate, 25);
  EXPECT_EQ(main.BitRate, 4096);  // VBR: the upper cap
  // Two seconds at 25 frames per second correspond to a key-frame distance of 50.
  EXPECT_DOUBLE_EQ(main.KeyInterval, 2);
  EXPECT_EQ(main.KeyFramesMin, 1);
  EXPECT_EQ(main.KeyFramesMax, 400);
  const StreamMode* m = main.Mode(1280, 720);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->Codecs, (std::vector<std::string>{"h264", "h265"}));  // MJPEG is not a stream codec
  EXPECT_EQ(m->FrameRates, (std::vector<std::int64_t>{25, 1}));     // 1250 and 50 are not whole rates
  // The expected list comes from the same helper, so this checks that the camera's limits, 256 and
  // 8192, reach it.
  EXPECT_EQ(m->BitRates, BitrateLadder(256, 8192));
  EXPECT_EQ(m->KeyIntervals, KeyIntervalChoices());
  const StreamVideo& sub = (*streams)[1];
  EXPECT_EQ(sub.BitRate, 512);  // CBR: the constant rate
  EXPECT_EQ(sub.FrameRate, 15);
  EXPECT_DOUBLE_EQ(sub.KeyInterval, 2);
  EXPECT_EQ(sub.Modes.size(), 2u);
}

TEST(Hikvision, StreamsWithoutCapabilitiesAndFailingStreams) {
  // A minimal document without a quality control type, so the bit rate comes from vbrUpperCap.
  const std::string odd_gov = R"(<StreamingChannel><id>101</id><Video><videoCodecType>H.265</videoCodecType>
<videoResolutionWidth>2560</videoResolutionWidth><videoResolutionHeight>1440</videoResolutionHeight>
<maxFrameRate>2500</maxFrameRate><vbrUpperCap>6144</vbrUpperCap><GovLength>33</GovLength></Video></StreamingChannel>)";
  {
    // With the capabilities failing, the stream must still be read from its settings alone.
    FakeCamera cam(Script({{"streams", {{"101", odd_gov}}},
                           {"answers", {{"GET /ISAPI/Streaming/channels/101/capabilities", {{"status", 500}}}}}}),
                   0, false);
    auto d = Open(cam);
    ASSERT_TRUE(d);
    auto streams = (*d)->Streams(Background());
    ASSERT_TRUE(streams) << streams.error().what();
    const StreamVideo& main = streams->front();
    EXPECT_EQ(main.Codec, "h265");
    // 33 frames at 25 per second are 1.32 seconds, which shows the rounding to hundredths.
    EXPECT_DOUBLE_EQ(main.KeyInterval, 1.32);
    EXPECT_EQ(main.KeyFramesMax, 0);  // no range known
    ASSERT_EQ(main.Modes.size(), 1u);  // only the current size
    EXPECT_TRUE(main.Modes[0].KeyIntervals.empty());
  }
  {
    // A failing sub stream is dropped and the call still succeeds with the main stream.
    FakeCamera cam(Script({{"answers", {{"GET /ISAPI/Streaming/channels/102", {{"status", 500}}}}}}), 0, false);
    auto d = Open(cam);
    ASSERT_TRUE(d);
    auto streams = (*d)->Streams(Background());
    ASSERT_TRUE(streams) << streams.error().what();
    ASSERT_EQ(streams->size(), 1u);
    EXPECT_EQ(streams->front().Stream, "main");
  }
  {
    // The main stream's failure is passed on, even though the sub stream could be read.
    FakeCamera cam(Script({{"answers", {{"GET /ISAPI/Streaming/channels/101", {{"status", 500}}}}}}), 0, false);
    auto d = Open(cam);
    ASSERT_TRUE(d);
    auto streams = (*d)->Streams(Background());
    ASSERT_FALSE(streams);
    EXPECT_EQ(RejectedReason(streams.error()).value_or(""), "the camera answered HTTP 500");
  }
}

TEST(Hikvision, SetStreamsWritesTheDocumentBackWithTheChangedValues) {
  FakeCamera cam(Script());
  auto d = Open(cam);
  ASSERT_TRUE(d);
  // Codec and frame rate are left unset; the document below shows that they keep the camera's
  // H.264 and 2500.
  StreamVideo want{.Stream = "main", .Width = 1280, .Height = 720, .BitRate = 2048, .KeyInterval = 4};
  ASSERT_TRUE((*d)->SetStreams(Background(), {want}));
  // Keeps the last PUT in the log; the reads before and after it are passed over.
  std::string put;
  for (const auto& line : RequestsUntilMarker(cam, **d))
    if (line.starts_with("PUT ")) put = line;
  // Unknown children (SmartCodec, fixedQuality) and the namespace go back as
  // they came; VBR changes the upper cap, not the constant rate; 4 s at 25 fps.
  EXPECT_EQ(put,
            "PUT /ISAPI/Streaming/channels/101 <?xml version=\"1.0\" encoding=\"UTF-8\"?><StreamingChannel "
            "xmlns=\"http://www.hikvision.com/ver20/XMLSchema\" version=\"2.0\"><id>101</id><channelName>Camera "
            "01</channelName><enabled>true</enabled><Video><enabled>true</enabled><videoInputChannelID>1</"
            "videoInputChannelID><videoCodecType>H.264</videoCodecType><videoScanType>progressive</videoScanType>"
            "<videoResolutionWidth>1280</videoResolutionWidth><videoResolutionHeight>720</videoResolutionHeight>"
            "<videoQualityControlType>VBR</videoQualityControlType><constantBitRate>4096</constantBitRate>"
            "<fixedQuality>60</fixedQuality><vbrUpperCap>2048</vbrUpperCap><maxFrameRate>2500</maxFrameRate>"
            "<GovLength>100</GovLength><SmartCodec><enabled>false</enabled></SmartCodec></Video></StreamingChannel>");
  // Reads the streams again through the driver, so the written values must also parse back to what
  // was asked for.
  auto after = (*d)->Streams(Background());
  ASSERT_TRUE(after);
  EXPECT_EQ(after->front().Width, 1280);
  EXPECT_EQ(after->front().BitRate, 2048);
  EXPECT_DOUBLE_EQ(after->front().KeyInterval, 4);
}

TEST(Hikvision, SetStreamsRefusals) {
  {
    // One stream out of range: nothing is written, also not the valid one.
    FakeCamera cam(Script());
    auto d = Open(cam);
    ASSERT_TRUE(d);
    // The main change could be applied by itself; the sub size of 4000×3000 is what makes the call
    // fail. Listing the valid stream first shows that it isn't written before the second one is
    // checked.
    auto st = (*d)->SetStreams(Background(), {StreamVideo{.Stream = "main", .FrameRate = 1},
                                              StreamVideo{.Stream = "sub", .Width = 4000, .Height = 3000}});
    ASSERT_FALSE(st);
    EXPECT_TRUE(RejectedReason(st.error())) << st.error().what();
    for (const auto& line : RequestsUntilMarker(cam, **d)) EXPECT_FALSE(line.starts_with("PUT ")) << line;
  }
  {
    // With this setting the fake accepts the write but goes on reporting its old values, so only
    // the read-back can notice.
    FakeCamera cam(Script({{"keep_streams", true}}), 0, false);
    auto d = Open(cam);
    ASSERT_TRUE(d);
    auto st = (*d)->SetStreams(Background(), {StreamVideo{.Stream = "main", .Codec = "h265", .Width = 640, .Height = 360}});
    ASSERT_FALSE(st);
    // The message names what the camera still reports, not what was asked for, with the codec in
    // capitals.
    EXPECT_EQ(RejectedReason(st.error()).value_or(st.error().what()),
              "the camera answered the change but its main stream stayed H264 1920×1080");
  }
}

}  // namespace
}  // namespace orvane::control
