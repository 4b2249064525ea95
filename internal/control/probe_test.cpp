#include "internal/control/probe.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "internal/base/json.hpp"
#include "internal/control/fake_camera_testing.hpp"

namespace orvane::control {
namespace {

using Json = nlohmann::json;
using testing::FakeCamera;

TEST(ProbeRedact, Table) {
  struct Case {
    const char* name;
    std::string password, host, in, want;
  };
  const Case cases[] = {
      {"empty stays empty", "secret", "10.1.2.3", "", ""},
      {"password plain, query-escaped and XML-escaped", "p&ss w<rd", "",
       "a=p&ss w<rd b=p%26ss+w%3Crd c=p&amp;ss w&lt;rd", "a=REDACTED b=REDACTED c=REDACTED"},
      {"a password of 2 characters is not searched for", "12", "", "<v>12</v>", "<v>12</v>"},
      {"serial element keeps its tags, any prefix and case", "", "",
       "<tt:SerialNumber>AB123</tt:SerialNumber><serialNo>9</serialNo><Name>cam</Name>",
       "<tt:SerialNumber>REDACTED</tt:SerialNumber><serialNo>REDACTED</serialNo><Name>cam</Name>"},
      {"network names and device ids", "", "", "<wifiSSID>home</wifiSSID><DeviceID>x1</DeviceID><uuid>u</uuid>",
       "<wifiSSID>REDACTED</wifiSSID><DeviceID>REDACTED</DeviceID><uuid>REDACTED</uuid>"},
      {"JSON member: a number becomes quoted text", "", "", R"({"serial": 12345, "name": "cam"})",
       R"({"serial": "REDACTED", "name": "cam"})"},
      {"JSON member: text, white space kept", "", "", R"({"MAC" :  "x", "uid":"abc"})",
       R"({"MAC" :  "REDACTED", "uid":"REDACTED"})"},
      {"key=value line with a dotted key", "", "", "table.Network.eth0.PhysicalAddress=aa\nname=cam\nsn=7",
       "table.Network.eth0.PhysicalAddress=REDACTED\nname=cam\nsn=REDACTED"},
      {"a key=value line ends at its line feed", "", "", "serialNumber=A\r\nnext=1", "serialNumber=REDACTED\nnext=1"},
      {"MAC address with hyphens and with colons", "", "", "mac aa-BB-cc-01-02-03 and 0a:1b:2c:3d:4e:5f.",
       "mac 00-00-00-00-00-00 and 00:00:00:00:00:00."},
      {"not a MAC: part of a longer word", "", "", "aa-bb-cc-dd-ee-ffx", "aa-bb-cc-dd-ee-ffx"},
      {"host anywhere, also in URLs", "", "10.1.2.3",
       "<Uri>rtsp://10.1.2.3:554/main</Uri> at 10.1.2.3", "<Uri>rtsp://192.0.2.10:554/main</Uri> at 192.0.2.10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Redact(c.in, c.password, c.host), c.want);
  }
}

TEST(ProbeRedact, StreamURLsLoseTheirLoginAndQueryPasswords) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"rtsp://admin:s3cret@10.0.0.5:554/live", "rtsp://10.0.0.5:554/live"},
      {"rtsp://10.0.0.5/live?usr=admin&pwd=12", "rtsp://10.0.0.5/live?usr=admin&pwd=REDACTED"},
      {"http://h/v?Password=ab;passwd=c&pass=&x=1#pwd=9", "http://h/v?Password=REDACTED;passwd=REDACTED&pass=REDACTED&x=1#pwd=9"},
      {"rtsp://h/v?pwdx=1&apass=2", "rtsp://h/v?pwdx=1&apass=2"},
      {"", ""},
      {"not a url", "not a url"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(RedactQueryPasswords(WithoutUserinfo(c.in)), c.want);
  }
}

// A 4 MiB body of short lines, each a case for one rule: g++ 12's std::regex
// overflows its stack on bodies this size.
TEST(ProbeRedact, FourMebibyteBody) {
  const std::string line = "<serialNumber>X1</serialNumber> aa:bb:cc:dd:ee:ff\nmacAddress=1\n";
  std::string body;
  while (body.size() < (4u << 20)) body += line;
  const std::string out = Redact(body, "", "");
  const std::string want_line = "<serialNumber>REDACTED</serialNumber> 00:00:00:00:00:00\nmacAddress=REDACTED\n";
  ASSERT_EQ(out.size(), body.size() / line.size() * want_line.size());
  EXPECT_EQ(out.substr(0, want_line.size()), want_line);
  EXPECT_EQ(out.substr(out.size() - want_line.size()), want_line);

  // One line of 4 MiB of word characters: every rule backtracks over it.
  const std::string word(4u << 20, 'a');
  EXPECT_EQ(Redact("<" + word + ">x</" + word + ">\nserial" + word + "=1", "", ""),
               "<" + word + ">x</" + word + ">\nserial" + word + "=REDACTED");
}

TEST(ProbeTextual, Table) {
  struct Case {
    const char* type;
    std::string body;
    bool want;
  };
  const Case cases[] = {
      {"image/jpeg", "text", false},
      {"Application/Octet-Stream", "text", false},
      {"multipart/x-mixed-replace", "text", false},
      {"text/plain", std::string("a\0b", 3), false},
      {"application/json", std::string("\"a\\u0000b\""), true},
      {"", "<xml/>", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(Textual(c.type, c.body), c.want);
  }
}

TEST(ProbeReport, JSONShape) {
  ProbeReport r{.NVR = "2026.1.2", .Taken = Time(std::chrono::seconds(1'700'000'000)), .StreamURL = "rtsp://h/"};
  EXPECT_EQ(ProbeJSON(r),
            "{\n  \"probe_version\": 1,\n  \"orvane_nvr\": \"2026.1.2\",\n  \"taken\": \"2023-11-14T22:13:20Z\",\n"
            "  \"stream_url\": \"rtsp://h/\",\n  \"answered\": null,\n  \"answers\": []\n}\n");

  r.SubURL = "rtsp://h/sub";
  r.Answered = {"hikvision"};
  r.Answers = {{.Protocol = "hikvision", .Port = 80, .Request = "GET /a", .Status = 200,
                .ContentType = "text/xml", .Body = "<a>&amp;\xff</a>"},
               {.Protocol = "hikvision", .Port = 80, .Request = "GET /b", .Error = "refused"}};
  auto doc = json::Parse(ProbeJSON(r));
  ASSERT_TRUE(doc) << doc.error().what();
  EXPECT_EQ((*doc)["sub_url"], "rtsp://h/sub");
  EXPECT_EQ((*doc)["answered"], Json::array({"hikvision"}));
  // "<", ">" and "&" as they are; a byte that is not UTF-8 as U+FFFD.
  EXPECT_EQ((*doc)["answers"][0]["body"], "<a>&amp;\xef\xbf\xbd</a>");
  EXPECT_EQ((*doc)["answers"][1], Json::parse(R"({"protocol":"hikvision","port":80,"request":"GET /b","error":"refused"})"));
  EXPECT_NE(ProbeJSON(r).find("\"body\": \"<a>&amp;"), std::string::npos);
}

// ---- against the fake camera

ProbeOptions AllOn(int port) {
  return {.ports = [port](std::string_view, int) { return std::vector<int>{port}; }};
}

struct Probed {
  ProbeOutcome out;
  std::vector<std::string> progress;
  std::string text;  // the written report
};

Probed RunProbe(const Target& target, const ProbeOptions& options, const Context& ctx = Background()) {
  Probed p;
  p.out = Probe(ctx, "v1", [&](const std::string& line) { p.progress.push_back(line); }, target, options);
  if (p.out.report) p.text = ProbeJSON(*p.out.report);
  return p;
}

std::vector<std::string> Requests(const ProbeReport& r, std::string_view protocol) {
  std::vector<std::string> out;
  for (const auto& a : r.Answers)
    if (a.Protocol == protocol) out.push_back(a.Request);
  return out;
}

TEST(Probe, OnvifOnlyCamera) {
  FakeCamera cam({{"device", "onvif"},
                  {"username", "admin"},
                  {"password", "s3cret-pw"},
                  {"onvif", {{"services", {"device", "media", "media2", "ptz", "imaging", "events"}}, {"ptz", true}}}},
                 0, false);
  const Target t{.URL = fmt::format("rtsp://admin:s3cret-pw@127.0.0.1:{}/main", cam.port()),
                 .Username = "admin", .Password = "s3cret-pw"};
  ProbeOptions options = AllOn(cam.port());
  // The camera answers ONVIF on the second of its ports only.
  options.ports = [&](std::string_view protocol, int) {
    return protocol == "onvif" ? std::vector<int>{1, cam.port()} : std::vector<int>{cam.port()};
  };
  Probed p = RunProbe(t, options);
  ASSERT_TRUE(p.out.status) << p.out.status.error().what();
  ASSERT_TRUE(p.out.report);
  const ProbeReport& r = *p.out.report;
  EXPECT_EQ(r.Answered, std::vector<std::string>{"onvif"});
  EXPECT_EQ(p.progress, (std::vector<std::string>{"asking as foscam…", "asking as reolink…", "asking as onvif…",
                                                   "asking as hikvision…", "asking as dahua…"}));
  EXPECT_EQ(r.StreamURL, "rtsp://192.0.2.10:" + std::to_string(cam.port()) + "/main");
  for (const auto& a : r.Answers) EXPECT_EQ(a.Protocol, "onvif") << a.Request;
  const std::vector<std::string> requests = Requests(r, "onvif");
  ASSERT_GE(requests.size(), 4u);
  EXPECT_EQ(requests[0], "POST http://www.onvif.org/ver10/device/wsdl GetSystemDateAndTime");
  EXPECT_EQ(requests[1], "POST http://www.onvif.org/ver10/device/wsdl GetServices");
  for (const char* want :
       {"POST http://www.onvif.org/ver10/device/wsdl GetDeviceInformation",
        "POST http://www.onvif.org/ver10/media/wsdl GetStreamUri prof0",
        "POST http://www.onvif.org/ver10/media/wsdl GetVideoEncoderConfigurationOptions enc0 prof0",
        "POST http://www.onvif.org/ver10/media/wsdl GetSnapshotUri prof0",
        "POST http://www.onvif.org/ver20/media/wsdl GetStreamUri prof1",
        "POST http://www.onvif.org/ver20/ptz/wsdl GetNode node0", "POST http://www.onvif.org/ver20/ptz/wsdl GetPresets prof0",
        "POST http://www.onvif.org/ver20/imaging/wsdl GetImagingSettings vs0",
        "POST http://www.onvif.org/ver10/events/wsdl GetEventProperties"})
    EXPECT_NE(std::find(requests.begin(), requests.end(), want), requests.end()) << want;
  for (const auto& a : r.Answers) EXPECT_EQ(a.Port, cam.port());
  // The fake's GetDeviceInformation names a serial number.
  EXPECT_NE(p.text.find("<SerialNumber>REDACTED</SerialNumber>"), std::string::npos);
  EXPECT_EQ(p.text.find("s3cret-pw"), std::string::npos);
  EXPECT_EQ(p.text.find("127.0.0.1"), std::string::npos);
}

// A camera answering ONVIF on a port of its own, which no default list
// holds: found there when the NVR learned that port for ONVIF, or when the
// port is given without a protocol; not for another protocol's port.
TEST(Probe, AsksTheTargetsControlPortFirst) {
  FakeCamera cam({{"device", "onvif"}, {"username", "admin"}, {"password", "s3cret-pw"}}, 0, false);
  struct Case {
    const char* vendor;
    std::vector<std::string> answered;
  };
  const Case cases[] = {{"onvif", {"onvif"}}, {"", {"onvif"}}, {"foscam", {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.vendor);
    const Target t{.URL = "rtsp://127.0.0.1:1/main", .Username = "admin", .Password = "s3cret-pw",
                   .Vendor = c.vendor, .Port = cam.port()};
    Probed p = RunProbe(t, AllOn(1));  // nothing listens on the default ports
    ASSERT_TRUE(p.out.report);
    EXPECT_EQ(p.out.report->Answered, c.answered);
  }
}

TEST(Probe, FoscamCamera) {
  struct Case {
    const char* name;
    std::string password;
    std::size_t answers;
  };
  const Case cases[] = {
      {"the login holds: every command", "right-pw", 15},
      {"a refused login: one answer holding -2", "wrong-pw", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCamera cam({{"device", "foscam"}, {"username", "admin"}, {"password", "right-pw"}}, 0, false);
    const Target t{.URL = fmt::format("rtsp://127.0.0.1:{}/videoMain", cam.port()), .Username = "admin",
                   .Password = c.password};
    Probed p = RunProbe(t, AllOn(cam.port()));
    ASSERT_TRUE(p.out.report);
    const ProbeReport& r = *p.out.report;
    EXPECT_EQ(r.Answered, std::vector<std::string>{"foscam"});
    ASSERT_EQ(r.Answers.size(), c.answers);
    EXPECT_EQ(r.Answers[0].Request, "GET /cgi-bin/CGIProxy.fcgi?cmd=getDevInfo");
    EXPECT_EQ(r.Answers[0].Status, 200);
    EXPECT_EQ(r.Answers.back().Request,
              c.answers == 1 ? "GET /cgi-bin/CGIProxy.fcgi?cmd=getDevInfo" : "GET /cgi-bin/CGIProxy.fcgi?cmd=getSystemTime");
    if (c.answers == 1) {
      EXPECT_NE(r.Answers[0].Body.find("<result>-2</result>"), std::string::npos);
    }
    EXPECT_EQ(p.text.find(c.password), std::string::npos);
    EXPECT_EQ(p.text.find("usr="), std::string::npos);
  }
}

Json ReolinkScript(Json reolink = Json::object()) {
  return {{"device", "reolink"}, {"username", "admin"}, {"password", "reo-pass-1"}, {"reolink", std::move(reolink)}};
}

TEST(Probe, ReolinkCamera) {
  FakeCamera cam(ReolinkScript());
  const Target t{.URL = fmt::format("rtsp://127.0.0.1:{}/h264Preview_02_main", cam.port()), .Username = "admin",
                 .Password = "reo-pass-1"};
  Probed p = RunProbe(t, AllOn(cam.port()));
  ASSERT_TRUE(p.out.status) << p.out.status.error().what();
  ASSERT_TRUE(p.out.report);
  const ProbeReport& r = *p.out.report;
  EXPECT_EQ(r.Answered, std::vector<std::string>{"reolink"});
  const std::vector<std::string> requests = Requests(r, "reolink");
  ASSERT_EQ(requests.size(), 14u);
  EXPECT_EQ(requests.front(), "POST /api.cgi?cmd=GetDevInfo action 0");
  EXPECT_EQ(requests[2], "POST /api.cgi?cmd=GetEnc action 1");
  EXPECT_EQ(requests.back(), "POST /api.cgi?cmd=GetTime action 1");
  for (const auto& a : r.Answers) {
    if (a.Protocol != "reolink") continue;
    EXPECT_EQ(a.ContentType, "application/json");
    EXPECT_TRUE(a.Body.starts_with("[")) << a.Request << ": " << a.Body;
  }
  // The second channel of "Preview_02", the user name only, and the session
  // ended after the last request.
  EXPECT_EQ(cam.Line("reolink Login "), "action=0 param={\"User\":{\"Version\":\"0\",\"password\":\"reo-pass-1\",\"userName\":\"admin\"}}");
  EXPECT_EQ(cam.Line("reolink GetAbility "), "action=0 param={\"User\":{\"userName\":\"admin\"}}");
  EXPECT_EQ(cam.Line("reolink GetEnc "), "action=1 param={\"channel\":1}");
  EXPECT_EQ(cam.Line("reolink GetTime "), "action=1 param={}");
  EXPECT_EQ(cam.Line("reolink Logout "), "action=0 param={}");
  EXPECT_EQ(p.text.find("reo-pass-1"), std::string::npos);
}

TEST(Probe, ReolinkRefusedLogin) {
  FakeCamera cam(ReolinkScript({{"refuse_login", true}}), 0, false);
  const Target t{.URL = fmt::format("rtsp://127.0.0.1:{}/", cam.port()), .Username = "admin", .Password = "nope"};
  Probed p = RunProbe(t, AllOn(cam.port()));
  ASSERT_TRUE(p.out.report);
  const ProbeReport& r = *p.out.report;
  EXPECT_EQ(r.Answered, std::vector<std::string>{"reolink"});
  ASSERT_EQ(r.Answers.size(), 1u);
  EXPECT_EQ(r.Answers[0].Request, "POST /api.cgi?cmd=Login");
  EXPECT_EQ(r.Answers[0].Error, "the camera rejected the username or password");
  EXPECT_EQ(r.Answers[0].Status, 0);
  EXPECT_TRUE(r.Answers[0].Body.empty());
}

// A probe interrupted while a Reolink request hangs still logs out: cameras
// keep few sessions, and one left open locks the owner out for a while.
TEST(Probe, ReolinkLogoutOutlivesTheCancel) {
  FakeCamera cam(ReolinkScript({{"delay_ms", {{"GetAiCfg", 60000}}}}));
  const Target t{.URL = fmt::format("rtsp://127.0.0.1:{}/", cam.port()), .Username = "admin", .Password = "reo-pass-1"};
  auto [ctx, cancel] = WithCancel(Background());
  std::jthread canceller([&cam, cancel = cancel] {
    cam.Line("reolink GetAiCfg ");
    cancel();
  });
  ProbeOutcome out = Probe(ctx, "v1", nullptr, t, AllOn(cam.port()));
  canceller.join();
  ASSERT_FALSE(out.status);
  EXPECT_TRUE(Is(out.status.error(), ErrCanceled)) << out.status.error().what();
  ASSERT_TRUE(out.report);
  EXPECT_EQ(out.report->Answered, std::vector<std::string>{"reolink"});
  EXPECT_EQ(out.report->Answers.size(), 14u);
  EXPECT_FALSE(out.report->Answers.back().Error.empty());
  EXPECT_EQ(cam.Line("reolink Logout "), "action=0 param={}");
}

TEST(Probe, NothingAnswers) {
  FakeCamera cam({{"device", "generic"}}, 0, false);
  Probed p = RunProbe(Target{.URL = fmt::format("rtsp://127.0.0.1:{}/", cam.port())}, AllOn(cam.port()));
  ASSERT_TRUE(p.out.status);
  ASSERT_TRUE(p.out.report);
  EXPECT_TRUE(p.out.report->Answers.empty());
  EXPECT_NE(p.text.find("\"answered\": null,\n  \"answers\": []\n"), std::string::npos) << p.text;
}

// An ISAPI camera behind a Digest login: the answers that decide, a picture,
// a 4 MiB body and a refusal, all recorded and redacted.
TEST(Probe, HikvisionAnswers) {
  const std::string pw = "dig&est<pw";
  auto route = [](std::string path, Json fields) {
    fields["path"] = std::move(path);
    fields["login"] = true;
    return fields;
  };
  Json routes = Json::array({
      route("/ISAPI/System/deviceInfo",
            {{"headers", {{"Content-Type", "application/xml"}}},
             {"body", "<DeviceInfo><model>DS-2CD</model><serialNumber>DS123456</serialNumber>"
                      "<macAddress>44:19:b6:01:02:03</macAddress><echo>dig&amp;est&lt;pw</echo></DeviceInfo>"}}),
      route("/ISAPI/System/capabilities", {{"headers", {{"Content-Type", "image/jpeg"}}}, {"body", "j"}, {"body_bytes", 1234}}),
      route("/ISAPI/Streaming/channels",
            {{"headers", {{"Content-Type", "text/plain"}}}, {"body", "serialNo=1 aa-bb-cc-dd-ee-ff\n"}, {"body_bytes", 4 << 20}}),
      route("/ISAPI/Streaming/channels/101", {{"status", 403}, {"body", "<ResponseStatus>forbidden</ResponseStatus>"}}),
  });
  FakeCamera cam({{"device", "generic"}, {"username", "admin"}, {"password", pw}, {"auth", {"digest"}}, {"routes", routes}},
                 0, false);
  const Target t{.URL = fmt::format("rtsp://127.0.0.1:{}/Streaming/Channels/101", cam.port()), .Username = "admin",
                 .Password = pw};
  Probed p = RunProbe(t, AllOn(cam.port()));
  ASSERT_TRUE(p.out.report);
  const ProbeReport& r = *p.out.report;
  EXPECT_EQ(r.Answered, std::vector<std::string>{"hikvision"});
  ASSERT_EQ(r.Answers.size(), 16u);
  EXPECT_EQ(r.Answers[0].Request, "GET /ISAPI/System/deviceInfo");
  EXPECT_EQ(r.Answers[0].Body,
            "<DeviceInfo><model>DS-2CD</model><serialNumber>REDACTED</serialNumber>"
            "<macAddress>REDACTED</macAddress><echo>REDACTED</echo></DeviceInfo>");
  EXPECT_EQ(r.Answers[1].Body, "(1234 bytes of image/jpeg)");
  EXPECT_EQ(r.Answers[2].Body.size(), std::size_t{4 << 20} / 29 * 18 + (4 << 20) % 29)
      << "every line redacted";
  EXPECT_TRUE(r.Answers[2].Body.starts_with("serialNo=REDACTED\nserialNo=REDACTED\n"));
  EXPECT_EQ(r.Answers[3].Status, 403);
  EXPECT_EQ(r.Answers[4].Request, "GET /ISAPI/Streaming/channels/101/capabilities");
  EXPECT_EQ(r.Answers[4].Status, 404);
  EXPECT_EQ(p.text.find("dig&est<pw"), std::string::npos);
}

// The fake's ISAPI device behind a Basic login: the stream ids and channel
// come from the stream paths.
TEST(Probe, HikvisionDevice) {
  FakeCamera cam({{"device", "hikvision"}, {"username", "admin"}, {"password", "isapi-pw"}, {"auth", {"basic"}}}, 0,
                 false);
  const Target t{.URL = fmt::format("rtsp://127.0.0.1:{}/Streaming/Channels/201", cam.port()),
                 .SubURL = fmt::format("rtsp://127.0.0.1:{}/Streaming/Channels/202", cam.port()),
                 .Username = "admin",
                 .Password = "isapi-pw"};
  Probed p = RunProbe(t, AllOn(cam.port()));
  ASSERT_TRUE(p.out.report);
  const ProbeReport& r = *p.out.report;
  EXPECT_EQ(r.Answered, std::vector<std::string>{"hikvision"});
  const std::vector<std::string> requests = Requests(r, "hikvision");
  ASSERT_EQ(requests.size(), 16u);
  EXPECT_EQ(requests[3], "GET /ISAPI/Streaming/channels/201");
  EXPECT_EQ(requests[6], "GET /ISAPI/Streaming/channels/202/capabilities");
  EXPECT_EQ(requests[8], "GET /ISAPI/PTZCtrl/channels/2/presets");
  EXPECT_NE(r.Answers[0].Body.find("<model> DS-2DE2A404IW </model>"), std::string::npos) << r.Answers[0].Body;
  EXPECT_EQ(r.SubURL, "rtsp://192.0.2.10:" + std::to_string(cam.port()) + "/Streaming/Channels/202");
}

TEST(Probe, CancelReturnsTheReportSoFar) {
  FakeCamera cam({{"device", "foscam"}, {"username", "admin"}, {"password", "pw"}}, 0, false);
  auto [ctx, cancel] = WithCancel(Background());
  const Target t{.URL = fmt::format("rtsp://127.0.0.1:{}/", cam.port()), .Username = "admin", .Password = "pw"};
  std::vector<std::string> progress;
  // Cancelled as the second protocol starts: its requests fail at once, and
  // the probe stops before the third.
  ProbeOutcome out = Probe(
      ctx, "v1",
      [&, cancel = cancel](const std::string& line) {
        progress.push_back(line);
        if (line == "asking as reolink…") cancel();
      },
      t, AllOn(cam.port()));
  ASSERT_FALSE(out.status);
  EXPECT_TRUE(Is(out.status.error(), ErrCanceled)) << out.status.error().what();
  ASSERT_TRUE(out.report);
  EXPECT_EQ(out.report->Answered, std::vector<std::string>{"foscam"});
  EXPECT_EQ(out.report->Answers.size(), 15u);
  EXPECT_EQ(progress.size(), 2u);
}

TEST(Probe, URLWithoutHost) {
  ProbeOutcome out = Probe(Background(), "v1", nullptr, Target{.URL = "rtsp:///main"});
  EXPECT_FALSE(out.report);
  ASSERT_FALSE(out.status);
  EXPECT_EQ(std::string(out.status.error().what()), "camera URL \"rtsp:///main\" has no host");
}

}  // namespace
}  // namespace orvane::control
