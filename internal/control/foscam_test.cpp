/*
 * Drives the Foscam driver over HTTP against a fake camera whose replies are scripted in JSON, and
 * checks both what the driver returns and which commands reached the camera. The command checks
 * rest on the order of the fake's log: a marker command closes a step, so traffic from opening or
 * from an earlier step has to be drained or allowed for. XML parsing and query building are tested
 * without a camera. The last two tests go one level up, through Connect, with the fixed ports
 * rerouted to fakes and a gate that holds the vendor's attempt back until ONVIF has answered.
 */
#include "internal/control/foscam.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include "internal/control/connect.hpp"
#include "internal/control/control_testing.hpp"
#include "internal/control/fake_camera_testing.hpp"
#include "internal/control/toolkit.hpp"
#include "internal/net/conn.hpp"

namespace orvane::control {
namespace {

using json = nlohmann::json;
using testing::FakeCamera;
using namespace std::chrono;
using namespace std::chrono_literals;

// The foscam object carries a test's deviations from the fake's normal behaviour. The default
// password matches the one in Open; a test that changes one has to change the other, unless it
// wants the login refused.
json Script(json foscam = json::object(), std::string password = "pw") {
  return {{"device", "foscam"}, {"username", "admin"}, {"password", std::move(password)}, {"foscam", std::move(foscam)}};
}

Result<std::unique_ptr<FoscamDriver>> Open(FakeCamera& cam, const std::string& password = "pw") {
  return OpenFoscam(Background(), "127.0.0.1", cam.port(), "admin", password);
}

// The commands the fake logged up to (not including) a marker command sent
// now, so a test can see what was not sent.
std::vector<std::string> CommandsUntilMarker(FakeCamera& cam, FoscamDriver& d) {
  (void)d.cgi.Command(Background(), "marker", {});
  // The marker's own result is dropped because its log line is what counts. Reading uses the log
  // up, so the next call starts behind this marker and sees just the commands sent in between.
  std::vector<std::string> out;
  for (;;) {
    std::string line = cam.Line("foscam ");
    if (line.empty() || line.starts_with("marker")) {
      // An empty line means the fake logged nothing more in time. The test is failed here and the
      // loop left, as waiting on would never find the marker.
      if (line.empty()) ADD_FAILURE() << "the marker command never came";
      return out;
    }
    out.push_back(line);
  }
}

// The parser has no error result: damaged input yields whatever was complete before the damage,
// and a page that is no CGI reply yields an empty map.
TEST(Foscam, ParseFlatXML) {
  struct Case {
    const char* name;
    const char* body;
    FlatMap want;
  };
  // Elements without text are left out, not stored as empty. Text counts only while its name is
  // open: in <a>1<b>2</b>3</a> the end of b closes the name, so the 3 is lost and a stays "1". At
  // a mismatched end tag the text already read is kept (b is "2"), while an unknown entity spoils
  // the text it stands in, so b is missing there.
  const Case cases[] = {
      {"plain", "<?xml version=\"1.0\"?><CGI_Result>\n <result>0</result>\n <a> x &amp; y </a><empty></empty></CGI_Result>",
       {{"result", "0"}, {"a", "x & y"}}},
      {"prefixes dropped, repeats joined", "<r xmlns:f=\"u\"><f:p>1</f:p><p>2</p><!-- c --><p><![CDATA[3]]></p></r>",
       {{"p", "123"}}},
      {"deeper text ignored, an inner end ends the name", "<r><a>1<b>2</b>3</a></r>", {{"a", "1"}}},
      {"self-closing child", "<r><a/><b x='1'>2</b></r>", {{"b", "2"}}},
      {"stops at a mismatched end tag", "<r><a>1</a><b>2</c><d>3</d></r>", {{"a", "1"}, {"b", "2"}}},
      {"stops at an unknown entity", "<r><a>1</a><b>&nbsp;</b><c>3</c></r>", {{"a", "1"}}},
      {"stops in a broken tag", "<r><a>1</a><b", {{"a", "1"}}},
      {"HTML page", "<html><head><meta charset=utf-8><title>404</title></head></html>", {}},
      {"not XML", "result=0", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseFlatXML(c.body), c.want);
  }
}

TEST(Foscam, QueryKeysInByteOrderEscapedAsForms) {
  // Byte order puts capitals before small letters, hence GOP ahead of bitRate. In form escaping a
  // space turns into +, so a real + has to be sent as %2B or it would arrive as a space; ä goes
  // out as its two UTF-8 bytes.
  EXPECT_EQ(FoscamQuery({{"cmd", "setX"}, {"bitRate", "1"}, {"GOP", "50"}, {"usr", "ä"}, {"pwd", "a&b+c d/~"}}),
            "GOP=50&bitRate=1&cmd=setX&pwd=a%26b%2Bc+d%2F~&usr=%C3%A4");
  // Parameters are a flat list of names and values in turn. The trailing "odd" has no value and is
  // dropped.
  FoscamCGI cgi("::1", 88, "admin", "pw");
  // A parameter cannot replace the login; the IPv6 host is bracketed.
  EXPECT_EQ(cgi.URL("getDevInfo", {"usr", "x", "odd"}),
            "http://[::1]:88/cgi-bin/CGIProxy.fcgi?cmd=getDevInfo&pwd=pw&usr=admin");
}

TEST(Foscam, CommandOutcomes) {
  // 3 << 19 is 1.5 MiB of padding, enough to pass the 1 MiB cut. The product name stands before
  // the padding, so it survives while the closing tags are lost.
  const std::string big = "<CGI_Result><result>0</result><productName>Big</productName><pad>" +
                          std::string(3 << 19, 'x') + "</pad></CGI_Result>";
  FakeCamera cam(Script({{"replies", {{"ptzGotoPresetPoint", {{"result", "-1"}}}}},
                         {"raw", {{"getMirrorAndFlipSetting", "<CGI_Result><nothing/></CGI_Result>"}, {"getBig", big}}}},
                        "a&b+c d"));
  auto d = Open(cam, "a&b+c d");  // the password travels escaped and arrives whole
  ASSERT_TRUE(d) << d.error().what();
  EXPECT_EQ((*d)->Info().Model, "FI9928P");
  EXPECT_EQ((*d)->Info().Firmware, "2.84.2.33");
  EXPECT_EQ((*d)->Info().Vendor, "foscam");

  // A negative result is a refusal by the camera and carries the command and code. A reply without
  // any result, as in the next step, means instead that the other side doesn't speak this
  // protocol.
  auto go = (*d)->GoTo(Background(), Preset{.ID = "Gate"});
  ASSERT_FALSE(go);
  EXPECT_EQ(RejectedReason(go.error()).value_or(""), "the camera refused ptzGotoPresetPoint (result -1)");
  auto none = (*d)->cgi.Command(Background(), "getMirrorAndFlipSetting", {});
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), ErrNotThisProtocol));
  // Past 1 MiB the body is cut and read as far as it goes.
  auto cut = (*d)->cgi.Command(Background(), "getBig", {});
  ASSERT_TRUE(cut) << cut.error().what();
  EXPECT_EQ(cut->at("productName"), "Big");

  // A wrong password has to come out as a rejection whether or not the fake answers it with HTTP
  // status 401.
  for (bool with_401 : {false, true}) {
    SCOPED_TRACE(with_401);
    FakeCamera locked(Script({{"login_401", with_401}}), 0, false);
    auto wrong = Open(locked, "nope");
    ASSERT_FALSE(wrong);
    EXPECT_TRUE(Is(wrong.error(), ErrRejected)) << wrong.error().what();
  }
  FakeCamera web(Script({{"html", true}}), 0, false);
  auto html = Open(web);
  ASSERT_FALSE(html);
  EXPECT_TRUE(Is(html.error(), ErrNotThisProtocol)) << html.error().what();

  // The port is read before the fake dies, so the next command meets a port where nobody answers.
  // The password is part of the request URL, which is why the error text is searched for it.
  const int dead = cam.port();
  cam.Kill();
  FoscamCGI gone("127.0.0.1", dead, "admin", "secret-pw");
  auto down = gone.Command(Background(), "getDevInfo", {});
  ASSERT_FALSE(down);
  EXPECT_TRUE(IsConnectionError(down.error())) << down.error().what();
  EXPECT_EQ(std::string(down.error().what()).find("secret-pw"), std::string::npos) << down.error().what();
}

