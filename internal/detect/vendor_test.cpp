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

int ClosedPort() { return tlsutil::peer::FreePort(); }

// Vendor interfaces at the fake only; no RTSP port open for the scan.
Detector At(const FakeCamera& fake) {
  return Detector{.foscam_ports = {fake.port()}, .reolink_ports = {fake.port()}, .rtsp_ports = {ClosedPort()}};
}

json FoscamScript(json foscam) {
  return {{"device", "foscam"}, {"username", "admin"}, {"password", "pw"}, {"foscam", std::move(foscam)}};
}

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
  const Case cases[] = {
      {"rtspPort open",
       {{"getDevInfo", {{"devName", "Garage Cam"}}}, {"getPortInfo", {{"rtspPort", rtsp}, {"mediaPort", closed}}}},
       {"Main: 1080P · 25 fps · 2.0 Mbps", "Sub: 640×360 · 15 fps · 512 kbps"}},
      {"rtspPort closed, mediaPort open; main stream type 2",
       {{"getDevInfo", {{"devName", "Garage Cam"}}},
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
    EXPECT_EQ(found->codecs, std::vector<std::string>{"H264"});
    EXPECT_TRUE(found->verified);
    EXPECT_EQ(found->streams, c.streams);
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
    EXPECT_EQ(found->main_url, fmt::format("rtsp://127.0.0.1:{}/videoMain", fake.port()));
    EXPECT_FALSE(found->verified);
    ASSERT_EQ(found->notes.size(), 1u);
    EXPECT_TRUE(found->notes[0].starts_with("The camera's API answered, but its main stream did not: no stream at that path ("))
        << found->notes[0];
    EXPECT_FALSE(ToJSON(*found).contains("codecs"));
  }
  {
    // A refused login wins over the scan's failure.
    FakeCamera fake(FoscamScript(json::object()), 0, false);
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
    FakeCamera fake(FoscamScript({{"replies", {{"getDevInfo", {{"result", "-3"}}}}}}), 0, false);
    auto client = NewHTTPClient({});
    VendorLogin with{.client = client.get(), .host = "127.0.0.1", .port = fake.port(), .username = "admin", .password = "pw"};
    auto other = DetectFoscam(ctx, with);
    ASSERT_FALSE(other.has_value());
    EXPECT_EQ(other.error().what(), "foscam getDevInfo: result -3");
    with.port = ClosedPort();
    auto nobody = DetectFoscam(ctx, with);
    ASSERT_FALSE(nobody.has_value());
    EXPECT_TRUE(Is(nobody.error(), ErrNotThisVendor)) << nobody.error().what();
  }
}

TEST(Foscam, BitrateText) {
  EXPECT_EQ(FormatBitrate(4194304), "4.0 Mbps");
  EXPECT_EQ(FormatBitrate(1048576), "1.0 Mbps");
  EXPECT_EQ(FormatBitrate(1048575), "1023 kbps");
  EXPECT_EQ(FormatBitrate(524288), "512 kbps");
}

// A Reolink answer: the same reply to every command, with every value the
// detection reads, so one script serves login, device, ports and encoders.
json ReolinkRoute(const json& value, int code = 0, json error = nullptr) {
  json reply = {{"cmd", "Login"}, {"code", code}, {"value", value}};
  if (!error.is_null()) reply["error"] = error;
  return {{"method", "POST"}, {"path", "/api.cgi"}, {"body", json::array({reply}).dump()},
          {"headers", {{"Content-Type", "application/json"}}}};
}

json Enc(const char* main_type, const char* sub_type) {
  return {{"mainStream", {{"size", "2560*1440"}, {"vType", main_type}, {"frameRate", 25}, {"bitRate", 6144}}},
          {"subStream", {{"size", "640*360"}, {"vType", sub_type}, {"frameRate", 15}, {"bitRate", 256}}}};
}

TEST(Reolink, CamerasRecordersAndLenses) {
  auto camera = TestCamera::Start({"--stream", "/h264Preview_01_main=h264", "--stream", "/h264Preview_01_sub=h264",
                                   "--stream", "/h265Preview_01_main=h265", "--stream", "/h264Preview_02_main=h264",
                                   "--stream", "/h264Preview_02_sub=h264"});
  ASSERT_TRUE(camera.has_value()) << camera.error().what();
  const int port = camera->port();
  struct Case {
    const char* name;
    json dev;
    json enc;
    int rtsp_enable;
    std::string main_path, sub_path;
    std::vector<std::string> streams;
    int nvr_channels;
    bool second_lens;
    std::vector<std::string> notes;
  };
  const std::string two_lenses =
      "This camera has two lenses, each with its own streams. The second lens can be added as a camera of its own, "
      "linked to the first: it is recorded on its own, and players show it beside the first.";
  const std::string rtsp_off =
      "RTSP is switched off on this camera (newer firmware ships that way). Turn it on in the camera's network port "
      "settings: the NVR records over RTSP.";
  const Case cases[] = {
      {"camera",
       {{"name", "Yard"}, {"model", "RLC-810A"}, {"firmVer", "v3.1"}, {"type", "IPC"}, {"channelNum", 1}},
       Enc("h264", "h264"), 1, "h264Preview_01_main", "h264Preview_01_sub",
       {"Main: 2560*1440 · h264 · 25 fps · 6144 kbps", "Sub: 640*360 · h264 · 15 fps · 256 kbps"}, 0, false, {}},
      {"h265 main stream, RTSP switched off, no sub stream answering",
       {{"name", "Yard"}, {"type", "IPC"}, {"channelNum", 1}},
       Enc("h265", "h265"), 0, "h265Preview_01_main", "h265Preview_01_sub",
       {"Main: 2560*1440 · h265 · 25 fps · 6144 kbps", "Sub: 640*360 · h265 · 15 fps · 256 kbps"}, 0, false,
       {rtsp_off, "No sub stream found; the main stream is used for both."}},
      {"recorder",
       {{"name", "NVR"}, {"type", "nvr"}, {"channelNum", 16}},
       Enc("h264", "h264"), 1, "h264Preview_01_main", "h264Preview_01_sub", {}, 16, false,
       {"This is a Reolink NVR with 16 channels. Add each channel as its own camera: the URLs below are channel 1; "
        "change 01 to the channel number."}},
      {"two lenses",
       {{"name", "Duo"}, {"type", "IPC"}, {"channelNum", 2}},
       Enc("h264", "h264"), 1, "h264Preview_01_main", "h264Preview_01_sub",
       {"Lens 1 main: 2560*1440 · h264 · 25 fps · 6144 kbps", "Lens 1 sub: 640*360 · h264 · 15 fps · 256 kbps",
        "Lens 2 main: 2560*1440 · h264 · 25 fps · 6144 kbps", "Lens 2 sub: 640*360 · h264 · 15 fps · 256 kbps"},
       0, true, {two_lenses}},
      {"empty encoder entries still give lines",
       {{"name", "Yard"}, {"type", "IPC"}, {"channelNum", 1}},
       {{"mainStream", json::object()}}, 1, "h264Preview_01_main", "h264Preview_01_sub", {"Main: "}, 0, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const json value = {{"Token", {{"name", "t0k"}}},
                        {"DevInfo", c.dev},
                        {"NetPort", {{"rtspPort", port}, {"rtspEnable", c.rtsp_enable}}},
                        {"Enc", c.enc}};
    FakeCamera fake(json{{"routes", json::array({ReolinkRoute(value)})}});
    auto [ctx, cancel] = WithTimeout(Background(), 60s);
    Detector d = At(fake);
    d.foscam_ports = {ClosedPort()};
    auto found = d.Detect(ctx, {.host = "127.0.0.1", .username = "admin", .password = "pw"});
    ASSERT_TRUE(found.has_value()) << found.error().what();
    EXPECT_EQ(found->vendor, "Reolink");
    EXPECT_EQ(found->name, c.dev["name"].get<std::string>());
    EXPECT_EQ(found->main_url, camera->Url("/" + c.main_path));
    EXPECT_EQ(found->sub_url, camera->Url("/" + (c.notes.size() > 1 ? c.main_path : c.sub_path)));
    EXPECT_TRUE(found->verified);
    EXPECT_EQ(found->streams, c.streams);
    EXPECT_EQ(found->nvr_channels, c.nvr_channels);
    EXPECT_EQ(found->notes, c.notes);
    ASSERT_EQ(found->second_lens.has_value(), c.second_lens);
    if (c.second_lens) {
      EXPECT_EQ(found->second_lens->main_url, camera->Url("/h264Preview_02_main"));
      EXPECT_EQ(found->second_lens->sub_url, camera->Url("/h264Preview_02_sub"));
      EXPECT_TRUE(found->second_lens->verified);
      EXPECT_EQ(ToJSON(*found)["second_lens"].dump(),
                R"({"main_url":")" + camera->Url("/h264Preview_02_main") + R"(","sub_url":")" +
                    camera->Url("/h264Preview_02_sub") + R"(","codecs":["H264"],"verified":true})");
    }
    // Logged in with the login's token on every later call, and out again.
    std::vector<std::string> calls;
    while (calls.empty() || (calls.back() != "Logout&token=t0k" && calls.size() < 8))
      calls.push_back(fake.Line("request POST /api.cgi?cmd="));
    EXPECT_EQ(calls.front(), "Login");
    EXPECT_EQ(calls.at(1), "GetDevInfo&token=t0k");
    EXPECT_EQ(calls.back(), "Logout&token=t0k");
  }
}

