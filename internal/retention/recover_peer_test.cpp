// A recording process killed with SIGKILL in mid-segment, then recovered:
// the GStreamer test camera, the ingest manager in a child process, ffmpeg.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/file.hpp"
#include "internal/mp4/stream_testing.hpp"
#include "internal/testing/temp_dir.hpp"
#include "internal/testing/process.hpp"
#include "internal/retention/recover.hpp"
#include "internal/segment/reader.hpp"

namespace orvane::retention {
namespace {

namespace t = mp4::testing;
using namespace std::chrono_literals;
using orvane::testing::PeerProcess;

bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

TEST(RecoverPeer, KilledRecorderLeavesAPlayableJoinedRecording) {
  orvane::testing::TempDir tmp;
  const std::string dir = tmp.path();
  const std::string rec = dir + "/rec", db = dir + "/nvr.db";
  ASSERT_TRUE(MkdirAll(rec, 0750).has_value());
  ASSERT_TRUE(storage::Prepare(rec).has_value());

  auto camera_process = PeerProcess::Start({ORVANE_TEST_CAMERA, "--port", "0", "--stream", "/cam=h264aac"});
  ASSERT_TRUE(camera_process.has_value()) << camera_process.error().what();
  auto port_line = camera_process->WaitForLine("PORT ", 20s);
  ASSERT_TRUE(port_line.has_value()) << port_line.error().what();
  auto port = orvane::testing::ParsePort(*port_line);
  ASSERT_TRUE(port.has_value());

  auto opened = store::Store::Open(db);
  ASSERT_TRUE(opened.has_value()) << opened.error().what();
  std::unique_ptr<store::Store> store = std::move(*opened);
  Context ctx;
  store::Settings settings;
  settings.SegmentSeconds = 3;
  ASSERT_TRUE(store->SaveSettings(ctx, settings).has_value());
  store::Camera cam{.ID = "door",
                    .Name = "door",
                    .Enabled = true,
                    .MainURL = "rtsp://127.0.0.1:" + std::to_string(*port) + "/cam",
                    .RecordMain = true};
  ASSERT_TRUE(store->CreateCamera(ctx, cam).has_value());
  storage::Storage storage(rec, "");

  auto rows = [&] {
    auto r = store->SegmentsBetween(ctx, "door", "main", FromUnixNanos(0), FromUnixNanos(INT64_MAX));
    return r ? *r : std::vector<store::Segment>{};
  };
  auto recorder = PeerProcess::Start({ORVANE_RECORD_CHILD, db, rec});
  ASSERT_TRUE(recorder.has_value()) << recorder.error().what();
  ASSERT_TRUE(recorder->WaitForLine("RECORDING", 20s).has_value());
  // Two finished segments, and the open one at least two fragments in.
  ASSERT_TRUE(Eventually(
      [&] {
        const auto r = rows();
        if (r.size() < 3 || r.back().Complete) return false;
        auto scan = segment::ScanFile(storage.File(r.back()));
        return scan.has_value() && scan->second.fragments >= 2;
      },
      60s));
  recorder->Signal(SIGKILL);
  const Time killed = Now();
  recorder->Wait();

  ASSERT_TRUE(Recover(ctx, *store, storage).has_value());
  const auto after = rows();
  ASSERT_GE(after.size(), 3u);
  for (const store::Segment& s : after) {
    SCOPED_TRACE(s.Path);
    EXPECT_TRUE(s.Complete);
    EXPECT_EQ(s.Codec, "h264,aac");
    const std::string file = storage.File(s);
    EXPECT_EQ(static_cast<std::int64_t>(std::filesystem::file_size(file)), s.Bytes);
    // The row spans the video; the audio may start a little later (its
    // first packet's arrival places it) and so end a little later too.
    auto probe = t::Run(
        {"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "stream=duration", "-of", "csv=p=0", file});
    ASSERT_TRUE(probe.has_value()) << probe.error().what();
    EXPECT_NEAR(std::atof(probe->c_str()), std::chrono::duration<double>(s.End - s.Start).count(), 0.2);
    auto decode = t::Run({"ffmpeg", "-v", "error", "-xerror", "-i", file, "-f", "null", "-"});
    EXPECT_TRUE(decode.has_value()) << decode.error().what();
  }
  // The camera sends a key frame a second and the recorder cuts a fragment
  // at each: what was lost is at most the fragment under way, plus the
  // moments the frames take to arrive.
  const store::Segment& last = after.back();
  EXPECT_LE(last.End, killed + 200ms);
  EXPECT_GE(last.End, killed - 1s - 500ms);
  for (std::size_t i = 1; i < after.size(); i++) {
    SCOPED_TRACE(after[i].Path);
    EXPECT_GE(after[i].Start, after[i - 1].End - 200ms);
    EXPECT_LE(after[i].Start - after[i - 1].End, 100ms);
  }
  camera_process->Signal(SIGKILL);
  camera_process->Wait();
  store.reset();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace orvane::retention