TEST(Foscam, FeaturesPresetsAndMoves) {
  // The list has 20 entries, three written out and P3 to P19. The first 16 end at P15, and without
  // the empty one 15 presets are left.
  json points = json::array({"TopMost", "", "Gate"});
  for (int i = 3; i < 20; ++i) points.push_back("P" + std::to_string(i));
  FakeCamera cam(Script({{"points", points}}));
  auto d = Open(cam);
  ASSERT_TRUE(d);
  auto f = (*d)->Features(Background());
  ASSERT_TRUE(f) << f.error().what();
  EXPECT_TRUE(f->PanTilt && f->Presets && f->Talk && f->Settings);
  EXPECT_FALSE(f->Zoom || f->Focus || f->Speed);
  EXPECT_EQ(f->PresetNaming, "foscam");

  auto list = (*d)->Presets(Background());
  ASSERT_TRUE(list) << list.error().what();
  ASSERT_EQ(list->size(), 15u);  // the first 16 points, the empty one skipped
  EXPECT_TRUE(list->front().BuiltIn);
  EXPECT_EQ((*list)[1].ID, "Gate");
  EXPECT_FALSE((*list)[1].BuiltIn);
  EXPECT_EQ(list->back().Name, "P15");

  // The speed of 0.3 has no counterpart on the wire, as the camera reports no speed feature. Stop
  // picks its command by the kind of motion: pan and tilt, zoom and focus each have their own.
  ASSERT_TRUE((*d)->Start(Background(), {"move", "downLeft"}, 0.3));
  ASSERT_TRUE((*d)->Stop(Background(), {"move", "downLeft"}));
  ASSERT_TRUE((*d)->Start(Background(), {"zoomIn", ""}, 1));
  ASSERT_TRUE((*d)->Stop(Background(), {"zoomIn", ""}));
  ASSERT_TRUE((*d)->Stop(Background(), {"focusNear", ""}));
  auto sent = CommandsUntilMarker(cam, **d);
  // Opening the driver and reading features and presets left commands in the log too, so just the
  // last five are compared. They must be adjacent, so an extra command between them would fail the
  // test.
  ASSERT_GE(sent.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(sent.end() - 5, sent.end()),
            (std::vector<std::string>{"ptzMoveBottomLeft ", "ptzStopRun ", "zoomIn ", "zoomStop ", "focusStop "}));
}

