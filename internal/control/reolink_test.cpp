/*
 * Tests the Reolink driver against a scripted camera on a local port, checking both what its
 * methods return and the exact commands that reach the camera. A typical test builds a JSON
 * script, opens a driver on the fake, calls a method and then reads the fake's log up to a marker
 * command. Reading uses the log up, so the order of the reads matters, and some tests first drain
 * what the opening sent. The HTTPS tests share a dial hook that is global and has to be cleared
 * after each of them. The event tests run the watch on a second thread, which must be cancelled
 * before it is joined.
 */
#include "internal/control/reolink.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/control/baichuan_testing.hpp"
#include "internal/control/connect.hpp"
#include "internal/control/control_testing.hpp"
#include "internal/control/fake_camera_testing.hpp"
#include "internal/control/toolkit.hpp"
#include "internal/net/conn.hpp"
#include "internal/testing/wait.hpp"

namespace orvane::control {
namespace {

using json = nlohmann::json;
using testing::FakeBaichuan;
using testing::FakeCamera;
using namespace std::chrono_literals;

// Given both to the fake and to the driver, so a login succeeds unless a test passes another one.
// It is also the text that must not turn up in an error message.
constexpr const char* kPassword = "s3cret-pw";

// The outer object sets up the fake itself; what a test wants to change about the camera's answers
// goes into `reolink`. With an empty object the fake gives its own default answers.
json Script(json reolink = json::object(), bool tls = false) {
  return {{"device", "reolink"}, {"username", "admin"}, {"password", kPassword}, {"tls", tls}, {"reolink", std::move(reolink)}};
}

// Connects straight to the fake's own port, without the dial hook that OnPort443 needs. A failure
// is returned and not asserted, so the caller decides what it means.
Result<std::unique_ptr<ReolinkDriver>> Open(FakeCamera& cam, const std::string& password = kPassword) {
  return OpenReolink(Background(), "127.0.0.1", cam.port(), 0, "admin", password);
}

// The commands the fake logged ("CMD action=A param=JSON") up to a marker
// command sent now, so that a test also sees what was not sent.
std::vector<std::string> Commands(FakeCamera& cam, ReolinkDriver& d) {
  (void)d.api.Value(Background(), "Marker", json::object());
  std::vector<std::string> out;
  for (;;) {
    std::string line = cam.Line("reolink ");
    // An empty line means the log had nothing more to give. It is reported as a failure and ends
    // the loop, which would otherwise not stop without its marker. ADD_FAILURE is used because the
    // ASSERT macros cannot stand in a function that returns a value.
    if (line.empty() || line.starts_with("Marker")) {
      if (line.empty()) ADD_FAILURE() << "the marker command never came";
      return out;
    }
    out.push_back(line);
  }
}

// The added space makes the match cover the whole command name, so a longer name that merely
// starts the same is not counted. The order of the log is kept.
std::vector<std::string> Named(const std::vector<std::string>& commands, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& c : commands)
    if (c.starts_with(std::string(name) + " ")) out.push_back(c);
  return out;
}

// Port 443 (HTTPS) dialled through the camera client's hook onto a fake
// serving TLS: the scheme, the certificate handling and the wire all real.
class OnPort443 : public ::testing::Test {
 protected:
  // Sends a dial to port 443 to the fake and one to another port to port 1, where nothing is
  // expected to listen. The driver still believes it talks to 443.
  void Route(int to) {
    SetCameraDialForTests([to](const Context& ctx, std::string_view address, const net::DialOptions& options) {
      const bool https = address.ends_with(":443");
      return net::Dial(ctx, "127.0.0.1:" + std::to_string(https ? to : 1), options);
    });
  }
  // The hook outlives the test object, so without this later tests would still dial the port of a
  // fake that is gone.
  void TearDown() override { SetCameraDialForTests(nullptr); }
  // The route has to be in place before the driver is opened, because opening already dials the
  // camera to log in.
  Result<std::unique_ptr<ReolinkDriver>> Open443(FakeCamera& cam, const std::string& password = kPassword) {
    Route(cam.port());
    return OpenReolink(Background(), "127.0.0.1", 443, 0, "admin", password);
  }
};

// Fixes how an answer's body is sorted into three outcomes: not this protocol, refused, or
// success. Each case gets its own fake, which returns the given body for a command named "Probe".
TEST_F(OnPort443, ReplyRule) {
  const std::string long_detail(5000, 'd');
  struct Case {
    const char* name;
    std::string body;
    std::optional<Error> sentinel;  // else a RejectedError with `reason`, or success
    std::string reason;
  };
  // A body that is not an array with a named command and a numeric code is not this protocol. Code
  // 0 is success. Other codes are refusals: a login problem, told by the word or by rspCode -7 or
  // -8, becomes ErrRejected, and the rest carry a reason with the detail or, without one, the
  // code.
  const Case cases[] = {
      {"HTML page", "<html><body><h1>404 Not Found</h1></body></html>", ErrNotThisProtocol, ""},
      {"empty body", "", ErrNotThisProtocol, ""},
      {"empty array", "[]", ErrNotThisProtocol, ""},
      {"an object, not an array", R"({"cmd":"Probe","code":0})", ErrNotThisProtocol, ""},
      {"empty cmd", R"([{"cmd":"","code":0}])", ErrNotThisProtocol, ""},
      {"no code", R"([{"cmd":"Probe","value":{}}])", ErrNotThisProtocol, ""},
      {"code of another type", R"([{"cmd":"Probe","code":"0"}])", ErrNotThisProtocol, ""},
      {"success", R"([{"cmd":"Probe","code":0,"value":{"a":1}}])", std::nullopt, ""},
      {"refusal with a detail", R"([{"cmd":"Probe","code":1,"error":{"rspCode":-9,"detail":"not support"}}])",
       std::nullopt, "the camera refused Probe: not support"},
      {"refusal without an error object", R"([{"cmd":"Probe","code":5}])", std::nullopt,
       "the camera refused Probe: code 5"},
      {"login in the detail, any case", R"([{"cmd":"Probe","code":1,"error":{"rspCode":-1,"detail":"Please LOGIN"}}])",
       ErrRejected, ""},
      {"rspCode -7", R"([{"cmd":"Probe","code":1,"error":{"rspCode":-7,"detail":"x"}}])", ErrRejected, ""},
      {"rspCode -8", R"([{"cmd":"Probe","code":1,"error":{"rspCode":-8,"detail":"x"}}])", ErrRejected, ""},
      {"a long detail is cut", R"([{"cmd":"Probe","code":1,"error":{"rspCode":-4,"detail":")" + long_detail + "\"}}]",
       std::nullopt, "cut"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Whatever the HTTP status: the rule reads the body alone.
    FakeCamera cam(Script({{"raw", {{"Probe", c.body}}}, {"raw_status", 404}}, true), 0, false);
    auto d = Open443(cam);
    ASSERT_TRUE(d) << d.error().what();
    // Calls the API layer directly with a made-up command, so that the rule is tested apart from
    // what a driver method would do with the answer.
    auto reply = (*d)->api.Call(Background(), "Probe", 0, json::object());
    if (c.sentinel) {
      ASSERT_FALSE(reply);
      EXPECT_TRUE(Is(reply.error(), *c.sentinel)) << reply.error().what();
    } else if (!c.reason.empty()) {
      ASSERT_FALSE(reply);
      auto reason = RejectedReason(reply.error());
      ASSERT_TRUE(reason) << reply.error().what();
      // "cut" is a mark in the table, not the expected text: the 5000 bytes of detail must come
      // back shortened, but with their beginning kept.
      if (c.reason == "cut") {
        EXPECT_LT(reason->size(), 300u);
        EXPECT_TRUE(reason->starts_with("the camera refused Probe: ddd"));
      } else {
        EXPECT_EQ(*reason, c.reason);
      }
    } else {
      ASSERT_TRUE(reply) << reply.error().what();
      EXPECT_EQ(reply->Cmd, "Probe");
      // Value is raw JSON text; comparing it parsed keeps spacing and key order out of the test.
      EXPECT_EQ(json::parse(reply->Value), json({{"a", 1}}));
    }
  }
}

// Each block starts a fake of its own, so one outcome of a login cannot influence the next.
TEST_F(OnPort443, LoginOutcomes) {
  {
    FakeCamera cam(Script(json::object(), true), 0, false);
    // The wrong password is tried first on the same fake, which shows that a refused login does
    // not stop a later right one.
    EXPECT_TRUE(Is(Open443(cam, "wrong").error(), ErrRejected));
    auto d = Open443(cam);
    ASSERT_TRUE(d) << d.error().what();
    EXPECT_EQ((*d)->Info().Vendor, "reolink");
    EXPECT_EQ((*d)->Info().Port, 443);
    // Model and firmware are there without a further call, because opening the driver already asks
    // for the device information.
    EXPECT_EQ((*d)->Info().Model, "RLC-823A");
    EXPECT_EQ((*d)->Info().Firmware, "v3.1.0.2347_23061923");
  }
  {
    // A refused "Login" is ErrRejected whatever its detail.
    FakeCamera cam(Script({{"replies", {{"Login", {{"code", 1}, {"error", {{"rspCode", -1}, {"detail", "busy"}}}}}}}}, true),
                   0, false);
    EXPECT_TRUE(Is(Open443(cam).error(), ErrRejected));
  }
  {
    // A web server that is no camera.
    FakeCamera cam(Script({{"html", true}}, true), 0, false);
    // An HTML page in place of JSON must read as another protocol and not as a refused login: the
    // password was not judged at all.
    EXPECT_TRUE(Is(Open443(cam).error(), ErrNotThisProtocol));
  }
  {
    // A login answer without a token.
    FakeCamera cam(Script({{"raw", {{"Login", R"([{"cmd":"Login","code":0,"value":{"Token":{"name":""}}}])"}}}}, true), 0,
                   false);
    // The code is 0, but with an empty token name no later command could be sent, so opening must
    // fail here.
    EXPECT_TRUE(Is(Open443(cam).error(), ErrNotThisProtocol));
  }
}

// A refused token must be renewed behind the caller's back: Features succeeds although its first
// GetAbility was turned down.
TEST_F(OnPort443, ExpiredTokenLogsInOnceMore) {
  FakeCamera cam(Script({{"token_uses", 1}}, true));
  auto d = Open443(cam);  // the login and GetDevInfo use up the first token
  ASSERT_TRUE(d) << d.error().what();
  auto f = (*d)->Features(Background());
  ASSERT_TRUE(f) << f.error().what();
  // The list ends at the first marker line, so a login that the marker itself might cause comes
  // after it and is not counted below.
  const auto commands = Commands(cam, **d);
  EXPECT_EQ(Named(commands, "Login").size(), 2u);  // at opening, after GetAbility's -6
  EXPECT_EQ(Named(commands, "GetAbility").size(), 2u);
}

// The limit of that renewal: this camera refuses GetAbility with -6 even after a fresh login. The
// driver must stop after one more try and report ErrRejected instead of logging in for ever.
TEST_F(OnPort443, ATokenRefusedAfterAFreshLoginIsRejected) {
  FakeCamera cam(Script({{"replies", {{"GetAbility", {{"code", 1}, {"error", {{"rspCode", -6}, {"detail", "please login first"}}}}}}}},
                        true));
  auto d = Open443(cam);
  ASSERT_TRUE(d) << d.error().what();
  auto f = (*d)->Features(Background());
  ASSERT_FALSE(f);
  EXPECT_TRUE(Is(f.error(), ErrRejected)) << f.error().what();
  const auto commands = Commands(cam, **d);
  // One login at opening and one after the first refusal; a third would mean that the retry
  // repeats.
  EXPECT_EQ(Named(commands, "Login").size(), 2u);
  EXPECT_EQ(Named(commands, "GetAbility").size(), 2u);
}

// An answer that is no picture may come from an expired token, so the driver logs in again and
// asks once more. The first block lets the second try succeed, the second block lets it fail too.
TEST_F(OnPort443, SnapshotLogsInAfreshOnceAfterNoPicture) {
  {
    FakeCamera cam(Script({{"bad_snaps", 1}}, true));
    auto d = Open443(cam);
    ASSERT_TRUE(d) << d.error().what();
    auto jpeg = (*d)->Snapshot(Background());
    ASSERT_TRUE(jpeg) << jpeg.error().what();
    // A JPEG begins with the bytes FF D8. The fake ends its picture with the channel it was asked
    // for, which shows that the query arrived whole.
    EXPECT_TRUE(jpeg->starts_with("\xff\xd8"));
    EXPECT_TRUE(jpeg->ends_with("channel=0"));
    (void)cam.Line("reolink Login");
    (void)cam.Line("reolink GetDevInfo");
    const std::string first = cam.Line("reolink Snap ");
    // Query keys in byte order.
    EXPECT_TRUE(first.starts_with("channel=0&cmd=Snap&height=360&rs=")) << first;
    EXPECT_NE(first.find("&token=tok1&width=640"), std::string::npos) << first;
    EXPECT_TRUE(cam.Line("reolink Login ").starts_with("action=0"));
    // The second request must carry the token of the fresh login, tok2, and not repeat tok1.
    EXPECT_NE(cam.Line("reolink Snap ").find("&token=tok2&"), std::string::npos);
  }
  {
    // Here the camera sends a web page each time, so the retry does not help and the caller gets
    // ErrNoPicture.
    FakeCamera cam(Script({{"snapshot", "html"}}, true), 0, false);
    auto d = Open443(cam);
    ASSERT_TRUE(d) << d.error().what();
    auto jpeg = (*d)->Snapshot(Background());
    ASSERT_FALSE(jpeg);
    EXPECT_TRUE(Is(jpeg.error(), ErrNoPicture)) << jpeg.error().what();
  }
}

// Error texts can end up in logs or on a screen, and the token travels in the URL of a request.
// The test gathers the text of a refusal, a timeout and two failed connections and searches them
// all.
TEST_F(OnPort443, NoTokenOrPasswordInAnyErrorText) {
  FakeCamera cam(Script({{"replies", {{"GetAbility", {{"code", 1}, {"error", {{"rspCode", -9}, {"detail", "not support"}}}}}}},
                         {"delay_ms", {{"GetPtzPreset", 3000}}}},
                        true),
                 0, false);
  auto d = Open443(cam);
  ASSERT_TRUE(d) << d.error().what();
  std::vector<std::string> texts;
  // Generic because the calls return results of different types. The ASSERT leaves just this
  // lambda, so a call that wrongly succeeds adds no text but marks the test as failed.
  auto keep = [&](const auto& r) {
    ASSERT_FALSE(r);
    texts.push_back(r.error().what());
  };
  keep((*d)->Features(Background()));  // refused
  {
    // The fake holds GetPtzPreset back for 3000 ms, so a limit of 300 ms runs out well before the
    // answer.
    auto [limited, cancel] = WithTimeout(Background(), 300ms);
    keep((*d)->Presets(limited));  // no answer in time
  }
  // Comes after the refusal and the timeout, since both of those need a camera that is still
  // running.
  cam.Kill();
  keep((*d)->Lens(Background()));      // unreachable
  keep((*d)->Snapshot(Background()));  // unreachable, through the JPEG fetch
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    // The fake's tokens begin with "tok", as in tok1. Searching for that prefix finds any of them,
    // and it also rules out the word "token" itself.
    EXPECT_EQ(text.find("tok"), std::string::npos);
    EXPECT_EQ(text.find(kPassword), std::string::npos);
  }
}

