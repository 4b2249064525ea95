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

#include "tests/e2e/signed_in.hpp"

namespace orvane::e2e {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr auto kLimit = kUntilLimit;

class Events : public SignedInService {
 protected:
  void SetUp() override {
    SignedInService::SetUp();
    if (HasFatalFailure()) return;
    // Two enabled cameras written straight into the database: triggers read
    // them at every call and need no camera traffic.
    Sql(
        "INSERT INTO cameras (id, name, enabled, main_url, vendor, created_at, updated_at) "
        "VALUES ('door', 'Door', 1, 'rtsp://127.0.0.2:1/live', 'none', 0, 0), "
        "('yard', 'Yard', 1, 'rtsp://127.0.0.2:1/live', 'none', 0, 0);");
  }
  // curl -N following the stream with `token`.
  std::unique_ptr<Background> Follow(const std::string& token, const std::string& query = "") {
    return std::make_unique<Background>(
        std::vector<std::string>{"curl", "-sk", "-N", "-H", "Authorization: Bearer " + token,
                                 base_ + "events/stream" + query},
        dir_.path(), Background::Read::kStdout);
  }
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
