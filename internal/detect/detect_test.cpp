#include "internal/detect/detect.hpp"

#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/control/fake_camera_testing.hpp"
#include "internal/detect/detect_internal.hpp"
#include "internal/ingest/camera_testing.hpp"
#include "internal/testing/temp_dir.hpp"
#include "internal/tlsutil/certificate.hpp"
#include "internal/tlsutil/config.hpp"
#include "internal/tlsutil/peer_testing.hpp"

namespace orvane::detect {
namespace {

using namespace std::chrono_literals;
using ingest::testing::TestCamera;

TEST(ParseRequest, ReadsAndChecksInOrder) {
  struct Case {
    const char* name;
    Request in;
    std::string err;  // empty: success
    Target want{};
  };
  const Case cases[] = {
      {"pasted address with login, port, path and query",
       {.host = " rtsp://user:p%40ss@192.168.1.20:8554/live/ch0?x=1 ", .username = "other", .password = "x"},
       "",
       {.host = "192.168.1.20", .port = 8554, .path = "live/ch0?x=1", .username = "user", .password = "p@ss"}},
      {"scheme in capitals is secure",
       {.host = "RTSPS://192.168.1.20:8554/live/ch0"},
       "",
       {.host = "192.168.1.20", .port = 8554, .path = "live/ch0", .secure = true}},
      {"user without password keeps the typed password",
       {.host = "rtsp://admin@cam.local/", .password = "typed"},
       "",
       {.host = "cam.local", .path = "", .username = "admin", .password = "typed"}},
      {"percent-escaped path is decoded", {.host = "rtsp://cam/a%20b"}, "", {.host = "cam", .path = "a b"}},
      {"http address", {.host = "http://192.168.1.20/"}, "paste an rtsp:// or rtsps:// address, or enter a host name or IP address"},
      {"non-numeric port in a URL", {.host = "rtsp://cam:abc/"}, "paste an rtsp:// or rtsps:// address, or enter a host name or IP address"},
      {"host ending in a colon", {.host = "cam.local:"}, "invalid port \"\""},
      {"port 0 after the host", {.host = "cam.local:0"}, "invalid port \"0\""},
      {"port above 65535 in a URL", {.host = "rtsp://cam.local:70000/x"}, "invalid port \"70000\""},
      {"underscore", {.host = "my_cam"}, "enter a host name or IP address"},
      {"bracketed IPv6 with port", {.host = "[fe80::1]:554"}, "", {.host = "fe80::1", .port = 554}},
      {"bare IPv6 has no port", {.host = "fe80::1"}, "", {.host = "fe80::1"}},
      {"host name with request port", {.host = "cam.example.com", .port = 88}, "", {.host = "cam.example.com", .port = 88}},
      {"request port above 65535", {.host = "cam", .port = 65536}, "invalid port"},
      {"negative request port", {.host = "cam", .port = -1}, "invalid port"},
      {"bad host hides bad port", {.host = "bad_host", .port = 70000}, "enter a host name or IP address"},
      {"empty host", {.host = "  "}, "enter a host name or IP address"},
      {"leading hyphen", {.host = "-cam"}, "enter a host name or IP address"},
      {"254 characters", {.host = std::string(254, 'a')}, "enter a host name or IP address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseRequest(c.in);
    if (!c.err.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().what(), c.err);
      EXPECT_FALSE(HostOf(c.in).has_value());
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().what();
    EXPECT_EQ(got->host, c.want.host);
    EXPECT_EQ(got->port, c.want.port);
    EXPECT_EQ(got->path, c.want.path);
    EXPECT_EQ(got->username, c.want.username);
    EXPECT_EQ(got->password, c.want.password);
    EXPECT_EQ(got->secure, c.want.secure);
    EXPECT_EQ(HostOf(c.in).value_or("?"), c.want.host);
  }
}

TEST(ScanCandidates, ThirtyInPriorityOrderEachMainPathOnce) {
  const auto c = ScanCandidates();
  ASSERT_EQ(c.size(), 30u);
  const std::pair<const char*, const char*> first[] = {
      {"Hikvision", "Streaming/Channels/101"}, {"Dahua", "cam/realmonitor?channel=1&subtype=0"},
      {"Reolink", "Preview_01_main"},          {"Reolink", "h264Preview_01_main"},
      {"Foscam", "videoMain"},                 {"Uniview", "media/video1"}};
  for (std::size_t i = 0; i < std::size(first); ++i) {
    EXPECT_EQ(c[i].brand, first[i].first);
    EXPECT_EQ(c[i].main_path, first[i].second);
  }
  EXPECT_EQ(c[1].sub_path, "cam/realmonitor?channel=1&subtype=1");
  EXPECT_EQ(c.back().brand, "Viewtron");
  EXPECT_EQ(c.back().variant, "NVRs");
  EXPECT_EQ(c.back().main_path, "1/chID=1&streamType=main&linkType=tcp");
  for (const char* hidden : {"Amcrest", "CPPlus"})
    EXPECT_TRUE(std::none_of(c.begin(), c.end(), [&](const Candidate& x) { return x.brand == hidden; })) << hidden;
  std::vector<std::string> trendnet;
  for (const auto& x : c)
    if (x.brand == "TRENDnet") trendnet.push_back(x.variant);
  EXPECT_EQ(trendnet, std::vector<std::string>{"Older (h264)"});
  // A variant without a sub path uses its main path for both; Bosch's main path is empty.
  auto avigilon = std::find_if(c.begin(), c.end(), [](const Candidate& x) { return x.variant == "Single sensor"; });
  ASSERT_NE(avigilon, c.end());
  EXPECT_EQ(avigilon->sub_path, avigilon->main_path);
  auto bosch = std::find_if(c.begin(), c.end(), [](const Candidate& x) { return x.brand == "Bosch"; });
  ASSERT_NE(bosch, c.end());
  EXPECT_EQ(bosch->main_path, "");
  EXPECT_EQ(bosch->sub_path, "?inst=2");
}

TEST(Detect, SmallHelpers) {
  EXPECT_EQ(Resolve("live{ch02}", 1), "live00");
  EXPECT_EQ(Resolve("Streaming/Channels/{ch}01", 1), "Streaming/Channels/101");
  EXPECT_EQ(Resolve("{ch}/{ch2}/{ch0}/{ch02}", 12), "12/12/11/11");
  EXPECT_EQ(Resolve("live/main{ch0}", 0), "live/main0");
  EXPECT_EQ(DefaultName("192.168.1.20"), "192.168.1.20");
  EXPECT_EQ(DefaultName("fe80::1"), "fe80::1");
  EXPECT_EQ(DefaultName("garage.local"), "garage");
  EXPECT_EQ(DefaultName(".hidden"), ".hidden");
  EXPECT_EQ(DefaultName("garage"), "garage");
  EXPECT_EQ(StreamURL(false, "cam", 554, "/videoMain"), "rtsp://cam:554/videoMain");
  EXPECT_EQ(StreamURL(true, "fe80::1", 322, ""), "rtsps://[fe80::1]:322/");
}

// Ports that nothing listens on, held so that no fake started later gets one.
std::vector<int> ClosedPorts(int n) {
  std::vector<int> out;
  while (static_cast<int>(out.size()) < n) out.push_back(tlsutil::peer::HeldClosedPort());
  return out;
}

// A detector whose vendor and RTSP ports are closed, except `rtsp_port` last.
Detector Closed(int rtsp_port) {
  auto closed = ClosedPorts(4);
  Detector d{.foscam_ports = {closed[0]}, .reolink_ports = {closed[1]}, .rtsp_ports = {closed[2], closed[3]}};
  if (rtsp_port > 0) d.rtsp_ports.push_back(rtsp_port);
  return d;
}

TEST(Detect, ScanFindsBrandPathsOnTheThirdPortWithLogins) {
  for (const char* auth : {"basic", "digest"}) {
    SCOPED_TRACE(auth);
    auto camera = TestCamera::Start({"--stream", "/Streaming/Channels/101=h264aac", "--stream",
                                     "/Streaming/Channels/102=h264", "--user", "admin", "--password", "pw",
                                     "--auth", auth});
    ASSERT_TRUE(camera.has_value()) << camera.error().what();
    const Detector d = Closed(camera->port());
    auto [ctx, cancel] = WithTimeout(Background(), 60s);
    auto found = d.Detect(ctx, {.host = "127.0.0.1", .username = "admin", .password = "pw"});
    ASSERT_TRUE(found.has_value()) << found.error().what();
    EXPECT_EQ(found->brand, "Hikvision");
    EXPECT_EQ(found->vendor, "");
    EXPECT_EQ(found->name, "127.0.0.1");
    EXPECT_EQ(found->main_url, camera->Url("/Streaming/Channels/101"));
    EXPECT_EQ(found->sub_url, camera->Url("/Streaming/Channels/102"));
    EXPECT_EQ(found->codecs, (std::vector<std::string>{"H264", "MPEG-4 Audio"}));
    EXPECT_EQ(found->username, "admin");
    EXPECT_TRUE(found->verified);
    EXPECT_EQ(found->notes, std::vector<std::string>{"Matched Hikvision's stream paths."});
    const auto j = ToJSON(*found);
    EXPECT_FALSE(j.contains("vendor"));
    EXPECT_FALSE(j.contains("second_lens"));
    EXPECT_EQ(j.begin().key(), "brand");

    auto refused = d.Detect(ctx, {.host = "127.0.0.1", .username = "admin", .password = "wrong"});
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(Is(refused.error(), ErrLoginRejected)) << refused.error().what();
    auto anonymous = d.Detect(ctx, {.host = "127.0.0.1"});
    ASSERT_FALSE(anonymous.has_value());
    EXPECT_TRUE(Is(anonymous.error(), ErrLoginRequired)) << anonymous.error().what();
    EXPECT_EQ(anonymous.error().what(), "the camera requires a login for its stream");
  }
}

TEST(Detect, ScanOfReolinkPathsAndAGivenPath) {
  auto camera = TestCamera::Start({"--stream", "/Preview_01_main=h265", "--stream", "/custom/path=h264"});
  ASSERT_TRUE(camera.has_value()) << camera.error().what();
  const Detector d = Closed(camera->port());
  auto [ctx, cancel] = WithTimeout(Background(), 60s);

  auto found = d.Detect(ctx, {.host = "127.0.0.1"});
  ASSERT_TRUE(found.has_value()) << found.error().what();
  EXPECT_EQ(found->brand, "Reolink");
  EXPECT_EQ(found->variant, "");
  EXPECT_EQ(found->codecs, std::vector<std::string>{"H265"});
  // No sub path answers: the main stream serves both.
  EXPECT_EQ(found->sub_url, found->main_url);

  auto given = d.Detect(ctx, {.host = camera->Url("/custom/path")});
  ASSERT_TRUE(given.has_value()) << given.error().what();
  EXPECT_EQ(given->main_url, camera->Url("/custom/path"));
  EXPECT_EQ(given->sub_url, camera->Url("/custom/path"));
  EXPECT_EQ(given->brand, "");
  EXPECT_TRUE(given->notes.empty());
}

TEST(Detect, NothingAnswersNamesEveryTriedPort) {
  const Detector d = Closed(0);
  auto [ctx, cancel] = WithTimeout(Background(), 30s);
  auto none = d.Detect(ctx, {.host = "127.0.0.1"});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().what(),
            fmt::format("nothing answers RTSP at 127.0.0.1 (tried ports {}, {}); check the address, or enter the RTSP port",
                        d.rtsp_ports[0], d.rtsp_ports[1]));
  // A given port replaces the list.
  auto one = d.Detect(ctx, {.host = "127.0.0.1", .port = d.rtsp_ports[1]});
  ASSERT_FALSE(one.has_value());
  EXPECT_NE(one.error().what().find(fmt::format("(tried ports {})", d.rtsp_ports[1])), std::string::npos)
      << one.error().what();

  auto [ended, end] = WithCancel(Background());
  end();
  auto cancelled = d.Detect(ended, {.host = "127.0.0.1"});
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_TRUE(Is(cancelled.error(), ErrCanceled)) << cancelled.error().what();
}

TEST(Detect, AnRtspServerWithoutKnownPathsAndAStreamWithoutVideo) {
  auto camera = TestCamera::Start({"--launch", "/sound=( audiotestsrc is-live=true ! mulawenc ! rtppcmupay name=pay0 pt=0 )"});
  ASSERT_TRUE(camera.has_value()) << camera.error().what();
  const Detector d = Closed(camera->port());
  auto [ctx, cancel] = WithTimeout(Background(), 60s);
  auto unknown = d.Detect(ctx, {.host = "127.0.0.1"});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().what(),
            "the camera answered RTSP, but none of the usual stream paths of popular brands worked; enter the stream "
            "path from the camera's manual");