TEST(Foscam, PresetNamesAreCheckedBeforeAnythingIsSent) {
  FakeCamera cam(Script());
  auto d = Open(cam);
  ASSERT_TRUE(d);
  // The length bounds are probed from both sides, with 0 and 21 characters. "Tür" shows that
  // letters outside ASCII are refused even where they are letters in the user's language.
  const std::pair<std::string, const char*> bad[] = {
      {"", "a Foscam preset name has 1–20 characters"},
      {std::string(21, 'a'), "a Foscam preset name has 1–20 characters"},
      {"front-door", "a Foscam preset name has only letters A–Z, digits and _"},
      {"Tür", "a Foscam preset name has only letters A–Z, digits and _"},
  };
  for (const auto& [name, reason] : bad) {
    SCOPED_TRACE(name);
    auto p = (*d)->SavePreset(Background(), name, std::nullopt);
    ASSERT_FALSE(p);
    EXPECT_EQ(RejectedReason(p.error()).value_or(""), reason);
  }
  // This name is exactly 20 characters long and uses capitals, small letters, digits and the
  // underscore, so it sits on the upper limit of what is allowed.
  auto ok = (*d)->SavePreset(Background(), "Gate_2b_OK_123456789", std::nullopt);
  ASSERT_TRUE(ok) << ok.error().what();
  EXPECT_EQ(ok->ID, "Gate_2b_OK_123456789");
  // The log still holds everything since the driver was opened. Had one of the bad names been
  // sent, its add command would turn up here and match neither form.
  for (const auto& line : CommandsUntilMarker(cam, **d)) EXPECT_TRUE(line.starts_with("getDevInfo") || line == "ptzAddPresetPoint name=Gate_2b_OK_123456789") << line;
}