// The wanted values fit a speed times 64 with the fraction dropped, held to 1 to 64: 0.99 gives
// 63.36 and so 63, and 0.001 gives 0, raised to 1. A speed that is negative or not a number gives
// 1, and 3 gives 64.
TEST(Reolink, Speed) {
  const std::pair<double, std::int64_t> cases[] = {
      {0, 1}, {0.5, 32}, {0.99, 63}, {1, 64}, {-1, 1}, {3, 64}, {std::nan(""), 1}, {0.001, 1},
  };
  for (const auto& [speed, want] : cases) EXPECT_EQ(ReolinkSpeed(speed), want) << speed;
}

TEST(Reolink, PTZOperations) {
  FakeCamera cam(Script());
  auto d = Open(cam);
  ASSERT_TRUE(d) << d.error().what();
  // The camera names the diagonals the other way round, so "upLeft" is "LeftUp", and it calls
  // focusing nearer "FocusDec".
  const std::pair<Action, const char*> cases[] = {
      {{"move", "up"}, "Up"},           {{"move", "down"}, "Down"},          {{"move", "left"}, "Left"},
      {{"move", "right"}, "Right"},     {{"move", "upLeft"}, "LeftUp"},      {{"move", "upRight"}, "RightUp"},
      {{"move", "downLeft"}, "LeftDown"}, {{"move", "downRight"}, "RightDown"}, {{"zoomIn", ""}, "ZoomInc"},
      {{"zoomOut", ""}, "ZoomDec"},     {{"focusNear", ""}, "FocusDec"},     {{"focusFar", ""}, "FocusInc"},
  };
  for (const auto& [action, op] : cases) ASSERT_TRUE((*d)->Start(Background(), action, 0.5));
  // Neither an unknown direction nor an unknown kind of action may reach the camera; the count
  // further down would show it.
  EXPECT_FALSE((*d)->Start(Background(), {"move", "sideways"}, 0.5));
  EXPECT_FALSE((*d)->Start(Background(), {"spin", ""}, 0.5));
  ASSERT_TRUE((*d)->Stop(Background(), {"zoomIn", ""}));
  // The preset ID is text here but a number on the wire, so "3" is sent as 3, and "gate", which is
  // no number, is unsupported.
  ASSERT_TRUE((*d)->GoTo(Background(), {.ID = "3"}));
  EXPECT_TRUE(Is((*d)->GoTo(Background(), {.ID = "gate"}).error(), ErrUnsupported));
  const auto ptz = Named(Commands(cam, **d), "PtzCtrl");
  // Twelve moves, one stop and one preset make 14. Had one of the three refused calls been sent,
  // the count would be higher.
  ASSERT_EQ(ptz.size(), std::size(cases) + 2);
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(ptz[i], fmt::format(R"(PtzCtrl action=0 param={{"channel":0,"op":"{}","speed":32}})", cases[i].second));
  EXPECT_EQ(ptz[std::size(cases)], R"(PtzCtrl action=0 param={"channel":0,"op":"Stop"})");
  EXPECT_EQ(ptz[std::size(cases) + 1], R"(PtzCtrl action=0 param={"channel":0,"id":3,"op":"ToPos","speed":32})");
}

