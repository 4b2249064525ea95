#include "internal/ingest/baichuan.hpp"

#include <deque>
#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/ingest/fake_timer.hpp"
#include "internal/ingest/runner.hpp"
#include "internal/testing/log_capture.hpp"
#include "internal/media/aac.hpp"

namespace orvane::ingest {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

const Bytes kSps = {0x67, 0x42, 0xc0, 0x1e, 0xd9, 0x00, 0xa0, 0x47, 0xfe, 0xc8};
const Bytes kPps = {0x68, 0xce, 0x3c, 0x80};

Bytes AnnexB(std::initializer_list<Bytes> nals) {
  Bytes out;
  for (const auto& n : nals) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), n.begin(), n.end());
  }
  return out;
}
media::MediaFrame Video(bool key, std::uint32_t micros, std::string codec = "H264") {
  Bytes data = key ? AnnexB({kSps, kPps, {0x65, 0x88, 0x84}}) : AnnexB({{0x41, 0x9a, 0x02}});
  return {.Video = true, .Codec = std::move(codec), .Key = key, .Micros = micros, .Data = std::move(data)};
}
// `units` ADTS frames (AAC LC, 48 kHz, stereo) of 4 bytes each, back to back.
media::MediaFrame Aac(int units) {
  media::AudioSpecificConfig cfg{.object_type = 2, .sample_rate = 48000, .channel_config = 2, .channel_count = 2};
  media::MediaFrame f{.Codec = "AAC"};
  for (int i = 0; i < units; ++i) EXPECT_TRUE(media::AppendAdts(cfg, Bytes{0x21, 0x10, 0x04, std::uint8_t(i)}, f.Data));
  return f;
}

// Frames handed out in order, each after an optional step (the test's clock moving).
class ScriptedSource final : public MediaSource {
 public:
  struct Item {
    media::MediaFrame frame;
    std::function<void()> before;
  };
  explicit ScriptedSource(std::deque<Item> items) : items_(std::move(items)) {}
  Result<media::MediaFrame> Read() override {
    if (items_.empty()) return std::unexpected(NewError("baichuan: EOF"));
    Item it = std::move(items_.front());
    items_.pop_front();
    if (it.before) it.before();
    ++reads_;
    return std::move(it.frame);
  }
  std::string Received() override { return "2 KB came"; }
  void Close() override {}
  int reads() const { return reads_; }

 private:
  std::deque<Item> items_;
  int reads_ = 0;
};

TEST(BaichuanSource, DescribesFromTheFirstKeyFrame) {
  testing::FakeTimer timer;
  auto later = [&timer] { timer.Advance(2s); };
  struct Case {
    const char* name;
    std::deque<ScriptedSource::Item> items;
    std::vector<std::string> medias;  // codec names; empty: `error`
    std::size_t buffered = 0;
    int reads = 0;
    std::string error;
  };
  std::vector<Case> cases;
  cases.push_back({"audio: described at the first AAC after the key frame",
                   {{Aac(1)}, {Video(false, 0)}, {Video(true, 40000)}, {Video(false, 80000)}, {Aac(1)}, {Video(false, 1)}},
                   {"H264", "MPEG-4 Audio"},
                   2,
                   5});
  cases.push_back({"video only: the first read 2 s after the key frame ends it",
                   {{Video(true, 0)}, {Video(false, 40000)}, {Video(false, 80000), later}, {Video(false, 120000)}},
                   {"H264"},
                   3,
                   3});
  cases.push_back({"no parameter sets",
                   {{{.Video = true, .Codec = "H264", .Key = true, .Data = AnnexB({{0x65, 1}})}}, {Aac(1)}},
                   {},
                   0,
                   2,
                   "baichuan key frame without parameter sets"});
  cases.push_back(
      {"unknown codec", {{Video(true, 0, "MJPG")}, {Aac(1)}}, {}, 0, 2, "baichuan codec MJPG is not supported"});
  cases.push_back({"not Annex-B",
                   {{{.Video = true, .Codec = "H264", .Key = true, .Data = {9, 9, 9}}}, {Aac(1)}},
                   {},
                   0,
                   2,
                   "baichuan key frame: "});
  cases.push_back({"read failure", {{Video(true, 0)}}, {}, 0, 1, "baichuan: EOF"});
  {
    Bytes idr(33 << 20, 0x88);
    idr[0] = 0x65;
    cases.push_back({"a flood of video ends the wait early",
                     {{{.Video = true, .Codec = "H264", .Key = true, .Data = AnnexB({kSps, kPps, idr})}}, {Aac(1)}},
                     {"H264"},
                     1,
                     1});
  }
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSource src(std::move(c.items));
    auto d = DescribeBaichuan(src, timer);
    EXPECT_EQ(src.reads(), c.reads);
    if (!c.error.empty()) {
      ASSERT_FALSE(d.has_value());
      EXPECT_NE(std::string(d.error().what()).find(c.error), std::string::npos) << d.error().what();
      continue;
    }
    ASSERT_TRUE(d.has_value()) << d.error().what();
    std::vector<std::string> names;
    for (const auto& m : d->session.medias) names.emplace_back(media::CodecName(m.formats.at(0)));
    EXPECT_EQ(names, c.medias);
    EXPECT_EQ(d->buffered.size(), c.buffered);
    EXPECT_TRUE(d->buffered.front().Key);
    EXPECT_EQ(d->video.payload_type, 96);
    if (d->audio) {
      EXPECT_EQ(d->audio->payload_type, 97);
      EXPECT_EQ(d->audio->clock_rate, 48000);
    }
  }
}

