// Recording from the GStreamer test camera over RTSP, as ingest will: the
// RTSP client's packets and presentation times go straight into a session
// with its worker thread, at the camera's own pace and our own clock.
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/file.hpp"
#include "internal/base/text.hpp"
#include "internal/recorder/capture_testing.hpp"
#include "internal/recorder/recorder.hpp"
#include "internal/rtsp/client.hpp"
#include "internal/storage/storage.hpp"
#include "internal/testing/process.hpp"
#include "internal/testing/wait.hpp"

namespace orvane::recorder {
namespace {

using namespace std::chrono_literals;

struct Kind {
  const char* kind;
  const char* codecs;
  Duration audio_frame{};  // one audio packet of the camera; zero: no audio
};

class CameraTest : public ::testing::TestWithParam<Kind> {};

TEST_P(CameraTest, RecordsTheLiveStream) {
  ASSERT_TRUE(testing::OnPath("ffprobe")) << "ffprobe is missing (scripts/deps installs it)";
  const Kind k = GetParam();
  auto process = orvane::testing::PeerProcess::Start({ORVANE_TEST_CAMERA, "--stream", std::string("/cam=") + k.kind});
  ASSERT_TRUE(process) << process.error().what();
  auto line = process->WaitForLine("PORT ", 20s);
  ASSERT_TRUE(line) << line.error().what();
  auto port = orvane::testing::ParsePort(*line);
  ASSERT_TRUE(port);

  testing::TempDir dir;
  auto st = store::Store::Open(dir.path() + "/db.sqlite");
  ASSERT_TRUE(st) << st.error().what();
  const std::string rec = dir.path() + "/rec";
  ASSERT_TRUE(MkdirAll(rec, 0750));
  ASSERT_TRUE(storage::Prepare(rec));
  storage::Storage storage(rec, "");
  StorageFolders folders(storage);
  Config cfg;
  cfg.Store = st->get();
  cfg.Storage = &folders;
  cfg.CameraID = "cam";
  cfg.Stream = "main";
  cfg.SegmentDuration = [] { return Duration(3s); };
  Recorder r(cfg);

  const Context ctx;
  rtsp::Client client({});
  auto url = rtsp::ParseUrl("rtsp://127.0.0.1:" + std::to_string(*port) + "/cam");
  ASSERT_TRUE(url) << url.error().what();
  ASSERT_TRUE(client.Start(ctx, *url));
  auto desc = client.Describe(ctx, *url);
  ASSERT_TRUE(desc) << desc.error().what();
  for (const auto& m : desc->session.medias) ASSERT_TRUE(client.Setup(ctx, desc->base, m));
  auto session = r.NewSession(desc->session);
  ASSERT_TRUE(session) << session.error().what();
  Session* s = session->get();
  client.SetPacketHandler([s](const rtsp::Packet& p) {
    s->WritePacket(p.media, p.format_info->payload_type, *p.rtp, p.pts, p.pts_known);
  });
  ASSERT_TRUE(client.Play(ctx));
  // Until the third segment has begun: two whole ones of 3 s behind it, at
  // the camera's own pace (a loaded machine only makes this take longer).
  ASSERT_TRUE(orvane::testing::WaitUntil(
      [&] {
        auto rows = (*st)->SegmentsBetween(ctx, "cam", "main", FromUnixNanos(1), FromUnixNanos(INT64_MAX / 2));
        return rows && rows->size() >= 3;
      },
      60s));
  client.Close();
  (*session)->Close();

  EXPECT_EQ(r.Status().LastError, "");
  EXPECT_EQ(r.Status().Codecs, k.codecs);
  auto rows = (*st)->SegmentsBetween(ctx, "cam", "main", FromUnixNanos(1), FromUnixNanos(INT64_MAX / 2));
  ASSERT_TRUE(rows);
  ASSERT_GE(rows->size(), 2u);
  for (std::size_t i = 0; i < rows->size(); ++i) {
    const store::Segment& row = (*rows)[i];
    SCOPED_TRACE(row.Path);
    EXPECT_TRUE(row.Complete);
    EXPECT_EQ(row.Codec, k.codecs);
    const std::string file = storage.File(row);
    testing::ExpectDecodes(file);
    const auto frames = testing::ProbeVideo(file);
    ASSERT_FALSE(frames.empty());
    EXPECT_TRUE(frames.front().key);
    for (std::size_t f = 1; f < frames.size(); ++f) ASSERT_GT(frames[f].dts, frames[f - 1].dts);
    if (i + 1 < rows->size()) {
      EXPECT_GE(row.End - row.Start, 3s);
      EXPECT_LT(row.End - row.Start, 4500ms) << "key frames every second";
      // The next file starts where this one's video ends. Its audio reaches
      // past that by at most the audio frame that spans the cut, also when
      // the camera sends audio ahead of its video (1 ms: rounding to ticks).
      const Duration gap = (*rows)[i + 1].Start - row.End;
      EXPECT_LE(gap, 40ms);
      EXPECT_GE(gap, -k.audio_frame - 1ms) << FormatDuration(gap);
    }
  }
  (void)(*st)->Close();
}

INSTANTIATE_TEST_SUITE_P(Kinds, CameraTest,
                         ::testing::Values(Kind{"h264aac", "h264,aac", 21334us}, Kind{"h265", "h265"},
                                           Kind{"mjpeg", "mjpeg"}, Kind{"pcmu", "h264,pcm", 128ms},
                                           Kind{"opus", "h264,opus", 20ms}),
                         [](const auto& info) { return std::string(info.param.kind); });

}  // namespace
}  // namespace orvane::recorder
