/*
 * Tests the three camera check routes over HTTP with hooks that record their arguments instead of
 * contacting a camera. The fixture stores two cameras, one with a sealed password and one without;
 * a test then posts a body and compares the answer with what the hooks were given. Hooks are
 * installed only when a test calls Hooks(), so the state before that shows the answers of a server
 * without them. The recorded calls are shared between the hooks and the test and are read under a
 * lock.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "internal/api/state_testing.hpp"
#include "internal/control/control.hpp"
#include "internal/detect/detect.hpp"

namespace orvane::api {
namespace {

using testing::StateTest;
using Json = json::Json;

// What the hooks were called with; they answer as the test sets.
struct Calls {
  // Taken by the hooks while they record and by the tests while they read the lists.
  std::mutex mu;
  std::vector<detect::Request> detect;
  std::vector<std::vector<std::string>> probe;     // url, user, password, fingerprint or stream
  std::vector<control::Target> controls;
  // When set, every hook records its call and then returns this error.
  std::optional<Error> fail;
  // The name Detect reports, from which the server makes the suggested id.
  std::string name = "Garage Cam";
};

// "door" has a password and a different host for each stream; "open" has neither a password nor a
// sub stream.
class DetectTest : public StateTest {
 protected:
  void SetUp() override {
    StateTest::SetUp();
    // Sealed the way a stored password is, so that "stored-secret" in a recorded call shows that
    // the handler opened it.
    auto sealed = box_.Seal("stored-secret");
    ASSERT_TRUE(sealed.has_value());
    store::Camera door{.ID = "door", .Name = "Door", .Enabled = true, .MainURL = "rtsp://10.0.0.5/main",
                       .SubURL = "rtsp://10.0.0.6/sub", .Username = "admin", .Password = *sealed,
                       .VideoSource = "baichuan"};
    ASSERT_TRUE(store_->CreateCamera(Context(), door).has_value());
    store::Camera open{.ID = "open", .Name = "Open", .Enabled = true, .MainURL = "rtsp://10.0.0.7/main"};
    ASSERT_TRUE(store_->CreateCamera(Context(), open).has_value());
  }

  // Not part of SetUp: the 501 answers can only be seen while the hooks are unset.
  void Hooks() {
    srv_.Detect = [this](const Context&, const detect::Request& in) -> orvane::Result<detect::Result> {
      std::lock_guard lock(calls_.mu);
      // Recorded before fail is looked at, so calls that end in an error are counted as well.
      calls_.detect.push_back(in);
      if (calls_.fail) return Fail(*calls_.fail);
      // The address is built from the host received, so the answer shows which host got as far as
      // the hook.
      return detect::Result{.name = calls_.name, .main_url = "rtsp://" + in.host + "/1", .verified = true};
    };
    // The body of both probe hooks. Its last argument is the fingerprint for RTSP and "stream="
    // with the stream name for Baichuan, so a record tells which of the two was called.
    const auto probe = [this](const std::string& u, const std::string& user, const std::string& pw,
                              const std::string& extra) -> orvane::Result<std::vector<std::string>> {
      std::lock_guard lock(calls_.mu);
      calls_.probe.push_back({u, user, pw, extra});
      if (calls_.fail) return Fail(*calls_.fail);
      return std::vector<std::string>{"H264", "MPEG-4 Audio"};
    };
    srv_.Probe = [probe](const Context&, const std::string& u, const std::string& user, const std::string& pw,
                         const std::string& fp) { return probe(u, user, pw, fp); };
    srv_.ProbeBaichuan = [probe](const Context&, const std::string& u, const std::string& user, const std::string& pw,
                                 const std::string& stream) { return probe(u, user, pw, "stream=" + stream); };
    srv_.CheckControls = [this](const Context&, const control::Target& t) -> Status {
      std::lock_guard lock(calls_.mu);
      calls_.controls.push_back(t);
      if (calls_.fail) return Fail(*calls_.fail);
      return {};
    };
  }

  // The number of calls over all hooks; zero means that no request got past the handlers' own
  // checks.
  std::size_t HookCalls() {
    std::lock_guard lock(calls_.mu);
    return calls_.detect.size() + calls_.probe.size() + calls_.controls.size();
  }

  Calls calls_;
};

// One request and its expected answer. The path is the part after "cameras/"; an empty error
// leaves the message uncompared.
struct Case {
  const char* name;
  const char* path;
  Json body;
  int status;
  std::string error;
};

TEST_F(DetectTest, InputChecksComeBeforeTheMissingHooks) {
  // One byte over the limit of 1024, as the user of 129 is one over 128.
  const std::string long_host(1025, 'a');
  const std::string other = "the address differs from the camera's saved one; enter the camera's password again";
  const Case cases[] = {
      {"detect: long host", "detect", {{"host", long_host}}, 400, "invalid host or username"},
      {"detect: long user", "detect", {{"host", "h"}, {"username", std::string(129, 'u')}}, 400, "invalid host or username"},
      {"detect: colon in user", "detect", {{"host", "h"}, {"username", "a:b"}}, 400, "invalid host or username"},
      {"detect: line feed in user", "detect", {{"host", "h"}, {"username", "a\nb"}}, 400, "invalid host or username"},
      {"detect: unknown key", "detect", {{"host", "h"}, {"vendor", "x"}}, 400, ""},
      {"detect: port as text", "detect", {{"host", "h"}, {"port", "554"}}, 400, ""},
      {"detect: bad fingerprint", "detect", {{"host", "h"}, {"tls_fingerprint", "zz"}}, 400, ""},
      {"test: bad fingerprint", "test", {{"url", "rtsp://h/"}, {"tls_fingerprint", "zz"}}, 400, ""},
      {"detect: unknown camera", "detect", {{"host", "10.0.0.5"}, {"camera_id", "nope"}}, 404, "camera not found"},
      {"detect: stored password to another host", "detect", {{"host", "10.0.0.9"}, {"camera_id", "door"}}, 400, other},
      {"detect: stored password to the sub host, port stripped", "detect",
       {{"host", "10.0.0.6:8554"}, {"camera_id", "door"}}, 501, "auto detect is not available"},
      {"detect: typed password to another host", "detect",
       {{"host", "10.0.0.9"}, {"camera_id", "door"}, {"password", "typed"}}, 501, "auto detect is not available"},
      {"test: bad source", "test", {{"url", "rtsp://h/"}, {"source", "onvif"}}, 400, "source must be rtsp or baichuan"},
      {"test: bad stream", "test", {{"url", "rtsp://h/"}, {"stream", "third"}}, 400, "stream must be main or sub"},
      {"test: no url", "test", Json::object(), 400, "url is required"},
      {"test: http url", "test", {{"url", "http://h/"}}, 400, "url must start with rtsp:// or rtsps://"},
      {"test: login in url", "test", {{"url", "rtsp://u:p@h/"}}, 400, "url must not contain a login; use username and password"},
      {"test: stored password to another host", "test", {{"url", "rtsp://10.0.0.9/x"}, {"camera_id", "door"}}, 400, other},
      {"test: baichuan without the hook", "test", {{"url", "rtsp://h/"}, {"source", "baichuan"}}, 501, "probing is not available"},
      {"controls: no vendor", "test-controls", {{"main_url", "rtsp://h/"}, {"camera_id", "door"}}, 400,
       "vendor must be foscam, reolink, hikvision or onvif"},
      {"controls: port", "test-controls", {{"main_url", "rtsp://h/"}, {"vendor", "onvif"}, {"control_port", 65536}}, 400,
       "control_port must be 0–65535"},
      {"controls: negative port", "test-controls", {{"main_url", "rtsp://h/"}, {"vendor", "onvif"}, {"control_port", -1}},
       400, "control_port must be 0–65535"},
      {"controls: both addresses bad, main named", "test-controls",
       {{"main_url", "http://h/"}, {"sub_url", "ftp://h/"}, {"vendor", "onvif"}}, 400,
       "main_url must start with rtsp:// or rtsps://"},
      {"controls: bad sub", "test-controls", {{"main_url", "rtsp://h/"}, {"sub_url", "x"}, {"vendor", "onvif"}}, 400,
       "sub_url must start with rtsp:// or rtsps://"},
      {"controls: sub to another host", "test-controls",
       {{"main_url", "rtsp://10.0.0.5/"}, {"sub_url", "rtsp://10.0.0.9/"}, {"vendor", "foscam"}, {"camera_id", "door"}},
       400, other},
      {"controls: not set", "test-controls",
       {{"main_url", "rtsp://10.0.0.5/"}, {"sub_url", "rtsp://10.0.0.6/"}, {"vendor", "foscam"}, {"camera_id", "door"}},
       501, "checking controls is not available"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Do("POST", std::string("/api/v1/cameras/") + c.path, c.body.dump());
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.error.empty()) {
      EXPECT_EQ(r.error(), c.error);
    }
    // Only the start of the message is fixed here: it must name the key that was wrong.
    if (c.body.contains("tls_fingerprint")) {
      EXPECT_TRUE(r.error().starts_with("tls_fingerprint: ")) << r.error();
    }
  }
  // The same refusals with the hooks set: nothing reaches a camera.
  Hooks();
  for (const Case& c : cases) {
    // With the hooks set these requests would go through and be recorded, and the count of zero
    // below would fail.
    if (c.status == 501) continue;
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Do("POST", std::string("/api/v1/cameras/") + c.path, c.body.dump()).status, c.status);
  }
  EXPECT_EQ(HookCalls(), 0u);
  // Only an administrator.
  const std::string viewer = Token(AddUser("bob", "viewer", {}));
  EXPECT_EQ(Do("POST", "/api/v1/cameras/detect", R"({"host":"h"})", viewer).status, 403);
}

// Sends five requests whose order matters, since the recorded calls are read by index at the end:
// a typed password, no password, "door" on its own host, "open" on another host, and "door" with
// an unreadable host.
TEST_F(DetectTest, DetectionAnswersWithTheResultAndASuggestedID) {
  Hooks();
  auto r = Do("POST", "/api/v1/cameras/detect", R"({"host":"10.0.0.20","username":"admin","password":"pw","secure":true})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"ok":true,"result":{"name":"Garage Cam","main_url":"rtsp://10.0.0.20/1","sub_url":"","verified":true},"suggested_id":"garage-cam"})"
                    "\n");
  // Takes the id suggested a moment ago, so the next detection of the same name has to move on to
  // "garage-cam-2".
  store::Camera taken{.ID = "garage-cam", .Name = "G", .Enabled = true, .MainURL = "rtsp://10.0.0.20/1"};
  ASSERT_TRUE(store_->CreateCamera(Context(), taken).has_value());
  EXPECT_EQ(Do("POST", "/api/v1/cameras/detect", R"({"host":"10.0.0.20"})").json()["suggested_id"], "garage-cam-2");
  // For a stored camera: its id, and its stored password toward its own host.
  auto own = Do("POST", "/api/v1/cameras/detect", R"({"host":"rtsp://10.0.0.5:554/x","camera_id":"door"})").json();
  EXPECT_EQ(own["suggested_id"], "door");
  // A camera without a stored password: detection runs with the empty one.
  EXPECT_EQ(Do("POST", "/api/v1/cameras/detect", R"({"host":"elsewhere","camera_id":"open"})").json()["suggested_id"], "open");
  // Detection cannot read the host: no stored password goes with it.
  calls_.fail = NewError("enter a host name or IP address");
  auto unread = Do("POST", "/api/v1/cameras/detect", R"({"host":"bad_host","camera_id":"door"})");
  // The failure comes from the hook, so the request wasn't refused by the handler: it ran with an
  // empty password, as index 4 shows below.
  EXPECT_EQ(unread.body, "{\"ok\":false,\"error\":\"enter a host name or IP address\"}\n");
  {
    std::lock_guard lock(calls_.mu);
    // Asserted, not just expected: the lines below index the list and must not run on a shorter
    // one.
    ASSERT_EQ(calls_.detect.size(), 5u);
    EXPECT_EQ(calls_.detect[0].password, "pw");
    EXPECT_TRUE(calls_.detect[0].secure);
    EXPECT_EQ(calls_.detect[2].password, "stored-secret");
    EXPECT_EQ(calls_.detect[3].password, "");
    EXPECT_EQ(calls_.detect[4].password, "");
  }
  // Audited before the camera is contacted, with the host as sent.
  auto audit = AuditOf("camera.detect");
  // One entry for each request, including the last one, which failed.
  ASSERT_EQ(audit.size(), 5u);
  EXPECT_EQ(audit.front().Detail, "bad_host");  // newest first
}

// First a request the running stream can answer, then variants that must each reach a probe.
TEST_F(DetectTest, StreamTestAndItsLiveShortcut) {
  Hooks();
  ingest::CameraStatus live{.ID = "door"};
  // Only the sub stream is reported as running; there is no entry for main.
  live.Streams.push_back({.Stream = "sub", .State = "streaming", .Codecs = {"H265", "MPEG-4 Audio"}});
  ingest_.status = {live};
  const auto test = [&](const Json& body) { return Do("POST", "/api/v1/cameras/test", body.dump()); };
  // Equal to what is saved for "door" in address, username and source, which is what the shortcut
  // asks for. No password is sent and none is needed.
  const Json stored_sub = {{"camera_id", "door"}, {"url", "rtsp://10.0.0.6/sub"}, {"username", "admin"},
                           {"source", "baichuan"}, {"stream", "sub"}};
  EXPECT_EQ(test(stored_sub).body, "{\"ok\":true,\"codecs\":[\"H265\",\"MPEG-4 Audio\"],\"live\":true}\n");
  // The codecs came from ingest alone; the installed probe would have answered H264.
  EXPECT_EQ(HookCalls(), 0u);

  // From here each body breaks the match: another username, another source, another stream, or a
  // typed password, which skips the saved camera altogether.
  Json other_user = stored_sub;
  other_user["username"] = "guest";
  Json rtsp = stored_sub;
  rtsp["source"] = "rtsp";
  Json main = stored_sub;
  main.erase("stream");  // main is not streaming
  // The host isn't one of the saved ones. It is accepted because the password comes with the
  // request.
  Json typed = {{"camera_id", "door"}, {"url", "rtsp://10.0.0.9/x"}, {"password", "typed"},
                {"tls_fingerprint", std::string(64, 'a')}};
  // The order here gives the indexes 0 to 3 used on the recorded probes below.
  for (const Json& body : {other_user, rtsp, main, typed}) {
    auto r = test(body);
    EXPECT_EQ(r.body, "{\"ok\":true,\"codecs\":[\"H264\",\"MPEG-4 Audio\"]}\n") << body.dump();
  }
  calls_.fail = NewError("no RTSP server answers");
  EXPECT_EQ(test(rtsp).body, "{\"ok\":false,\"error\":\"no RTSP server answers\"}\n");
  std::lock_guard lock(calls_.mu);
  // Four from the loop and the failing one after it; the live answer added none.
  ASSERT_EQ(calls_.probe.size(), 5u);
  // The host alone decides whether the stored password may be used; the username goes on as it was
  // sent.
  EXPECT_EQ(calls_.probe[0], (std::vector<std::string>{"rtsp://10.0.0.6/sub", "guest", "stored-secret", "stream=sub"}));
  // An RTSP probe ends with the fingerprint, which is empty here, and gets no stream name.
  EXPECT_EQ(calls_.probe[1], (std::vector<std::string>{"rtsp://10.0.0.6/sub", "admin", "stored-secret", ""}));
  EXPECT_EQ(calls_.probe[2].back(), "stream=main");
  EXPECT_EQ(calls_.probe[3][2], "typed");
  EXPECT_EQ(calls_.probe[3][3].size(), 95u);  // the canonical form: 32 pairs joined by ":"
}

// Follows the request fields into the target the hook receives, first with a stored camera and
// then without one.
TEST_F(DetectTest, ControlTestBuildsTheTarget) {
  Hooks();
  auto r = Do("POST", "/api/v1/cameras/test-controls",
              R"({"camera_id":"door","main_url":"rtsp://10.0.0.5/","sub_url":"rtsp://10.0.0.6/","username":"admin","vendor":"reolink","control_port":443})");
  EXPECT_EQ(r.body, "{\"ok\":true}\n");
  calls_.fail = NewError("reolink: the camera did not answer");
  r = Do("POST", "/api/v1/cameras/test-controls", R"({"main_url":"rtsp://10.0.0.5/","vendor":"onvif"})");
  // The hook's message is passed on word for word; the handler adds no vendor name of its own, as
  // this onvif request shows.
  EXPECT_EQ(r.body, "{\"ok\":false,\"error\":\"reolink: the camera did not answer\"}\n");
  std::lock_guard lock(calls_.mu);
  ASSERT_EQ(calls_.controls.size(), 2u);
  const control::Target& t = calls_.controls[0];
  EXPECT_EQ(t.URL, "rtsp://10.0.0.5/");
  EXPECT_EQ(t.SubURL, "rtsp://10.0.0.6/");
  EXPECT_EQ(t.Username, "admin");
  // Both addresses are on saved hosts, so the missing password was filled in from the camera.
  EXPECT_EQ(t.Password, "stored-secret");
  EXPECT_EQ(t.Vendor, "reolink");
  EXPECT_EQ(t.Port, 443);
  // The request has no key for the model, and the handler doesn't take one from the stored camera.
  EXPECT_EQ(t.Model, "");
  // Neither a password nor a camera_id was sent, so there was nothing to look up and the check ran
  // with an empty password.
  EXPECT_EQ(calls_.controls[1].Password, "");
}

}  // namespace
}  // namespace orvane::api