TEST(Foscam, PresetSequences) {
  // The scripted codes make one step fail for a given name: deleting A gives 4, deleting Busy
  // gives 3 and adding Full gives 5. Other names behave normally, and the fake keeps its list up
  // to date.
  FakeCamera cam(Script({{"points", {"A", "Old", "Busy"}},
                         {"delete_results", {{"A", "4"}, {"Busy", "3"}}},
                         {"add_results", {{"Full", "5"}}}}));
  auto d = Open(cam);
  ASSERT_TRUE(d);
  struct Case {
    const char* name;
    std::optional<Preset> existing;
    const char* new_name;
    const char* reason;  // empty: success
    std::vector<std::string> sent;
  };
  // The cases share one camera and depend on their order. The second renames Old to New, the third
  // overwrites that New, and the fifth fails because New is still there. A rename adds before it
  // deletes, so a failure can't lose the old point; in the first case deleting A fails and the
  // freshly added B is removed again. An overwrite can't work that way, since the name is taken
  // until the old point is gone.
  const Case cases[] = {
      {"rename undone when the old point is kept", Preset{.ID = "A", .Name = "A"}, "B",
       "A is built in or used by a cruise, so it can't be deleted",
       {"ptzAddPresetPoint name=B", "ptzDeletePresetPoint name=A", "ptzDeletePresetPoint name=B"}},
      {"rename", Preset{.ID = "Old", .Name = "Old"}, "New", "",
       {"ptzAddPresetPoint name=New", "ptzDeletePresetPoint name=Old"}},
      {"overwrite deletes first", Preset{.ID = "New", .Name = "New"}, "New", "",
       {"ptzDeletePresetPoint name=New", "ptzAddPresetPoint name=New"}},
      {"overwrite of the start-up point", Preset{.ID = "Busy", .Name = "Busy"}, "Busy",
       "Busy is where the camera turns after its start-up self-test; choose another preset for that in the camera's "
       "settings first",
       {"ptzDeletePresetPoint name=Busy"}},
      {"name taken", std::nullopt, "New", "a preset named New already exists", {"ptzAddPresetPoint name=New"}},
      {"other add code", std::nullopt, "Full", "couldn't save Full: code 5; the list holds at most 16",
       {"ptzAddPresetPoint name=Full"}},
  };
  (void)CommandsUntilMarker(cam, **d);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = (*d)->SavePreset(Background(), c.new_name, c.existing);
    // An empty reason stands for success. A failure without a rejection reason is compared by its
    // plain error text instead.
    if (*c.reason) {
      ASSERT_FALSE(p);
      EXPECT_EQ(RejectedReason(p.error()).value_or(p.error().what()), c.reason);
    } else {
      ASSERT_TRUE(p) << p.error().what();
      EXPECT_EQ(p->Name, c.new_name);
    }
    // The whole list is compared, so a command too many fails as surely as one missing, for
    // instance an add after the delete of Busy was refused.
    EXPECT_EQ(CommandsUntilMarker(cam, **d), c.sent);
  }
  auto gone = (*d)->DeletePreset(Background(), Preset{.ID = "Nope", .Name = "Nope"});
  ASSERT_FALSE(gone);
  EXPECT_EQ(RejectedReason(gone.error()).value_or(""), "there is no preset Nope");
}