TEST(Reolink, RefusalsAndForeignAnswers) {
  struct Case {
    const char* name;
    json route;
    bool auth;  // else not this vendor
  };
  const Case cases[] = {
      {"login refused", ReolinkRoute(nullptr, 1, {{"rspCode", -9}, {"detail", "whatever"}}), true},
      {"code without error", ReolinkRoute(nullptr, 1), true},
      {"no token", ReolinkRoute({{"Token", {{"name", ""}}}}), false},
      {"not JSON", {{"method", "POST"}, {"path", "/api.cgi"}, {"body", "<html></html>"}}, false},
      {"empty array", {{"method", "POST"}, {"path", "/api.cgi"}, {"body", "[]"}}, false},
      {"no code", {{"method", "POST"}, {"path", "/api.cgi"}, {"body", R"([{"cmd":"Login"}])"}}, false},
  };
  auto client = NewHTTPClient({});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCamera fake(json{{"routes", json::array({c.route})}}, 0, false);
    auto [ctx, cancel] = WithTimeout(Background(), 20s);
    auto got = DetectReolink(ctx, {.client = client.get(), .host = "127.0.0.1", .port = fake.port(), .username = "a", .password = "b"});
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(Is(got.error(), ErrAuth), c.auth) << got.error().what();
    EXPECT_EQ(Is(got.error(), ErrNotThisVendor), !c.auth) << got.error().what();
    if (c.auth) {
      EXPECT_EQ(got.error().what(), "Reolink camera rejected the username or password");
    }
  }
}

