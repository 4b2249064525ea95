// The live event stream and triggers through the running service: curl
// follows the stream while triggers open and close events, a viewer sees only
// their cameras, and signing out ends an open stream within a keepalive.
#include <signal.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/process.hpp"

namespace orvane::e2e {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr auto kStartLimit = 120s;
// Conditions are waited for with deadlines this generous (sanitizer build,
// shared machine).
constexpr auto kLimit = 60s;

std::string ReadAll(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The value of a top-level text key of a small JSON object.
std::string JsonText(const std::string& body, const std::string& key) {
  const std::string needle = "\"" + key + "\":\"";
  const auto at = body.find(needle);
  if (at == std::string::npos) return "";
  std::string out;
  for (auto i = at + needle.size(); i < body.size() && body[i] != '"'; ++i) {
    if (body[i] == '\\' && i + 1 < body.size()) ++i;  // \" and \\ only; enough for these texts
    out += body[i];
  }
  return out;
}

class Events : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(dir_.File("orvane-nvr.json"))
        << R"({"data_dir": "data", "recordings_dir": "data/recordings", "https_address": "127.0.0.1:0", "rtsps_address": "127.0.0.1:0"})";
    nvr_ = std::make_unique<Background>(std::vector<std::string>{ORVANE_BINARY, "serve"}, dir_.path());
    auto started = nvr_->WaitForLine("Orvane-NVR " ORVANE_VERSION_TEXT ": HTTPS on ", kStartLimit);
    ASSERT_TRUE(started) << nvr_->Log();
    base_ = "https://127.0.0.1:" + std::to_string(PortAfter(*started, "HTTPS")) + "/api/v1/";

    std::string initial = ReadAll(dir_.path() + "/data/initial-admin-password.txt");
    ASSERT_FALSE(initial.empty());
    initial.pop_back();
    const std::string first = Login("admin", initial);
    ASSERT_FALSE(first.empty());
    auto changed = Curl("POST", "me/password", first,
                        R"({"current_password":")" + initial + R"(","new_password":"a long enough password"})");
    ASSERT_EQ(changed.status, 204) << changed.body;
    admin_ = Login("admin", "a long enough password");
    ASSERT_FALSE(admin_.empty());
    auto viewer = Curl("POST", "users", admin_,
                       R"({"username":"vic","password":"another long password","role":"viewer","cameras":["door"]})");
    ASSERT_EQ(viewer.status, 201) << viewer.body;
    // The viewer's password was set by an administrator: it must change it first.
    const std::string vic = Login("vic", "another long password");
    ASSERT_EQ(Curl("POST", "me/password", vic,
                   R"({"current_password":"another long password","new_password":"vic's own long password"})")
                  .status,
              204);
    viewer_ = Login("vic", "vic's own long password");

    // Two enabled cameras written straight into the database: triggers read
    // them at every call and need no camera traffic.
    const auto sql = RunProgram(
        {"sqlite3", dir_.path() + "/data/orvane-nvr.db",
         "PRAGMA busy_timeout=10000; INSERT INTO cameras (id, name, enabled, main_url, vendor, created_at, updated_at) "
         "VALUES ('door', 'Door', 1, 'rtsp://127.0.0.2:1/live', 'none', 0, 0), "
         "('yard', 'Yard', 1, 'rtsp://127.0.0.2:1/live', 'none', 0, 0);"},
        dir_.path());
    ASSERT_EQ(sql.status, 0) << sql.err;
  }
  void TearDown() override {
    if (!nvr_) return;
    nvr_->Signal(SIGTERM);
    auto status = nvr_->Wait(60s);
    EXPECT_TRUE(status) << nvr_->Log();
    if (status) {
      EXPECT_EQ(*status, 0) << nvr_->Log();
    }
  }

  struct Reply {
    int status = 0;
    std::string body;
  };
  // A request with a bearer token; the status is the last line curl writes.
  Reply Curl(const std::string& method, const std::string& path, const std::string& token,
             const std::string& body = "") {
    std::vector<std::string> argv = {"curl", "-sk", "-X", method, "-w", "\n%{http_code}", "-H",
                                     "Authorization: Bearer " + token};
    if (!body.empty()) argv.insert(argv.end(), {"-H", "Content-Type: application/json", "--data", body});
    argv.push_back(base_ + path);
    auto out = RunProgram(argv, dir_.path());
    Reply r;
    const auto nl = out.out.rfind('\n');
    if (nl == std::string::npos) return r;
    r.status = std::atoi(out.out.c_str() + nl + 1);
    r.body = out.out.substr(0, nl);
    return r;
  }
  std::string Login(const std::string& user, const std::string& password) {
    auto r = RunProgram({"curl", "-sk", "-H", "Content-Type: application/json", "--data",
                         R"({"username":")" + user + R"(","password":")" + password + R"("})", base_ + "login"},
                        dir_.path());
    return JsonText(r.out, "token");
  }

  // Waits for `done` with a deadline.
  template <class F>
  bool Until(F done) {
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }
  // curl -N following the stream with `token`.
  std::unique_ptr<Background> Follow(const std::string& token, const std::string& query = "") {
    return std::make_unique<Background>(
        std::vector<std::string>{"curl", "-sk", "-N", "-H", "Authorization: Bearer " + token,
                                 base_ + "events/stream" + query},
        dir_.path(), Background::Read::kStdout);
  }

  TempDir dir_;
  std::unique_ptr<Background> nvr_;
  std::string base_, admin_, viewer_;
};

TEST_F(Events, TriggersShowOnTheStreamByteForByte) {
  auto all = Follow(admin_);
  auto vic = Follow(viewer_, "?cameras=door,yard");
  ASSERT_TRUE(all->WaitForLine(": events", kLimit)) << all->Log();
  ASSERT_TRUE(vic->WaitForLine(": events", kLimit)) << vic->Log();

  auto yard = Curl("POST", "cameras/yard/trigger", admin_, R"({"kind":"person","seconds":60})");
  ASSERT_EQ(yard.status, 200) << yard.body;
  const Json started = Json::parse(yard.body);
  const auto id = started["event"].get<std::int64_t>();
  const std::string start = started["start"];
  const std::string open = "data: {\"id\":" + std::to_string(id) + ",\"camera\":\"yard\",\"kind\":\"person\",\"start\":\"" +
                           start + "\",\"end\":null}";
  auto line = all->WaitForLine("data: ", kLimit);
  ASSERT_TRUE(line) << all->Log();
  EXPECT_EQ(*line, open);
  EXPECT_NE(all->Log().find("event: detection\nid: " + std::to_string(id) + "\n" + open + "\n\n"), std::string::npos)
      << all->Log();

  ASSERT_EQ(Curl("POST", "cameras/door/trigger", admin_, "").status, 200);
  ASSERT_TRUE(vic->WaitForLine("\"camera\":\"door\"", kLimit)) << vic->Log();
  // The trigger extends, never shortens.
  auto again = Curl("POST", "cameras/yard/trigger", admin_, R"({"kind":"person","seconds":1})");
  ASSERT_EQ(again.status, 200);
  EXPECT_EQ(Json::parse(again.body)["until"], started["until"]);

  EXPECT_EQ(Curl("DELETE", "cameras/yard/trigger?kind=person", admin_).status, 204);
  ASSERT_TRUE(all->WaitForLine("\"camera\":\"yard\",\"kind\":\"person\",\"start\":\"" + start + "\",\"end\":\"", kLimit))
      << all->Log();
  const auto row = RunProgram({"sqlite3", dir_.path() + "/data/orvane-nvr.db",
                               "SELECT camera_id, kind, end_ns > start_ns FROM events WHERE id = " + std::to_string(id) + ";"},
                              dir_.path());
  EXPECT_EQ(row.out, "yard|person|1\n") << row.err;
  EXPECT_EQ(vic->Log().find("\"camera\":\"yard\""), std::string::npos) << "a viewer sees only their cameras";

  // Signing out revokes the token: the open stream ends at its next keepalive.
  EXPECT_EQ(Curl("POST", "logout", viewer_).status, 204);
  EXPECT_TRUE(vic->Wait(kLimit)) << vic->Log();
  all->Signal(SIGTERM);
  (void)all->Wait(kLimit);
}

}  // namespace
}  // namespace orvane::e2e