TEST(Foscam, SettingsAndChanges) {
  // Infrared is read from two replies: mode 1 is manual, and the lamp state then decides between
  // on and off. With both at 1 the choice is "on".
  FakeCamera cam(Script({{"replies", {{"getInfraLedConfig", {{"mode", "1"}}}, {"getDevState", {{"infraLedState", "1"}}}}}}));
  auto d = Open(cam);
  ASSERT_TRUE(d);
  auto s = (*d)->Settings(Background());
  ASSERT_TRUE(s);
  ASSERT_EQ(s->size(), 3u);
  EXPECT_EQ((*s)[0].ID, "infrared");
  EXPECT_EQ((*s)[0].Choice, "on");
  EXPECT_EQ((*s)[1].ID, "statusLight");
  EXPECT_TRUE((*s)[1].On);
  EXPECT_EQ((*s)[2].ID, "speakerVolume");
  EXPECT_EQ((*s)[2].Level, 50);
  (void)CommandsUntilMarker(cam, **d);

  struct Case {
    Setting setting;
    std::vector<std::string> sent;
  };
  // Volumes are clamped to 0 to 100, so 150 is sent as 100 and -5 as 0, without an error.
  // Switching infrared off takes two commands in this order, manual mode first and then the lamp;
  // automatic needs just the mode.
  const Case cases[] = {
      {{.ID = "speakerVolume", .Level = 150}, {"setAudioVolume volume=100"}},
      {{.ID = "speakerVolume", .Level = -5}, {"setAudioVolume volume=0"}},
      {{.ID = "statusLight", .On = false}, {"setLedEnableState isEnable=0"}},
      {{.ID = "infrared", .Choice = "off"}, {"setInfraLedConfig mode=1", "closeInfraLed "}},
      {{.ID = "infrared", .Choice = "auto"}, {"setInfraLedConfig mode=0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting.ID);
    ASSERT_TRUE((*d)->Change(Background(), c.setting));
    EXPECT_EQ(CommandsUntilMarker(cam, **d), c.sent);
  }
  // An unknown choice of a known setting and an unknown setting end in the same error.
  EXPECT_TRUE(Is((*d)->Change(Background(), {.ID = "infrared", .Choice = "blink"}).error(), ErrUnsupported));
  EXPECT_TRUE(Is((*d)->Change(Background(), {.ID = "dayNight"}).error(), ErrUnsupported));
}

// A setting the camera refuses is left out; one it is too slow to tell
// fails the whole list, which would otherwise look complete.
TEST(Foscam, SettingsAreWholeOrFail) {
  struct Case {
    const char* name;
    json foscam;
    std::vector<std::string> ids;  // empty: the list fails as a camera that did not answer
  };
  const Case cases[] = {
      {"volume refused", {{"replies", {{"getAudioVolume", {{"result", "-1"}}}}}}, {"infrared", "statusLight"}},
      {"status light slow", {{"delays_ms", {{"getLedEnableState", 3000}}}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCamera cam(Script(c.foscam), 0, false);
    auto d = Open(cam);
    ASSERT_TRUE(d);
    // The limit starts after the driver is open, so it covers just the reading of the settings.
    // One second is well below the 3000 ms delay of the slow case, yet has to be enough for the
    // other case to finish.
    auto [ctx, cancel] = WithTimeout(Background(), 1s);
    auto s = (*d)->Settings(ctx);
    cancel();
    // No ids means the read must fail as unreachable. A shorter list would be the wrong outcome
    // here, so its size is printed if one comes back.
    if (c.ids.empty()) {
      ASSERT_FALSE(s) << s->size() << " settings";
      EXPECT_TRUE(IsUnreachable(s.error())) << s.error().what();
      continue;
    }
    ASSERT_TRUE(s) << s.error().what();
    std::vector<std::string> ids;
    for (const auto& setting : *s) ids.push_back(setting.ID);
    EXPECT_EQ(ids, c.ids);
  }
}

TEST(Foscam, StreamsFromTheCGI) {
  // The two streams are treated differently: a sub stream whose type command is refused is left
  // out, while the same failure on the main stream, tested further down, fails the whole read.
  FakeCamera cam(Script({{"replies", {{"getSubVideoStreamType", {{"result", "-1"}}}}}}), 0, false);
  auto d = Open(cam);
  ASSERT_TRUE(d);
  auto streams = (*d)->Streams(Background());
  ASSERT_TRUE(streams) << streams.error().what();
  ASSERT_EQ(streams->size(), 1u);  // the sub stream's type command failed
  const StreamVideo& main = streams->front();
  EXPECT_EQ(main.Width, 1920);
  EXPECT_EQ(main.BitRate, 2048);
  EXPECT_DOUBLE_EQ(main.KeyInterval, 2);
  EXPECT_EQ(main.KeyFramesMax, 100);
  ASSERT_NE(main.Mode(1920, 1080), nullptr);
  EXPECT_EQ(main.Mode(1920, 1080)->BitRates.size(), 12u);
  // The sizes of the camera's own parameter sets (1920×1080, 1280×720,
  // 640×360 and 640×480), not every smaller size of the table, which the
  // camera may refuse.
  std::vector<std::pair<std::int64_t, std::int64_t>> sizes;
  for (const auto& m : main.Modes) sizes.emplace_back(m.Width, m.Height);
  // Sorted because this test is about which sizes are offered, not about their order.
  std::sort(sizes.begin(), sizes.end());
  EXPECT_EQ(sizes,
            (std::vector<std::pair<std::int64_t, std::int64_t>>{{640, 360}, {640, 480}, {1280, 720}, {1920, 1080}}));
  ASSERT_NE(main.Mode(1280, 720), nullptr);
  // The choice of bit rates depends on the size: 10 at 1280×720 against 12 at 1920×1080.
  EXPECT_EQ(main.Mode(1280, 720)->BitRates.size(), 10u);
  EXPECT_EQ(main.Mode(1280, 720)->FrameRates.front(), 30);

  FakeCamera odd(Script({{"replies",
                          {{"getMainVideoStreamType", {{"result", "-3"}}},
                           {"getSubVideoStreamParam", {{"resolution0", "5"}}}}}}),
                 0, false);
  auto o = Open(odd);
  ASSERT_TRUE(o);
  auto failed = (*o)->Streams(Background());
  ASSERT_FALSE(failed);  // a failing main type command fails the read
  EXPECT_EQ(RejectedReason(failed.error()).value_or(""), "the camera refused getMainVideoStreamType (result -3)");

  // A frame rate of 0 leaves no way to turn a frame count into seconds, so the key interval is
  // given as 0 and the stream is still listed.
  FakeCamera no_rate(Script({{"replies",
                              {{"getVideoStreamParam", {{"frameRate0", "0"}}}, {"getSubVideoStreamParam", {{"resolution0", "5"}}}}}}),
                     0, false);
  auto n = Open(no_rate);
  ASSERT_TRUE(n);
  auto read = (*n)->Streams(Background());
  ASSERT_TRUE(read) << read.error().what();
  ASSERT_EQ(read->size(), 1u);  // code 5 is no size: the sub stream is left out
  EXPECT_EQ(read->front().KeyInterval, 0);
}

TEST(Foscam, SetStreamsSendsUnchangedValuesBackRaw) {
  FakeCamera cam(Script());
  auto d = Open(cam);
  ASSERT_TRUE(d);
  // Fields left at their defaults mean no change, so just the frame rate is new here. The command
  // always carries the full set of values, and the rest comes from the camera's present ones. A
  // GOP of 30 at 15 frames a second is a key frame every 2 seconds.
  ASSERT_TRUE((*d)->SetStreams(Background(), {StreamVideo{.Stream = "main", .FrameRate = 15}}));
  auto sent = CommandsUntilMarker(cam, **d);
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back(), "setVideoStreamParam GOP=30&bitRate=2097152&frameRate=15&isVBR=1&resolution=7&streamType=0");

  // Bit rates are given in units of 1024 bits: 256 becomes 262144 on the wire. The size is sent as
  // a code, 4 for 320×180, while frame rate and GOP are filled in from the camera.
  ASSERT_TRUE((*d)->SetStreams(Background(), {StreamVideo{.Stream = "sub", .Width = 320, .Height = 180, .BitRate = 256}}));
  sent = CommandsUntilMarker(cam, **d);
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back(), "setSubVideoStreamParam GOP=30&bitRate=262144&frameRate=15&isVBR=0&resolution=4&streamType=0");

  // One stream the camera cannot take: nothing is sent.
  auto st = (*d)->SetStreams(Background(), {StreamVideo{.Stream = "main", .FrameRate = 20},
                                            StreamVideo{.Stream = "sub", .Width = 1920, .Height = 1080}});
  // The first stream alone would have been accepted. Both are checked before the first command, so
  // a refused second one can't leave the camera half changed.
  ASSERT_FALSE(st);
  EXPECT_TRUE(RejectedReason(st.error())) << st.error().what();
  for (const auto& line : CommandsUntilMarker(cam, **d)) EXPECT_FALSE(line.starts_with("set")) << line;
}

TEST(Foscam, StreamSizesComeFromONVIFWhenTheCameraHasIt) {
  // The ONVIF fake has to exist first, because its port goes into the script of the Foscam fake,
  // from which the driver learns it.
  FakeCamera onvif(json{{"device", "onvif"}, {"username", "admin"}, {"password", "pw"}}, 0, false);
  FakeCamera cam(Script({{"onvif_port", onvif.port()}}));
  auto d = Open(cam);
  ASSERT_TRUE(d);
  auto streams = (*d)->Streams(Background());
  ASSERT_TRUE(streams) << streams.error().what();
  std::vector<std::pair<std::int64_t, std::int64_t>> sizes;
  for (const auto& m : streams->front().Modes) sizes.emplace_back(m.Width, m.Height);
  // 640×480, offered when there is no ONVIF to ask, is missing here: the sizes are those of the
  // ONVIF side and nothing is added to them.
  EXPECT_EQ(sizes, (std::vector<std::pair<std::int64_t, std::int64_t>>{{1920, 1080}, {1280, 720}, {640, 360}}));
  // Learned once per driver: a second read asks no port again.
  ASSERT_TRUE((*d)->Streams(Background()));
  // The log has not been drained since the driver was opened, so the count covers both reads.
  int port_questions = 0;
  for (const auto& line : CommandsUntilMarker(cam, **d)) port_questions += line.starts_with("getPortInfo");
  EXPECT_EQ(port_questions, 1);
}

TEST(Foscam, SyncClockSetsOnlyAWrongClock) {
  const tz::Zone berlin = *tz::Load("Europe/Berlin");
  // Noon UTC is 14:00 in Berlin in July. The extra 300 ms must not show: the command below still
  // says sec=0.
  const Time now = Time(sys_days(2026y / July / 1)) + 12h + 300ms;  // 14:00:00 in Berlin
  FakeCamera cam(Script());
  auto d = Open(cam);
  ASSERT_TRUE(d);
  auto note = (*d)->SyncClock(Background(), berlin, now);
  ASSERT_TRUE(note) << note.error().what();
  EXPECT_EQ(*note, "set to UTC+2, the camera's own summer time off (its zone was UTC+0)");
  auto sent = CommandsUntilMarker(cam, **d);
  ASSERT_FALSE(sent.empty());
  // The camera counts its zone in seconds with the sign reversed, so UTC+2 is -7200. The summer
  // hour is already part of that offset, hence both dst fields are 0; otherwise it would be added
  // twice.
  EXPECT_EQ(sent.back(),
            "setSystemTime dateFormat=0&day=1&dst=0&hour=14&isDst=0&minute=0&mon=7&ntpServer=time.nist.gov&sec=0&"
            "timeFormat=1&timeSource=1&timeZone=-7200&year=2026");

  // Zone and date are right and the clock is 20 seconds ahead. That is close enough, so the note
  // stays empty and no set command goes out.
  FakeCamera right(Script({{"replies", {{"getSystemTime", {{"timeZone", "-7200"}, {"year", "2026"}, {"mon", "7"},
                                                            {"day", "1"}, {"hour", "14"}, {"minute", "0"},
                                                            {"sec", "20"}}}}}}));
  auto r = Open(right);
  ASSERT_TRUE(r);
  auto unchanged = (*r)->SyncClock(Background(), berlin, now);
  ASSERT_TRUE(unchanged) << unchanged.error().what();
  EXPECT_EQ(*unchanged, "");
  for (const auto& line : CommandsUntilMarker(right, **r)) EXPECT_FALSE(line.starts_with("set")) << line;

  // Following a time server, two minutes behind: told, nothing sent (the
  // camera would ignore the date); with a wrong zone the zone is still set.
  const json behind = {{"timeSource", "0"}, {"timeZone", "-7200"}, {"year", "2026"}, {"mon", "7"},
                       {"day", "1"},        {"hour", "13"},       {"minute", "58"}, {"sec", "0"}};
  FakeCamera ntp(Script({{"replies", {{"getSystemTime", behind}}}}));
  auto n = Open(ntp);
  ASSERT_TRUE(n);
  auto told = (*n)->SyncClock(Background(), berlin, now);
  // Reported as an error, since the clock stays wrong and the driver can't correct it. The camera
  // shows 13:58:00 against 14:00:00.3, given in whole seconds as -2m0s.
  ASSERT_FALSE(told);
  EXPECT_EQ(told.error().what(), "the camera follows its time server \"time.nist.gov\" and is -2m0s off");
  for (const auto& line : CommandsUntilMarker(ntp, **n)) EXPECT_FALSE(line.starts_with("set")) << line;
  json wrong_zone = behind;
  wrong_zone["timeZone"] = "0";
  FakeCamera ntp_zone(Script({{"replies", {{"getSystemTime", wrong_zone}}}}));
  auto z = Open(ntp_zone);
  ASSERT_TRUE(z);
  auto zoned = (*z)->SyncClock(Background(), berlin, now);
  ASSERT_TRUE(zoned) << zoned.error().what();
  EXPECT_EQ(*zoned, "set to UTC+2, the camera's own summer time off (its zone was UTC+0)");

  // The default clock needs setting, so the driver does send the command, and the camera's refusal
  // must reach the caller with its code.
  FakeCamera refusing(Script({{"replies", {{"setSystemTime", {{"result", "-1"}}}}}}), 0, false);
  auto f = Open(refusing);
  ASSERT_TRUE(f);
  auto refused = (*f)->SyncClock(Background(), berlin, now);
  ASSERT_FALSE(refused);
  EXPECT_EQ(RejectedReason(refused.error()).value_or(""), "the camera refused setSystemTime (result -1)");
}

TEST(Foscam, SnapshotAndEvents) {
  // The picture is 2 MiB, twice the length at which a command reply is cut. An alarm state of 2 is
  // an alarm going on, here for a detected person.
  FakeCamera cam(Script({{"replies", {{"getDevState", {{"humanDetectAlarmState", "2"}}}}}, {"snapshot_bytes", 2 << 20}}),
                 0, false);
  auto d = Open(cam);
  ASSERT_TRUE(d);
  auto jpeg = (*d)->Snapshot(Background());
  ASSERT_TRUE(jpeg) << jpeg.error().what();
  EXPECT_EQ(jpeg->substr(0, 2), "\xff\xd8");
  EXPECT_EQ(jpeg->size(), std::size_t{2} << 20);  // not cut where command replies are
  auto [ctx, cancel] = WithCancel(Background());
  std::optional<Detection> got;
  // The watch runs until its context ends, so the handler cancels after the first detection;
  // without that the call would not come back. The handler refers to locals of this test, which is
  // fine as it is used during the call.
  auto st = (*d)->WatchEvents(ctx, [&](const std::string& source, const Detection& det) {
    EXPECT_EQ(source, "foscam-cgi");
    got = det;
    cancel();
  });
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Kinds(), std::vector<std::string>{"person"});
}

// Connect with no stored vendor over the real openers: every fixed control
// port is dialled through the hook onto the fakes.
class ConnectRace : public ::testing::Test {
 protected:
  void Route(std::map<int, int> ports) {
    // The hook stays installed after Route returns, so it keeps its own copy of the port map.
    SetCameraDialForTests([ports](const Context& ctx, std::string_view address, const net::DialOptions& options) {
      // The port is what follows the last colon, which also holds for a bracketed IPv6 address.
      // The host is ignored, as every dial goes to loopback.
      const int asked = std::stoi(std::string(address.substr(address.rfind(':') + 1)));
      auto it = ports.find(asked);
      // Ports without a fake dial one that nobody listens on.
      return net::Dial(ctx, "127.0.0.1:" + std::to_string(it == ports.end() ? 1 : it->second), options);
    });
  }
  // The hook is global to the process; left in place, it would reroute the dials of tests that run
  // later.
  void TearDown() override { SetCameraDialForTests(nullptr); }

  // The real openers; an ONVIF driver opened is swapped for one that counts
  // its Close, and the vendor's attempt waits until ONVIF has answered, so
  // that the race has a loser to close.
  Openers Counting(const std::string& vendor) {
    Openers o = DefaultOpeners();
    // Kept as a copy before the member is replaced. Calling o.onvif from inside the new function
    // instead would not reach the real opener.
    auto onvif = o.onvif;
    o.onvif = [this, onvif](const Context& ctx, const std::string& host, int port, const std::string& user,
                            const std::string& pass, const std::string& main, const std::string& sub) -> Result<DriverPtr> {
      auto d = onvif(ctx, host, port, user, pass, main, sub);
      // The real driver proves that the login worked, then it is closed and a counting one takes
      // its place. The gate opens on success only, so a failed ONVIF attempt on another port can't
      // release the vendor early.
      if (d) {
        (*d)->Close();
        onvif_answered_.Open();
        return DriverPtr(std::make_unique<testing::FakeDriver>(DeviceInfo{.Vendor = "onvif"}, shared_));
      }
      return d;
    };
    // Bounded to 10 seconds, so if ONVIF never answers the vendor's attempt goes on and the test
    // fails on its checks instead of hanging.
    auto wait = [this](const Context& ctx) {
      auto [limited, cancel] = WithTimeout(ctx, 10s);
      onvif_answered_.Wait(limited);
    };
    if (vendor == "foscam") {
      auto foscam = o.foscam;
      o.foscam = [wait, foscam](const Context& ctx, const std::string& host, int port, const std::string& user,
                                const std::string& pass) {
        // Just the port that leads to the fake has to wait. Attempts on other ports find nobody
        // and may fail at once.
        if (port == 88) wait(ctx);
        return foscam(ctx, host, port, user, pass);
      };
    } else {
      // The same gate for the other vendor, whose fake sits behind port 80.
      auto hik = o.hikvision;
      o.hikvision = [wait, hik](const Context& ctx, const std::string& host, int port, const std::string& path,
                                const std::string& sub, const std::string& user, const std::string& pass) {
        if (port == 80) wait(ctx);
        return hik(ctx, host, port, path, sub, user, pass);
      };
    }
    return o;
  }

  // Owned together with the fake driver, so the count of closes can still be read after Connect
  // has destroyed the driver that lost.
  std::shared_ptr<testing::FakeDriver::Shared> shared_ = std::make_shared<testing::FakeDriver::Shared>();
  testing::Gate onvif_answered_;
};

TEST_F(ConnectRace, FoscamBesideONVIFWins) {
  FakeCamera onvif(json{{"device", "onvif"}, {"username", "admin"}, {"password", "pw"}}, 0, false);
  FakeCamera foscam(Script(), 0, false);
  // Ports not in this map lead to one without a listener, so exactly these two attempts can
  // succeed.
  Route({{88, foscam.port()}, {8000, onvif.port()}});
  const Target t{.URL = "rtsp://127.0.0.1:554/videoMain", .Username = "admin", .Password = "pw"};
  auto d = Connect(Background(), t, Counting("foscam"));
  ASSERT_TRUE(d) << d.error().what();
  EXPECT_EQ((*d)->Info().Vendor, "foscam");
  // The driver reports the port it asked for, 88, and not the one the fake really listens on,
  // since the rerouting happens below it.
  EXPECT_EQ((*d)->Info().Port, 88);
  // ONVIF answered first by force of the gate, yet the vendor's driver is chosen. One close shows
  // that the loser was neither leaked nor closed twice.
  EXPECT_EQ(shared_->closes.load(), 1);  // the ONVIF driver that also answered
}

TEST_F(ConnectRace, ISAPIBesideONVIFPicksHikvision) {
  FakeCamera onvif(json{{"device", "onvif"}, {"username", "admin"}, {"password", "pw"}}, 0, false);
  FakeCamera hik(json{{"device", "hikvision"}, {"username", "admin"}, {"password", "pw"}, {"auth", {"digest"}}}, 0, false);
  Route({{80, hik.port()}, {8000, onvif.port()}});
  // The path is in Hikvision's form, and ONVIF is again ready first, so the choice must come from
  // preference and not from speed.
  const Target t{.URL = "rtsp://127.0.0.1:554/Streaming/Channels/101", .Username = "admin", .Password = "pw"};
  auto d = Connect(Background(), t, Counting("hikvision"));
  ASSERT_TRUE(d) << d.error().what();
  EXPECT_EQ((*d)->Info().Vendor, "hikvision");
  EXPECT_EQ((*d)->Info().Port, 80);
  EXPECT_EQ(shared_->closes.load(), 1);
}

}  // namespace
}  // namespace orvane::control