  auto audio = Describe(ctx, camera->Url("/sound"), "", "", "");
  ASSERT_FALSE(audio.ok());
  EXPECT_TRUE(Is(*audio.err, ErrNoVideo));
  EXPECT_EQ(audio.codecs, std::vector<std::string>{"G711"});  // the names come back with the error
  auto missing = Describe(ctx, camera->Url("/nothing"), "", "", "");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(Is(*missing.err, ErrNoStream)) << missing.err->what();
}

TEST(Detect, APortThatSpeaksHTTPIsNotCalledRTSP) {
  // An ONVIF device: its port takes connections and answers every DESCRIBE
  // with an HTTP page.
  control::testing::FakeCamera onvif(
      nlohmann::json{{"device", "onvif"}, {"username", "admin"}, {"password", "pw"}, {"onvif", nlohmann::json::object()}},
      0, false);
  const Detector d = Closed(0);
  auto [ctx, cancel] = WithTimeout(Background(), 60s);
  auto found = d.Detect(ctx, {.host = fmt::format("127.0.0.1:{}", onvif.port()), .username = "admin", .password = "pw"});
  ASSERT_FALSE(found.has_value());
  const std::string text = found.error().what();
  EXPECT_TRUE(text.starts_with(fmt::format("127.0.0.1:{} answers, but not in RTSP (", onvif.port()))) << text;
  EXPECT_TRUE(text.ends_with("); enter the camera's RTSP port")) << text;
  EXPECT_NE(text.find("HTTP/1.1"), std::string::npos) << "names what it heard: " << text;
}

TEST(Detect, RtspsWithAPin) {
  orvane::testing::TempDir dir;
  auto cert = tlsutil::Load("", "", dir.path(), {"127.0.0.1"});
  ASSERT_TRUE(cert.has_value()) << cert.error().what();
  auto camera = TestCamera::Start({"--stream", "/Preview_01_main=h264", "--stream", "/Preview_01_sub=h264", "--cert",
                                   dir.File("server.crt"), "--key", dir.File("server.key")});
  ASSERT_TRUE(camera.has_value()) << camera.error().what();
  const Detector d = Closed(camera->port());
  auto [ctx, cancel] = WithTimeout(Background(), 60s);

  auto pinned = d.Detect(ctx, Request{.host = "127.0.0.1", .secure = true, .tls_fingerprint = cert->Fingerprint});
  ASSERT_TRUE(pinned.has_value()) << pinned.error().what();
  EXPECT_EQ(pinned->main_url, camera->Url("/Preview_01_main", "rtsps"));
  EXPECT_EQ(pinned->sub_url, camera->Url("/Preview_01_sub", "rtsps"));

  std::string other = cert->Fingerprint;
  other[0] = other[0] == 'A' ? 'B' : 'A';
  auto wrong = d.Detect(ctx, {.host = camera->Url("/Preview_01_main", "rtsps"), .tls_fingerprint = other});
  ASSERT_FALSE(wrong.has_value());
  EXPECT_TRUE(Is(wrong.error(), tlsutil::ErrPinMismatch)) << wrong.error().what();
}

}  // namespace
}  // namespace orvane::detect
