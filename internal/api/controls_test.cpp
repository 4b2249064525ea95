/*
 * Exercises the camera control routes through the API handler, with a real control::Manager whose
 * connect function hands out a scripted driver in place of a camera. A test sets a failure or a
 * delay in the shared record, sends a request, then checks the reply, the calls the driver noted
 * and the audit log. The record outlives any single driver, so it still holds the whole story
 * after the manager drops one and connects another. Requests go straight to the handler, except in
 * the last test, which sends them through a TLS listener with curl.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "internal/api/api_testing.hpp"
#include "internal/api/http_server.hpp"
#include "internal/api/server.hpp"
#include "internal/base/address.hpp"
#include "internal/api/server_internal.hpp"
#include "internal/auth/authenticator.hpp"
#include "internal/auth/limiter.hpp"
#include "internal/auth/password.hpp"
#include "internal/control/control_testing.hpp"
#include "internal/control/manager.hpp"
#include "internal/net/conn.hpp"
#include "internal/net/listener.hpp"
#include "internal/net/runtime.hpp"
#include "internal/store/sqlite3_testing.hpp"
#include "internal/testing/log_capture.hpp"
#include "internal/tlsutil/certificate.hpp"
#include "internal/tlsutil/config.hpp"
#include "internal/tlsutil/current.hpp"
#include "internal/tlsutil/peer_testing.hpp"

namespace orvane::api {
namespace {

using namespace std::chrono_literals;
using Json = json::Json;

// A driver that records what it was asked and answers `fail` when set.
class ScriptedDriver : public control::testing::FakeDriver {
 public:
  // Shared by the test and by each driver the manager opens. Everything here is read and written
  // under mu, because a request may be served on another thread than the test's, as in the HTTPS
  // test.
  struct Record {
    std::mutex mu;
    std::vector<std::string> calls;
    // Starts at -1, a value outside the 0 to 1 range the tests expect, so a Start that never
    // arrived can't pass for a real speed.
    double speed = -1;
    control::Setting setting;
    std::vector<control::StreamVideo> streams;
    // Overwritten by each SavePreset, and empty when the request names no preset to replace.
    std::optional<control::Preset> replacing;
    // Stays in force until a test changes it: each noted call after that is recorded and then
    // answers with this error.
    std::optional<Error> fail;
    std::chrono::milliseconds delay{0};
  };
  // The device route's answer comes from this identity: the tests expect exactly this model and
  // firmware back. Each driver gets its own Shared, so what carries over between drivers here is
  // rec_.
  explicit ScriptedDriver(std::shared_ptr<Record> rec)
      : FakeDriver({.Vendor = "reolink", .Port = 443, .Model = "RLC-811A", .Firmware = "v3.1"},
                   std::make_shared<Shared>()),
        rec_(std::move(rec)) {}

  // Only pan/tilt is switched on. The other features keep their defaults, which the HTTPS test
  // expects to see as false.
  Result<control::Features> Features(const Context&) override {
    ORVANE_TRY(Note("Features"));
    return control::Features{.Protocol = "reolink", .PanTilt = true, .PresetNaming = "reolink"};
  }
  // The inner block releases the lock before Note takes the same mutex. std::mutex is not
  // recursive, so holding it across the call would deadlock.
  Status Start(const Context&, const control::Action& a, double speed) override {
    {
      std::lock_guard lock(rec_->mu);
      rec_->speed = speed;
    }
    return Note("Start " + a.Kind + " " + a.Direction);
  }
  Status Stop(const Context&, const control::Action& a) override { return Note("Stop " + a.Kind); }
  Result<std::vector<control::Preset>> Presets(const Context&) override {
    ORVANE_TRY(Note("Presets"));
    return std::vector<control::Preset>{};
  }
  Status GoTo(const Context&, const control::Preset& p) override { return Note("GoTo " + p.ID); }
  // Answers with ID "7" even when a preset is being replaced, so a test has to look at
  // rec_->replacing to learn which one the request named.
  Result<control::Preset> SavePreset(const Context&, const std::string& name,
                                     const std::optional<control::Preset>& existing) override {
    {
      std::lock_guard lock(rec_->mu);
      rec_->replacing = existing;
    }
    ORVANE_TRY(Note("SavePreset " + name));
    return control::Preset{.ID = "7", .Name = name};
  }
  Status DeletePreset(const Context&, const control::Preset& p) override { return Note("DeletePreset " + p.ID); }
  Result<control::Lens> Lens(const Context&) override {
    ORVANE_TRY(Note("Lens"));
    return control::Lens{};
  }
  Result<std::vector<control::Setting>> Settings(const Context&) override {
    ORVANE_TRY(Note("Settings"));
    return std::vector<control::Setting>{};
  }
  Status SetLens(const Context&, const std::string& motor, std::int64_t position) override {
    return Note("SetLens " + motor + " " + std::to_string(position));
  }
  // Keeps the whole setting, while the noted call shows just its ID.
  Status Change(const Context&, const control::Setting& s) override {
    {
      std::lock_guard lock(rec_->mu);
      rec_->setting = s;
    }
    return Note("Change " + s.ID);
  }
  // Frame rate, bit rate and modes are left unset, which lets the tests check how the API writes
  // out missing values: 0, 0 and an empty list.
  Result<std::vector<control::StreamVideo>> Streams(const Context&) override {
    ORVANE_TRY(Note("Streams"));
    return std::vector<control::StreamVideo>{{.Stream = "main", .Codec = "h264", .Width = 1920, .Height = 1080}};
  }
  // The noted call does not say which streams were sent, so the list itself is kept. Only the last
  // one survives.
  Status SetStreams(const Context&, const std::vector<control::StreamVideo>& list) override {
    {
      std::lock_guard lock(rec_->mu);
      rec_->streams = list;
    }
    return Note("SetStreams");
  }

 private:
  // Records the call first, so a failing call is counted too. Delay and failure are copied under
  // the lock and used after it is released, which leaves the record readable while a slow call
  // sleeps.
  Status Note(std::string call) {
    std::chrono::milliseconds delay;
    std::optional<Error> fail;
    {
      std::lock_guard lock(rec_->mu);
      rec_->calls.push_back(std::move(call));
      delay = rec_->delay;
      fail = rec_->fail;
    }
    // Makes the call slow, as a camera on a bad link is; nothing waits on it.
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    if (fail) return Fail(*fail);
    return {};
  }
  std::shared_ptr<Record> rec_;
};

using testing::Reply;

// Sets up an administrator, who may do everything, and a viewer who is allowed "door" but not
// "yard". Both cameras can be reached through the manager, so a viewer's 404 for "yard" comes from
// the access rule and not from a missing camera.
class ControlsTest : public testing::ApiFixture {
 protected:
  // Both lambdas belong to the manager, and the second one captures the fixture: it counts the
  // connection and gives the new driver the same rec_, so calls from successive drivers land in
  // one list.
  void SetUp() override {
    ApiFixture::SetUp();
    manager_ = std::make_unique<control::Manager>(
        [](const Context&, const std::string& id) -> Result<control::Target> {
          // Resolves the two names without asking the store, so the tests need no camera row to
          // reach the driver. Other names fail with a wrapped ErrNotFound.
          if (id != "door" && id != "yard") return Fail(Wrap(store::ErrNotFound, "camera"));
          return control::Target{.URL = "rtsp://" + id + "/x"};
        },
        [this](const Context&, const control::Target&) -> Result<control::DriverPtr> {
          ++connects_;
          return control::DriverPtr(std::make_unique<ScriptedDriver>(rec_));
        });
    srv_.Controls = manager_.get();
    Serve();
    admin_ = Token(AddUser("alice", "admin"), "device").Text;
    viewer_ = Token(AddUserFor("victor", "viewer", {"door"}), "device").Text;
  }

  // A null token means the administrator's. The path continues after "cameras/", so it starts with
  // the camera's ID.
  Reply Do(const std::string& method, const std::string& path, const std::string& body = "",
           const std::string* token = nullptr) {
    return Handle({.method = method, .path = "/api/v1/cameras/" + path, .body = body,
                   .headers = {Bearer(token ? *token : admin_)}});
  }
  // Returns a copy, so the caller can compare it without holding the lock.
  std::vector<std::string> Calls() {
    std::lock_guard lock(rec_->mu);
    return rec_->calls;
  }
  // Gives the details of one action oldest first, the order in which a test made its requests, by
  // putting each entry in front of those already collected.
  std::vector<std::string> AuditDetails(std::string_view action) {
    std::vector<std::string> out;
    auto log = store_->AuditLog(Context(), 0, 1000);
    for (auto& e : *log)
      if (e.Action == action) out.insert(out.begin(), e.Detail);  // newest first in the log
    return out;
  }

  std::shared_ptr<ScriptedDriver::Record> rec_ = std::make_shared<ScriptedDriver::Record>();
  std::unique_ptr<control::Manager> manager_;
  std::string admin_, viewer_;
  std::atomic<int> connects_ = 0;
};

// The open driver is kept between calls, and a camera change drops it, so
// the next call connects with what is stored now.
TEST_F(ControlsTest, ACameraChangeDropsTheOpenDriver) {
  // The row exists so that the DELETE below has something to remove. The manager's resolver
  // doesn't look at the store, so "door" still resolves afterwards and the third start can connect
  // again.
  store::Camera door{.ID = "door", .Name = "Door", .MainURL = "rtsp://door/x"};
  ASSERT_TRUE(store_->CreateCamera(Context(), door));
  const std::string zoom = R"({"action":"zoomIn"})";
  ASSERT_EQ(Do("POST", "door/controls/start", zoom).status, 204);
  ASSERT_EQ(Do("POST", "door/controls/start", zoom).status, 204);
  EXPECT_EQ(connects_, 1) << "kept between calls";
  const Reply gone = Do("DELETE", "door");
  ASSERT_EQ(gone.status, 204) << gone.body;
  ASSERT_EQ(Do("POST", "door/controls/start", zoom).status, 204);
  EXPECT_EQ(connects_, 2) << "connected again after the change";
}

// Each failure comes out of the same driver call, so the status depends on the error alone and not
// on the route.
TEST_F(ControlsTest, ControlErrorsMapThroughWrapping) {
  struct Case {
    const char* name;
    std::optional<Error> fail;
    int status;
    std::string error;
  };
  // The wrapping is treated in three ways. A message such as "lens: the camera does not support
  // this" keeps its prefix, a refused value loses its "set" prefix, and a refused login or a
  // timeout gets a fixed sentence. In the last case the query is cut from the URL, so
  // "?pwd=secret" never reaches the client.
  const Case cases[] = {
      {"unsupported", Wrap(control::ErrUnsupported, "lens"), 400, "lens: the camera does not support this"},
      {"no protocol", control::ErrNoProtocol, 409, control::ErrNoProtocol.what()},
      {"talk busy", Wrap(control::ErrTalkBusy, "talk"), 409, "talk: someone is already talking through this camera"},
      {"login refused", Wrap(control::ErrRejected, "login"), 502, "the camera refused the NVR's login for it"},
      {"a refused value", Wrap(control::RejectedError("the camera's main stream can't be 1×1"), "set"), 422,
       "the camera's main stream can't be 1×1"},
      {"no answer", Wrap(control::ConnectionError(net::ErrTimeout), "presets"), 502, "the camera did not answer"},
      {"deadline", ErrDeadlineExceeded, 502, "the camera did not answer"},
      {"anything else", NewError("odd reply from http://cam/x?pwd=secret"), 502, "odd reply from http://cam/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(rec_->mu);
      rec_->fail = c.fail;
    }
    const Reply r = Do("GET", "door/controls/presets");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.error(), c.error);
  }
  // The failure from the last case is still set, so a 404 here, and not a 502, shows that an
  // unknown camera is turned away before a driver is asked.
  const Reply gone = Do("GET", "attic/controls");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.error(), "camera not found");
}

// Moving, going to a preset and setting the lens are open to a viewer. Saving or deleting presets,
// and changing settings or streams, answer 403.
TEST_F(ControlsTest, ViewersSteerButChangeNothingAndSeeOnlyTheirCameras) {
  struct Case {
    std::string method, path, body;
    int status;
  };
  const Case cases[] = {
      {"GET", "door/controls", "", 200},
      {"GET", "door/device", "", 200},
      {"POST", "door/controls/start", R"({"action":"move","direction":"up"})", 204},
      {"POST", "door/controls/stop", R"({"action":"move","direction":"up"})", 204},
      {"POST", "door/controls/presets/goto", R"({"id":"1"})", 204},
      {"PUT", "door/controls/lens", R"({"axis":"zoom","position":30})", 204},
      {"GET", "door/controls/streams", "", 200},
      {"POST", "door/controls/presets", R"({"name":"gate"})", 403},
      {"POST", "door/controls/presets/delete", R"({"id":"1"})", 403},
      {"PUT", "door/controls/settings/infrared", R"({"kind":"toggle","on":true})", 403},
      {"PUT", "door/controls/streams", R"([{"stream":"main"}])", 403},
      {"PUT", "door/controls/streams/sub", R"({})", 403},
      // Outside the viewer's list: 404 before the (malformed) body is read.
      {"POST", "yard/controls/start", "{not json", 404},
      {"PUT", "yard/controls/streams", "", 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    const Reply r = Do(c.method, c.path, c.body, &viewer_);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 403) {
      EXPECT_EQ(r.error(), "only an administrator may change this");
    } else if (c.status == 404) {
      EXPECT_EQ(r.error(), "camera not found");
    }
  }
  // The trailing newline is part of the reply, as in the other JSON bodies compared here.
  EXPECT_EQ(Do("GET", "door/device").body, "{\"model\":\"RLC-811A\",\"firmware\":\"v3.1\"}\n");

  // A second server without Controls, which must answer 501. It shares the store, the
  // authenticator and the clock, so the administrator's token is still good and the request gets
  // past the login. Do() would go to the fixture's own server, hence the request built by hand.
  Server bare;
  bare.Store = store_.get();
  bare.Auth = auth_.get();
  bare.Now = clock_;
  HttpHandler h = bare.Handler();
  Request req = NewRequest("GET", "/api/v1/cameras/door/controls");
  req.headers.Add("Authorization", "Bearer " + admin_);
  RecordedResponse w;
  h(w, req);
  EXPECT_EQ(w.status(), 501);
}

// A speed that is missing or 0 becomes 0.5. Others are clamped to the range 0 to 1: 1.7 turns into
// 1, -0.3 into 0, and 0.25 passes unchanged.
TEST_F(ControlsTest, MovesCheckTheActionAndClampTheSpeed) {
  struct Case {
    std::string body;
    double speed;
  };
  const Case cases[] = {
      {R"({"action":"zoomIn"})", 0.5},
      {R"({"action":"zoomIn","speed":0})", 0.5},
      {R"({"action":"move","direction":"left","speed":1.7})", 1},
      {R"({"action":"move","direction":"left","speed":-0.3})", 0},
      {R"({"action":"focusFar","speed":0.25})", 0.25},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(Do("POST", "door/controls/start", c.body).status, 204);
    // Taken after the reply, since Start needs the same mutex, and released at the end of each
    // pass before the next request.
    std::lock_guard lock(rec_->mu);
    EXPECT_EQ(rec_->speed, c.speed);
  }
  // Counted after the accepted moves, so that any call made by the refused requests below would
  // show as a difference.
  const auto before = Calls().size();
  struct Refused {
    std::string path, body, error;
  };
  // Stop checks the action just as start does, a move needs a direction, and a field the decoder
  // doesn't know is refused rather than skipped.
  const Refused refused[] = {
      {"door/controls/stop", R"({"action":"spin"})", "unknown action \"spin\""},
      {"door/controls/start", R"({"action":"move"})", "unknown direction \"\""},
      {"door/controls/start", R"({"action":"move","direction":"up","extra":1})", "invalid JSON: json: unknown field \"extra\""},
  };
  for (const Refused& c : refused) {
    const Reply r = Do("POST", c.path, c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_EQ(Calls().size(), before);  // none reached the camera
}

TEST_F(ControlsTest, PresetsAndSettingsAreAuditedOnSuccessOnly) {
  Reply r = Do("GET", "door/controls/presets");
  EXPECT_EQ(r.status, 200);
  // No presets must come out as an empty list, not as null.
  EXPECT_EQ(r.body, "[]\n");
  // A name alone is not enough to go to a preset.
  EXPECT_EQ(Do("POST", "door/controls/presets/goto", R"({"name":"x"})").error(), "id is required");
  EXPECT_EQ(Do("POST", "door/controls/presets", R"({"name":""})").error(), "name is required");
  // A name of 101 characters is refused with the same message as an empty one.
  EXPECT_EQ(Do("POST", "door/controls/presets", R"({"name":")" + std::string(101, 'n') + "\"}").error(),
            "name is required");
  r = Do("POST", "door/controls/presets", R"({"name":"gate","replacing":{"id":"3","name":"old"}})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"id\":\"7\",\"name\":\"gate\"}\n");
  {
    // The block ends the lock before the next request, whose driver call would otherwise wait for
    // it forever.
    std::lock_guard lock(rec_->mu);
    ASSERT_TRUE(rec_->replacing);
    EXPECT_EQ(rec_->replacing->ID, "3");
  }
  EXPECT_EQ(Do("POST", "door/controls/presets/delete", R"({"id":"3"})").status, 204);
  // The ID in the path wins over the one in the body, so the driver must see "dayNight" and not
  // "ignored".
  EXPECT_EQ(Do("PUT", "door/controls/settings/dayNight", R"({"id":"ignored","kind":"choice","choice":"auto"})").status, 204);
  {
    std::lock_guard lock(rec_->mu);
    EXPECT_EQ(rec_->setting.ID, "dayNight");
    // From here on the driver refuses, so the siren change below gets a 400 and must be absent
    // from the audit entries.
    rec_->fail = control::ErrUnsupported;
  }
  EXPECT_EQ(Do("PUT", "door/controls/settings/siren", R"({"kind":"action"})").status, 400);
  EXPECT_EQ(AuditDetails("camera.preset.save"), (std::vector<std::string>{"door: gate"}));
  // The detail ends after the colon because it shows the preset's name, and the delete request
  // sent only an ID.
  EXPECT_EQ(AuditDetails("camera.preset.delete"), (std::vector<std::string>{"door: "}));
  EXPECT_EQ(AuditDetails("camera.setting"), (std::vector<std::string>{"door: dayNight"}));
}

TEST_F(ControlsTest, StreamChecksBeforeTheCameraAndOneAuditPerStream) {
  struct Case {
    std::string path, body;
    std::string error;
  };
  // Covers an empty list, a repeated stream, an unknown stream, a width without a height, and a
  // negative value. The last case shows that the single-stream route applies the same value
  // checks.
  const Case refused[] = {
      {"door/controls/streams", "[]", "no stream to set"},
      {"door/controls/streams", R"([{"stream":"main"},{"stream":"main"}])", "the stream is main or sub, each at most once"},
      {"door/controls/streams", R"([{"stream":"third"}])", "the stream is main or sub, each at most once"},
      {"door/controls/streams", R"([{"stream":"main","width":1920,"height":0}])",
       "width and height go together, and no value is negative"},
      {"door/controls/streams/sub", R"({"bit_rate":-1})", "width and height go together, and no value is negative"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.body);
    const Reply r = Do("PUT", c.path, c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_TRUE(Calls().empty());
  // Naming a stream without any values is accepted, and the unset values reach the audit log as
  // zeros.
  EXPECT_EQ(Do("PUT", "door/controls/streams", R"([{"stream":"sub"}])").status, 204);
  EXPECT_EQ(Do("PUT", "door/controls/streams",
               R"([{"stream":"main","codec":"h265","width":2560,"height":1440,"frame_rate":20,"bit_rate":6144,"key_interval":2},
                   {"stream":"sub","width":640,"height":360}])")
                .status,
            204);
  // Path and body disagree on purpose: "main" in the path must replace "sub" in the body.
  EXPECT_EQ(Do("PUT", "door/controls/streams/main", R"({"stream":"sub","frame_rate":15})").status, 204);
  {
    std::lock_guard lock(rec_->mu);
    ASSERT_EQ(rec_->streams.size(), 1u);
    EXPECT_EQ(rec_->streams[0].Stream, "main");  // the path names the stream
  }
  // Three accepted requests give four entries, because the second one set two streams. The double
  // space is where the codec would stand when none was sent, and the key frame part appears only
  // in the entry that had an interval.
  EXPECT_EQ(AuditDetails("camera.stream"),
            (std::vector<std::string>{"door sub: 0×0  0 fps 0 kbit/s",
                                      "door main: 2560×1440 h265 20 fps 6144 kbit/s, key frames 2 s apart",
                                      "door sub: 640×360  0 fps 0 kbit/s", "door main: 0×0  15 fps 0 kbit/s"}));
  const Reply streams = Do("GET", "door/controls/streams");
  // The driver reported no modes, and the reply must still carry an empty list.
  EXPECT_EQ(streams.json()[0]["modes"], Json::array());
}

// GET controls makes one noted driver call, so the delay of 1.1 s is slept once and a single line
// is expected.
TEST_F(ControlsTest, ASlowCallLeavesOneLogLine) {
  orvane::testing::LogCapture log;
  {
    std::lock_guard lock(rec_->mu);
    rec_->delay = 1100ms;
  }
  EXPECT_EQ(Do("GET", "door/controls").status, 200);
  auto lines = log.Matching("controls: GET /api/v1/cameras/door/controls for door took ");
  ASSERT_EQ(lines.size(), 1u);
  // However long the loaded machine made it: at least 1.1 s, to the nearest 10 ms.
  const std::string& line = lines[0];
  ASSERT_TRUE(line.ends_with("s (err: <nil>)")) << line;
  // Cuts out the number between "took ", which is 5 characters long, and the suffix checked just
  // above. A line ending in "took 1.12s (err: <nil>)" yields "1.12".
  const auto took = line.find("took ") + 5;
  const std::string seconds = line.substr(took, line.size() - took - std::string_view("s (err: <nil>)").size());
  // At most two decimals may follow the dot: "1.12" has 4 characters with the dot at index 1, and
  // 4 - 1 - 1 = 2. A whole number of seconds may have no dot at all.
  const auto dot = seconds.find('.');
  EXPECT_TRUE(dot == std::string::npos || seconds.size() - dot - 1 <= 2) << line;
  EXPECT_GE(std::stod(seconds), 1.1) << line;
}

// The fifteen routes through the HTTPS server, with curl as the client.
TEST_F(ControlsTest, EveryRouteOverHTTPS) {
  auto cert = tlsutil::Load("", "", dir_.path(), {"localhost"});
  ASSERT_TRUE(cert) << cert.error().what();
  tlsutil::Current current(std::move(*cert));
  auto tls = tlsutil::ServerConfig(current);
  ASSERT_TRUE(tls);
  // release() gives up the first owner, so the shared pointer needs the matching deleter to free
  // the TLS context.
  std::shared_ptr<ssl_ctx_st> shared(tls->release(), tlsutil::SslCtxFree{});
  // Declared before the listener and the server that use it, so it is destroyed after them.
  net::Runtime runtime;
  // Port 0 lets the system pick a free port. The URL below reads the real one back from Addr().
  auto ln = net::ListenSwap("127.0.0.1:0");
  ASSERT_TRUE(ln);
  net::TlsOrRedirect front(runtime, **ln);
  HttpServer https(runtime, shared, handler_);
  https.ErrorLog = [](std::string_view) {};
  // Serve blocks, so it runs on a thread of its own. The lambda refers to https and front, which
  // must stay alive until serving.get() returns.
  auto serving = std::async(std::launch::async, [&] { return https.Serve(front); });
  const std::string base = "https://127.0.0.1:" + SplitHostPort((*ln)->Addr())->port + "/api/v1/cameras/door/";

  struct Case {
    std::string method, path, body;
    int status;
    // Left empty, the body is not compared.
    std::string answer;  // the body, when it matters
  };
  // The order matters: the driver calls checked after the loop are listed in the same sequence.
  const Case cases[] = {
      {"GET", "controls", "", 200,
       R"({"protocol":"reolink","pan_tilt":true,"zoom":false,"focus":false,"presets":false,"speed":false,"settings":false,"talk":false,"preset_naming":"reolink"})"},
      {"GET", "device", "", 200, R"({"model":"RLC-811A","firmware":"v3.1"})"},
      {"POST", "controls/start", R"({"action":"move","direction":"downLeft","speed":0.8})", 204, ""},
      {"POST", "controls/stop", R"({"action":"move","direction":"downLeft"})", 204, ""},
      {"GET", "controls/presets", "", 200, "[]"},
      {"POST", "controls/presets/goto", R"({"id":"2","name":"gate"})", 204, ""},
      {"POST", "controls/presets", R"({"name":"porch","replacing":null})", 200, R"({"id":"7","name":"porch"})"},
      {"POST", "controls/presets/delete", R"({"id":"7","name":"porch"})", 204, ""},
      {"GET", "controls/lens", "", 200, "{}"},
      {"PUT", "controls/lens", R"({"axis":"focus","position":-3})", 204, ""},
      {"GET", "controls/settings", "", 200, "[]"},
      {"PUT", "controls/settings/infrared", R"({"kind":"choice","choice":"auto"})", 204, ""},
      {"GET", "controls/streams", "", 200,
       R"([{"stream":"main","codec":"h264","width":1920,"height":1080,"frame_rate":0,"bit_rate":0,"modes":[]}])"},
      {"PUT", "controls/streams", R"([{"stream":"sub","width":640,"height":360}])", 204, ""},
      {"PUT", "controls/streams/main", R"({"frame_rate":25})", 204, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    // -k accepts the server's certificate without verifying it, and -w prints a newline and the
    // status code after the body.
    std::vector<std::string> argv = {"curl", "-sk", "-X", c.method, "-w", "\n%{http_code}", "-H",
                                     "Authorization: Bearer " + admin_};
    if (!c.body.empty()) argv.insert(argv.end(), {"-H", "Content-Type: application/json", "--data", c.body});
    argv.push_back(base + c.path);
    auto out = tlsutil::peer::RunCommand(argv);
    ASSERT_EQ(out.status, 0) << out.output;
    // The last newline separates body and status. For "[]\n\n200" the status reads as 200 and the
    // body as "[]\n", whose own newline is then removed.
    const auto nl = out.output.rfind('\n');
    EXPECT_EQ(std::atoi(out.output.c_str() + nl + 1), c.status) << out.output;
    std::string body = out.output.substr(0, nl);
    if (!body.empty() && body.back() == '\n') body.pop_back();
    if (!c.answer.empty()) {
      EXPECT_EQ(body, c.answer);
    }
  }
  // Fifteen requests leave fourteen calls, because the device route reaches none of the driver
  // methods that note one. Both stream routes end in SetStreams.
  EXPECT_EQ(Calls(), (std::vector<std::string>{"Features", "Start move downLeft", "Stop move", "Presets", "GoTo 2",
                                               "SavePreset porch", "DeletePreset 7", "Lens", "SetLens focus -3",
                                               "Settings", "Change infrared", "Streams", "SetStreams",
                                               "SetStreams"}));
  {
    std::lock_guard lock(rec_->mu);
    EXPECT_EQ(rec_->speed, 0.8);
  }
  (void)https.Shutdown(2s);
  (void)serving.get();
  // Stopped last, after Shutdown and once Serve has returned, since the server runs on it.
  runtime.Stop();
}

}  // namespace
}  // namespace orvane::api
