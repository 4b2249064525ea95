/*
 * Tests the ONVIF client and driver against a scripted camera: how replies become errors, the
 * signed header, what opening needs, and then moves, presets, settings, snapshots and streams.
 * Most tests script a FakeCamera in JSON, open a driver through Open and compare the request lines
 * the camera recorded with the expected XML. Line finds a recorded request by its prefix and goes
 * on from there, so the order of the Line calls matters. The snapshot tests redirect dialling
 * through a global hook, which must be set before the driver is opened and cleared afterwards. The
 * last two tests go through Connect, one of them with a Manager on top.
 */
#include "internal/control/onvif.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <filesystem>
#include <mutex>

#include "internal/base/bytes.hpp"
#include "internal/base/crypto.hpp"
#include "internal/base/text.hpp"
#include "internal/control/connect.hpp"
#include "internal/control/fake_camera_testing.hpp"
#include "internal/control/manager.hpp"
#include "internal/control/toolkit.hpp"
#include "internal/testing/process.hpp"
#include "internal/testing/temp_dir.hpp"
#include "internal/testing/wait.hpp"
#include "internal/tlsutil/peer_testing.hpp"

namespace orvane::control {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeCamera;

// The same login as in Open, so only a test that passes another password is refused.
json OnvifScript(json onvif = json::object()) {
  return json{{"device", "onvif"}, {"username", "admin"}, {"password", "pw"}, {"onvif", std::move(onvif)}};
}

// Records the failure and returns null, so a caller must assert the pointer before it goes on.
std::unique_ptr<OnvifDriver> Open(FakeCamera& cam, const std::string& password = "pw") {
  auto d = OpenONVIF(Background(), "127.0.0.1", cam.port(), "admin", password);
  if (!d) {
    ADD_FAILURE() << d.error().what();
    return nullptr;
  }
  return std::move(*d);
}

// Builds the client directly instead of opening a driver, so the scripted answer meets a single
// call and no other request gets in the way.
TEST(OnvifClient, ClassifiesRepliesAsConnectDependsOnIt) {
  // Left open on purpose: each case adds its own Body and closes both elements.
  const std::string env = "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\"><s:Body>";
  // Long enough to be cut. The expected text is built with CutText too, so the limit is not
  // repeated here.
  const std::string long_reason(5000, 'x');
  struct Case {
    const char* name;
    json answer;
    const Error* sentinel;  // or null: a RejectedError with `reason`
    std::string reason;
  };
  // The status alone does not decide. A fault saying "not authorized" is a refused login at 400 as
  // well as at 500, a fault with another reason is passed on as text, and a reply that is not SOAP
  // means another protocol unless its status is 401.
  const Case cases[] = {
      {"Sender not Authorized at 400", {{"status", 400}, {"reason", "Sender not Authorized"}}, &ErrRejected, ""},
      {"Sender not Authorized at 500", {{"status", 500}, {"reason", "Sender not Authorized"}}, &ErrRejected, ""},
      {"NOT AUTHORIZED in any case", {{"status", 500}, {"reason", "Operation NOT AUTHORIZED"}}, &ErrRejected, ""},
      {"any other fault is shown", {{"status", 500}, {"reason", "Action not supported"}}, nullptr,
       "the camera refused: Action not supported"},
      {"a huge fault reason is cut", {{"status", 500}, {"reason", long_reason}}, nullptr,
       "the camera refused: " + CutText(long_reason)},
      {"an empty Body", {{"status", 200}, {"body", env + "</s:Body></s:Envelope>"}}, nullptr,
       "the camera answered HTTP 200"},
      {"a response outside 2xx", {{"status", 503}, {"body", env + "<x/></s:Body></s:Envelope>"}}, nullptr,
       "the camera answered HTTP 503"},
      {"an HTML page", {{"status", 404}, {"body", "<html><body>no</body></html>"}}, &ErrNotThisProtocol, ""},
      {"not XML at all", {{"status", 200}, {"body", "hello"}}, &ErrNotThisProtocol, ""},
      {"a 401 that is not SOAP", {{"status", 401}, {"body", "denied"}}, &ErrRejected, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCamera cam(OnvifScript({{"answers", {{"GetDeviceInformation", c.answer}}}}), 0, false);
    OnvifClient client("127.0.0.1", cam.port(), "admin", "pw");
    auto r = client.Call(Background(), kOnvifDevice, fmt::format("<GetDeviceInformation xmlns=\"{}\"/>", kOnvifDevice), true);
    ASSERT_FALSE(r);
    if (c.sentinel) {
      EXPECT_TRUE(Is(r.error(), *c.sentinel)) << r.error().what();
    } else {
      // If the error is no RejectedError, the actual error text takes its place, so a failure
      // shows what came instead.
      EXPECT_EQ(RejectedReason(r.error()).value_or("(not rejected) " + r.error().what()), c.reason);
    }
  }
}

TEST(OnvifClient, SignsWithTheCameraClockAndReachesAnnouncedServicesLocally) {
  struct Case {
    const char* name;
    json onvif;
    Duration offset_min, offset_max;
  };
  // The window of 88 to 92 s leaves room for the time the requests take. A clock in 2000 is not
  // followed at all, so there the offset must be exactly 0.
  const Case cases[] = {
      {"a camera 90 s ahead checks Created against its own clock", {{"clock_offset_s", 90}}, 88s, 92s},
      {"a camera clock in 2000 leaves the offset at 0", {{"clock", "2000-01-01T00:00:00Z"}}, 0s, 0s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCamera cam(OnvifScript(c.onvif), 0, false);
    auto d = Open(cam);
    ASSERT_TRUE(d);
    // The offset is camera time minus local time, so a camera that runs ahead gives a positive
    // one.
    EXPECT_GE(d->client().clock_offset(), c.offset_min);
    EXPECT_LE(d->client().clock_offset(), c.offset_max);
    // A signed request after opening still passes the camera's check.
    EXPECT_TRUE(d->Presets(Background()));
    // Announced as https://192.0.2.1:8443: reached over plain HTTP on the configured port.
    EXPECT_EQ(d->client().Url(kOnvifMedia), fmt::format("http://127.0.0.1:{}/onvif/media_service?x=1", cam.port()));
    EXPECT_EQ(d->model, "Acme Dome 2");
    EXPECT_EQ(d->firmware, "1.2.3");
  }
}

// Nothing is dialled: the header is built locally, and port 1 is only a filler. Two headers made
// right after each other must differ even if their timestamps are equal.
TEST(OnvifClient, EveryRequestCarriesAFreshNonce) {
  OnvifClient client("127.0.0.1", 1, "a<b", "pw");
  const std::string a = client.SecurityHeader(), b = client.SecurityHeader();
  EXPECT_NE(a, b);
  // The user name goes into XML, so its "<" has to be escaped.
  EXPECT_NE(a.find("<Username>a&lt;b</Username>"), std::string::npos) << a;
  // 1714564800 is noon UTC on 1 May 2024, written without fractions and with a Z.
  EXPECT_EQ(FormatCreated(Time(std::chrono::seconds(1714564800))), "2024-05-01T12:00:00Z");
}

// Opening needs the clock, the login and the profiles. Device information and the PTZ node may
// fail; the driver then opens with an empty model and fewer features.
TEST(OpenONVIF, FailsOnlyOnTheClockServicesOrProfiles) {
  struct Case {
    const char* name;
    json onvif;
    std::string password;
    const Error* want;  // null: opens
  };
  const Case cases[] = {
      {"a wrong password", json::object(), "wrong", &ErrRejected},
      {"the clock needs a login", {{"date_login", true}}, "pw", &ErrRejected},
      {"GetProfiles fails", {{"answers", {{"GetProfiles", {{"status", 500}, {"reason", "busy"}}}}}}, "pw", nullptr},
      {"device information and PTZ node fail", {{"answers", {{"GetDeviceInformation", {{"status", 500}, {"reason", "x"}}},
                                                              {"GetNode", {{"status", 500}, {"reason", "x"}}}}}},
       "pw", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCamera cam(OnvifScript(c.onvif), 0, false);
    auto d = OpenONVIF(Background(), "127.0.0.1", cam.port(), "admin", c.password);
    if (c.want) {
      ASSERT_FALSE(d);
      EXPECT_TRUE(Is(d.error(), *c.want)) << d.error().what();
    } else if (std::string(c.name) == "GetProfiles fails") {
      // Of the cases without a sentinel this one must not open. Its error carries the camera's own
      // reason, so it is compared as text.
      ASSERT_FALSE(d);
      EXPECT_EQ(RejectedReason(d.error()).value_or(""), "the camera refused: busy");
    } else {
      ASSERT_TRUE(d) << d.error().what();
      EXPECT_EQ((*d)->model, "");
      auto f = (*d)->Features(Background());
      // Pan, tilt and presets depend on the node that failed to load, while the settings do not.
      EXPECT_FALSE(f->PanTilt);
      EXPECT_FALSE(f->Presets);
      EXPECT_TRUE(f->Settings);
    }
  }
}

// Each move is checked by the exact request, so the number format with two decimals is part of
// what is tested.
TEST(OnvifDriver, MovesWithTheVelocityTexts) {
  FakeCamera cam(OnvifScript());
  auto d = Open(cam);
  ASSERT_TRUE(d);
  auto f = d->Features(Background());
  EXPECT_TRUE(f->PanTilt && f->Zoom && f->Focus && f->Presets && f->Speed && f->Settings);
  EXPECT_EQ(f->PresetNaming, "onvif");
  struct Case {
    Action action;
    double speed;
    std::string velocity;
  };
  // Left is negative x and up is positive y. Speed 0 still moves at 0.10, and 7 is held to 1.00.
  // Zoom at speed 1 sends 0.50.
  const Case cases[] = {
      {{"move", "upLeft"}, 0.5, R"(<tt:PanTilt x="-0.50" y="0.50"/>)"},
      {{"move", "right"}, 0, R"(<tt:PanTilt x="0.10" y="0.00"/>)"},
      {{"move", "down"}, 1, R"(<tt:PanTilt x="0.00" y="-1.00"/>)"},
      {{"move", "downRight"}, 7, R"(<tt:PanTilt x="1.00" y="-1.00"/>)"},
      {{"zoomIn", ""}, 1, R"(<tt:Zoom x="0.50"/>)"},
      {{"zoomOut", ""}, 1, R"(<tt:Zoom x="-0.50"/>)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.velocity);
    ASSERT_TRUE(d->Start(Background(), c.action, c.speed));
    EXPECT_EQ(cam.Line("onvif ContinuousMove "),
              "<ContinuousMove xmlns=\"http://www.onvif.org/ver20/ptz/wsdl\"><ProfileToken>prof0</ProfileToken>"
              "<Velocity>" + c.velocity + "</Velocity></ContinuousMove>");
  }
  ASSERT_TRUE(d->Stop(Background(), {"move", "up"}));
  // Stopping a move ends zoom as well, whatever the action was.
  EXPECT_NE(cam.Line("onvif Stop ").find("<PanTilt>true</PanTilt><Zoom>true</Zoom>"), std::string::npos);
  // Focus is addressed by the video source token and not by the profile; near is the negative
  // direction.
  ASSERT_TRUE(d->Start(Background(), {"focusNear", ""}, 1));
  EXPECT_NE(cam.Line("onvif Move ").find("<VideoSourceToken>vs0</VideoSourceToken><Focus><tt:Continuous><tt:Speed>-0.50"),
            std::string::npos);
}

// Goes through a preset's whole life on one camera, so later checks build on earlier ones: it
// starts with IDs 1 and 2, saves 3, overwrites 2 and deletes 1.
TEST(OnvifDriver, PresetsAndDayNight) {
  FakeCamera cam(OnvifScript());
  auto d = Open(cam);
  ASSERT_TRUE(d);
  auto presets = d->Presets(Background());
  ASSERT_TRUE(presets);
  ASSERT_EQ(presets->size(), 2u);
  EXPECT_TRUE((*presets)[0].BuiltIn);  // "TopMost"
  EXPECT_EQ((*presets)[1].Name, "Gate");

  // Eleven characters but 33 bytes, as "€" takes three in UTF-8. This shows that the limit of 31
  // counts bytes.
  std::string euro11;
  for (int i = 0; i < 11; ++i) euro11 += "€";
  struct Case {
    std::string name;
    bool ok;
  };
  for (const Case& c : {Case{std::string(31, 'a'), true}, Case{std::string(32, 'a'), false}, Case{euro11, false},
                        Case{"", false}}) {
    // Traces the length, since the names themselves are long runs of one letter.
    SCOPED_TRACE(c.name.size());
    auto saved = d->SavePreset(Background(), c.name, std::nullopt);
    if (c.ok) {
      ASSERT_TRUE(saved) << saved.error().what();
      // The camera assigns the ID; 1 and 2 are already in use.
      EXPECT_EQ(saved->ID, "3");
    } else {
      ASSERT_FALSE(saved);
      EXPECT_EQ(RejectedReason(saved.error()).value_or(""), "a preset name has 1–31 bytes");
    }
  }
  // Only the 31-byte name reached the camera.
  EXPECT_NE(cam.Line("onvif SetPreset ").find(std::string(31, 'a')), std::string::npos);
  // Passing an existing preset sends its token along, so the camera overwrites number 2 instead of
  // adding another. The "&" must arrive escaped.
  ASSERT_TRUE(d->SavePreset(Background(), "Door & gate", Preset{.ID = "2"}));
  EXPECT_NE(cam.Line("onvif SetPreset ").find("<PresetName>Door &amp; gate</PresetName><PresetToken>2</PresetToken>"),
            std::string::npos);
  ASSERT_TRUE(d->GoTo(Background(), Preset{.ID = "2"}));
  EXPECT_NE(cam.Line("onvif GotoPreset ").find("<PresetToken>2</PresetToken>"), std::string::npos);
  ASSERT_TRUE(d->DeletePreset(Background(), Preset{.ID = "1"}));
  presets = d->Presets(Background());
  // Two at the start, one saved and one deleted leave two. With 1 gone, number 2 comes first and
  // shows its new name.
  ASSERT_EQ(presets->size(), 2u);
  EXPECT_EQ((*presets)[0].Name, "Door & gate");

  auto settings = d->Settings(Background());
  ASSERT_TRUE(settings && settings->size() == 1);
  EXPECT_EQ((*settings)[0].Choice, "auto");
  // Changes the setting and reads it back from the camera, so the value is seen to survive the
  // round trip.
  ASSERT_TRUE(d->Change(Background(), Setting{.ID = "dayNight", .Kind = "choice", .Choice = "blackWhite"}));
  settings = d->Settings(Background());
  EXPECT_EQ((*settings)[0].Choice, "blackWhite");
  // An unknown choice of a known setting and an unknown setting end in the same error.
  EXPECT_TRUE(Is(d->Change(Background(), Setting{.ID = "dayNight", .Choice = "night"}).error(), ErrUnsupported));
  EXPECT_TRUE(Is(d->Change(Background(), Setting{.ID = "siren"}).error(), ErrUnsupported));
}

// Without a PTZ profile the driver still opens. Starting a move is an error, listing presets gives
// an empty list, and stopping the focus succeeds without a request.
TEST(OnvifDriver, WithoutAPTZProfileMovesAreUnsupportedAndAFocusStopIsNotSent) {
  FakeCamera cam(OnvifScript({{"ptz", false}}));
  auto d = Open(cam);
  ASSERT_TRUE(d);
  auto f = d->Features(Background());
  EXPECT_FALSE(f->PanTilt || f->Zoom || f->Focus || f->Presets || f->Speed);
  EXPECT_TRUE(Is(d->Start(Background(), {"move", "up"}, 1).error(), ErrUnsupported));
  EXPECT_TRUE(Is(d->Start(Background(), {"focusFar", ""}, 1).error(), ErrUnsupported));
  EXPECT_TRUE(Is(d->GoTo(Background(), Preset{.ID = "1"}).error(), ErrUnsupported));
  EXPECT_TRUE(d->Presets(Background())->empty());
  EXPECT_TRUE(d->Stop(Background(), {"focusFar", ""}));
  // Opening's last request is GetImagingSettings; nothing was sent since
  // but the one Settings sends now.
  EXPECT_NE(cam.Line("onvif GetImagingSettings "), "");
  ASSERT_TRUE(d->Settings(Background()));
  // rfind with position 0 tests for a prefix. The call above already consumed the request made
  // while opening, so a Stop sent by mistake would show up here first.
  EXPECT_EQ(cam.Line("onvif ").rfind("GetImagingSettings ", 0), 0u);
}

// The camera announces a host that can't be reached from here. The driver must keep the announced
// port, path and query but dial the host it was configured with.
TEST(OnvifDriver, SnapshotGoesToTheConfiguredHostOnTheAnnouncedPortWithDigest) {
  FakeCamera cam(json{{"device", "onvif"},
                      {"username", "admin"},
                      {"password", "pw"},
                      {"auth", {"digest"}},
                      {"qop", "auth"},
                      {"onvif", {{"snapshot_uri", "http://192.0.2.1:8080/snap.jpg?ch=1"}}},
                      {"routes", {{{"path", "/snap.jpg"}, {"login", true}, {"body_hex", "ffd8ffe0"}}}}});
  auto d = Open(cam);
  ASSERT_TRUE(d);
  std::vector<std::string> dialed;
  std::mutex mu;
  // The hook notes the address the driver wanted and connects to the fake camera instead. The
  // inner block frees the lock before dialling, so no connection is made while it is held.
  SetCameraDialForTests([&](const Context& ctx, std::string_view address, const net::DialOptions& options) {
    {
      std::lock_guard lock(mu);
      dialed.emplace_back(address);
    }
    return net::Dial(ctx, "127.0.0.1:" + std::to_string(cam.port()), options);
  });
  // A driver opened now dials through the hook.
  auto hooked = Open(cam);
  // Clearing the hook does not affect `hooked`, which goes on using it. It must not stay set,
  // because the lambda refers to locals of this test.
  SetCameraDialForTests(nullptr);
  ASSERT_TRUE(hooked);
  auto jpeg = hooked->Snapshot(Background());
  ASSERT_TRUE(jpeg) << jpeg.error().what();
  EXPECT_EQ(*jpeg, std::string("\xff\xd8\xff\xe0"));
  // The first request goes out without a login and is refused; the second answers the Digest
  // challenge.
  EXPECT_EQ(cam.Line("login "), "none ok=0");
  EXPECT_EQ(cam.Line("login "), "digest ok=1");
  std::lock_guard lock(mu);
  ASSERT_FALSE(dialed.empty());
  // The configured host with the announced port. Only the hook turned this into the fake camera's
  // real port.
  EXPECT_EQ(dialed.back(), "127.0.0.1:8080");
}

// A real HTTPS server with a Digest login (lighttpd) stands for the camera's
// snapshot address "https://192.0.2.1/..." without a port: it is fetched on
// port 443 of the configured host.
TEST(OnvifDriver, SnapshotOverHTTPSOnPort443WithDigest) {
  // Looks in /usr/sbin as well, which is often not on the PATH of an ordinary user.
  const std::string lighttpd = orvane::testing::FindOnPath("lighttpd").empty() && access("/usr/sbin/lighttpd", X_OK) == 0
                                   ? "/usr/sbin/lighttpd"
                                   : orvane::testing::FindOnPath("lighttpd");
  if (lighttpd.empty() || access("/usr/lib/lighttpd/mod_openssl.so", R_OK) != 0)
    GTEST_SKIP() << "lighttpd with mod_openssl is not installed (scripts/deps installs it)";
  orvane::testing::TempDir dir;
  const std::string crt = dir.File("cam.crt"), key = dir.File("cam.key");
  // A self-signed certificate whose name, IPCAM, is not the address dialled; the snapshot has to
  // succeed with it.
  auto made = tlsutil::peer::RunCommand({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                                         "-out", crt, "-days", "30", "-subj", "/CN=IPCAM"});
  ASSERT_EQ(made.status, 0) << made.output;
  std::filesystem::create_directories(dir.File("www/snap"));
  // The length is given explicitly: four bytes of JPEG start and the five letters of "https" make
  // 9. The "h" is no hex digit, so it ends the escape before it.
  const std::string jpeg("\xff\xd8\xff\xe0https", 9);
  std::ofstream(dir.File("www/snap/cam.jpg")) << jpeg;
  // One line in htdigest form: user, realm and the MD5 of "user:realm:password". The realm "cam"
  // must equal the one in auth.require, or the hash never matches.
  std::ofstream(dir.File("users")) << "admin:cam:" << HexEncode(crypto::Md5("admin:cam:pw")) << "\n";
  // Binding port 443 usually needs privileges, so the server listens on a free port and the hook
  // below maps 443 to it.
  const int port = tlsutil::peer::FreePort();
  std::ofstream(dir.File("lighttpd.conf"))
      << "server.document-root = \"" << dir.File("www") << "\"\nserver.bind = \"127.0.0.1\"\nserver.port = " << port
      << "\nserver.errorlog = \"" << dir.File("error.log") << "\"\n"
      << "server.modules = (\"mod_openssl\", \"mod_auth\", \"mod_authn_file\")\n"
      << "ssl.engine = \"enable\"\nssl.pemfile = \"" << crt << "\"\nssl.privkey = \"" << key << "\"\n"
      << "mimetype.assign = (\".jpg\" => \"image/jpeg\")\n"
      << "auth.backend = \"htdigest\"\nauth.backend.htdigest.userfile = \"" << dir.File("users") << "\"\n"
      << "auth.require = (\"/snap/\" => (\"method\" => \"digest\", \"realm\" => \"cam\", \"require\" => \"valid-user\"))\n";
  // -D keeps lighttpd in the foreground, so the process started here is the server itself and can
  // be ended with the test.
  auto server = orvane::testing::PeerProcess::Start({lighttpd, "-D", "-f", dir.File("lighttpd.conf")});
  ASSERT_TRUE(server) << server.error().what();

  FakeCamera cam(OnvifScript({{"snapshot_uri", "https://192.0.2.1/snap/cam.jpg?ch=1"}}), 0, false);
  std::vector<std::string> dialed;
  std::mutex mu;
  SetCameraDialForTests([&](const Context& ctx, std::string_view address, const net::DialOptions& options) {
    {
      std::lock_guard lock(mu);
      dialed.emplace_back(address);
    }
    // Only the snapshot address has no port and becomes 443. Everything else, such as the SOAP
    // requests, goes on to the fake camera.
    const int to = address.ends_with(":443") ? port : cam.port();
    return net::Dial(ctx, "127.0.0.1:" + std::to_string(to), options);
  });
  auto d = Open(cam);
  SetCameraDialForTests(nullptr);
  ASSERT_TRUE(d);
  Result<std::string> jpeg_read;
  // The server may not be listening yet when Start returns, so the snapshot is tried again for up
  // to 10 s.
  ASSERT_TRUE(orvane::testing::WaitUntil([&] {
    jpeg_read = d->Snapshot(Background());
    return jpeg_read.has_value();
  }, std::chrono::seconds(10))) << jpeg_read.error().what();
  EXPECT_EQ(*jpeg_read, jpeg);
  std::lock_guard lock(mu);
  EXPECT_EQ(dialed.back(), "127.0.0.1:443");
}

// Goes through Connect instead of Open, because Connect is what fills stream_paths from the two
// URLs. The ports in the URLs are for RTSP; the ONVIF port comes from the target.
TEST(OnvifDriver, ConnectFindsItAndFillsTheStreamPaths) {
  FakeCamera cam(OnvifScript(), 0, false);
  const Target t{.URL = "rtsp://127.0.0.1:554/main?x=1", .SubURL = "rtsp://127.0.0.1/sub", .Username = "admin",
                 .Password = "pw", .Vendor = "onvif", .Port = cam.port()};
  auto d = Connect(Background(), t);
  ASSERT_TRUE(d) << d.error().what();
  auto* onvif = dynamic_cast<OnvifDriver*>(d->get());
  ASSERT_NE(onvif, nullptr);
  // Only path and query are kept, in the same form in which the camera's own addresses are
  // compared later.
  EXPECT_EQ(onvif->stream_paths[0], "/main?x=1");
  EXPECT_EQ(onvif->stream_paths[1], "/sub");
  const auto learned = Learn(**d, t);
  EXPECT_TRUE(learned.changed);
  EXPECT_EQ(learned.info.Model, "Acme Dome 2");
  EXPECT_EQ(learned.info.Port, cam.port());
}

// Runs each operation three times through a Manager, which keeps an opened driver between calls,
// and counts how often a connection is made.
TEST(OnvifDriver, ACameraTooSlowToOpenIsNotKeptHalfOpened) {
  // GetNode takes 4 s the first time only: past the first call's 2 s. What
  // that call asked depends on it, so it fails as a camera that did not
  // answer rather than answering "no controls" or "no presets".
  using Op = std::function<Status(const Context&, Driver&)>;
  const struct {
    const char* name;
    Op op;
  } cases[] = {
      {"features", [](const Context& ctx, Driver& d) -> Status {
         // Each operation reports a partial answer as an error, so a driver opened only halfway
         // can't pass the later checks.
         ORVANE_TRY_ASSIGN(const auto f, d.Features(ctx));
         return f.PanTilt && f.Zoom && f.Presets && f.Focus && f.Settings ? Status{} : Fail("features missing");
       }},
      {"presets", [](const Context& ctx, Driver& d) -> Status {
         ORVANE_TRY_ASSIGN(const auto p, d.Presets(ctx));
         return p.empty() ? Fail("no presets") : Status{};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCamera cam(OnvifScript({{"first_delays_ms", {{"GetNode", 4000}}}}), 0, false);
    const Target target{.URL = "rtsp://127.0.0.1/", .Username = "admin", .Password = "pw", .Vendor = "onvif",
                        .Port = cam.port()};
    // Counts the connections. The references captured below stay valid because the Manager lives
    // no longer than this loop round.
    int opened = 0;
    Manager m([&](const Context&, const std::string&) -> Result<Target> { return target; },
              [&](const Context& ctx, const Target& t) {
                ++opened;
                return Connect(ctx, t);
              });
    const auto run = [&](const Context& ctx) { return m.Do(ctx, "dome", [&](Driver& d) { return c.op(ctx, d); }); };
    // The limit of 2 s ends while GetNode still holds back its first answer for 4 s.
    auto [limited, cancel] = WithTimeout(Background(), 2s);
    const Status cut = run(limited);
    cancel();
    ASSERT_FALSE(cut) << "a partial answer passed off as whole";
    // The failure must read as an unreachable camera and not as a missing feature, which a caller
    // could take for final.
    EXPECT_TRUE(IsUnreachable(cut.error())) << cut.error().what();
    const Status later = run(Background());
    EXPECT_TRUE(later) << later.error().what();
    // Opened whole, it is kept.
    EXPECT_TRUE(run(Background()));
    // One connection for the call that was cut, a second for the one that succeeded, and none for
    // the third, which reuses the kept driver.
    EXPECT_EQ(opened, 2);
  }
}

}  // namespace
}  // namespace orvane::control
