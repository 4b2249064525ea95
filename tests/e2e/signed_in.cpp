/*
 * Runs the built service as a child process on a temporary folder and talks to it from outside,
 * through curl, sqlite3 and the files it writes. SetUp is a chain in which each step feeds the
 * next: the start line gives the port and so base_, the initial password file gives a first token,
 * and that leads to admin_ and viewer_. Curl and Login need base_, and Streaming also needs
 * admin_. The free functions use none of this state.
 */
#include "tests/e2e/signed_in.hpp"

#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvane::e2e {

// A file that cannot be opened reads as empty, so callers check for emptiness.
std::string ReadAll(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

std::string CallWithSession(const std::string& cwd, const std::string& jar, const std::string& csrf,
                            const std::string& url, const std::string& method, const std::string& body) {
  // The jar is both read and written back, so a cookie set by one call goes out with the next.
  std::vector<std::string> argv = {"curl", "-sk", "-b", jar, "-c", jar, "-X", method,
                                   "-w", " %{http_code}", "-H", "X-CSRF-Token: " + csrf};
  if (!body.empty()) argv.insert(argv.end(), {"-H", "Content-Type: application/json", "--data-binary", body});
  argv.push_back(url);
  auto r = RunProgram(argv, cwd);
  // The status follows the last blank, whatever blanks the body holds: `{"a": 1} 200` becomes `200
  // {"a": 1}`. An empty body leaves the blank at the end, as in "204 ".
  const auto blank = r.out.rfind(' ');
  if (blank == std::string::npos) return "curl: " + r.err;
  std::string text = r.out.substr(blank + 1) + " " + r.out.substr(0, blank);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

std::size_t CountSegmentFiles(const std::string& folder) {
  std::size_t n = 0;
  // With the error code, a folder that does not exist yet counts as 0 instead of throwing.
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    if (it->path().extension() == ".mp4" && it->is_regular_file() && it->file_size() > 0) ++n;
  return n;
}

std::string JsonText(const std::string& body, const std::string& key) {
  // This is a plain text search: it takes the first match, and a number or a blank after the colon
  // is not found.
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

void SignedInService::SetUp() {
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // service starts. Port 0 lets the system pick a free one.
  std::ofstream(dir_.File("orvane-nvr.json"))
      << R"({"data_dir": "data", "recordings_dir": "data/recordings", "https_address": "127.0.0.1:0", "rtsps_address": "127.0.0.1:0"})";
  nvr_ = std::make_unique<Background>(std::vector<std::string>{ORVANE_BINARY, "serve"}, dir_.path());
  auto started = nvr_->WaitForLine("Orvane-NVR " ORVANE_VERSION_TEXT ": HTTPS on ", kServiceStartLimit);
  ASSERT_TRUE(started) << nvr_->Log();
  base_ = "https://127.0.0.1:" + std::to_string(PortAfter(*started, "HTTPS")) + "/api/v1/";

  std::string initial = ReadAll(dir_.path() + "/data/initial-admin-password.txt");
  ASSERT_FALSE(initial.empty());
  // Drops the line end, which may not stand raw inside the JSON string below.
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
}

void SignedInService::TearDown() {
  // GoogleTest calls TearDown even when SetUp stopped early, so there may be no process yet.
  if (!nvr_) return;
  nvr_->Signal(SIGTERM);
  auto status = nvr_->Wait(std::chrono::seconds(60));
  EXPECT_TRUE(status) << nvr_->Log();
  if (status) {
    EXPECT_EQ(*status, 0) << nvr_->Log();
  }
}

SignedInService::Reply SignedInService::Curl(const std::string& method, const std::string& path,
                                             const std::string& token, const std::string& body, int limit_seconds) {
  std::vector<std::string> argv = {"curl", "-sk", "-X", method, "-w", "\n%{http_code}", "-H",
                                   "Authorization: Bearer " + token};
  if (limit_seconds > 0) argv.insert(argv.end(), {"-m", std::to_string(limit_seconds)});
  if (!body.empty()) argv.insert(argv.end(), {"-H", "Content-Type: application/json", "--data", body});
  argv.push_back(base_ + path);
  auto out = RunProgram(argv, dir_.path());
  Reply r;
  // The last newline is the one from -w, so newlines in the body survive. On a timeout curl writes
  // 000, which atoi turns into 0.
  const auto nl = out.out.rfind('\n');
  if (nl == std::string::npos) return r;
  r.status = std::atoi(out.out.c_str() + nl + 1);
  r.body = out.out.substr(0, nl);
  return r;
}

std::string SignedInService::Login(const std::string& user, const std::string& password) {
  auto r = RunProgram({"curl", "-sk", "-H", "Content-Type: application/json", "--data",
                       R"({"username":")" + user + R"(","password":")" + password + R"("})", base_ + "login"},
                      dir_.path());
  return JsonText(r.out, "token");
}

void SignedInService::Sql(const std::string& statements) {
  // The timeout, in milliseconds, holds for one connection only, so it must go in the same run as
  // the statements.
  const auto sql = RunProgram({"sqlite3", dir_.path() + "/data/orvane-nvr.db", "PRAGMA busy_timeout=10000; " + statements},
                              dir_.path());
  ASSERT_EQ(sql.status, 0) << sql.err;
}

bool SignedInService::Streaming(const std::string& camera, const std::string& stream) {
  // Without exceptions, an empty or broken reply parses to a non-object and gives false, so this
  // can be polled with Until.
  const auto st = nlohmann::json::parse(Curl("GET", "status", admin_).body, nullptr, false);
  if (!st.is_object() || !st.contains("cameras")) return false;
  for (const auto& c : st["cameras"])
    if (c.value("id", "") == camera)
      for (const auto& s : c.value("streams", nlohmann::json::array()))
        if (s.value("stream", "") == stream)
          return s.value("state", "") == "streaming" &&
                 s.value("recorder", nlohmann::json::object()).value("recording", false);
  return false;
}

}  // namespace orvane::e2e