// Checks each set of abilities twice: the setting IDs straight from the functions that derive
// them, and the features through a driver that reads the same JSON from a fake.
TEST(Reolink, FeaturesFromAbilities) {
  const json v1 = {{"ver", 1}};
  // Version 0 means that the camera knows the ability but does not have it, so it must count like
  // a missing one.
  const json none = {{"ver", 0}};
  struct Case {
    const char* name;
    json ability;
    Features want;
    std::vector<std::string> settings;
  };
  // Versions are cut to whole numbers: 4.9 counts as 4, 1.5 as 1 and 0.5 as 0, so in that case
  // focus is on and presets are off. "recordAudio" is in each list of IDs, yet alone it does not
  // make Settings true.
  const Case cases[] = {
      {"PTZ with zoom, presets and every setting",
       {{"abilityChn", {{{"ptzType", {{"ver", 2}}}, {"ptzPreset", v1}, {"floodLight", v1}, {"ledControl", v1},
                         {"ispDayNight", v1}, {"indicatorLight", v1}, {"supportAudioAlarm", v1}, {"aiTrack", v1}}}}},
       {.Protocol = "reolink", .PanTilt = true, .Zoom = true, .Focus = true, .Presets = true, .Speed = true,
        .Settings = true, .PresetNaming = "reolink"},
       {"floodlight", "floodlightBrightness", "infrared", "dayNight", "statusLight", "speakerVolume", "recordAudio",
        "siren", "autoTracking"}},
      {"device-level talk on one channel; no setting abilities",
       {{"talk", v1}, {"abilityChn", {{{"talk", none}, {"ptzType", none}}}}},
       {.Protocol = "reolink", .Settings = true, .Talk = true, .PresetNaming = "reolink"},
       {"speakerVolume", "recordAudio"}},
      {"nothing at all: recordAudio alone, settings false",
       {{"abilityChn", {json::object()}}},
       {.Protocol = "reolink", .PresetNaming = "reolink"},
       {"recordAudio"}},
      {"ptzType 4 zooms only with supportZoom, focuses with supportFocus; fractions dropped",
       {{"abilityChn", {{{"ptzType", {{"ver", 4.9}}}, {"supportFocus", {{"ver", 1.5}}}, {"ptzPreset", {{"ver", 0.5}}}}}}},
       {.Protocol = "reolink", .Focus = true, .PresetNaming = "reolink"},
       {"recordAudio"}},
      {"ptzType 1: zoom and focus, no pan",
       {{"abilityChn", {{{"ptzType", v1}, {"ptzPreset", v1}, {"ver", "x"}}}}},
       {.Protocol = "reolink", .Zoom = true, .Focus = true, .Presets = true, .PresetNaming = "reolink"},
       {"recordAudio"}},
      {"device-level abilities are not copied onto one of two channels",
       {{"talk", v1}, {"abilityChn", {json::object(), json::object()}}},
       {.Protocol = "reolink", .PresetNaming = "reolink"},
       {"recordAudio"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Channel 0 is taken here without a camera, so a failure on this line points at the derivation
    // and not at the connection.
    EXPECT_EQ(ReolinkSettingIDs(ReolinkChannelAbilities(c.ability, 0)), c.settings);
    FakeCamera cam(Script({{"abilities", c.ability}}), 0, false);
    auto d = Open(cam);
    ASSERT_TRUE(d) << d.error().what();
    auto f = (*d)->Features(Background());
    ASSERT_TRUE(f) << f.error().what();
    EXPECT_EQ(f->PanTilt, c.want.PanTilt);
    EXPECT_EQ(f->Speed, c.want.Speed);
    EXPECT_EQ(f->Zoom, c.want.Zoom);
    EXPECT_EQ(f->Focus, c.want.Focus);
    EXPECT_EQ(f->Presets, c.want.Presets);
    EXPECT_EQ(f->Settings, c.want.Settings);
    EXPECT_EQ(f->Talk, c.want.Talk);
    EXPECT_EQ(f->Protocol, "reolink");
    EXPECT_EQ(f->PresetNaming, "reolink");
  }
}

// The driver keeps the abilities after the first read. Settings needs them as well and must use
// the kept ones, so three calls leave a single GetAbility in the log.
TEST(Reolink, AbilitiesAreReadOnce) {
  FakeCamera cam(Script());
  auto d = Open(cam);
  ASSERT_TRUE(d);
  ASSERT_TRUE((*d)->Features(Background()));
  ASSERT_TRUE((*d)->Features(Background()));
  ASSERT_TRUE((*d)->Settings(Background()));
  EXPECT_EQ(Named(Commands(cam, **d), "GetAbility").size(), 1u);
}

// Builds the camera's list of preset slots from (id, name, enable). A slot with enable 0 is free,
// even if it still has a name.
json Slots(std::initializer_list<std::tuple<int, const char*, int>> slots) {
  json out = json::array();
  for (const auto& [id, name, enable] : slots) out.push_back({{"channel", 0}, {"id", id}, {"name", name}, {"enable", enable}});
  return out;
}

TEST(Reolink, Presets) {
  // Slots 0, 1 and 3 are in use, 5 and 2 are free. 5 stands before 2 on purpose: taking the first
  // free slot in the list would give the wrong one.
  FakeCamera cam(Script({{"presets", Slots({{0, "Door", 1}, {5, "", 0}, {1, "", 1}, {2, "old", 0}, {3, "", 1}})}}));
  auto d = Open(cam);
  ASSERT_TRUE(d);
  auto list = (*d)->Presets(Background());
  ASSERT_TRUE(list) << list.error().what();
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].ID, "0");
  EXPECT_EQ((*list)[0].Name, "Door");
  // A slot in use but without a name gets one made from its ID.
  EXPECT_EQ((*list)[1].Name, "Preset 1");

  // The lowest free slot: 2, not 5.
  auto saved = (*d)->SavePreset(Background(), "Gate", std::nullopt);
  ASSERT_TRUE(saved) << saved.error().what();
  EXPECT_EQ(saved->ID, "2");
  EXPECT_EQ(saved->Name, "Gate");
  // Deleting writes the slot again with enable 0, under its old ID and name, as set[1] below
  // shows.
  ASSERT_TRUE((*d)->DeletePreset(Background(), {.ID = "0", .Name = "Door"}));
  EXPECT_TRUE(Is((*d)->DeletePreset(Background(), {.ID = "x"}).error(), ErrUnsupported));
  EXPECT_EQ(RejectedReason((*d)->SavePreset(Background(), "", std::nullopt).error()),
            "a Reolink preset name has 1–31 bytes");
  // The limit is 1 to 31 bytes: empty and 32 are refused, 31 is taken.
  EXPECT_EQ(RejectedReason((*d)->SavePreset(Background(), std::string(32, 'n'), std::nullopt).error()),
            "a Reolink preset name has 1–31 bytes");
  // Given an existing preset, the save reuses its slot, here 3, and does not look for a free one.
  EXPECT_TRUE((*d)->SavePreset(Background(), std::string(31, 'n'), Preset{.ID = "3"}));
  const auto set = Named(Commands(cam, **d), "SetPtzPreset");
  // Two saves and one deletion were sent. The refused ID and the two refused names must not have
  // reached the camera.
  ASSERT_EQ(set.size(), 3u);
  EXPECT_EQ(set[0], R"(SetPtzPreset action=0 param={"PtzPreset":{"channel":0,"enable":1,"id":2,"name":"Gate"}})");
  EXPECT_EQ(set[1], R"(SetPtzPreset action=0 param={"PtzPreset":{"channel":0,"enable":0,"id":0,"name":"Door"}})");
  EXPECT_NE(set[2].find(R"("id":3)"), std::string::npos);

  // With both slots in use there is nowhere to save, and the caller gets a reason that can be
  // shown.
  FakeCamera full(Script({{"presets", Slots({{0, "A", 1}, {1, "B", 1}})}}), 0, false);
  auto f = Open(full);
  ASSERT_TRUE(f);
  EXPECT_EQ(RejectedReason((*f)->SavePreset(Background(), "C", std::nullopt).error()), "every preset slot is in use");
}

