// The vendor detections against the shared fake camera: its Foscam CGI side,
// and Reolink's JSON API scripted as one answer for every command.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/control/fake_camera_testing.hpp"
#include "internal/detect/detect.hpp"
#include "internal/detect/detect_internal.hpp"
#include "internal/ingest/camera_testing.hpp"
#include "internal/tlsutil/peer_testing.hpp"

namespace orvane::detect {
namespace {

using namespace std::chrono_literals;
using control::testing::FakeCamera;
using ingest::testing::TestCamera;
using nlohmann::json;

int ClosedPort() { return tlsutil::peer::HeldClosedPort(); }

// Vendor interfaces at the fake only; no RTSP port open for the scan.
Detector At(const FakeCamera& fake) {
  // Both vendor lists name the same fake, so a Foscam fake can also be asked Reolink's questions
  // and the other way round. Every port is set here, which keeps the standard ports out of the
  // test.
  return Detector{.foscam_ports = {fake.port()}, .reolink_ports = {fake.port()}, .rtsp_ports = {ClosedPort()}};
}

// The argument holds what a test changes in the fake's Foscam side; its "replies" are keyed by
// command. Tests that expect success log in with the same admin and pw.
json FoscamScript(json foscam) {
  return {{"device", "foscam"}, {"username", "admin"}, {"password", "pw"}, {"foscam", std::move(foscam)}};
}

// Two servers take part: the fake answers the CGI questions, and the TestCamera serves the RTSP
// streams that getPortInfo points to. That second one is what lets the result be verified.
TEST(Foscam, DetectsDescribesAndVerifiesTheStreams) {
  auto camera = TestCamera::Start({"--stream", "/videoMain=h264", "--stream", "/videoSub=h264", "--user", "admin",
                                   "--password", "pw"});
  ASSERT_TRUE(camera.has_value()) << camera.error().what();
  const std::string rtsp = std::to_string(camera->port());
  const std::string closed = std::to_string(ClosedPort());
  struct Case {
    const char* name;
    json replies;
    std::vector<std::string> streams;
  };
  // In the second case streamType "2" makes the main line come from set 2. In the third, code 5
  // has no label and 4194304 / 1048576 gives 4.0 Mbps, while the 25 fps are the fake's own value.
  // Its sub parameters fail, so the Sub line is missing, yet sub_url is still expected because the
  // path is fixed.
  const Case cases[] = {
      {"rtspPort open",
       {{"getDevInfo", {{"devName", "Garage Cam"}}}, {"getPortInfo", {{"rtspPort", rtsp}, {"mediaPort", closed}}}},
       {"Main: 1080P · 25 fps · 2.0 Mbps", "Sub: 640×360 · 15 fps · 512 kbps"}},
      {"rtspPort closed, mediaPort open; main stream type 2; the name percent-encoded as cameras keep it",
       {{"getDevInfo", {{"devName", "Garage%20Cam"}}},
        {"getPortInfo", {{"rtspPort", closed}, {"mediaPort", rtsp}}},
        {"getMainVideoStreamType", {{"streamType", "2"}}}},
       {"Main: 640×360 · 15 fps · 512 kbps", "Sub: 640×360 · 15 fps · 512 kbps"}},
      {"type command failing uses set 0; unknown resolution code left out",
       {{"getDevInfo", {{"devName", "Garage Cam"}}},
        {"getPortInfo", {{"rtspPort", rtsp}}},
        {"getMainVideoStreamType", {{"result", "-1"}}},
        {"getVideoStreamParam", {{"resolution0", "5"}, {"bitRate0", "4194304"}}},
        {"getSubVideoStreamParam", {{"result", "-1"}}}},
       {"Main: 25 fps · 4.0 Mbps"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCamera fake(FoscamScript({{"replies", c.replies}}), 0, false);
    auto [ctx, cancel] = WithTimeout(Background(), 60s);
    auto found = At(fake).Detect(ctx, {.host = "127.0.0.1", .username = "admin", .password = "pw"});
    ASSERT_TRUE(found.has_value()) << found.error().what();
    EXPECT_EQ(found->vendor, "Foscam");
    EXPECT_EQ(found->brand, "Foscam");
    EXPECT_EQ(found->name, "Garage Cam");
    EXPECT_EQ(found->model, "FI9928P");
    EXPECT_EQ(found->firmware, "2.84.2.33");
    EXPECT_EQ(found->main_url, camera->Url("/videoMain"));
    EXPECT_EQ(found->sub_url, camera->Url("/videoSub"));
    // Main and sub are both H264, and the codec is listed once.
    EXPECT_EQ(found->codecs, std::vector<std::string>{"H264"});
    EXPECT_TRUE(found->verified);
    EXPECT_EQ(found->streams, c.streams);
    // The streamed notes[0] is evaluated only when the expectation fails, that is, when there is a
    // note to show.
    EXPECT_TRUE(found->notes.empty()) << found->notes[0];
    EXPECT_EQ(found->username, "");  // set by the scan only
  }
}

TEST(Foscam, UnverifiedRefusedAndForeignAnswers) {
  auto [ctx, cancel] = WithTimeout(Background(), 60s);
  {
    // Both RTSP ports closed: the CGI port is taken, where no RTSP answers.
    const std::string closed = std::to_string(ClosedPort());
    FakeCamera fake(FoscamScript({{"replies", {{"getPortInfo", {{"rtspPort", closed}, {"mediaPort", closed}}}}}}), 0,
                    false);
    auto found = At(fake).Detect(ctx, {.host = "127.0.0.1", .username = "admin", .password = "pw"});
    ASSERT_TRUE(found.has_value()) << found.error().what();
    EXPECT_EQ(found->name, "127.0.0.1");
    // The port in the URL is the fake's own CGI port, the last candidate in DetectFoscam's list.
    EXPECT_EQ(found->main_url, fmt::format("rtsp://127.0.0.1:{}/videoMain", fake.port()));
    EXPECT_FALSE(found->verified);
    ASSERT_EQ(found->notes.size(), 1u);
    EXPECT_TRUE(found->notes[0].starts_with("The camera's API answered, but its main stream did not: no stream at that path ("))
        << found->notes[0];
    // With nothing verified, no codec is known, and the key is left out of the JSON altogether.
    EXPECT_FALSE(ToJSON(*found).contains("codecs"));
  }
  {
    // A refused login wins over the scan's failure.
    FakeCamera fake(FoscamScript(json::object()), 0, false);
    // The password differs from the scripted one, so the error has to come from FoscamCommand's
    // "-2" branch by way of AuthError.
    auto refused = At(fake).Detect(ctx, {.host = "127.0.0.1", .username = "admin", .password = "wrong"});
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(Is(refused.error(), ErrAuth));
    EXPECT_EQ(refused.error().what(), "Foscam camera rejected the username or password");
  }
  {
    // A web page is no Foscam: the scan's own failure is the answer.
    FakeCamera fake(FoscamScript({{"html", true}}), 0, false);
    auto page = At(fake).Detect(ctx, {.host = "127.0.0.1", .username = "admin", .password = "pw"});
    ASSERT_FALSE(page.has_value());
    EXPECT_TRUE(page.error().what().starts_with("nothing answers RTSP at 127.0.0.1")) << page.error().what();
  }
  {
    // -3 is neither success nor a refused login, so it must come out as a plain error with command
    // and code. DetectFoscam is called directly here to see the attempt's error without the
    // detector's choice between several.
    FakeCamera fake(FoscamScript({{"replies", {{"getDevInfo", {{"result", "-3"}}}}}}), 0, false);
    auto client = NewHTTPClient({});
    // The login holds a plain pointer, so client has to outlive it.
    VendorLogin with{.client = client.get(), .host = "127.0.0.1", .port = fake.port(), .username = "admin", .password = "pw"};
    auto other = DetectFoscam(ctx, with);
    ASSERT_FALSE(other.has_value());
    EXPECT_EQ(other.error().what(), "foscam getDevInfo: result -3");
    // The same login against a port where nobody listens: the transport failure must turn into
    // ErrNotThisVendor.
    with.port = ClosedPort();
    auto nobody = DetectFoscam(ctx, with);
    ASSERT_FALSE(nobody.has_value());
    EXPECT_TRUE(Is(nobody.error(), ErrNotThisVendor)) << nobody.error().what();
  }
}

// The middle two values sit on either side of the switch to Mbps. 1048575 / 1024 is just under
// 1024 and is cut to 1023, not rounded up.
TEST(Foscam, BitrateText) {
  EXPECT_EQ(FormatBitrate(4194304), "4.0 Mbps");
  EXPECT_EQ(FormatBitrate(1048576), "1.0 Mbps");
  EXPECT_EQ(FormatBitrate(1048575), "1023 kbps");
  EXPECT_EQ(FormatBitrate(524288), "512 kbps");
}

json ReolinkScript(json reolink) {
  return {{"device", "reolink"}, {"username", "admin"}, {"password", "pw"}, {"reolink", std::move(reolink)}};
}

TEST(Reolink, CamerasRecordersAndLenses) {
  // There is deliberately no /h265Preview_01_sub here: the h265 case needs a main stream that
  // answers and a sub stream that does not.
  auto camera = TestCamera::Start({"--stream", "/h264Preview_01_main=h264", "--stream", "/h264Preview_01_sub=h264",
                                   "--stream", "/h265Preview_01_main=h265", "--stream", "/h264Preview_02_main=h264",
                                   "--stream", "/h264Preview_02_sub=h264"});
  ASSERT_TRUE(camera.has_value()) << camera.error().what();
  const int port = camera->port();
  const std::string two_lenses =
      "This camera has two lenses, each with its own streams. The second lens can be added as a camera of its own, "
      "linked to the first: it is recorded on its own, and players show it beside the first.";
  // Has to match the note in Reolink::Detect word for word, since the notes are compared whole.
  const std::string rtsp_off =
      "RTSP is switched off on this camera (newer firmware ships that way). Turn it on in the camera's network port "
      "settings: the NVR records over RTSP.";
  const std::string main_line = "2560*1440 · h264 · 25 fps · 4096 kbps", sub_line = "640*360 · h264 · 15 fps · 256 kbps";
  struct Case {
    const char* name;
    json script;  // over the fake's defaults: an IPC "Garden" with one lens
    std::string main_path, sub_url_path;
    std::vector<std::string> streams;
    int nvr_channels;
    bool second_lens;
    std::vector<std::string> notes;
  };
  // The sub stream has no frameRate or bitRate, so its line ends after the codec: "Sub: 640*360 ·
  // h265".
  const json h265 = {{"mainStream", {{"size", "2560*1440"}, {"vType", "h265"}, {"frameRate", 20}, {"bitRate", 6144}}},
                     {"subStream", {{"size", "640*360"}, {"vType", "h265"}}}};
  // The recorder's type is lower case to show that the comparison with "NVR" ignores case; it has
  // no stream lines because GetEnc is not asked for a recorder. In the last case both refusals are
  // dropped by Detect, which leaves name and model empty and the paths at their h264 default.
  const Case cases[] = {
      {"camera", json::object(), "h264Preview_01_main", "h264Preview_01_sub",
       {"Main: " + main_line, "Sub: " + sub_line}, 0, false, {}},
      {"h265 paths, RTSP switched off, no sub stream answering",
       {{"enc", h265}, {"net_port", {{"rtspEnable", 0}}}}, "h265Preview_01_main", "h265Preview_01_main",
       {"Main: 2560*1440 · h265 · 20 fps · 6144 kbps", "Sub: 640*360 · h265"}, 0, false,
       {rtsp_off, "No sub stream found; the main stream is used for both."}},
      {"recorder", {{"dev_info", {{"type", "nvr"}, {"channelNum", 16}}}}, "h264Preview_01_main", "h264Preview_01_sub",
       {}, 16, false,
       {"This is a Reolink NVR with 16 channels. Add each channel as its own camera: the URLs below are channel 1; "
        "change 01 to the channel number."}},
      {"two lenses", {{"dev_info", {{"channelNum", 2}}}}, "h264Preview_01_main", "h264Preview_01_sub",
       {"Lens 1 main: " + main_line, "Lens 1 sub: " + sub_line, "Lens 2 main: " + main_line, "Lens 2 sub: " + sub_line},
       0, true, {two_lenses}},
      {"device questions refused: values stay empty",
       {{"replies", {{"GetDevInfo", {{"cmd", "GetDevInfo"}, {"code", 1}, {"error", {{"rspCode", -9}, {"detail", "no"}}}}},
                     {"GetEnc", {{"cmd", "GetEnc"}, {"code", 1}}}}}},
       "h264Preview_01_main", "h264Preview_01_sub", {}, 0, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json reolink = c.script;
    // operator[] creates net_port where the script has none and otherwise adds to it, so the h265
    // case keeps its rtspEnable of 0.
    reolink["net_port"]["rtspPort"] = port;
    FakeCamera fake(ReolinkScript(reolink));
    auto [ctx, cancel] = WithTimeout(Background(), 60s);
    Detector d = At(fake);
    // Replaces the list from At, so that the Foscam attempt does not reach this fake.
    d.foscam_ports = {ClosedPort()};
    auto found = d.Detect(ctx, {.host = "127.0.0.1", .username = "admin", .password = "pw"});
    ASSERT_TRUE(found.has_value()) << found.error().what();
    EXPECT_EQ(found->vendor, "Reolink");
    EXPECT_EQ(found->brand, "Reolink");
    EXPECT_EQ(found->main_url, camera->Url("/" + c.main_path));
    EXPECT_EQ(found->sub_url, camera->Url("/" + c.sub_url_path));
    EXPECT_TRUE(found->verified);
    EXPECT_EQ(found->streams, c.streams);
    EXPECT_EQ(found->nvr_channels, c.nvr_channels);
    EXPECT_EQ(found->notes, c.notes);
    // Only the last case has "replies": its GetDevInfo is refused, and the host takes the place of
    // the name.
    if (c.script.contains("replies")) {
      EXPECT_EQ(found->name, "127.0.0.1");
      EXPECT_EQ(found->model, "");
    } else {
      EXPECT_EQ(found->name, "Garden");
      EXPECT_EQ(found->model, "RLC-823A");
    }
    ASSERT_EQ(found->second_lens.has_value(), c.second_lens);
    if (c.second_lens) {
      // The text is compared, so the order of the keys counts too: main_url, sub_url, codecs,
      // verified, which is not alphabetical.
      EXPECT_EQ(ToJSON(*found)["second_lens"].dump(),
                R"({"main_url":")" + camera->Url("/h264Preview_02_main") + R"(","sub_url":")" +
                    camera->Url("/h264Preview_02_sub") + R"(","codecs":["H264"],"verified":true})");
    }
    // Logged in, and out again with the login's token.
    EXPECT_TRUE(fake.Line("reolink Login ").starts_with("action=0 param="));
    // Line gives back what follows the prefix, here the token. The prefix also fixes the order of
    // the query: cmd first, then token.
    EXPECT_EQ(fake.Line("request POST /api.cgi?cmd=Logout&token="), "tok1");
  }
}

TEST(Reolink, RefusalsAndForeignAnswers) {
  struct Case {
    const char* name;
    json reolink;
    // Both kinds are checked below with opposite expectations, so an error that matched both, or
    // neither, would fail.
    bool auth;  // else not this vendor
  };
  // The refusal without an error object relies on Call treating every non-zero code for Login as
  // wrong credentials. The empty token passes Call with code 0 and is turned down in Detect; the
  // remaining foreign answers already fail Call's checks on the shape of the reply.
  const Case cases[] = {
      {"login refused", {{"refuse_login", true}}, true},
      {"refusal without error object", {{"raw", {{"Login", R"([{"cmd":"Login","code":1}])"}}}}, true},
      {"empty token", {{"raw", {{"Login", R"([{"cmd":"Login","code":0,"value":{"Token":{"name":""}}}])"}}}}, false},
      {"code as text", {{"raw", {{"Login", R"([{"cmd":"Login","code":"0"}])"}}}}, false},
      {"web page", {{"html", true}}, false},
      {"empty array", {{"raw", {{"Login", "[]"}}}}, false},
      {"no code", {{"raw", {{"Login", R"([{"cmd":"Login"}])"}}}}, false},
      {"empty cmd", {{"raw", {{"Login", R"([{"cmd":"","code":0}])"}}}}, false},
  };
  // One client can serve all cases because the token is kept in the Reolink object and not in the
  // client.
  auto client = NewHTTPClient({});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCamera fake(ReolinkScript(c.reolink), 0, false);
    auto [ctx, cancel] = WithTimeout(Background(), 20s);
    auto got = DetectReolink(ctx, {.client = client.get(), .host = "127.0.0.1", .port = fake.port(), .username = "admin", .password = "pw"});
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(Is(got.error(), ErrAuth), c.auth) << got.error().what();
    EXPECT_EQ(Is(got.error(), ErrNotThisVendor), !c.auth) << got.error().what();
    if (c.auth) {
      EXPECT_EQ(got.error().what(), "Reolink camera rejected the username or password");
    }
  }
}

TEST(Reolink, LogsOutAfterTheCallersTimeIsUp) {
  // GetEnc answers after the caller's deadline: the logout still goes out.
  FakeCamera fake(ReolinkScript({{"delay_ms", {{"GetEnc", 1500}}}}));
  auto client = NewHTTPClient({});
  // The deadline of 1 s falls inside the 1.5 s that GetEnc takes. Login and the two device
  // questions have to fit in before it, or there would be no token to log out with.
  auto [ctx, cancel] = WithTimeout(Background(), 1s);
  auto got = DetectReolink(ctx, {.client = client.get(), .host = "127.0.0.1", .port = fake.port(), .username = "admin", .password = "pw"});
  ASSERT_TRUE(got.has_value()) << got.error().what();
  // Shows that the time really was up when DetectReolink returned; without this the logout below
  // would prove nothing.
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(got->streams.empty());
  EXPECT_EQ(fake.Line("request POST /api.cgi?cmd=Logout&token="), "tok1");
}

// Both fakes accept the login, so the vendor found tells which attempt was preferred.
TEST(VendorAPI, AttemptOrderFollowsThePath) {
  FakeCamera foscam(FoscamScript(json::object()), 0, false);
  FakeCamera reolink(ReolinkScript(json::object()), 0, false);
  const Detector d{.foscam_ports = {foscam.port()}, .reolink_ports = {reolink.port()}, .rtsp_ports = {ClosedPort()}};
  auto [ctx, cancel] = WithTimeout(Background(), 60s);
  auto plain = d.Detect(ctx, {.host = "127.0.0.1", .username = "admin", .password = "pw"});
  ASSERT_TRUE(plain.has_value()) << plain.error().what();
  EXPECT_EQ(plain->vendor, "Foscam");
  // The path only changes the order of the attempts: the URL expected below has
  // h264Preview_01_main, not the path typed here.
  auto preview = d.Detect(ctx, {.host = "rtsp://127.0.0.1/Preview_01_main", .username = "admin", .password = "pw"});
  ASSERT_TRUE(preview.has_value()) << preview.error().what();
  EXPECT_EQ(preview->vendor, "Reolink");
  EXPECT_EQ(preview->main_url, "rtsp://127.0.0.1:554/h264Preview_01_main");
}

TEST(VendorAPI, AResultBeatsAnEarlierRefusal) {
  json refusing = FoscamScript(json::object());
  // The Foscam fake now wants another password, so its attempt ends in ErrAuth while the Reolink
  // one succeeds. The refusal must not be what the caller gets.
  refusing["password"] = "other";
  FakeCamera foscam(refusing, 0, false);
  FakeCamera reolink(ReolinkScript(json::object()), 0, false);
  const Detector d{.foscam_ports = {foscam.port()}, .reolink_ports = {reolink.port()}, .rtsp_ports = {ClosedPort()}};
  auto [ctx, cancel] = WithTimeout(Background(), 60s);
  auto found = d.Detect(ctx, {.host = "127.0.0.1", .username = "admin", .password = "pw"});
  ASSERT_TRUE(found.has_value()) << found.error().what();
  EXPECT_EQ(found->vendor, "Reolink");
  // This counts on no RTSP server listening on port 554 of the machine that runs the test.
  EXPECT_FALSE(found->verified);  // nothing at 554
  EXPECT_TRUE(found->notes.at(0).starts_with("The camera's API answered, but its main stream did not: no RTSP server answers at 127.0.0.1:554"))
      << found->notes.at(0);
}

TEST(VendorAPI, DefaultPortsThroughTheDialHookAnd443OverTLS) {
  json script = ReolinkScript(json::object());
  script["tls"] = true;
  FakeCamera reolink(script, 0, false);
  const int closed = ClosedPort();
  std::mutex mu;
  std::vector<std::string> dialled;
  // The vendor ports are left at their defaults, which the dialled addresses then reveal. d comes
  // after the variables its hook captures by reference, so it is destroyed before them.
  Detector d{.rtsp_ports = {ClosedPort()}};
  d.dial = [&](const Context& ctx, std::string_view address, const net::DialOptions& o) {
    {
      std::lock_guard lock(mu);
      dialled.emplace_back(address);
    }
    // Port 443 is led to the TLS fake, and 80 and 88 to a closed port; 0 leaves the address as it
    // is. The detector still sees 443, which is what makes Reolink::Call choose https.
    const int port = address.ends_with(":443") ? reolink.port()
                     : address.ends_with(":80") || address.ends_with(":88") ? closed
                                                                             : 0;
    return net::Dial(ctx, port != 0 ? fmt::format("127.0.0.1:{}", port) : std::string(address), o);
  };
  auto [ctx, cancel] = WithTimeout(Background(), 60s);
  auto found = d.Detect(ctx, {.host = "127.0.0.1", .username = "admin", .password = "pw"});
  ASSERT_TRUE(found.has_value()) << found.error().what();
  EXPECT_EQ(found->vendor, "Reolink");
  EXPECT_EQ(found->name, "Garden");
  // The addresses were noted before being rewritten, so the default ports can be looked up here.
  std::lock_guard lock(mu);
  for (const char* a : {"127.0.0.1:88", "127.0.0.1:80", "127.0.0.1:443"})
    EXPECT_NE(std::find(dialled.begin(), dialled.end(), a), dialled.end()) << a;
}

}  // namespace
}  // namespace orvane::detect
