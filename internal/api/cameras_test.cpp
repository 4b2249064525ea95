/*
 * Drives the camera endpoints with requests and checks both the answer and what it left behind:
 * the stored row, the audit records and the cameras ingest was told to reload. The fixture creates
 * a camera over HTTP and reads its row back from the store, so a test can compare the JSON view
 * with the stored state. Tables of cases put a changed input next to the status or exact error
 * text it must give, which makes the wording of the errors part of what is tested. The host,
 * password and id helpers are also called directly.
 */
#include "internal/api/cameras_internal.hpp"

#include <gtest/gtest.h>

#include "internal/api/state_testing.hpp"

namespace orvane::api {
namespace {

using testing::StateTest;
using Json = json::Json;

std::string Body(const Json& j) { return j.dump(); }

// Do sends a request and, without a token argument, acts as an administrator. The members
// inherited from StateTest are the same state the endpoints work on, so the effect of a request
// can be read there directly.
class CameraTest : public StateTest {
 protected:
  // Goes through the endpoint and not the store, so that defaults, checks and password handling
  // apply. A status other than 201 marks the test failed but does not stop it.
  Json Create(const Json& body) {
    auto r = Do("POST", "/api/v1/cameras", Body(body));
    EXPECT_EQ(r.status, 201) << r.body;
    return r.json();
  }
  // Gives access to fields the JSON view leaves out, such as Password. A missing camera fails the
  // test and gives an empty row, so the caller can go on without dereferencing an empty result.
  store::Camera Row(const std::string& id) {
    auto c = store_->Camera(Context(), id);
    EXPECT_TRUE(c) << id;
    return c ? *c : store::Camera{};
  }
};

// Fixes the administrator's view as a contract: key names, key order and the values a camera gets
// when the request has just id, name and main_url.
TEST_F(CameraTest, AdministratorViewKeysInOrderAndNeverNull) {
  // The spaces around the name are there to be trimmed; the view must give "Door".
  Create({{"id", "door"}, {"name", " Door "}, {"main_url", "rtsp://10.0.0.5/main"}});
  auto r = Do("GET", "/api/v1/cameras/door");
  ASSERT_EQ(r.status, 200) << r.body;
  // Adding, removing or moving a key in the view needs the same change here, because the two lists
  // are compared element by element.
  const std::vector<std::string> want = {
      "id",           "name",           "enabled",          "main_url",         "sub_url",       "username",
      "has_password", "tls_fingerprint", "record_main",     "record_sub",       "main_events_only",
      "sub_events_only", "retention_days", "schedule",      "vendor",           "model",         "firmware",
      "control_port", "events",         "keep_damaged",     "video_source",     "event_retention_days",
      "event_kinds",  "main_locations", "sub_locations",    "mirror_location",  "recording_paused",
      "sync_clock",   "lens_of",        "record_with",      "created_at",       "updated_at"};
  // Parsed with the order kept. The plain Json type sorts object keys by name, so r.json() could
  // not show the order the server wrote.
  auto ordered = json::ParseOrdered(r.body);
  ASSERT_TRUE(ordered);
  std::vector<std::string> keys;
  for (auto& [k, v] : ordered->items()) keys.push_back(k);
  EXPECT_EQ(keys, want);
  const Json j = r.json();
  EXPECT_EQ(j["name"], "Door");
  EXPECT_EQ(j["video_source"], "rtsp");
  EXPECT_TRUE(j["events"].get<bool>()) << "events default on for a new camera";
  EXPECT_TRUE(j["enabled"].get<bool>());
  EXPECT_TRUE(j["record_main"].get<bool>());
  // Lists with nothing in them must come out as [] and not as null, so a client can loop over them
  // without a check.
  for (const char* list : {"schedule", "event_kinds", "main_locations", "sub_locations", "record_with"})
    EXPECT_TRUE(j[list].is_array()) << list;
  // Creating has to tell ingest about this one camera, exactly once.
  EXPECT_EQ(ingest_.Reloads(), std::vector<std::string>{"door"});
  EXPECT_EQ(AuditOf("camera.create").size(), 1u);

  // The view sent back as a change is refused: it has keys that are not input.
  auto back = Do("PUT", "/api/v1/cameras/door", r.body);
  // The prefix shows that decoding refused the body, so no field of it was applied.
  EXPECT_EQ(back.status, 400);
  EXPECT_TRUE(back.error().starts_with("invalid JSON: ")) << back.body;
}

// Sends bodies that are wrong in a known way, then checks that the refusals left no trace in the
// store, the audit log or ingest.
TEST_F(CameraTest, InputChecksRunInOrderAndARefusalStoresNothing) {
  struct Case {
    const char* name;
    Json body;
    std::string error;
  };
  // Valid as it stands, so an error in the table comes from the changes laid over it.
  const Json base = {{"id", "cam"}, {"name", "Cam"}, {"main_url", "rtsp://10.0.0.5/main"}};
  // Works on a copy: a given key replaces the one in base or is added, and base stays unchanged
  // for the next case.
  const auto with = [&](Json changes) {
    Json b = base;
    for (auto& [k, v] : changes.items()) b[k] = v;
    return b;
  };
  // The first case breaks name and main_url at once and expects the error about the name, which
  // pins the order of those two checks. Numeric limits are tried one step outside the range: 3651
  // and -1 for 0–3650, 65536 for 0–65535. In the mirror case sub_locations holds 0, the recordings
  // folder, so that the list passes and the mirror check is reached.
  const Case cases[] = {
      {"bad name before bad url", with({{"name", "  "}, {"main_url", "http://x"}}), "name must be 1–100 characters"},
      {"name too long", with({{"name", std::string(101, 'n')}}), "name must be 1–100 characters"},
      {"no main_url", with({{"main_url", ""}}), "main_url is required"},
      {"long url", with({{"main_url", "rtsp://h/" + std::string(1020, 'a')}}), "main_url is too long"},
      {"unparsable url", with({{"main_url", "rtsp://h:port/"}}), "main_url is not a valid URL"},
      {"control character", with({{"main_url", "rtsp://h/\x01"}}), "main_url is not a valid URL"},
      {"http scheme", with({{"main_url", "http://h/"}}), "main_url must start with rtsp:// or rtsps://"},
      {"no scheme", with({{"main_url", "10.0.0.5/main"}}), "main_url must start with rtsp:// or rtsps://"},
      {"no host", with({{"main_url", "rtsp:///main"}}), "main_url has no host"},
      {"login in url", with({{"main_url", "rtsp://u:p@h/"}}), "main_url must not contain a login; use username and password"},
      {"sub url checked", with({{"sub_url", "rtmp://h/"}}), "sub_url must start with rtsp:// or rtsps://"},
      {"username with colon", with({{"username", "a:b"}}), "username is invalid"},
      {"long password", with({{"password", std::string(257, 'p')}}), "password is too long"},
      {"fingerprint", with({{"tls_fingerprint", "abc"}}), "tls_fingerprint: fingerprint must be a SHA-256 hex digest"},
      {"retention", with({{"retention_days", 3651}}), "retention_days must be 0–3650"},
      {"schedule", with({{"schedule", Json::array({{{"days", {1}}, {"start", "25:00"}, {"end", "10:00"}}})}}),
       "schedule range 1 start: time \"25:00\" is not HH:MM"},
      {"record_sub without sub", with({{"record_sub", true}}), "record_sub needs sub_url"},
      {"vendor", with({{"vendor", "acme"}}), "vendor must be foscam, reolink, hikvision, onvif, none or empty"},
      {"model", with({{"model", std::string(101, 'm')}}), "model is too long"},
      {"control port", with({{"control_port", 65536}}), "control_port must be 0–65535"},
      {"event retention", with({{"event_retention_days", -1}}), "event_retention_days must be 0–3650"},
      {"locations", with({{"main_locations", {7}}}),
       "main_locations and sub_locations must name record locations (0 is the recordings folder)"},
      {"mirror", with({{"sub_locations", {0}}, {"mirror_location", 3}}),
       "mirror_location must name a mirror location (0 = none)"},
      {"event kinds", with({{"event_kinds", {"Person"}}}),
       "event_kinds must be among motion, person, vehicle, animal, face, package, doorbell"},
      {"video source", with({{"video_source", "onvif"}}), "video_source must be rtsp or baichuan"},
      {"baichuan on foscam", with({{"video_source", "baichuan"}, {"vendor", "foscam"}}),
       "video_source baichuan is for Reolink cameras (not vendor foscam)"},
      {"bad id", with({{"id", "Cam"}}),
       "id must be 1–64 lower-case letters, digits, '-' or '_', starting with a letter or digit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Do("POST", "/api/v1/cameras", Body(c.body));
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(r.error(), c.error);
  }
  // The lookup covers the id "cam". The empty audit and reload lists cover the whole table,
  // including the case whose id is "Cam".
  EXPECT_FALSE(store_->Camera(Context(), "cam")) << "nothing refused was stored";
  EXPECT_TRUE(AuditOf("camera.create").empty());
  EXPECT_TRUE(ingest_.Reloads().empty());
  // A wrong type is refused by decoding, not taken as a number.
  EXPECT_EQ(Do("POST", "/api/v1/cameras", Body(with({{"retention_days", 2.5}}))).status, 400);
  // A number is not accepted for a boolean either, so 1 does not stand for true.
  EXPECT_EQ(Do("POST", "/api/v1/cameras", Body(with({{"enabled", 1}}))).status, 400);
  // The range is valid except for the key x. Unknown keys are refused inside nested objects too,
  // and the error names the field they were found under.
  auto extra = Do("POST", "/api/v1/cameras",
                  Body(with({{"schedule", Json::array({{{"days", {1}}, {"start", "08:00"}, {"end", "10:00"}, {"x", 1}}})}})));
  EXPECT_EQ(extra.error(), "invalid JSON: schedule: unknown field \"x\"");
}

// An update treats absent fields in two ways: plain ones go back to their default, optional ones
// and the password keep the stored value.
TEST_F(CameraTest, UpdateAppliesPlainFieldsAndKeepsOptionalOnes) {
  // The values differ from the defaults, so the result shows which rule applied: enabled is false
  // where absent means true, retention_days is 9 where absent means 0, and events is false where a
  // new camera gets true.
  Create({{"id", "door"},
          {"name", "Door"},
          {"main_url", "rtsp://10.0.0.5/main"},
          {"sub_url", "rtsp://10.0.0.5/sub"},
          {"record_sub", true},
          {"username", "admin"},
          {"password", "secret"},
          {"enabled", false},
          {"record_main", false},
          {"vendor", "onvif"},
          {"events", false},
          {"retention_days", 9},
          {"main_events_only", true}});
  // Checked first, because has_password after the update proves nothing unless a password was
  // stored before it.
  EXPECT_FALSE(Row("door").Password.empty());
  auto r = Do("PUT", "/api/v1/cameras/door", R"({"name":"Door","main_url":"rtsp://10.0.0.5/main"})");
  ASSERT_EQ(r.status, 200) << r.body;
  const Json j = r.json();
  EXPECT_TRUE(j["enabled"].get<bool>()) << "absent enabled means true, not the stored false";
  EXPECT_TRUE(j["record_main"].get<bool>());
  EXPECT_EQ(j["sub_url"], "") << "absent sub_url removes the sub stream";
  EXPECT_FALSE(j["record_sub"].get<bool>());
  EXPECT_EQ(j["username"], "");
  EXPECT_EQ(j["retention_days"], 0);
  EXPECT_EQ(j["vendor"], "onvif") << "optional fields keep the stored value";
  EXPECT_FALSE(j["events"].get<bool>());
  EXPECT_TRUE(j["main_events_only"].get<bool>());
  EXPECT_TRUE(j["has_password"].get<bool>()) << "no password key keeps the stored password";

  // An empty password is not the same as an absent one: it removes the stored password.
  auto cleared = Do("PUT", "/api/v1/cameras/door", R"({"name":"Door","main_url":"rtsp://10.0.0.5/main","password":""})");
  ASSERT_EQ(cleared.status, 200) << cleared.body;
  EXPECT_FALSE(cleared.json()["has_password"].get<bool>());
  EXPECT_TRUE(Row("door").Password.empty());

  // The path decides which camera is meant. A different id in the body is refused, not ignored.
  auto other_id = Do("PUT", "/api/v1/cameras/door", R"({"id":"gate","name":"Door","main_url":"rtsp://10.0.0.5/main"})");
  EXPECT_EQ(other_id.status, 400);
  EXPECT_EQ(other_id.error(), "the id cannot be changed");
  EXPECT_EQ(Do("PUT", "/api/v1/cameras/nope", R"({"name":"N","main_url":"rtsp://h/"})").error(), "camera not found");
  // Two updates succeeded; the refused id change and the unknown camera add no record.
  EXPECT_EQ(AuditOf("camera.update").size(), 2u);
}

// An update without a password keeps the stored one, so it may only point the camera at hosts that
// password was saved for. Port, path, scheme and letter case may change; a new host in either
// address needs the password again.
TEST_F(CameraTest, StoredPasswordGoesOnlyToTheSavedHosts) {
  struct Case {
    const char* name;
    std::string main_url;
    std::string sub_url;
    bool with_password;
    int status;
  };
  // In "sub on a new host" the main address stays on the saved host and the sub address alone
  // causes the refusal, so both have to be checked.
  const Case cases[] = {
      {"same address", "rtsp://Cam.Local:554/main", "", false, 200},
      {"port, path and scheme", "rtsps://cam.local:8554/other", "", false, 200},
      {"host letter case", "rtsp://CAM.LOCAL/main", "", false, 200},
      {"other host", "rtsp://evil.example/main", "", false, 400},
      {"other host with password", "rtsp://evil.example/main", "", true, 200},
      {"sub on the same host", "rtsp://cam.local/main", "rtsp://cam.local/sub", false, 200},
      {"sub on a new host", "rtsp://cam.local/main", "rtsp://10.9.9.9/sub", false, 400},
      {"ipv6 host", "rtsp://[fe80::1]/main", "", false, 400},
  };
  // Each case gets a new camera, cam0 to cam7, because an accepted update changes the saved
  // address and would shift the starting point of the cases after it.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "cam" + std::to_string(n++);
    Create({{"id", id}, {"name", id}, {"main_url", "rtsp://Cam.Local:554/main"}, {"password", "secret"}});
    Json body = {{"name", id}, {"main_url", c.main_url}, {"sub_url", c.sub_url}};
    // The key is left out otherwise; sending an empty string would clear the stored password and
    // so test a different rule.
    if (c.with_password) body["password"] = "new secret";
    auto r = Do("PUT", "/api/v1/cameras/" + id, Body(body));
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 400) {
      EXPECT_EQ(r.error(), "the address differs from the camera's saved one; enter the camera's password again");
      // The row keeps the address as it was entered, with capitals and port; lower-casing serves
      // the comparison only.
      EXPECT_EQ(Row(id).MainURL, "rtsp://Cam.Local:554/main") << "the refused change was not stored";
    }
  }
  // Without a stored password a camera may move anywhere.
  Create({{"id", "open"}, {"name", "Open"}, {"main_url", "rtsp://cam.local/main"}});
  EXPECT_EQ(Do("PUT", "/api/v1/cameras/open", R"({"name":"Open","main_url":"rtsp://elsewhere/main"})").status, 200);

  // The rule itself, host by host.
  store::Camera c{.MainURL = "rtsp://Cam.Local:554/x", .Password = "sealed"};
  const auto saved = PasswordHosts(c);
  EXPECT_EQ(saved, std::vector<std::string>{"cam.local"});
  EXPECT_TRUE(PasswordAllowed(c, saved, "CAM.local"));
  // URLHost gives "" for an address it cannot parse, and that must not pass as a match.
  EXPECT_FALSE(PasswordAllowed(c, saved, ""));
  // The whole host has to match; a longer name that begins with a saved host is refused.
  EXPECT_FALSE(PasswordAllowed(c, saved, "cam.local.evil"));
  EXPECT_TRUE(PasswordAllowed(store::Camera{}, saved, "")) << "no stored password: nothing to protect";
}

// Sets up b as the other lens of a, and c on another host, then tries links that break the rule: a
// camera either names another in lens_of or is named by one, and at most one camera may name it.
TEST_F(CameraTest, LensLinksAreOneLevelAndRecordWithIsChecked) {
  Create({{"id", "a"}, {"name", "A"}, {"main_url", "rtsp://cam.local/1"}, {"username", "u"}, {"password", "pw"}});
  // A second lens on the same host with the same user inherits the password.
  auto b = Create({{"id", "b"}, {"name", "B"}, {"main_url", "rtsp://cam.local/2"}, {"username", "u"}, {"lens_of", "a"}});
  EXPECT_TRUE(b["has_password"].get<bool>());
  // The request for b had no password. Comparing the stored values as they are shows that the one
  // from a was copied unchanged.
  EXPECT_EQ(Row("b").Password, Row("a").Password);
  Create({{"id", "c"}, {"name", "C"}, {"main_url", "rtsp://other.local/1"}, {"username", "u"}});
  Create({{"id", "e"}, {"name", "E"}, {"main_url", "rtsp://cam.local/1"}});

  struct Case {
    const char* name;
    std::string id;  // PUT when the camera exists, POST otherwise
    Json changes;
    std::string error;
  };
  // Both cases for d are refused, so d never exists and is sent as a POST, while a and c are sent
  // as a PUT. In the cycle case a is already named by b, so it may not become a lens of c; the
  // error names b, the link that stands in the way.
  const Case cases[] = {
      {"chain", "d", {{"lens_of", "b"}}, "lens_of: camera \"b\" is itself another camera's lens"},
      {"cycle", "a", {{"lens_of", "c"}}, "lens_of: camera \"b\" is this camera's other lens"},
      {"second lens", "d", {{"lens_of", "a"}}, "lens_of: camera \"a\" already has another lens (\"b\")"},
      {"itself", "c", {{"lens_of", "c"}}, "lens_of cannot name the camera itself"},
      {"missing", "c", {{"lens_of", "zz"}}, "lens_of: no camera \"zz\""},
      {"record_with twice", "c", {{"record_with", {"a", "a"}}}, "record_with names camera \"a\" twice"},
      {"record_with itself", "c", {{"record_with", {"c"}}}, "record_with cannot name the camera itself"},
      {"record_with missing", "c", {{"record_with", {"a", "zz"}}}, "record_with: no camera \"zz\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // For a, which has a stored password, this address is also a new host without a password. The
    // cycle case still expects the lens_of error, so the link has to be checked before the
    // password host rule.
    Json body = {{"id", c.id}, {"name", c.id}, {"main_url", "rtsp://other.local/9"}};
    for (auto& [k, v] : c.changes.items()) body[k] = v;
    const bool exists = store_->Camera(Context(), c.id).has_value();
    auto r = exists ? Do("PUT", "/api/v1/cameras/" + c.id, Body(body)) : Do("POST", "/api/v1/cameras", Body(body));
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(r.error(), c.error);
  }
  // Another user name or host: no password to inherit.
  auto f = Create({{"id", "f"}, {"name", "F"}, {"main_url", "rtsp://cam.local/3"}, {"username", "x"}, {"lens_of", "c"}});
  EXPECT_FALSE(f["has_password"].get<bool>());

  // Deleting a camera clears the references to it and leaves its recordings.
  store::Segment seg{.CameraID = "a", .Stream = "main", .Start = now_, .End = now_, .Path = "a/main/1.mp4"};
  // The segment is given no ID above, so the lookup after the delete relies on CreateSegment
  // filling in seg.ID.
  ASSERT_TRUE(store_->CreateSegment(Context(), seg));
  // Gives the delete both kinds of reference to clear: lens_of in b and record_with in c. The
  // username is repeated because leaving it out would empty it.
  ASSERT_EQ(Do("PUT", "/api/v1/cameras/c", R"({"name":"C","main_url":"rtsp://other.local/1","username":"u","record_with":["a"]})").status, 200);
  auto del = Do("DELETE", "/api/v1/cameras/a");
  EXPECT_EQ(del.status, 204);
  EXPECT_EQ(del.body, "");
  EXPECT_EQ(Row("b").LensOf, "");
  EXPECT_TRUE(Row("c").RecordWith.empty());
  EXPECT_TRUE(store_->Segment(Context(), seg.ID));
  // Ingest has to hear of a deleted camera as well, so the last reload is for a.
  EXPECT_EQ(ingest_.Reloads().back(), "a");
  EXPECT_EQ(Do("DELETE", "/api/v1/cameras/a").error(), "camera not found");
}

// Compares what a viewer limited to one camera, a viewer without a limit and an administrator get
// for the same two cameras.
TEST_F(CameraTest, ViewersSeeTheirCamerasInTheViewerView) {
  Create({{"id", "a"}, {"name", "A"}, {"main_url", "rtsp://h/1"}, {"sub_url", "rtsp://h/2"}, {"vendor", "none"}});
  Create({{"id", "b"}, {"name", "B"}, {"main_url", "rtsp://h/3"}, {"vendor", "reolink"}, {"model", "RLC"}});
  // Errors are set on the stream and on its recorder, with a time, so that every error field the
  // viewer must not get has a value that could show up.
  ingest::StreamStatus main{.Stream = "main", .State = "error", .LastError = "connection refused"};
  main.Recorder.LastError = "disk full";
  main.Recorder.LastErrorAt = now_;
  // Only a has a live entry, which is why the view of b further down has no status key.
  ingest_.status = {{.ID = "a", .Enabled = true, .Streams = {main}}};

  const std::string only_a = Token(AddUser("val", "viewer", {"a"}));
  auto b = Do("GET", "/api/v1/cameras/b", "", only_a);
  // b exists, but a camera outside the viewer's list gets the same answer as a missing one.
  EXPECT_EQ(b.status, 404);
  EXPECT_EQ(b.error(), "camera not found");
  auto list = Do("GET", "/api/v1/cameras", "", only_a);
  ASSERT_EQ(list.status, 200);
  const Json j = list.json();
  ASSERT_EQ(j.size(), 1u);
  const Json& a = j[0];
  EXPECT_EQ(a["streams"], Json::parse(R"(["main","sub"])"));
  EXPECT_FALSE(a.contains("vendor")) << "vendor none is not shown";
  for (const char* hidden : {"main_url", "username", "schedule", "created_at", "main_locations"})
    EXPECT_FALSE(a.contains(hidden)) << hidden;
  const Json& stream = a["status"]["streams"][0];
  EXPECT_EQ(stream["state"], "error");
  EXPECT_FALSE(stream.contains("last_error")) << a.dump();
  EXPECT_FALSE(stream["recorder"].contains("last_error"));
  EXPECT_FALSE(stream["recorder"].contains("last_error_at"));

  // An empty camera list means no limit. The list {"zz"} at the end of the test matches no camera
  // and gives an empty array.
  const std::string all = Token(AddUser("vic", "viewer", {}));
  auto every = Do("GET", "/api/v1/cameras", "", all).json();
  ASSERT_EQ(every.size(), 2u);
  // Compared as a whole object, so any key added to the viewer's view fails here, not just those
  // listed as hidden above.
  EXPECT_EQ(every[1], Json::parse(R"({"id":"b","name":"B","enabled":true,"streams":["main"],"vendor":"reolink","model":"RLC"})"));

  // The administrator gets the errors.
  auto admin = Do("GET", "/api/v1/cameras/a").json();
  EXPECT_EQ(admin["status"]["streams"][0]["last_error"], "connection refused");
  EXPECT_EQ(admin["status"]["streams"][0]["recorder"]["last_error"], "disk full");
  EXPECT_EQ(Do("GET", "/api/v1/cameras", "", only_a).status, 200);
  // An empty object lacks the required name and address, so 403 instead of 400 shows that the role
  // is checked before the input.
  EXPECT_EQ(Do("POST", "/api/v1/cameras", "{}", only_a).status, 403);
  EXPECT_EQ(Do("GET", "/api/v1/cameras", "", Token(AddUser("empty", "viewer", {"zz"}))).body, "[]\n");
}

// The request states the wanted state and is not a toggle. It is the opposite of the stored flag:
// recording false gives recording_paused true.
TEST_F(CameraTest, RecordingSwitchIsIdempotentAndNeedsAFolder) {
  Create({{"id", "a"}, {"name", "A"}, {"main_url", "rtsp://h/1"}});
  EXPECT_EQ(Do("POST", "/api/v1/cameras/a/recording", "{}").error(), "recording must be true or false");
  // null is refused like an absent key, so neither can be taken for false and stop the recording.
  EXPECT_EQ(Do("POST", "/api/v1/cameras/a/recording", R"({"recording":null})").status, 400);
  // Taken after the create, which caused a reload itself, so the checks below count just what the
  // switch adds.
  const auto reloads = ingest_.Reloads().size();
  auto same = Do("POST", "/api/v1/cameras/a/recording", R"({"recording":true})");
  EXPECT_EQ(same.status, 200);
  EXPECT_FALSE(same.json()["recording_paused"].get<bool>());
  EXPECT_TRUE(AuditOf("camera.recording.start").empty()) << "nothing changed: no audit";
  EXPECT_EQ(ingest_.Reloads().size(), reloads);

  auto stop = Do("POST", "/api/v1/cameras/a/recording", R"({"recording":false})");
  EXPECT_TRUE(stop.json()["recording_paused"].get<bool>());
  EXPECT_TRUE(Row("a").RecordingPaused);
  EXPECT_EQ(AuditOf("camera.recording.stop").size(), 1u);
  EXPECT_EQ(ingest_.Reloads().size(), reloads + 1);
  EXPECT_EQ(Do("POST", "/api/v1/cameras/zz/recording", R"({"recording":false})").error(), "camera not found");

  // Without a record folder neither a new camera nor recording on, even when nothing would change.
  ASSERT_EQ(Do("POST", "/api/v1/cameras/a/recording", R"({"recording":true})").status, 200);
  storage_->Clear();
  const std::string no_folder = "add a folder for recordings under Settings → Storage first";
  // The camera is already recording, so this request would change nothing. It still has to fail,
  // which puts the folder check ahead of the shortcut for an unchanged state.
  EXPECT_EQ(Do("POST", "/api/v1/cameras/a/recording", R"({"recording":true})").error(), no_folder);
  EXPECT_EQ(Do("POST", "/api/v1/cameras", R"({"id":"z","name":"Z","main_url":"rtsp://h/"})").error(), no_folder);
  // Stopping has to stay possible without a folder.
  EXPECT_EQ(Do("POST", "/api/v1/cameras/a/recording", R"({"recording":false})").status, 200);
}

// The ids gate and gate-2 are taken, so a camera named "Gate" has to move on to gate-3.
TEST_F(CameraTest, SuggestIDProposesAFreeID) {
  Create({{"id", "gate"}, {"name", "Gate"}, {"main_url", "rtsp://h/1"}});
  Create({{"id", "gate-2"}, {"name", "Gate 2"}, {"main_url", "rtsp://h/1"}});
  struct Case {
    std::string name, want;
  };
  // Capitals become lower case, runs of other characters become one dash, and dashes at the ends
  // go; with nothing left the proposal is "camera". The É and é are not kept, so "--Été  Garage--"
  // gives "t-garage". Long names are cut to 56 characters, which leaves 8 of the 64 an id may have
  // for a suffix. In the last case the cut falls right after the dash at position 56, and that
  // dash is removed too, leaving 55.
  const Case cases[] = {
      {"Front Door!", "front-door"},
      {"!!!", "camera"},
      {"Gate", "gate-3"},
      {"--Été  Garage--", "t-garage"},
      {std::string(70, 'x'), std::string(56, 'x')},
      {std::string(55, 'y') + " z", std::string(55, 'y')},
  };
  for (const Case& c : cases) EXPECT_EQ(SuggestID(srv_, Context(), c.name), c.want) << c.name;
}

// The stored-password rule compares these results, so differences that do not change the host have
// to vanish: capitals, the port and IPv6 brackets.
TEST_F(CameraTest, URLHostTakesTheHostOnly) {
  EXPECT_EQ(URLHost("rtsp://Cam.Local:554/x"), "cam.local");
  EXPECT_EQ(URLHost("rtsps://[FE80::1]:322/x"), "fe80::1");
  // The port is not a number, so the whole address fails to parse and the readable host before it
  // is not returned.
  EXPECT_EQ(URLHost("rtsp://h:bad/"), "");
  EXPECT_EQ(URLHost("not a url at all:"), "");
}

}  // namespace
}  // namespace orvane::api