TEST(Reolink, AwaitPresetNeverFailsTheSave) {
  // The camera says yes but its list never shows the preset: the save
  // still succeeds, after the list was asked at most 10 times.
  FakeCamera cam(Script({{"presets", Slots({{1, "", 0}})},
                         {"replies", {{"SetPtzPreset", {{"code", 0}, {"value", {{"rspCode", 200}}}}}}}}));
  auto d = Open(cam);
  ASSERT_TRUE(d);
  // The scripted answer to SetPtzPreset says yes without storing anything, so slot 1 stays
  // disabled in the list however often it is read.
  auto saved = (*d)->SavePreset(Background(), "Gate", std::nullopt);
  ASSERT_TRUE(saved) << saved.error().what();
  EXPECT_EQ(Named(Commands(cam, **d), "GetPtzPreset").size(), 11u);  // the free slot, then 10 waits
}

TEST(Reolink, Lens) {
  struct Case {
    const char* name;
    json value, range;
    std::optional<LensPosition> zoom, focus;
  };
  // Keys are found whatever their case, as "ZOOM" and "Pos" show, and a position of 40 is held to
  // the maximum of 33. In the last case 2.5 is no integer and counts as 0, so min equals max and
  // the axis is left out.
  const Case cases[] = {
      {"both axes", {{"zoom", {{"pos", 10}}}, {"focus", {{"pos", 120}}}},
       {{"zoom", {{"pos", {{"min", 0}, {"max", 33}}}}}, {"focus", {{"pos", {{"min", 0}, {"max", 223}}}}}},
       LensPosition{10, 0, 33}, LensPosition{120, 0, 223}},
      {"min equal to max: no zoom", {{"zoom", {{"pos", 0}}}, {"focus", {{"pos", 5}}}},
       {{"zoom", {{"pos", {{"min", 0}, {"max", 0}}}}}, {"focus", {{"pos", {{"min", 0}, {"max", 10}}}}}},
       std::nullopt, LensPosition{5, 0, 10}},
      {"position held within the range", {{"Zoom", {{"Pos", 40}}}},
       {{"ZOOM", {{"pos", {{"MIN", 0}, {"Max", 33}}}}}},
       LensPosition{33, 0, 33}, std::nullopt},
      {"numbers of other types count as 0", {{"zoom", {{"pos", "7"}}}},
       {{"zoom", {{"pos", {{"min", 0}, {"max", 2.5}}}}}},
       std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCamera cam(Script({{"zoom_focus", c.value}, {"zoom_focus_range", c.range}}), 0, false);
    auto d = Open(cam);
    ASSERT_TRUE(d);
    auto lens = (*d)->Lens(Background());
    ASSERT_TRUE(lens) << lens.error().what();
    // Has to stop the test if it fails, since the lines after it read through the optional.
    ASSERT_EQ(lens->Zoom.has_value(), c.zoom.has_value());
    if (c.zoom) {
      EXPECT_EQ(std::tie(lens->Zoom->Value, lens->Zoom->Min, lens->Zoom->Max),
                std::tie(c.zoom->Value, c.zoom->Min, c.zoom->Max));
    }
    ASSERT_EQ(lens->Focus.has_value(), c.focus.has_value());
    if (c.focus) {
      EXPECT_EQ(std::tie(lens->Focus->Value, lens->Focus->Min, lens->Focus->Max),
                std::tie(c.focus->Value, c.focus->Min, c.focus->Max));
    }
  }
  FakeCamera cam(Script());
  auto d = Open(cam);
  ASSERT_TRUE(d);
  // SetLens does not hold the position to a range: 40 goes out as 40, although Lens would limit
  // what it reads.
  ASSERT_TRUE((*d)->SetLens(Background(), "zoom", 40));  // sent unchanged
  ASSERT_TRUE((*d)->SetLens(Background(), "focus", 7));
  EXPECT_TRUE(Is((*d)->SetLens(Background(), "iris", 1).error(), ErrUnsupported));
  const auto set = Named(Commands(cam, **d), "StartZoomFocus");
  // Two commands for three calls: "iris" is not an axis the driver knows, so nothing was sent for
  // it.
  ASSERT_EQ(set.size(), 2u);
  EXPECT_EQ(set[0], R"(StartZoomFocus action=0 param={"ZoomFocus":{"channel":0,"op":"ZoomPos","pos":40}})");
  EXPECT_EQ(set[1], R"(StartZoomFocus action=0 param={"ZoomFocus":{"channel":0,"op":"FocusPos","pos":7}})");
}

// Null if the setting is not in the list. The pointer leads into the vector and is valid only as
// long as that is.
const Setting* Find(const std::vector<Setting>& settings, std::string_view id) {
  for (const auto& s : settings)
    if (s.ID == id) return &s;
  return nullptr;
}

// Mixes good answers with two unusable ones to show that a bad answer costs its own settings and
// does not fail the call. GetEnc and GetAiCfg are not overridden and keep the fake's answers.
TEST(Reolink, Settings) {
  FakeCamera cam(Script({{"values",
                          {{"GetIrLights", {{"IrLights", {{"channel", 0}, {"state", "On"}}}}},
                           {"GetIsp", {{"Isp", {{"dayNight", "Black&White"}}}}},
                           {"GetPowerLed", {{"PowerLed", {{"state", 1}}}}},  // another type: left out
                           {"GetWhiteLed", {{"WhiteLed", {{"state", 1}, {"bright", 55.7}}}}},
                           {"GetAudioCfg", {{"AudioCfg", "none"}}}}}}));  // not an object: left out
  auto d = Open(cam);
  ASSERT_TRUE(d);
  auto settings = (*d)->Settings(Background());
  ASSERT_TRUE(settings) << settings.error().what();
  std::vector<std::string> ids;
  for (const auto& s : *settings) ids.push_back(s.ID);
  // "statusLight" is missing because its state is a number instead of a word, "speakerVolume"
  // because its object is a text. The others keep their order.
  EXPECT_EQ(ids, (std::vector<std::string>{"floodlight", "floodlightBrightness", "infrared", "dayNight", "recordAudio",
                                           "siren", "autoTracking"}));
  const Setting* ir = Find(*settings, "infrared");
  ASSERT_TRUE(ir);
  EXPECT_EQ(ir->Kind, "choice");
  EXPECT_EQ(ir->Choice, "on");  // not among its options
  EXPECT_EQ(ir->Options, (std::vector<std::string>{"auto", "off"}));
  EXPECT_EQ(Find(*settings, "dayNight")->Choice, "blackWhite");
  EXPECT_TRUE(Find(*settings, "floodlight")->On);
  // The camera sent 55.7; the fraction is dropped, not rounded.
  EXPECT_EQ(Find(*settings, "floodlightBrightness")->Level, 55);
  EXPECT_EQ(Find(*settings, "floodlightBrightness")->Max, 100);
  EXPECT_TRUE(Find(*settings, "recordAudio")->On);
  EXPECT_FALSE(Find(*settings, "autoTracking")->On);
  EXPECT_EQ(Find(*settings, "siren")->Kind, "action");
  // Each read command once, though GetWhiteLed holds two settings.
  const auto commands = Commands(cam, **d);
  EXPECT_EQ(Named(commands, "GetWhiteLed").size(), 1u);
  EXPECT_EQ(Named(commands, "GetEnc").size(), 1u);
}

// Compares the whole command line for each setting, so an extra field or a second command would
// fail the test as well.
TEST(Reolink, Change) {
  FakeCamera cam(Script());
  auto d = Open(cam);
  ASSERT_TRUE(d);
  (void)Commands(cam, **d);  // the opening's
  struct Case {
    Setting setting;
    std::string sent;  // empty: ErrUnsupported and nothing sent
  };
  // The fake logs objects with sorted keys, so "bright" stands before "channel" here although the
  // driver writes the channel first.
  const Case cases[] = {
      {{.ID = "speakerVolume", .Level = 150}, R"(SetAudioCfg action=0 param={"AudioCfg":{"channel":0,"volume":100}})"},
      {{.ID = "speakerVolume", .Level = -5}, R"(SetAudioCfg action=0 param={"AudioCfg":{"channel":0,"volume":0}})"},
      {{.ID = "dayNight", .Choice = "color"}, R"(SetIsp action=0 param={"Isp":{"channel":0,"dayNight":"Color"}})"},
      {{.ID = "dayNight", .Choice = "night"}, ""},
      {{.ID = "infrared", .Choice = "off"}, R"(SetIrLights action=0 param={"IrLights":{"channel":0,"state":"Off"}})"},
      {{.ID = "infrared", .Choice = "color"}, ""},
      {{.ID = "floodlight", .On = true}, R"(SetWhiteLed action=0 param={"WhiteLed":{"channel":0,"state":1}})"},
      {{.ID = "floodlightBrightness", .Level = 101}, R"(SetWhiteLed action=0 param={"WhiteLed":{"bright":100,"channel":0}})"},
      {{.ID = "recordAudio", .On = false}, R"(SetEnc action=0 param={"Enc":{"audio":0,"channel":0}})"},
      {{.ID = "statusLight", .On = false}, R"(SetPowerLed action=0 param={"PowerLed":{"channel":0,"state":"Off"}})"},
      {{.ID = "autoTracking", .On = true}, R"(SetAiCfg action=0 param={"aiTrack":1,"channel":0})"},
      {{.ID = "siren"}, R"(AudioAlarmPlay action=0 param={"alarm_mode":"times","channel":0,"manual_switch":0,"times":1})"},
      {{.ID = "wiper"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting.ID + " " + c.sent);
    auto st = (*d)->Change(Background(), c.setting);
    if (c.sent.empty()) {
      ASSERT_FALSE(st);
      EXPECT_TRUE(Is(st.error(), ErrUnsupported));
      // Commands reads up to its own marker, so an empty list proves that nothing was sent, not
      // merely that nothing has arrived yet.
      EXPECT_TRUE(Commands(cam, **d).empty());
    } else {
      ASSERT_TRUE(st) << st.error().what();
      // Exactly one command: a change is written without reading the setting first.
      EXPECT_EQ(Commands(cam, **d), std::vector<std::string>{c.sent});
    }
  }
}

// The allowed modes as GetEnc reports them. The codec comes as a list for the main stream and as a
// plain string for the sub stream, so both forms are decoded. The key interval of the main stream
// is left to the test.
json EncRange(json main_gop, json main_vtype = json::array({"h264", "h265"})) {
  return json::array({{{"mainStream", {{"width", 2560}, {"height", 1440}, {"vType", main_vtype},
                                       {"frameRate", {25, 15}}, {"bitRate", {2048, 4096}}, {"gop", main_gop}}},
                       {"subStream", {{"width", 640}, {"height", 360}, {"vType", "h264"}, {"frameRate", {15}},
                                      {"bitRate", {256}}, {"gop", {{"min", 1}, {"max", 2}}}}}},
                      // The same main size again is skipped.
                      {{"mainStream", {{"width", 2560}, {"height", 1440}, {"vType", "h264"}, {"frameRate", {5}},
                                       {"bitRate", {1}}, {"gop", {{"min", 1}, {"max", 1}}}}}}});
}

// The current values of GetEnc. A null `sub` leaves the key out altogether, like a camera with a
// single stream.
json Enc(json sub) {
  json enc = {{"channel", 0},
              {"audio", 1},
              {"mainStream", {{"width", 2560}, {"height", 1440}, {"vType", "h264"}, {"frameRate", 25}, {"bitRate", 4096}, {"gop", 2}}}};
  if (!sub.is_null()) enc["subStream"] = sub;
  return enc;
}

TEST(Reolink, Streams) {
  const json sub = {{"width", 640}, {"height", 360}, {"vType", "h264"}, {"frameRate", 15}, {"bitRate", 256}, {"gop", 2}};
  struct Case {
    const char* name;
    json enc, range;
    std::vector<std::string> streams;
    std::vector<std::int64_t> main_intervals;
  };
  // A sub stream of width 0 or with a width of the wrong type disappears from the list, while the
  // main stream beside it stays complete. An interval range that starts at 0 still begins at 1,
  // since 0 seconds is no interval.
  const Case cases[] = {
      {"main and sub", Enc(sub), EncRange({{"min", 1}, {"max", 4}}), {"main", "sub"}, {1, 2, 3, 4}},
      {"no sub", Enc(nullptr), EncRange({{"min", 1}, {"max", 4}}), {"main"}, {1, 2, 3, 4}},
      {"sub of width 0, gop from 0", Enc({{"width", 0}, {"height", 0}}), EncRange({{"min", 0}, {"max", 4}}), {"main"},
       {1, 2, 3, 4}},
      {"sub of another type", Enc({{"width", "640"}}), EncRange({{"min", 0}, {"max", 4}}), {"main"}, {1, 2, 3, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCamera cam(Script({{"enc", c.enc}, {"enc_range", c.range}}), 0, false);
    auto d = Open(cam);
    ASSERT_TRUE(d);
    auto streams = (*d)->Streams(Background());
    ASSERT_TRUE(streams) << streams.error().what();
    std::vector<std::string> names;
    for (const auto& s : *streams) names.push_back(s.Stream);
    EXPECT_EQ(names, c.streams);
    const StreamVideo& main = (*streams)[0];
    EXPECT_EQ(main.Codec, "h264");
    EXPECT_EQ(main.Width, 2560);
    EXPECT_EQ(main.FrameRate, 25);
    EXPECT_EQ(main.BitRate, 4096);
    EXPECT_EQ(main.KeyInterval, 2);
    // The range names 2560×1440 twice, but there must be one mode, filled from the first element.
    // The second one's frame rate of 5 and bit rate of 1 are ignored.
    ASSERT_EQ(main.Modes.size(), 1u);
    EXPECT_EQ(main.Modes[0].Codecs, (std::vector<std::string>{"h264", "h265"}));
    EXPECT_EQ(main.Modes[0].KeyIntervals, c.main_intervals);
  }
}

// A camera may allow intervals up to 2^31-1 seconds or more. The list must stay short, keep the
// low values and contain the current interval in any case.
TEST(Reolink, KeyIntervalsKeepTheLowEndAndTheCurrentOne) {
  constexpr std::int64_t kMax32 = 2147483647, kMax64 = std::numeric_limits<std::int64_t>::max();
  const auto cap = static_cast<std::int64_t>(kMaxListValues);
  struct Case {
    const char* name;
    std::int64_t min, max, current;
    std::size_t size;
    std::int64_t lowest, highest;
  };
  // With a range from 10 and a current 2, the range fills the list and the 2 is added on top,
  // hence one more than kMaxListValues. In the last case the range has 8 values, and the 2 makes
  // 9; the loop must end at the largest int64 without stepping past it.
  const Case cases[] = {
      {"a short range, whole", 1, 4, 2, 4, 1, 4},
      {"a min of 0 counts from 1", 0, 4, 2, 4, 1, 4},
      {"up to 2^31-1: the low end", 1, kMax32, 2, kMaxListValues, 1, cap},
      {"up to 2^31-1: the low end and the current one", 1, kMax32, 5000, kMaxListValues, 1, 5000},
      {"a current one outside the range is the stream's own", 10, kMax32, 2, kMaxListValues + 1, 2, 10 + cap - 1},
      {"up to the largest number", kMax64 - 7, kMax64, 2, 9, 2, kMax64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json enc = Enc(nullptr);
    // Replaces the interval that Enc sets, so that each case has its own current value.
    enc["mainStream"]["gop"] = c.current;
    FakeCamera cam(Script({{"enc", enc}, {"enc_range", EncRange({{"min", c.min}, {"max", c.max}})}}), 0, false);
    auto d = Open(cam);
    ASSERT_TRUE(d);
    auto streams = (*d)->Streams(Background());
    ASSERT_TRUE(streams) << streams.error().what();
    const auto& intervals = (*streams)[0].Modes[0].KeyIntervals;
    ASSERT_EQ(intervals.size(), c.size);
    EXPECT_EQ(intervals.front(), c.lowest);
    EXPECT_EQ(intervals.back(), c.highest);
    EXPECT_TRUE(std::find(intervals.begin(), intervals.end(), c.current) != intervals.end());
    // The current interval is put in first while the list is built, so the order has to be checked
    // as well as the contents.
    EXPECT_TRUE(std::is_sorted(intervals.begin(), intervals.end()));
  }
  // A usual choice is taken and sent, however large the camera's range.
  json enc = Enc(nullptr);
  enc["mainStream"]["gop"] = 2;
  FakeCamera cam(Script({{"enc", enc}, {"enc_range", EncRange({{"min", 1}, {"max", kMax32}})}}));
  auto d = Open(cam);
  ASSERT_TRUE(d);
  // Names just the interval. Size, rates and codec come from the current stream, and 3 has to be
  // found in the shortened list to be accepted.
  auto st = (*d)->SetStreams(Background(), {{.Stream = "main", .KeyInterval = 3}});
  ASSERT_TRUE(st) << st.error().what();
  auto sent = Named(Commands(cam, **d), "SetEnc");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].find("\"gop\":3"), std::string::npos) << sent[0];
}

TEST(Reolink, SetStreamsBody) {
  FakeCamera cam(Script());  // main: h264 or h265 at 2560×1440; sub: h264 alone
  auto d = Open(cam);
  ASSERT_TRUE(d);
  // The main stream changes every value, the sub stream its frame rate alone, which shows that
  // what is not named is filled in from the camera.
  ASSERT_TRUE((*d)->SetStreams(Background(), {{.Stream = "main", .Codec = "h265", .Width = 1920, .Height = 1080,
                                               .FrameRate = 20, .BitRate = 2048, .KeyInterval = 3},
                                              {.Stream = "sub", .FrameRate = 10}}));
  auto sent = Named(Commands(cam, **d), "SetEnc");
  ASSERT_EQ(sent.size(), 1u);
  // One command carries both streams. The sub stream has no "vType", because its mode offers a
  // single codec, while its unchanged size and bit rate are sent again.
  EXPECT_EQ(sent[0],
            R"(SetEnc action=0 param={"Enc":{"channel":0,"mainStream":{"bitRate":2048,"frameRate":20,"gop":3,"size":"1920*1080","vType":"h265"},)"
            R"("subStream":{"bitRate":256,"frameRate":10,"size":"640*360"}}})");  // an unchanged interval is not sent
  // The fake took it: the main stream now reads as set.
  auto now = (*d)->Streams(Background());
  ASSERT_TRUE(now);
  EXPECT_EQ((*now)[0].Width, 1920);
  EXPECT_EQ((*now)[0].Codec, "h265");

  // Nothing is sent when any stream fails.
  EXPECT_TRUE(Is((*d)->SetStreams(Background(), {{.Stream = "main", .FrameRate = 15}, {.Stream = "third"}}).error(),
                 ErrUnsupported));
  // The main stream's 15 would be accepted on its own, but 99 is refused for the sub stream, and
  // the refusal carries a reason.
  auto refused = (*d)->SetStreams(Background(), {{.Stream = "main", .FrameRate = 15}, {.Stream = "sub", .FrameRate = 99}});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(RejectedReason(refused.error())) << refused.error().what();
  // Shows that the check covers both streams before the send: the valid main stream was not
  // written by itself.
  EXPECT_TRUE(Named(Commands(cam, **d), "SetEnc").empty());
}

// Waits for the first emitted detection of the watch, then ends it.
struct Watch {
  // Guards `got`, which the watch fills while the test reads it. `result` has no lock and may be
  // read only after the thread is joined.
  std::mutex mu;
  std::vector<std::pair<std::string, std::vector<std::string>>> got;
  Status result;
  void Run(ReolinkDriver& d, const Context& ctx) {
    result = d.WatchEvents(ctx, [&](const std::string& source, const Detection& det) {
      std::lock_guard lock(mu);
      got.emplace_back(source, det.Kinds());
    });
  }
  // Takes the lock itself, so it must not be called while the caller already holds `mu`.
  std::size_t Size() {
    std::lock_guard lock(mu);
    return got.size();
  }
};

// The HTTP fake reports motion too, so polling would also deliver something; the source name tells
// which way the event came.
TEST(Reolink, EventsArriveAsBaichuanPushes) {
  const std::string push =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<body>\n<AlarmEventList>\n<AlarmEvent version=\"1.1\">\n"
      "<channelId>0</channelId>\n<status>MD</status>\n<AItype>people</AItype>\n</AlarmEvent>\n</AlarmEventList>\n</body>\n";
  FakeBaichuan bc(json{{"password", kPassword}, {"alarm", {{"pushes", {push}}, {"after", "stall"}}}});
  FakeCamera cam(Script({{"md_state", 1}}), 0, false);
  auto d = Open(cam);
  ASSERT_TRUE(d);
  (*d)->baichuan_port = bc.port();
  auto [ctx, cancel] = WithCancel(Background());
  Watch w;
  // The thread gets its own copy of the context, while the driver and the watch are shared by
  // reference and so must outlive the join.
  std::thread t([&, ctx = ctx] { w.Run(**d, ctx); });
  EXPECT_TRUE(orvane::testing::WaitUntil([&] { return w.Size() >= 1; }));
  // The watch runs until its context ends, so a join without this would wait for ever.
  cancel();
  t.join();
  std::lock_guard lock(w.mu);
  ASSERT_FALSE(w.got.empty());
  EXPECT_EQ(w.got[0].first, "baichuan");
  // Both kinds come from the one push: its status MD gives motion, and its type "people" becomes
  // "person".
  EXPECT_EQ(w.got[0].second, (std::vector<std::string>{"person", "motion"}));
}

TEST(Reolink, EventsArePolledWithoutBaichuan) {
  // Of the AI entries only "people" may count: "vehicle" has an alarm but no support, the alarm of
  // "dog_cat" is a text, and "channel" is a plain number. None of these may fail the poll.
  FakeCamera cam(Script({{"md_state", 1}, {"ai_state", {{"channel", 0}, {"people", {{"alarm_state", 1}, {"support", 1}}},
                                                       {"vehicle", {{"alarm_state", 1}, {"support", 0}}},
                                                       {"dog_cat", {{"alarm_state", "1"}, {"support", 1}}}}}}),
                 0, false);
  auto d = Open(cam);
  ASSERT_TRUE(d);
  (*d)->baichuan_port = 1;  // nobody listens
  auto [ctx, cancel] = WithCancel(Background());
  Watch w;
  std::thread t([&, ctx = ctx] { w.Run(**d, ctx); });
  EXPECT_TRUE(orvane::testing::WaitUntil([&] { return w.Size() >= 1; }));
  cancel();
  t.join();
  std::lock_guard lock(w.mu);
  ASSERT_FALSE(w.got.empty());
  // The failed dial to the Baichuan port must lead to polling without an error, and the events
  // then carry the name of the HTTP API.
  EXPECT_EQ(w.got[0].first, "reolink-api");
  EXPECT_EQ(w.got[0].second, (std::vector<std::string>{"person", "motion"}));
}

TEST(Reolink, ARefusedAIStateIsNotAskedAgainInThatWatch) {
  FakeCamera cam(Script({{"md_state", 0},
                         {"replies", {{"GetAiState", {{"code", 1}, {"error", {{"rspCode", -9}, {"detail", "not support"}}}}}}}}));
  auto d = Open(cam);
  ASSERT_TRUE(d);
  (*d)->baichuan_port = 1;
  // Two watches on the same driver: the refusal is remembered within a watch, not in the driver,
  // so each of them asks for the AI state once.
  for (int watch = 0; watch < 2; ++watch) {
    auto [ctx, cancel] = WithCancel(Background());
    Watch w;
    std::thread t([&, ctx = ctx] { w.Run(**d, ctx); });
    // Three polls: the first asks for AI state, the others for motion alone.
    std::vector<std::string> seen;
    // Stops at the third motion query. The AI query of the first poll was logged before that, so
    // it is certain to be among the lines seen.
    while (std::count_if(seen.begin(), seen.end(), [](const auto& s) { return s.starts_with("GetMdState"); }) < 3) {
      std::string line = cam.Line("reolink ");
      // Ends the loop when the log runs dry, so that a missing poll shows up as a wrong count and
      // not as a test that hangs.
      if (line.empty()) break;
      seen.push_back(line);
    }
    cancel();
    t.join();
    EXPECT_EQ(Named(seen, "GetMdState").size(), 3u);
    EXPECT_EQ(Named(seen, "GetAiState").size(), 1u);  // a new watch asks once again
    // Three polls give the same state, and one detection is emitted: an unchanged state is not
    // repeated.
    EXPECT_EQ(w.Size(), 1u);  // nothing changed after the first
    // Read after the join, which makes it safe without the lock. A cancelled watch reports the
    // cancellation as its result.
    EXPECT_TRUE(Is(w.result.error(), ErrCanceled)) << w.result.error().what();
  }
}

TEST(Reolink, TalkReachesTheBaichuanTalkChannel) {
  FakeBaichuan bc(json{{"password", kPassword}, {"talk", {{"status", 200}}}});
  FakeCamera cam(Script(), 0, false);
  auto d = Open(cam);
  ASSERT_TRUE(d);
  (*d)->baichuan_port = bc.port();
  // Talk goes over the Baichuan port with the same account as the HTTP API, so the fake has to be
  // given the same password.
  auto talk = (*d)->OpenTalk(Background());
  ASSERT_TRUE(talk) << talk.error().what();
  ASSERT_TRUE((*talk)->Send(std::vector<std::int16_t>(1025, 100)));
  // Sending succeeded on the driver's side; this checks that audio really arrived at the fake.
  EXPECT_FALSE(bc.Line("baichuan audio").empty());
  EXPECT_TRUE((*talk)->Close());
}

TEST(Reolink, CloseLogsOut) {
  FakeCamera cam(Script());
  auto d = Open(cam);
  ASSERT_TRUE(d);
  (*d)->Close();
  (void)cam.Line("reolink GetDevInfo");
  // The logout takes an empty parameter, without a channel.
  EXPECT_EQ(cam.Line("reolink Logout "), "action=0 param={}");
}

TEST(Reolink, SyncClockEditsTheCamerasTimeInPlace) {
  const tz::Zone berlin = *tz::Load("Europe/Berlin");
  // 12:00 UTC is 14:00 in Berlin in July. The extra 300 ms are dropped in what is written: the
  // expected second is 0.
  const Time now = Time(std::chrono::sys_days(std::chrono::year(2026) / 7 / 1)) + 12h + 300ms;  // 14:00:00 in Berlin
  // This clock is 20 s ahead of 14:00:00, which still counts as right. The zone is in seconds with
  // the sign turned round, so UTC+2 is -7200.
  const json right = {{"year", 2026}, {"mon", 7}, {"day", 1}, {"hour", 14}, {"min", 0}, {"sec", 20},
                      {"timeZone", -7200}, {"timeFmt", "DD/MM/YYYY"}, {"isDst", 0}};
  // The same time and zone as `right`, but with the camera's own summer time on, which alone must
  // be reason enough to write.
  json dst_on = right;
  dst_on["isDst"] = 1;
  json behind = right;
  // 13:58:30 is 90 s behind 14:00:00 and so beyond what is let pass.
  behind.update({{"hour", 13}, {"min", 58}, {"sec", 30}});
  struct Case {
    const char* name;
    json get_time;  // GetTime's value; null: the fake's own (2020, zone 0, Dst off)
    std::string note;
    std::string sent;  // SetTime as the fake logged it; empty: nothing written
  };
  // Each expected command shows that unknown members such as "timeFmt" and "endMon" go back
  // unchanged. "isDst" is set to 0 only where the camera had it, and "Dst" is missing where the
  // camera sent none.
  const Case cases[] = {
      {"a wrong zone: unknown members go back as they came", nullptr,
       "set to UTC+2, the camera's own summer time off (its zone was UTC+0)",
       R"(SetTime action=0 param={"Dst":{"enable":0,"endMon":10,"offset":1,"startMon":3},)"
       R"("Time":{"day":1,"hour":14,"hourFmt":0,"min":0,"mon":7,"sec":0,"timeFmt":"DD/MM/YYYY","timeZone":-7200,"year":2026}})"},
      {"right within 30 s", {{"Time", right}, {"Dst", {{"enable", 0}}}}, "", ""},
      {"its own summer time", {{"Time", dst_on}, {"Dst", {{"enable", 1}, {"offset", 1}}}},
       "set to UTC+2, the camera's own summer time off (it applied summer time itself)",
       R"(SetTime action=0 param={"Dst":{"enable":0,"offset":1},)"
       R"("Time":{"day":1,"hour":14,"isDst":0,"min":0,"mon":7,"sec":0,"timeFmt":"DD/MM/YYYY","timeZone":-7200,"year":2026}})"},
      {"90 s behind, no Dst sent", {{"Time", behind}},
       "set to UTC+2, the camera's own summer time off (it was -1m30s off)",
       R"(SetTime action=0 param={"Time":{"day":1,"hour":14,"isDst":0,"min":0,"mon":7,"sec":0,"timeFmt":"DD/MM/YYYY","timeZone":-7200,"year":2026}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCamera cam(Script(c.get_time.is_null() ? json::object() : json{{"values", {{"GetTime", c.get_time}}}}));
    auto d = Open(cam);
    ASSERT_TRUE(d);
    (void)Commands(cam, **d);
    auto note = (*d)->SyncClock(Background(), berlin, now);
    ASSERT_TRUE(note) << note.error().what();
    EXPECT_EQ(*note, c.note);
    const auto sent = Named(Commands(cam, **d), "SetTime");
    // A clock that is right must not be written at all, so here the log has to be free of SetTime.
    if (c.sent.empty()) {
      EXPECT_TRUE(sent.empty());
    } else {
      EXPECT_EQ(sent, std::vector<std::string>{c.sent});
    }
  }
  // An answer with "Dst" but no "Time" gives nothing to edit, so the driver reports the clock as
  // unsupported and does not make up a time object.
  FakeCamera cam(Script({{"values", {{"GetTime", {{"Dst", {{"enable", 0}}}}}}}}), 0, false);
  auto d = Open(cam);
  ASSERT_TRUE(d);
  auto note = (*d)->SyncClock(Background(), berlin, now);
  ASSERT_FALSE(note);
  EXPECT_TRUE(Is(note.error(), ErrUnsupported)) << note.error().what();
}

TEST_F(OnPort443, ConnectFindsReolinkOnPort443) {
  FakeCamera cam(Script(json::object(), true), 0, false);
  // The stream URL names port 554, but just 443 leads to the fake and other ports lead nowhere, so
  // Connect has to find the camera on 443 by itself.
  SetCameraDialForTests([port = cam.port()](const Context& ctx, std::string_view address, const net::DialOptions& options) {
    return net::Dial(ctx, "127.0.0.1:" + std::to_string(address.ends_with(":443") ? port : 1), options);
  });
  const Target t{.URL = "rtsp://127.0.0.1:554/Preview_02_main", .Username = "admin", .Password = kPassword};
  auto d = Connect(Background(), t);
  ASSERT_TRUE(d) << d.error().what();
  EXPECT_EQ((*d)->Info().Vendor, "reolink");
  EXPECT_EQ((*d)->Info().Port, 443);
  // Connect returns the general driver type, so the cast both proves that the Reolink driver was
  // chosen and gives access to its channel.
  auto* reolink = dynamic_cast<ReolinkDriver*>(d->get());
  ASSERT_TRUE(reolink);
  // The path Preview_02_main counts channels from 1, the driver from 0, so 02 becomes channel 1.
  EXPECT_EQ(reolink->channel, 1);
  (*d)->Close();
}

}  // namespace
}  // namespace orvane::control