TEST(VendorAPI, AttemptOrderFollowsThePath) {
  // One fake speaks both: Foscam's CGI and, on /api.cgi, Reolink's JSON.
  json script = FoscamScript(json::object());
  script["routes"] = json::array({ReolinkRoute({{"Token", {{"name", "t"}}}, {"DevInfo", {{"name", "Reo"}}}})});
  FakeCamera fake(script, 0, false);
  auto [ctx, cancel] = WithTimeout(Background(), 60s);
  const Detector d = At(fake);
  auto plain = d.Detect(ctx, {.host = "127.0.0.1", .username = "admin", .password = "pw"});
  ASSERT_TRUE(plain.has_value()) << plain.error().what();
  EXPECT_EQ(plain->vendor, "Foscam");
  auto preview = d.Detect(ctx, {.host = "rtsp://127.0.0.1/Preview_01_main", .username = "admin", .password = "pw"});
  ASSERT_TRUE(preview.has_value()) << preview.error().what();
  EXPECT_EQ(preview->vendor, "Reolink");
  EXPECT_EQ(preview->name, "Reo");
  EXPECT_EQ(preview->main_url, "rtsp://127.0.0.1:554/h264Preview_01_main");
}

TEST(VendorAPI, PortsReachedThroughTheDialHook) {
  // The default ports (88, 80, 443) mapped onto the fake: every attempt is
  // made, and 443 speaks TLS, which the plain fake does not.
  FakeCamera fake(FoscamScript(json::object()));
  std::mutex mu;
  std::vector<std::string> dialled;
  Detector d{.rtsp_ports = {ClosedPort()}};
  d.dial = [&](const Context& ctx, std::string_view address, const net::DialOptions& o) {
    {
      std::lock_guard lock(mu);
      dialled.emplace_back(address);
    }
    const bool fixed = address.ends_with(":80") || address.ends_with(":88") || address.ends_with(":443");
    return net::Dial(ctx, fixed ? fmt::format("127.0.0.1:{}", fake.port()) : std::string(address), o);
  };
  auto [ctx, cancel] = WithTimeout(Background(), 60s);
  auto found = d.Detect(ctx, {.host = "127.0.0.1", .username = "admin", .password = "pw"});
  ASSERT_TRUE(found.has_value()) << found.error().what();
  EXPECT_EQ(found->vendor, "Foscam");
  std::lock_guard lock(mu);
  for (const char* a : {"127.0.0.1:88", "127.0.0.1:80", "127.0.0.1:443"})
    EXPECT_NE(std::find(dialled.begin(), dialled.end(), a), dialled.end()) << a;
  EXPECT_NE(fake.Line("request GET /cgi-bin/CGIProxy.fcgi?cmd=getDevInfo"), "");
}

}  // namespace
}  // namespace orvane::detect