TEST(BaichuanSource, H265ParameterSets) {
  const Bytes vps = {0x40, 0x01, 0x0c}, sps = {0x42, 0x01, 0x01}, pps = {0x44, 0x01, 0xc1};
  media::MediaFrame key{.Video = true, .Codec = "H265", .Key = true, .Data = AnnexB({vps, sps, pps, {0x26, 0x01, 7}})};
  auto f = BaichuanVideoFormat(key);
  ASSERT_TRUE(f.has_value()) << f.error().what();
  EXPECT_EQ(media::CodecName(*f), "H265");
  EXPECT_EQ(f->sps, sps);
  key.Data = AnnexB({vps, sps, {0x26, 0x01}});
  EXPECT_FALSE(BaichuanVideoFormat(key).has_value());
}

TEST(BaichuanSource, StampsFramesOnTheCameraClock) {
  auto desc = [] {
    ScriptedSource src({{Video(true, 0)}, {Aac(1)}});
    testing::FakeTimer timer;
    return *DescribeBaichuan(src, timer);
  }();
  const Time t0 = Time(std::chrono::seconds(1700000000));
  auto p = BaichuanPacketizer::Create(desc.video, desc.audio, t0);
  ASSERT_TRUE(p.has_value()) << p.error().what();
  const auto video_base = static_cast<std::uint32_t>(t0.time_since_epoch().count());
  const auto audio_base = static_cast<std::uint32_t>(static_cast<std::uint64_t>(t0.time_since_epoch().count()) >> 8);

  struct Step {
    const char* name;
    media::MediaFrame frame;
    Duration arrival;                 // after t0
    std::vector<std::int64_t> pts;    // of each packet
  };
  const std::uint32_t near_wrap = 0xFFFFFFFFu - 295;  // 296 µs below 2^32
  const Step steps[] = {
      {"first video frame is time 0", Video(true, near_wrap), 0ms, {0, 0, 0}},
      {"the 2^32 wrap adds 592 µs", Video(false, 296), 1ms, {592 * 90000 / 1000000}},
      {"40 ms later: 3600 ticks more", Video(false, 296 + 40000), 41ms, {53 + 3600}},
      // The audio clock starts where the video clock stands: 40.592 ms + 9 ms at 48 kHz.
      {"first AAC frame, three units", Aac(3), 50ms, {2380, 2380 + 1024, 2380 + 2048}},
      {"next AAC frame", Aac(1), 70ms, {2380 + 3072}},
      // The camera's clock set back 3 s is a break, not a 71-minute step:
      // the video goes on by the 40 ms that passed (80.592 ms) ...
      {"clock set back 3 s", Video(false, 296 + 40000 - 3000000), 81ms, {7253}},
      {"40 ms on the new clock", Video(false, 296 + 80000 - 3000000), 121ms, {10853}},
      // ... and the audio starts again where the video stands: 120.592 ms + 9 ms.
      {"audio after the break", Aac(1), 130ms, {6220}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    auto packets = p->Packets(s.frame, t0 + s.arrival);
    ASSERT_EQ(packets.size(), s.pts.size());
    for (std::size_t i = 0; i < packets.size(); ++i) {
      EXPECT_EQ(packets[i].pts, s.pts[i]);
      const std::uint32_t base = s.frame.Video ? video_base : audio_base;
      EXPECT_EQ(packets[i].packet->timestamp, base + static_cast<std::uint32_t>(s.pts[i]));
    }
  }
  EXPECT_TRUE(p->Packets({.Video = true, .Codec = "H264", .Data = {1, 2, 3}}, t0).empty());
  EXPECT_TRUE(p->Packets({.Codec = "AAC", .Data = {1, 2, 3}}, t0).empty());
}

class CountingPublisher final : public Publisher {
 public:
  struct Stream final : LiveStream {
    std::vector<std::size_t> medias;  // of each packet
    void WritePacket(std::size_t media, const media::RtpPacket&) override { medias.push_back(media); }
  };
  Result<std::shared_ptr<LiveStream>> Publish(std::string_view camera_id, std::string_view stream,
                                              const media::Session& description) override {
    published.push_back(fmt::format("{}/{} {}", camera_id, stream, description.medias.size()));
    current = std::make_shared<Stream>();
    return current;
  }
  void Unpublish(std::string_view, std::string_view, const std::shared_ptr<LiveStream>&) override { ++unpublished; }
  std::vector<std::string> published;
  std::shared_ptr<Stream> current;
  int unpublished = 0;
};

TEST(BaichuanSource, RunsAVideoOnlyCameraAndDropsLaterAudio) {
  testing::FakeTimer timer;
  orvane::testing::LogCapture log;
  CountingPublisher live;
  StreamConfig cfg{.camera_id = "yard", .stream = "main", .url = "rtsp://u:secret@10.0.0.7/Preview_02_main",
                   .source = "baichuan", .user = "u", .password = "secret"};
  StreamRunner runner(cfg, nullptr, &live, timer, nullptr);
  std::size_t video_bytes = 0;
  std::deque<ScriptedSource::Item> items = {{Video(true, 0)},
                                            {Video(false, 40000)},
                                            {Video(false, 80000), [&timer] { timer.Advance(2s); }},
                                            {Aac(2)},
                                            {Video(false, 120000)},
                                            {Aac(1)}};
  for (const auto& it : items) video_bytes += it.frame.Video ? it.frame.Data.size() : 0;
  std::vector<std::string> opened;
  BaichuanHooks hooks{
      .open = [&](const Context&, const std::string& host, int port, int channel, const std::string& user,
                  const std::string& password, const std::string& stream) -> Result<std::unique_ptr<MediaSource>> {
        opened.push_back(fmt::format("{} {} {} {} {} {}", host, port, channel, user, password, stream));
        return std::make_unique<ScriptedSource>(std::move(items));
      },
      .channel_of = [](std::string_view) { return 1; },
  };
  auto st = RunBaichuan(Context(), runner, hooks);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(std::string(st.error().what()), "baichuan: EOF");
  EXPECT_EQ(opened, std::vector<std::string>{"10.0.0.7 9000 1 u secret main"});
  EXPECT_EQ(live.published, std::vector<std::string>{"yard/main 1"});
  EXPECT_EQ(live.unpublished, 1);
  // Three buffered frames replayed (the key frame in three packets), one more
  // video frame; the audio after a video-only description goes nowhere.
  EXPECT_EQ(live.current->medias, (std::vector<std::size_t>(6, 0)));
  EXPECT_EQ(runner.Status().Received, video_bytes);
  EXPECT_EQ(log.Matching("streaming").back(),
            "camera \"yard\" main: streaming over Baichuan from 10.0.0.7 ([H264])");
}

TEST(BaichuanSource, HostOfTheStreamURL) {
  EXPECT_EQ(ParseBaichuanHost("rtsp://admin:pw@10.0.0.7:554/Preview_01_main").value_or(""), "10.0.0.7");
  auto bad = ParseBaichuanHost("rtsp://admin:secret@/x");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(std::string(bad.error().what()).rfind("camera URL ", 0), 0u);
  EXPECT_EQ(std::string(bad.error().what()).find("secret"), std::string::npos) << bad.error().what();
}

}  // namespace
}  // namespace orvane::ingest
