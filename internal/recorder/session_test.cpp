// Sessions fed with RTP from GStreamer's encoders and payloaders, recording
// into a real store and recordings folder; the files are checked with ffprobe.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <functional>
#include <random>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "internal/base/file.hpp"
#include "internal/base/log.hpp"
#include "internal/base/path.hpp"
#include "internal/base/text.hpp"
#include "internal/media/aac.hpp"
#include "internal/media/sdp.hpp"
#include "internal/recorder/capture_testing.hpp"
#include "internal/recorder/recorder.hpp"
#include "internal/segment/reader.hpp"
#include "internal/segment/rel_path.hpp"
#include "internal/segment/ticks.hpp"
#include "internal/storage/storage.hpp"
#include "internal/store/sqlite3_testing.hpp"
#include "internal/testing/hung_drive.hpp"
#include "internal/testing/log_capture.hpp"
#include "internal/testing/wait.hpp"

// Test-only stand-ins for the C library's fsync and pwritev: they fail for
// segment files while a FailSegmentSyncs lives (a disk whose write-back
// failed) or a FullDisk lives (writes larger than what is left fail with
// ENOSPC). The database's own calls pass through.
namespace {
std::atomic<bool> fail_segment_syncs{false};
std::atomic<std::int64_t> segment_space{-1};  // bytes a write may still take; -1: any

bool IsSegmentFile(int fd) {
  char link[4096];
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(proc.c_str(), link, sizeof link - 1);
  return n > 4 && std::string_view(link, static_cast<std::size_t>(n)).ends_with(".mp4");
}
}  // namespace

extern "C" int fsync(int fd) {
  if (fail_segment_syncs.load() && IsSegmentFile(fd)) {
    errno = EIO;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

extern "C" ssize_t pwritev(int fd, const struct iovec* iov, int count, off_t offset) {
  if (const std::int64_t space = segment_space.load(); space >= 0 && IsSegmentFile(fd)) {
    std::int64_t bytes = 0;
    for (int i = 0; i < count; ++i) bytes += static_cast<std::int64_t>(iov[i].iov_len);
    if (bytes > space) {
      errno = ENOSPC;
      return -1;
    }
  }
  return ::syscall(SYS_pwritev, fd, iov, count, static_cast<long>(offset),
                   static_cast<long>(static_cast<std::uint64_t>(offset) >> 32));
}

namespace orvane::recorder {
namespace {

struct FailSegmentSyncs {
  FailSegmentSyncs() { fail_segment_syncs = true; }
  ~FailSegmentSyncs() { fail_segment_syncs = false; }
};
// A disk with `space` bytes left: a segment write larger than that fails,
// a smaller one still fits (and leaves the space as it was).
struct FullDisk {
  explicit FullDisk(std::int64_t space) { segment_space = space; }
  ~FullDisk() { segment_space = -1; }
};

using namespace std::chrono_literals;
using testing::Gst;
using testing::Packet;
using testing::ExpectDecodes;
using testing::FrameInfo;
using testing::ProbeVideo;
using testing::Run;

constexpr Duration kFrame = 40ms;  // 25 frames a second in every capture

// A capture: the description a camera would send and its packets in sending order.
struct Capture {
  media::Session description;
  std::vector<Packet> packets;
  std::vector<std::int64_t> time_ns;  // send time of each packet from the start
};

struct Encoding {
  std::string name;
  std::string video;  // encoder and payloader, up to the rtpstreampay
  std::string audio;  // source caps, encoder and payloader; empty: none
  media::Format video_format;
  std::optional<media::Format> audio_format;
  int audio_rate = 0;
  std::string codecs;
};

media::Format AacFormat() {
  media::AudioSpecificConfig config;
  config.object_type = 2;
  config.sample_rate = 48000;
  config.channel_config = 2;
  config.channel_count = 2;
  return media::Mpeg4AudioFormat(97, config);
}

Encoding H264Aac(int gop_frames, int bframes, std::string size = "320x240") {
  const auto x = size.find('x');
  return {"h264+aac",
          fmt::format("video/x-raw,width={},height={},framerate=25/1 ! x264enc key-int-max={} bframes={} "
                      "speed-preset=ultrafast ! video/x-h264,profile=main ! rtph264pay config-interval=-1 "
                      "timestamp-offset=0 pt=96",
                      size.substr(0, x), size.substr(x + 1), gop_frames, bframes),
          "samplesperbuffer=960 ! audio/x-raw,rate=48000,channels=2 ! avenc_aac ! rtpmp4gpay timestamp-offset=0 pt=97",
          media::H264Format(96, {}, {}),
          AacFormat(),
          48000,
          "h264,aac"};
}

Encoding H265Opus() {
  return {"h265+opus",
          "video/x-raw,width=320,height=240,framerate=25/1 ! x265enc key-int-max=50 speed-preset=ultrafast ! "
          "rtph265pay config-interval=-1 timestamp-offset=0 pt=96",
          "samplesperbuffer=960 ! audio/x-raw,rate=48000,channels=2 ! opusenc ! rtpopuspay timestamp-offset=0 pt=97",
          media::H265Format(96, {}, {}, {}),
          media::OpusFormat(97, 2),
          48000,
          "h265,opus"};
}

Encoding MjpegPcmu() {
  return {"mjpeg+pcmu",
          "video/x-raw,format=I420,width=320,height=240,framerate=25/1 ! jpegenc ! rtpjpegpay timestamp-offset=0",
          "samplesperbuffer=160 ! audio/x-raw,rate=8000,channels=1 ! mulawenc ! rtppcmupay timestamp-offset=0 pt=0",
          media::MjpegFormat(),
          media::G711Format(true),
          8000,
          "mjpeg,pcm"};
}

Capture Record(const testing::TempDir& dir, const Encoding& e, int seconds, const std::string& tag = "") {
  const std::string v = dir.path() + "/v" + tag + ".rtp", a = dir.path() + "/a" + tag + ".rtp";
  std::string pipeline = fmt::format("videotestsrc num-buffers={} ! {} ! rtpstreampay ! filesink location={}",
                                     seconds * 25, e.video, v);
  if (!e.audio.empty()) {
    const int per_buffer = e.audio_rate == 8000 ? 160 : 960;
    pipeline += fmt::format(" audiotestsrc num-buffers={} {} ! rtpstreampay ! filesink location={}",
                            seconds * e.audio_rate / per_buffer, e.audio, a);
  }
  Gst(pipeline);
  Capture c;
  media::Media video;
  video.type = "video";
  video.formats.push_back(e.video_format);
  c.description.medias.push_back(video);
  std::vector<Packet> audio_packets;
  if (e.audio_format) {
    media::Media audio;
    audio.type = "audio";
    audio.formats.push_back(*e.audio_format);
    c.description.medias.push_back(audio);
    audio_packets = testing::ReadRtpStream(a, false);
  }
  c.packets = testing::Interleave(testing::ReadRtpStream(v, true), 90000, audio_packets, e.audio_rate, c.time_ns);
  return c;
}

std::string ProbeStreams(const std::string& file) {
  std::string out;
  EXPECT_EQ(Run({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name,width,height", "-of", "csv=p=0", file},
                &out),
            0);
  return out;
}

double AudioSeconds(const std::string& file) {
  std::string out;
  EXPECT_EQ(Run({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries", "stream=duration", "-of",
                 "csv=p=0", file},
                &out),
            0);
  return std::atof(out.c_str());
}

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testing::OnPath("ffprobe")) << "ffprobe is missing (scripts/deps installs it)";
    auto s = store::Store::Open(dir_.path() + "/db.sqlite");
    ASSERT_TRUE(s) << s.error().what();
    store_ = std::move(*s);
    rec_ = dir_.path() + "/rec";
    ASSERT_TRUE(MkdirAll(rec_, 0750));
    ASSERT_TRUE(storage::Prepare(rec_));
    storage_ = std::make_unique<storage::Storage>(rec_, "");
    folders_ = std::make_unique<StorageFolders>(*storage_);
    log_.emplace();
  }
  void TearDown() override {
    log_.reset();
    if (store_) (void)store_->Close();
  }

  Config BaseConfig() {
    Config c;
    c.Store = store_.get();
    c.Storage = folders_.get();
    c.CameraID = "cam";
    c.Stream = "main";
    c.Now = [this] { return now_; };
    c.SegmentDuration = [this] { return segment_length_; };
    return c;
  }

  // Hands packets [from, to) to the session at their send times (stretched
  // by `drift`: the camera's clock runs slow by that share) and lets the
  // worker handle each at once.
  void Feed(Session& s, const Capture& c, double drift = 0, std::size_t from = 0,
            std::size_t to = std::numeric_limits<std::size_t>::max(), bool step = true) {
    to = std::min(to, c.packets.size());
    for (std::size_t i = from; i < to; ++i) {
      now_ = kBase + offset_ + Duration(static_cast<std::int64_t>(static_cast<double>(c.time_ns[i]) * (1 + drift)));
      sent_ = now_;
      if (arrive_) now_ = kBase + offset_ + Duration(arrive_(c.time_ns[i]));
      const Packet& p = c.packets[i];
      s.WritePacket(p.video ? 0 : 1, p.rtp.payload_type, p.rtp, p.pts, true);
      if (step)
        while (s.Step()) {
        }
    }
  }

  // Feeds the packets from `next` on that were sent before `t`; `next` moves past them.
  void FeedUntil(Session& s, const Capture& c, std::size_t& next, Duration t) {
    const std::size_t from = next;
    while (next < c.packets.size() && c.time_ns[next] < t.count()) ++next;
    Feed(s, c, 0, from, next);
  }

  // Records the whole capture through a session of `r` fed by hand, then closes it.
  void RecordAll(Recorder& r, const Capture& c, double drift = 0) {
    auto s = r.NewSession(c.description, {.worker = false});
    ASSERT_TRUE(s) << s.error().what();
    Feed(**s, c, drift);
    (*s)->Close();
  }

  std::vector<store::Segment> Rows() {
    auto rows = store_->SegmentsBetween(Context(), "cam", "main", FromUnixNanos(1), FromUnixNanos(INT64_MAX / 2));
    EXPECT_TRUE(rows) << rows.error().what();
    return rows.value_or(std::vector<store::Segment>{});
  }
  std::string FileOf(const store::Segment& row) { return storage_->File(row); }
  std::vector<std::string> LogLines() { return log_->Lines(); }

  // Every file plays, starts with a key frame, has rising decode times; the
  // rows are complete and follow each other without a gap.
  // `overlap`: how far the audio of a file may reach past the next one's start.
  void CheckRecording(const std::vector<store::Segment>& rows, const std::string& codecs, Duration length,
                      Duration gop, Duration join, Duration overlap) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
      SCOPED_TRACE(rows[i].Path);
      const store::Segment& row = rows[i];
      EXPECT_TRUE(row.Complete);
      EXPECT_EQ(row.Codec, codecs);
      EXPECT_EQ(row.Root, "");
      const std::string file = FileOf(row);
      EXPECT_EQ(static_cast<std::int64_t>(std::filesystem::file_size(file)), row.Bytes);
      ExpectDecodes(file);
      const auto frames = ProbeVideo(file);
      ASSERT_FALSE(frames.empty());
      EXPECT_TRUE(frames.front().key);
      for (std::size_t f = 1; f < frames.size(); ++f) ASSERT_GT(frames[f].dts, frames[f - 1].dts) << "frame " << f;
      if (i + 1 < rows.size()) {
        EXPECT_GE(row.End - row.Start, length);
        EXPECT_LT(row.End - row.Start, length + gop + join);
        const Duration gap = rows[i + 1].Start - row.End;
        EXPECT_LE(gap, join) << "the next segment starts after this one ends";
        EXPECT_GE(gap, -overlap) << "the segments overlap";
      }
    }
  }

  static inline const Time kBase = FromUnixNanos(1'765'000'000'000'000'000);
  testing::TempDir dir_;
  std::string rec_;
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<storage::Storage> storage_;
  std::unique_ptr<StorageFolders> folders_;
  Time now_ = kBase;
  Duration offset_{};  // added to every send time
  Duration segment_length_ = 10s;
  std::optional<orvane::testing::LogCapture> log_;
  Time sent_{};  // when the packet fed last left the camera
  // When a packet sent at a time (nanoseconds from the start) arrives; unset: at once.
  std::function<std::int64_t(std::int64_t)> arrive_;
};

TEST_F(SessionTest, RecordsRealStreams) {
  // With B-frames a file's times are decode times, which run up to the
  // reorder delay (x264: 2 frames, x265: 3) ahead of the presentation times
  // the audio arrives by: the old file holds the audio that arrived before
  // the key frame that cut it, so it may reach that far past the cut.
  struct Case {
    Encoding e;
    Duration overlap;
  } cases[] = {{H264Aac(50, 2), 3 * kFrame}, {H265Opus(), 4 * kFrame}, {MjpegPcmu(), kFrame}};
  for (const auto& [e, overlap] : cases) {
    SCOPED_TRACE(e.name);
    const Capture c = Record(dir_, e, 25, e.name);
    Recorder r(BaseConfig());
    auto s = r.NewSession(c.description, {.worker = false});
    ASSERT_TRUE(s) << s.error().what();
    Feed(**s, c);
    EXPECT_TRUE(r.Status().Recording);
    (*s)->Close();
    EXPECT_FALSE(r.Status().Recording);
    EXPECT_EQ(r.Status().Codecs, e.codecs);
    auto rows = Rows();
    ASSERT_EQ(rows.size(), 3u);
    // Audio frames of 20 to 21.3 ms close the tail, a video frame joins otherwise.
    CheckRecording(rows, e.codecs, 10s, 2s, kFrame, overlap);
    const auto status = r.Status();
    ASSERT_TRUE(status.Video);
    EXPECT_EQ(status.Video->width, 320);
    EXPECT_EQ(status.Video->height, 240);
    EXPECT_NEAR(status.Video->fps, 25, 0.2);
    EXPECT_GT(status.Video->bitrate, 0);
    EXPECT_EQ(status.RecordedPercent, 100.0);
    EXPECT_EQ(status.LastError, "");
    for (const auto& row : rows) ASSERT_TRUE(store_->DeleteSegment(Context(), row.ID));
  }
}

// Packets copied into the queue, or taken as the camera reader hands them
// over: its one packet, refilled after each take with the buffer it got back.
TEST_F(SessionTest, WorkerDrainsTheQueueOnClose) {
  const Capture c = Record(dir_, H264Aac(50, 2), 25);
  ASSERT_LT(c.packets.size(), Session::kQueueCapacity) << "the whole capture fits into the queue";
  for (const bool take : {false, true}) {
    SCOPED_TRACE(take ? "taken" : "copied");
    Config cfg = BaseConfig();
    cfg.Now = [] { return kBase; };  // read by the worker thread too
    Recorder r(cfg);
    auto s = r.NewSession(c.description);
    ASSERT_TRUE(s);
    media::RtpPacket reader;
    for (const Packet& p : c.packets) {
      if (!take) {
        (*s)->WritePacket(p.video ? 0 : 1, p.rtp.payload_type, p.rtp, p.pts, true);
        continue;
      }
      reader = p.rtp;  // refills the buffer it holds now
      (*s)->TakePacket(p.video ? 0 : 1, p.rtp.payload_type, reader, p.pts, true, kBase);
      EXPECT_TRUE(reader.payload.empty());
    }
    (*s)->WritePacket(0, 96, c.packets[0].rtp, 0, false);  // no presentation time: ignored
    (*s)->WritePacket(5, 96, c.packets[0].rtp, 0, true);   // no such track: ignored
    reader = c.packets[0].rtp;
    (*s)->TakePacket(5, 96, reader, 0, true, kBase);  // not taken either
    EXPECT_EQ(reader.payload, c.packets[0].rtp.payload);
    (*s)->Close();
    EXPECT_EQ((*s)->dropped(), 0);
    std::size_t frames = 0;
    for (const auto& row : Rows()) {
      EXPECT_TRUE(row.Complete);
      ExpectDecodes(FileOf(row));
      frames += ProbeVideo(FileOf(row)).size();
      ASSERT_TRUE(store_->DeleteSegment(Context(), row.ID));
    }
    EXPECT_EQ(frames, 25u * 25) << "every queued frame is written before the last segment closes";
    EXPECT_FALSE(r.Status().Recording);
  }
}

// Sessions writing to a drive that stopped answering hold the workers they
// are on, never the others: more of them than the pool has workers on any
// machine, and a session on a healthy folder still loses no packet; the
// stuck ones say so in their status, and write on once the drive answers.
TEST_F(SessionTest, AHungDriveCostsOnlyTheSessionsWritingToIt) {
  auto drive = orvane::testing::HungDrive::Mount(dir_.path() + "/backing", dir_.path() + "/mount");
  if (!drive) GTEST_SKIP() << drive.error().what();
  const std::string hung = (*drive)->path() + "/rec";
  ASSERT_TRUE(MkdirAll(hung, 0750));
  ASSERT_TRUE(storage::Prepare(hung));
  storage_->SetLocations({{.ID = 1, .Path = hung, .Role = "record", .Enabled = true}});
  const Capture c = Record(dir_, H264Aac(25, 0), 10);
  const auto feed = [&](Session& s, std::size_t from, std::size_t to, std::int64_t loop) {
    for (std::size_t i = from; i < to; ++i) {
      const Packet& p = c.packets[i];
      s.WritePacket(p.video ? 0 : 1, p.rtp.payload_type, p.rtp, p.pts + loop * 10 * (p.video ? 90000 : 48000), true);
    }
    s.Hurry();
  };
  const std::size_t two_seconds = static_cast<std::size_t>(
      std::find_if(c.time_ns.begin(), c.time_ns.end(), [](std::int64_t t) { return t >= 2'000'000'000; }) -
      c.time_ns.begin());

  constexpr int kStuck = 9;  // the pool has at most 8 workers
  struct Camera {
    std::unique_ptr<Recorder> r;
    std::shared_ptr<Session> s;
  };
  std::vector<Camera> stuck;
  const auto start = [&](const std::string& id, std::vector<std::int64_t> locations) {
    Config cfg = BaseConfig();
    cfg.CameraID = id;
    cfg.Locations = std::move(locations);
    cfg.Now = [] { return kBase; };  // read by the workers
    Camera cam{std::make_unique<Recorder>(cfg), nullptr};
    auto s = cam.r->NewSession(c.description);
    EXPECT_TRUE(s) << s.error().what();
    if (s) cam.s = *s;
    return cam;
  };
  for (int i = 0; i < kStuck; ++i) {
    stuck.push_back(start(fmt::format("hung{}", i), {1}));
    ASSERT_TRUE(stuck.back().s);
    feed(*stuck.back().s, 0, two_seconds, 0);
  }
  for (auto& cam : stuck) ASSERT_TRUE(orvane::testing::WaitUntil([&] { return cam.r->Status().Recording; }));

  (*drive)->Hang();
  // Each stuck session gets the next seconds, and a worker that waits on
  // the drive as soon as it writes a fragment.
  for (auto& cam : stuck) feed(*cam.s, two_seconds, c.packets.size(), 0);
  Camera healthy = start("healthy", {0});
  ASSERT_TRUE(healthy.s);
  // A camera's pace, about 4,000 packets a second, for three queues' worth.
  std::size_t fed = 0;
  for (std::int64_t loop = 0; fed < 3 * Session::kQueueCapacity; ++loop) {
    for (std::size_t i = 0; i < c.packets.size() && fed < 3 * Session::kQueueCapacity; i += 200, fed += 200) {
      feed(*healthy.s, i, std::min(i + 200, c.packets.size()), loop);
      std::this_thread::sleep_for(50ms);
    }
  }
  EXPECT_EQ(healthy.s->dropped(), 0) << "the healthy session waited behind the hung drive";
  EXPECT_TRUE(orvane::testing::WaitUntil([&] {
    return std::all_of(stuck.begin(), stuck.end(), [&](const Camera& cam) {
      return cam.r->Status().LastError == "write " + hung + ": the drive is not answering";
    });
  })) << stuck.front().r->Status().LastError;
  healthy.s->Close();

  (*drive)->Resume();
  for (auto& cam : stuck) cam.s->Close();  // writes what waited
  auto rows = store_->SegmentsBetween(Context(), "hung0", "main", FromUnixNanos(1), FromUnixNanos(INT64_MAX / 2));
  ASSERT_TRUE(rows);
  Duration recorded{};
  for (const auto& row : *rows) {
    EXPECT_TRUE(row.Complete);
    EXPECT_EQ(row.Root, hung);
    recorded += row.End - row.Start;
  }
  EXPECT_GE(recorded, 5s) << "what was queued while the drive hung is written once it answers";
}

// A reader that hurries its session while the session closes never puts it
// back into the workers' hands: it would be handled after it is gone
// (AddressSanitizer reports that use).
TEST_F(SessionTest, AHurryRacingCloseNeverRequeuesTheSession) {
  const Capture c = Record(dir_, H264Aac(25, 0), 2);
  Config cfg = BaseConfig();
  cfg.Now = [] { return kBase; };  // read by the workers
  for (int i = 0; i < 300; ++i) {
    Recorder r(cfg);
    auto s = r.NewSession(c.description);
    ASSERT_TRUE(s);
    std::atomic<bool> stop{false};
    std::jthread reader([&, session = *s] {
      for (std::size_t n = 0; !stop.load(); ++n) {
        const Packet& p = c.packets[n % c.packets.size()];
        session->WritePacket(p.video ? 0 : 1, p.rtp.payload_type, p.rtp, p.pts, true);
        session->Hurry();
      }
    });
    (*s)->Close();
    stop = true;
    reader.join();
    s->reset();  // the last reference
  }
}

TEST_F(SessionTest, CutsAtTheFirstKeyFramePastTheLengthAndKeepsATail) {
  const Capture c = Record(dir_, H264Aac(50, 0), 25);
  Recorder r(BaseConfig());
  RecordAll(r, c);
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 3u);
  // Key frames every 2 s from 0: cuts at 10 s and 20 s exactly.
  EXPECT_EQ(rows[1].Start - rows[0].Start, 10s);
  EXPECT_EQ(rows[2].Start - rows[1].Start, 10s);
  // The old file took the audio up to the cut and ended at the first audio
  // frame at or after it: its end lies within one AAC frame past the cut.
  for (int i = 0; i < 2; ++i) {
    const Duration over = rows[i].End - rows[i + 1].Start;
    EXPECT_GE(over, 0ms) << i;
    EXPECT_LT(over, 1024 * 1'000'000'000LL / 48000 * 1ns) << i;
    std::string out;
    ASSERT_EQ(testing::Run({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries", "stream=duration", "-of",
                   "csv=p=0", FileOf(rows[i])},
                  &out),
              0);
    EXPECT_GE(std::atof(out.c_str()), 9.98) << "audio up to the cut stays in the old file";
  }
  CheckRecording(rows, "h264,aac", 10s, 2s, kFrame, kFrame);
}

TEST_F(SessionTest, NewParametersCloseWithoutTail) {
  // 6 s at 320x240, then the camera switches to 352x288: the key frame with
  // the new SPS starts a new file at once.
  const Capture a = Record(dir_, H264Aac(50, 0), 6, "a");
  const Capture b = Record(dir_, H264Aac(50, 0, "352x288"), 8, "b");
  Capture c = a;
  std::uint16_t seq[2] = {0, 0};
  std::int64_t offset_ns = 6'000'000'000;
  for (Packet& p : c.packets) p.rtp.sequence_number = seq[p.video ? 0 : 1]++;
  for (std::size_t i = 0; i < b.packets.size(); ++i) {
    Packet p = b.packets[i];
    if (!p.video) continue;  // the audio of the first capture goes on; only video changes
    p.pts += 6 * 90000;
    p.rtp.timestamp += 6 * 90000;
    p.rtp.sequence_number = seq[0]++;
    c.packets.push_back(p);
    c.time_ns.push_back(b.time_ns[i] + offset_ns);
  }
  segment_length_ = 60s;
  Recorder r(BaseConfig());
  RecordAll(r, c);
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].Start - rows[0].Start, 6s);
  EXPECT_NE(ProbeStreams(FileOf(rows[0])).find("h264,320,240"), std::string::npos);
  EXPECT_NE(ProbeStreams(FileOf(rows[1])).find("h264,352,288"), std::string::npos);
  ExpectDecodes(FileOf(rows[0]));
  ExpectDecodes(FileOf(rows[1]));
  ASSERT_TRUE(r.Status().Video);
  EXPECT_EQ(r.Status().Video->width, 352);
}

TEST_F(SessionTest, PreRecordStartsTenToFourteenSecondsBack) {
  // Key frames every 4 s; the stream is to be recorded from 30 s on.
  const Capture c = Record(dir_, H264Aac(100, 0), 40);
  Config cfg = BaseConfig();
  cfg.PreRecord = [] { return Duration(10s); };
  int asked = 0;
  cfg.Active = [&](Time t) {
    ++asked;
    return t >= kBase + 30s;
  };
  segment_length_ = 60s;
  Recorder r(cfg);
  RecordAll(r, c);
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  const Duration back = kBase + 30s - rows[0].Start;
  EXPECT_GE(back, 10s);
  EXPECT_LT(back, 14s + kFrame);
  EXPECT_EQ(rows[0].Start, kBase + 16s) << "the newest key frame at least 10 s older than the newest frame";
  const auto frames = ProbeVideo(FileOf(rows[0]));
  ASSERT_FALSE(frames.empty());
  EXPECT_TRUE(frames.front().key);
  EXPECT_EQ(frames.size(), 24u * 25) << "16 s to 40 s";
  ExpectDecodes(FileOf(rows[0]));
  std::string out;
  ASSERT_EQ(testing::Run({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries", "stream=start_time,duration",
                 "-of", "csv=p=0", FileOf(rows[0])},
                &out),
            0);
  EXPECT_NEAR(std::atof(out.c_str()), 0, 0.05) << "buffered audio is replayed from the segment's start: " << out;
}

TEST_F(SessionTest, MediaClockFollowsOurClock) {
  struct Case {
    double drift;
    Duration want;  // recorded span for 60 s of the camera's media time
  } cases[] = {{0.005, 60s}, {0.02, 61200ms}, {0.15, 60s}};
  const Capture c = Record(dir_, H264Aac(50, 0), 60);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.drift);
    Recorder r(BaseConfig());
    RecordAll(r, c, k.drift);
    auto rows = Rows();
    ASSERT_GE(rows.size(), 5u);
    const Duration span = rows.back().End - rows.front().Start;
    EXPECT_LT(std::abs((span - k.want).count()), Duration(150ms).count()) << FormatDuration(span);
    for (std::size_t i = 0; i + 1 < rows.size(); ++i) {
      EXPECT_LE(std::abs((rows[i + 1].Start - rows[i].End).count()), Duration(kFrame).count()) << i;
      ExpectDecodes(FileOf(rows[i]));
    }
    for (const auto& row : rows) ASSERT_TRUE(store_->DeleteSegment(Context(), row.ID));
  }
}

TEST_F(SessionTest, ArrivalDelaysAreNotDrift) {
  // An exact camera read by a loaded machine: for runs of 2 to 8 s every
  // packet comes 0 to 300 ms late, and every 11 s nothing comes for 1 s.
  Capture c = Record(dir_, H264Aac(50, 0), 60);
  std::mt19937 rng(14);
  std::uniform_int_distribution<std::int64_t> delay_ms(0, 300), run_ms(2000, 8000);
  std::int64_t level = 0, run_end = 0, last = 0;
  for (std::int64_t& t : c.time_ns) {
    while (t >= run_end) {
      level = delay_ms(rng) * 1'000'000;
      run_end += run_ms(rng) * 1'000'000;
    }
    std::int64_t at = t + level;
    const std::int64_t in_period = t % 11'000'000'000;
    if (in_period >= 3'000'000'000 && in_period < 4'000'000'000) at = std::max(at, t - in_period + 4'000'000'000);
    last = std::max(last, at);
    t = last;
  }
  Recorder r(BaseConfig());
  RecordAll(r, c);
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 6u);
  const Duration span = rows.back().End - rows.front().Start;
  EXPECT_LT(std::abs((span - 60s).count()), Duration(50ms).count()) << "rescaled: " << FormatDuration(span);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Path);
    EXPECT_NEAR(AudioSeconds(FileOf(row)), 10, 0.05) << "audio and video keep together";
  }
  CheckRecording(rows, "h264,aac", 10s, 2s, kFrame, 1024 * 1'000'000'000LL / 48000 * 1ns);
}

TEST_F(SessionTest, FullQueueDropsAndResumesAtAKeyFrame) {
  const Capture c = Record(dir_, H264Aac(50, 0, "640x480"), 30);
  ASSERT_GT(c.packets.size(), Session::kQueueCapacity + 1);
  Recorder r(BaseConfig());
  auto s = r.NewSession(c.description, {.worker = false});
  ASSERT_TRUE(s);
  // The worker is held up: 8193 packets, one more than the queue holds.
  Feed(**s, c, 0, 0, Session::kQueueCapacity + 1, false);
  EXPECT_EQ((*s)->dropped(), 1);
  while ((*s)->Step()) {
  }
  Feed(**s, c, 0, Session::kQueueCapacity + 1);
  (*s)->Close();
  int drop_lines = 0;
  for (const auto& line : LogLines())
    if (line.find("dropped") != std::string::npos) {
      ++drop_lines;
      EXPECT_TRUE(line.ends_with("camera \"cam\" main: recording: writing to disk is too slow: dropped 1 packets; "
                                 "resuming at the next key frame"))
          << line;
    }
  EXPECT_EQ(drop_lines, 1);
  EXPECT_EQ(r.Status().LastError,
            "writing to disk is too slow: dropped 1 packets; resuming at the next key frame");
  auto rows = Rows();
  ASSERT_FALSE(rows.empty());
  for (const auto& row : rows) {
    const auto frames = ProbeVideo(FileOf(row));
    ASSERT_FALSE(frames.empty());
    EXPECT_TRUE(frames.front().key) << row.Path;
    ExpectDecodes(FileOf(row));
  }
}

TEST_F(SessionTest, RowsFollowTheFile) {
  const Capture c = Record(dir_, H264Aac(50, 0), 13);
  segment_length_ = 60s;
  std::vector<store::Segment> completed;
  Config cfg = BaseConfig();
  cfg.OnComplete = [&](const store::Segment& row) { completed.push_back(row); };
  Recorder r(cfg);
  auto s = r.NewSession(c.description, {.worker = false});
  ASSERT_TRUE(s);
  std::size_t i = 0;
  auto feed_until = [&](Duration t) { FeedUntil(**s, c, i, t); };
  feed_until(3s);
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_FALSE(rows[0].Complete);
  EXPECT_EQ(rows[0].End, rows[0].Start) << "not updated within the first 5 s";
  EXPECT_EQ(rows[0].Start, kBase);
  EXPECT_EQ(rows[0].Path, segment::RelPath("cam", "main", kBase));
  // Camera, stream and day folders 0750, the file 0640.
  struct stat st {};
  for (const std::string& folder : {rec_ + "/cam", rec_ + "/cam/main", path::Dir(FileOf(rows[0]))}) {
    ASSERT_EQ(::stat(folder.c_str(), &st), 0) << folder;
    EXPECT_EQ(st.st_mode & 07777, 0750u) << folder;
  }
  ASSERT_EQ(::stat(FileOf(rows[0]).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(r.Status().SegmentStart, kBase);
  feed_until(7s);
  rows = Rows();
  EXPECT_FALSE(rows[0].Complete);
  EXPECT_GE(rows[0].End - rows[0].Start, 4s) << "updated after a fragment once 5 s have passed";
  EXPECT_GT(rows[0].Bytes, 100'000);
  EXPECT_LE(rows[0].Bytes, static_cast<std::int64_t>(std::filesystem::file_size(FileOf(rows[0]))));
  Feed(**s, c, 0, i);
  (*s)->Close();
  rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].Complete);
  EXPECT_NEAR(static_cast<double>((rows[0].End - rows[0].Start).count()) / 1e9, 13, 0.05);
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(completed[0], rows[0]);

}

// A folder that refuses, and a camera with a name that is taken for five milliseconds.
class FailingStorage final : public Storage {
 public:
  Result<std::string> DirFor(const std::vector<std::int64_t>&) override {
    return Fail(WrapAs(storage::ErrFolderUnavailable, "recordings folder is not available: /gone does not exist"));
  }
  std::string RootFor(std::string_view folder) override { return std::string(folder); }
};

TEST_F(SessionTest, ReportsFolderAndNameFailures) {
  const Capture c = Record(dir_, H264Aac(50, 0), 5);
  FailingStorage failing;
  Config cfg = BaseConfig();
  cfg.Storage = &failing;
  {
    Recorder r(cfg);
    RecordAll(r, c);
    EXPECT_EQ(r.Status().LastError, "recordings folder is not available: /gone does not exist");
    EXPECT_FALSE(r.Status().Recording);
  }
  EXPECT_TRUE(Rows().empty());
  EXPECT_EQ(LogLines().size(), 1u) << "the same error is logged once a minute";
  ASSERT_FALSE(LogLines().empty());
  EXPECT_TRUE(LogLines()[0].ends_with(
      "camera \"cam\" main: recording: recordings folder is not available: /gone does not exist"));
  {
    // Every key frame tries again: the time of the error moves, the log waits a minute.
    Recorder r(cfg);
    auto s = r.NewSession(c.description, {.worker = false});
    ASSERT_TRUE(s);
    Feed(**s, c);
    EXPECT_EQ(r.Status().LastErrorAt, kBase + 4s);
    std::size_t one_key_frame = 0;  // the packets before the second key frame, at 2 s
    while (c.time_ns[one_key_frame] < 1'900'000'000) ++one_key_frame;
    offset_ = 59s;
    // A new connection: in the old session 54 s without video would be a pause.
    s = r.NewSession(c.description, {.worker = false});
    ASSERT_TRUE(s);
    Feed(**s, c, 0, 0, one_key_frame);
    EXPECT_EQ(r.Status().LastErrorAt, kBase + 59s);
    EXPECT_EQ(LogLines().size(), 2u) << "a new recorder logs again, then not within 59 s";
    offset_ = 60s;
    Feed(**s, c, 0, 0, one_key_frame);
    EXPECT_EQ(r.Status().LastErrorAt, kBase + 60s);
    (*s)->Close();
    offset_ = {};
  }
  EXPECT_EQ(LogLines().size(), 3u) << "logged again once 60 s have passed";

  // Names taken for the first four tries: the start moves by 1 ms per try.
  for (int ms = 0; ms < 4; ++ms) {
    const std::string taken = rec_ + "/" + segment::RelPath("cam", "main", kBase + ms * 1ms);
    ASSERT_TRUE(MkdirAll(path::Dir(taken), 0750));
    ASSERT_TRUE(WriteFile(taken, "", 0640));
  }
  Recorder r(BaseConfig());
  RecordAll(r, c);
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Start, kBase + 4ms);
  EXPECT_EQ(rows[0].Path, segment::RelPath("cam", "main", kBase + 4ms));
  ASSERT_TRUE(store_->DeleteSegment(Context(), rows[0].ID));

  // A fifth taken name gives up.
  const std::string taken = rec_ + "/" + segment::RelPath("cam", "main", kBase + 4ms);
  ASSERT_TRUE(WriteFile(taken, "", 0640));
  Recorder r2(BaseConfig());
  auto s = r2.NewSession(c.description, {.worker = false});
  ASSERT_TRUE(s);
  std::size_t first_group = 0;  // up to the second key frame, at 2 s
  while (c.time_ns[first_group] < 1'900'000'000) ++first_group;
  Feed(**s, c, 0, 0, first_group);
  (*s)->Close();
  EXPECT_TRUE(Rows().empty());
  EXPECT_TRUE(r2.Status().LastError.starts_with("create segment: ")) << r2.Status().LastError;
}

// Files may not grow past a limit: every segment meets a failed write, which
// must leave no torn fragment in a completed recording.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    std::signal(SIGXFSZ, SIG_IGN);
    EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &old_), 0);
    rlimit limit = old_;
    limit.rlim_cur = bytes;
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  }
  ~FileSizeLimit() { ::setrlimit(RLIMIT_FSIZE, &old_); }

 private:
  rlimit old_{};
};

TEST_F(SessionTest, FailedWriteCompletesOnlyWholeFragments) {
  const Capture c = Record(dir_, H264Aac(50, 0, "640x480"), 12);
  segment_length_ = 60s;
  Recorder r(BaseConfig());
  // The limit binds the database's files too: start its write-ahead log empty
  // (it holds the whole schema after the first open), so that only segment
  // files reach the limit.
  ASSERT_EQ(store::testing::Sqlite3(dir_.path() + "/db.sqlite", "PRAGMA wal_checkpoint(TRUNCATE);").exit_code, 0);
  {
    FileSizeLimit limit(300'000);
    RecordAll(r, c);
  }
  bool logged = false, store_refused = false;
  for (const auto& line : LogLines()) {
    logged = logged || line.find("recording: write cam/main/") != std::string::npos;
    store_refused = store_refused || line.find("recording: disk I/O error") != std::string::npos;
  }
  EXPECT_TRUE(logged);
  auto rows = Rows();
  ASSERT_GE(rows.size(), 2u);
  ASSERT_TRUE(rows.front().Complete) << "the first file, cut by the limit, is completed with its whole fragments";
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Path);
    if (!row.Complete) {
      // The limit binds the database's log too: a completion it refused is
      // left to recovery, which is tested on its own.
      EXPECT_TRUE(store_refused);
      continue;
    }
    auto scan = segment::ScanFile(FileOf(row));
    ASSERT_TRUE(scan) << scan.error().what();
    EXPECT_FALSE(scan->second.truncated);
    EXPECT_GT(scan->second.fragments, 0);
    EXPECT_EQ(scan->second.valid_size, row.Bytes);
    EXPECT_EQ(static_cast<std::int64_t>(std::filesystem::file_size(FileOf(row))), row.Bytes);
    EXPECT_EQ(row.End - row.Start, scan->second.duration);
    ExpectDecodes(FileOf(row));
  }
}

TEST_F(SessionTest, SegmentWithoutFragmentsLeavesNothing) {
  // The header fits, no fragment does: each segment is closed before its
  // first fragment, and its file and row go.
  const Capture c = Record(dir_, H264Aac(50, 0, "640x480"), 5);
  Recorder r(BaseConfig());
  {
    FileSizeLimit limit(2'000);
    RecordAll(r, c);
  }
  EXPECT_TRUE(Rows().empty());
  std::size_t files = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(rec_))
    if (e.path().extension() == ".mp4") ++files;
  EXPECT_EQ(files, 0u);
  EXPECT_FALSE(r.Status().LastError.empty());
  EXPECT_FALSE(r.Status().Recording);
}

TEST_F(SessionTest, LossSkipsFramesUntilTheNextKeyFrame) {
  const Capture c = Record(dir_, H264Aac(50, 0), 12);
  Recorder r(BaseConfig());
  auto s = r.NewSession(c.description, {.worker = false});
  ASSERT_TRUE(s);
  // Lose a packet at about 5 s: the rest of the group is skipped.
  std::size_t cut = 0;
  while (c.time_ns[cut] < 5'000'000'000) ++cut;
  while (!c.packets[cut].video) ++cut;
  Feed(**s, c, 0, 0, cut);
  (*s)->PacketsLost();
  Feed(**s, c, 0, cut + 1);
  (*s)->Close();
  const auto status = r.Status();
  EXPECT_GE(status.FramesSkipped, 20u);
  EXPECT_LE(status.FramesSkipped, 26u) << "up to the key frame at 6 s";
  ASSERT_TRUE(status.RecordedPercent);
  EXPECT_LT(*status.RecordedPercent, 100);
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 2u) << "a new segment opens at the key frame after the loss";
  for (const auto& row : rows) ExpectDecodes(FileOf(row));
}

TEST_F(SessionTest, KeepDamagedWritesTheRestOfTheGroupUnlessItsLastTenth) {
  // Key frames every 2 s; a loss just before a frame of the group at 4 s.
  const Capture c = Record(dir_, H264Aac(50, 0), 8);
  segment_length_ = 60s;
  struct Case {
    Duration after_key;
    std::uint64_t skipped;
  } cases[] = {{1s, 0}, {1900ms, 2}};  // 1.92 s and 1.96 s are dropped: 1.9 s is past 9/10 of 2 s
  for (const Case& k : cases) {
    SCOPED_TRACE(FormatDuration(k.after_key));
    Config cfg = BaseConfig();
    cfg.KeepDamaged = true;
    Recorder r(cfg);
    auto s = r.NewSession(c.description, {.worker = false});
    ASSERT_TRUE(s);
    const std::int64_t at_pts = segment::Ticks(4s + k.after_key, 90000);
    std::size_t at = 0;
    while (!(c.packets[at].video && c.packets[at].pts >= at_pts)) ++at;
    Feed(**s, c, 0, 0, at);
    (*s)->PacketsLost();
    Feed(**s, c, 0, at);
    (*s)->Close();
    EXPECT_EQ(r.Status().FramesSkipped, k.skipped);
    auto rows = Rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(ProbeVideo(FileOf(rows[0])).size(), 8u * 25 - k.skipped);
    ExpectDecodes(FileOf(rows[0]));
    ASSERT_TRUE(store_->DeleteSegment(Context(), rows[0].ID));
  }
}

// The same capture twice, the second pass sent right after the first but
// with the timestamps of the first: a camera whose encoder restarted.
Capture Twice(const Capture& once, Duration length) {
  Capture c = once;
  std::uint16_t seq[2] = {0, 0};
  for (Packet& p : c.packets) p.rtp.sequence_number = seq[p.video ? 0 : 1]++;
  for (std::size_t i = 0; i < once.packets.size(); ++i) {
    Packet p = once.packets[i];
    p.rtp.sequence_number = seq[p.video ? 0 : 1]++;
    c.packets.push_back(p);
    c.time_ns.push_back(once.time_ns[i] + length.count());
  }
  return c;
}


TEST_F(SessionTest, TimestampsJumpingBackStartANewSegment) {
  const Capture c = Twice(Record(dir_, H264Aac(50, 0), 10), 10s);
  segment_length_ = 60s;
  Recorder r(BaseConfig());
  RecordAll(r, c);
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 2u) << "the jump ends the first segment";
  Duration recorded{};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Path);
    EXPECT_TRUE(row.Complete);
    recorded += row.End - row.Start;
    const auto frames = ProbeVideo(FileOf(row));
    ASSERT_EQ(frames.size(), 250u);
    EXPECT_TRUE(frames.front().key);
    for (std::size_t f = 1; f < frames.size(); ++f)
      ASSERT_NEAR(frames[f].dts - frames[f - 1].dts, 0.04, 0.001) << "frame " << f;
    EXPECT_GE(AudioSeconds(FileOf(row)), 9.9) << "audio of the second pass is kept";
    ExpectDecodes(FileOf(row));
  }
  EXPECT_LT(std::abs((recorded - 20s).count()), Duration(100ms).count()) << FormatDuration(recorded);
  EXPECT_LT(std::abs((rows[1].Start - rows[0].End).count()), Duration(kFrame).count())
      << "the second pass is placed where it arrived";
}

// The capture as a camera sends it whose packets leave at `sent`(index)
// nanoseconds from the start instead.
Capture Resent(const Capture& c, const std::function<std::int64_t(std::size_t)>& sent) {
  std::vector<std::size_t> order(c.packets.size());
  std::vector<std::int64_t> at(c.packets.size());
  for (std::size_t i = 0; i < c.packets.size(); ++i) {
    order[i] = i;
    at[i] = sent(i);
  }
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return at[a] < at[b]; });
  Capture out = c;
  for (std::size_t i = 0; i < order.size(); ++i) {
    out.packets[i] = c.packets[order[i]];
    out.time_ns[i] = at[order[i]];
  }
  return out;
}

// The camera stops sending media at `at` for `pause`, its session still up;
// `stamped`: its timestamps move on by the pause, else they continue.
Capture Paused(const Capture& once, Duration at, Duration pause, bool stamped) {
  Capture c = once;
  for (std::size_t i = 0; i < c.packets.size(); ++i) {
    if (c.time_ns[i] < at.count()) continue;
    c.time_ns[i] += pause.count();
    if (stamped) c.packets[i].pts += pause.count() / 1'000'000'000 * (c.packets[i].video ? 90000 : 48000);
  }
  return c;
}

// The video of each file is whole and placed: no frame lasts longer than a
// frame, the row is as long as the video's span (within a frame), the audio
// lies within that span (up to one audio frame past its end); `joined`: each
// row starts where the one before ends, within one audio frame.
void CheckTimes(const std::vector<store::Segment>& rows, const std::function<std::string(const store::Segment&)>& file_of,
                Duration audio_frame, bool joined) {
  const double frame = std::chrono::duration<double>(kFrame).count();
  const double audio = std::chrono::duration<double>(audio_frame).count();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].Path);
    const std::string file = file_of(rows[i]);
    ExpectDecodes(file);
    const auto frames = ProbeVideo(file);
    ASSERT_FALSE(frames.empty());
    for (std::size_t f = 1; f < frames.size(); ++f)
      ASSERT_LE(frames[f].dts - frames[f - 1].dts, frame + 0.001) << "frame " << f;
    const double video_end = frames.back().dts + frame;
    const double length = std::chrono::duration<double>(rows[i].End - rows[i].Start).count();
    EXPECT_NEAR(length, video_end - frames.front().dts, frame + 0.001) << "the row is its video";
    for (const auto& a : testing::ProbeAudio(file)) {
      ASSERT_GE(a.pts, frames.front().dts - 0.001);
      ASSERT_LE(a.pts + a.duration, video_end + audio + 0.001);
    }
    if (joined && i + 1 < rows.size()) {
      const Duration gap = rows[i + 1].Start - rows[i].End;
      EXPECT_LE(std::abs(gap.count()), Duration(audio_frame).count() + 1'000'000) << FormatDuration(gap);
    }
  }
}

TEST_F(SessionTest, APauseInTheMediaIsABreak) {
  const Capture once = Record(dir_, H264Aac(50, 0), 10);
  segment_length_ = 60s;
  const struct {
    const char* name;
    bool stamped;
  } cases[] = {{"timestamps moved on by the pause", true}, {"timestamps continued", false}};
  const Duration aac_frame = 1024 * 1'000'000'000LL / 48000 * 1ns;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.emplace();
    offset_ += 1h;  // files of their own
    Recorder r(BaseConfig());
    // 20 s without media from 5.02 s on, in the middle of a key-frame group.
    RecordAll(r, Paused(once, 5020ms, 20s, c.stamped));
    auto rows = Rows();
    ASSERT_EQ(rows.size(), 2u) << "the pause ends the first segment";
    CheckTimes(rows, [&](const store::Segment& row) { return FileOf(row); }, aac_frame, false);
    EXPECT_GE(rows[0].End - rows[0].Start, 5040ms) << "the last frame before the pause lasts one frame";
    EXPECT_LE(rows[0].End - rows[0].Start, 5040ms + aac_frame);
    EXPECT_EQ(rows[1].Start - kBase - offset_, 26s) << "the next key frame, placed where it arrived";
    bool logged = false;
    for (const auto& line : LogLines()) logged = logged || line.find("sent no video for 20") != std::string::npos;
    EXPECT_TRUE(logged);
    for (const auto& row : rows) ASSERT_TRUE(store_->DeleteSegment(Context(), row.ID));
  }
}

// The capture with the timestamps of every packet sent from `at` on moved
// by `jump`, sent as before: a camera whose clock jumps, its media flowing on.
Capture Jumped(const Capture& once, Duration at, Duration jump) {
  Capture c = once;
  for (std::size_t i = 0; i < c.packets.size(); ++i) {
    if (c.time_ns[i] < at.count()) continue;
    const std::int64_t ticks = jump.count() * (c.packets[i].video ? 90000 : 48000) / 1'000'000'000;
    c.packets[i].pts += ticks;
    c.packets[i].rtp.timestamp += static_cast<std::uint32_t>(ticks);
  }
  return c;
}

// The capture whose video timestamps stand still for `length` from `at` on.
Capture Frozen(const Capture& once, Duration at, Duration length) {
  Capture c = once;
  std::optional<std::pair<std::int64_t, std::uint32_t>> still;
  for (std::size_t i = 0; i < c.packets.size(); ++i) {
    Packet& p = c.packets[i];
    if (!p.video || c.time_ns[i] < at.count() || c.time_ns[i] >= (at + length).count()) continue;
    if (!still) still.emplace(p.pts, p.rtp.timestamp);
    p.pts = still->first;
    p.rtp.timestamp = still->second;
  }
  return c;
}

// Notes, for each segment opened, when the packet that completed its first
// frame arrived and when it left the camera.
class NotedStorage final : public Storage {
 public:
  NotedStorage(Storage& real, const Time& now, const Time& sent) : real_(real), now_(now), sent_(sent) {}
  Result<std::string> DirFor(const std::vector<std::int64_t>& ids) override {
    opens.push_back({now_, sent_});
    return real_.DirFor(ids);
  }
  std::string RootFor(std::string_view folder) override { return real_.RootFor(folder); }
  struct Open {
    Time arrived, sent;
  };
  std::vector<Open> opens;

 private:
  Storage& real_;
  const Time& now_;
  const Time& sent_;
};

// Cameras whose clocks jump by a few seconds while their media flows on, one
// whose clock stands still, and one that really pauses: no file holds frames
// squeezed together or a frame stretched over time that was not recorded,
// each row starts when its first frame came, its audio with its video.
TEST_F(SessionTest, ATimeLineThatJumpsIsCutAndAPauseStaysAPause) {
  const Capture once = Record(dir_, H264Aac(50, 0), 10);
  segment_length_ = 60s;
  const Duration aac_frame = 1024 * 1'000'000'000LL / 48000 * 1ns;
  const auto after = [](std::int64_t sent) {  // reads that take what came in the last 250 ms
    constexpr std::int64_t kBatch = 250'000'000;
    return (sent / kBatch + 1) * kBatch;
  };
  const struct {
    std::string name;
    Capture capture;
    std::size_t rows;
    Duration pause;      // the longest frame may last this much more than a frame
    bool batched;        // arrivals after 5 s come in batched reads
    bool frozen = false;
  } cases[] = {
      {"-3 s", Jumped(once, 5020ms, -3s), 2, {}, false},
      {"-2 s", Jumped(once, 5020ms, -2s), 2, {}, false},
      {"-1 s", Jumped(once, 5020ms, -1s), 2, {}, false},
      {"+1 s", Jumped(once, 5020ms, 1s), 2, {}, false},
      {"+2 s", Jumped(once, 5020ms, 2s), 2, {}, false},
      {"+3 s", Jumped(once, 5020ms, 3s), 2, {}, false},
      {"a pause of 2 s", Paused(once, 5020ms, 2s, true), 1, 2s, false},
      {"frozen for 2 s", Frozen(once, 3020ms, 2s), 2, {}, false, true},
      {"+2 s, then batched reads", Jumped(once, 5020ms, 2s), 2, {}, true},
      {"a pause of 6 s, then batched reads", Paused(once, 5020ms, 6s, true), 2, {}, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    offset_ += 1h;  // files of their own
    arrive_ = nullptr;
    if (k.batched) arrive_ = [&](std::int64_t sent) { return sent < 5'000'000'000 ? sent : after(sent); };
    NotedStorage noted(*folders_, now_, sent_);
    Config cfg = BaseConfig();
    cfg.Storage = &noted;
    Recorder r(cfg);
    RecordAll(r, k.capture);
    auto rows = Rows();
    EXPECT_EQ(rows.size(), k.rows);
    ASSERT_EQ(noted.opens.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      SCOPED_TRACE(rows[i].Path);
      const std::string file = FileOf(rows[i]);
      ExpectDecodes(file);
      const auto frames = ProbeVideo(file);
      ASSERT_FALSE(frames.empty());
      double longest = 0;
      int squeezed = 0, stretched = 0;
      for (std::size_t f = 1; f < frames.size(); ++f) {
        const double step = frames[f].dts - frames[f - 1].dts;
        squeezed += step < 0.001;
        stretched += step > std::chrono::duration<double>(kFrame + k.pause).count() + 0.001;
        longest = std::max(longest, step);
      }
      EXPECT_EQ(squeezed, 0) << "frames less than 1 ms apart";
      EXPECT_EQ(stretched, 0) << "frames longer than the pause and a frame; the longest " << longest << " s";
      if (k.pause > Duration::zero()) {
        EXPECT_GE(longest, std::chrono::duration<double>(k.pause).count()) << "the pause stays a pause";
      }
      const Duration late = rows[i].Start - noted.opens[i].arrived;
      EXPECT_LE(std::abs(late.count()), Duration(500ms).count()) << "the row starts " << FormatDuration(late) << " after its first frame came";
      if (k.batched) {
        const Duration sent = rows[i].Start - noted.opens[i].sent;
        EXPECT_LE(std::abs(sent.count()), Duration(kFrame + 10ms).count())
            << "the row starts " << FormatDuration(sent) << " after its first frame was sent";
      }
      const double video_end = frames.back().dts + std::chrono::duration<double>(kFrame).count();
      const auto audio = testing::ProbeAudio(file);
      ASSERT_FALSE(audio.empty());
      const double audio_frame = std::chrono::duration<double>(aac_frame).count();
      EXPECT_NEAR(audio.front().pts, frames.front().dts, audio_frame + 0.001) << "the audio starts with its video";
      EXPECT_NEAR(audio.back().pts + audio.back().duration, video_end, audio_frame + 0.001)
          << "the audio ends with its video";
    }
    const auto status = r.Status();
    if (k.frozen) {
      EXPECT_NE(status.LastError.find("stopped advancing"), std::string::npos) << status.LastError;
      EXPECT_GE(status.FramesSkipped, 45u) << "the frames of the still clock are dropped and counted";
    } else {
      EXPECT_EQ(status.FramesSkipped, 0u);
    }
    for (const auto& row : rows) ASSERT_TRUE(store_->DeleteSegment(Context(), row.ID));
  }
  arrive_ = nullptr;
}

// A camera whose media stops while its session stays up: the status says so
// once the stall is longer than a pause may be, not only when media comes back.
TEST_F(SessionTest, AStallShowsInTheStatusWhileItLasts) {
  const Capture c = Record(dir_, H264Aac(50, 0), 6);
  Recorder r(BaseConfig());
  auto s = r.NewSession(c.description, {.worker = false});
  ASSERT_TRUE(s) << s.error().what();
  std::size_t next = 0;
  FeedUntil(**s, c, next, 3s);
  ASSERT_TRUE(r.Status().Recording);
  now_ += 4s;  // the worker's ticks find nothing queued
  while ((*s)->Step()) {
  }
  EXPECT_TRUE(r.Status().Recording) << "4 s without media may still be a pause";
  EXPECT_EQ(r.Status().LastError, "");
  now_ += 2s;
  while ((*s)->Step()) {
  }
  EXPECT_FALSE(r.Status().Recording);
  EXPECT_EQ(r.Status().LastError, "the camera has sent no video for 6s; recording resumes at the next key frame once it does");
  offset_ = 8s;  // it resumes
  Feed(**s, c, 0, next);
  EXPECT_TRUE(r.Status().Recording);
  EXPECT_NE(r.Status().LastError.find("the camera sent no video for 8"), std::string::npos) << r.Status().LastError;
  (*s)->Close();
  offset_ = {};
  EXPECT_EQ(Rows().size(), 2u);
}

// Video that leaves the camera later than its audio: a fixed delay, and an
// encoder that falls behind (2 of every 5 frames' time a second). The audio
// goes into the file holding the video of its moment or is dropped; it is
// never written twice or far from its video.
TEST_F(SessionTest, AudioOfLateVideoStaysWithItsVideo) {
  const Capture c = Record(dir_, H264Aac(50, 0), 25);
  const Duration aac_frame = 1024 * 1'000'000'000LL / 48000 * 1ns;
  const struct {
    const char* name;
    Duration delay;
    double slow;
  } cases[] = {{"3 s late", 3s, 1}, {"falling behind", 0s, 2.5}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    log_.emplace();
    offset_ += 1h;  // files of their own
    const std::size_t audio_sent =
        static_cast<std::size_t>(std::count_if(c.packets.begin(), c.packets.end(), [](const Packet& p) { return !p.video; }));
    const Capture late = Resent(c, [&](std::size_t i) {
      return c.packets[i].video ? static_cast<std::int64_t>(static_cast<double>(c.time_ns[i]) * k.slow) + k.delay.count()
                                : c.time_ns[i];
    });
    Recorder r(BaseConfig());
    RecordAll(r, late);
    auto rows = Rows();
    ASSERT_EQ(rows.size(), 3u);
    CheckTimes(rows, [&](const store::Segment& row) { return FileOf(row); }, aac_frame, true);
    std::size_t audio_written = 0;
    for (const auto& row : rows) {
      const auto audio = testing::ProbeAudio(FileOf(row));
      audio_written += audio.size();
      if (k.slow == 1) {
        ASSERT_FALSE(audio.empty());
        EXPECT_LT(audio.front().pts, std::chrono::duration<double>(aac_frame).count())
            << "the audio that came before the video is placed with it";
        EXPECT_NEAR(AudioSeconds(FileOf(row)), std::chrono::duration<double>(row.End - row.Start).count(), 0.05);
      }
    }
    EXPECT_LE(audio_written, audio_sent) << "no audio is written twice";
    if (k.slow > 1) {
      EXPECT_LT(audio_written, audio_sent / 2) << "audio too far ahead of the video is dropped";
      bool logged = false;
      for (const auto& line : LogLines()) logged = logged || line.find("ahead of the video") != std::string::npos;
      EXPECT_TRUE(logged);
    }
    for (const auto& row : rows) ASSERT_TRUE(store_->DeleteSegment(Context(), row.ID));
  }
}

// DirFor answers `ok` times, then refuses.
class StorageFailingLater final : public Storage {
 public:
  StorageFailingLater(Storage& real, int ok) : real_(real), ok_(ok) {}
  Result<std::string> DirFor(const std::vector<std::int64_t>& ids) override {
    if (ok_-- > 0) return real_.DirFor(ids);
    return Fail(WrapAs(storage::ErrFolderUnavailable, "recordings folder is not available: /gone does not exist"));
  }
  std::string RootFor(std::string_view folder) override { return real_.RootFor(folder); }

 private:
  Storage& real_;
  int ok_;
};

TEST_F(SessionTest, AFailedOpenAfterALengthCutShowsNothingRecording) {
  const Capture c = Record(dir_, H264Aac(50, 0), 14);
  StorageFailingLater failing(*folders_, 1);
  Config cfg = BaseConfig();
  cfg.Storage = &failing;
  Recorder r(cfg);
  auto s = r.NewSession(c.description, {.worker = false});
  ASSERT_TRUE(s);
  std::size_t after_cut = 0;  // the key frame at 10 s cuts; the next segment cannot open
  while (c.time_ns[after_cut] < 10'500'000'000) ++after_cut;
  Feed(**s, c, 0, 0, after_cut);
  EXPECT_EQ(r.Status().LastError, "recordings folder is not available: /gone does not exist");
  EXPECT_FALSE(r.Status().Recording);
  EXPECT_TRUE(IsZero(r.Status().SegmentStart));
  Feed(**s, c, 0, after_cut);
  (*s)->Close();
  EXPECT_FALSE(r.Status().Recording);
  EXPECT_TRUE(IsZero(r.Status().SegmentStart));
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].Complete) << "the tail still ends its file";
}

TEST_F(SessionTest, AWindowClosingDuringALengthCutShowsNothingRecording) {
  // The schedule is asked again when a second has passed since it last was,
  // and closing a file can take that long on a busy machine: the window may
  // close between the cut, which expects the next file to follow, and the
  // opening of that file.
  Encoding video_only = H264Aac(50, 0);
  video_only.audio.clear();
  video_only.audio_format.reset();
  const Capture c = Record(dir_, video_only, 14);
  Config cfg = BaseConfig();
  std::int64_t calls = 0;
  cfg.Now = [&] { return now_ + Duration(++calls * 1s); };  // every check finds the last one stale
  cfg.Active = [&](Time) {
    for (const auto& row : Rows())
      if (row.Complete) return false;  // closes as the first file is finished
    return true;
  };
  Recorder r(cfg);
  auto s = r.NewSession(c.description, {.worker = false});
  ASSERT_TRUE(s);
  Feed(**s, c);
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].Complete);
  EXPECT_FALSE(r.Status().Recording) << "nothing has been recorded since the window closed";
  (*s)->Close();
}

TEST_F(SessionTest, AFailedSyncLeavesTheRowForRecovery) {
  const Capture c = Record(dir_, H264Aac(50, 0), 5);
  segment_length_ = 60s;
  Recorder r(BaseConfig());
  auto s = r.NewSession(c.description, {.worker = false});
  ASSERT_TRUE(s);
  Feed(**s, c);
  {
    FailSegmentSyncs failing;
    (*s)->Close();
  }
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_FALSE(rows[0].Complete) << "the file may not be on the disk";
  EXPECT_TRUE(r.Status().LastError.starts_with("close cam/main/")) << r.Status().LastError;
  EXPECT_NE(r.Status().LastError.find("sync"), std::string::npos) << r.Status().LastError;
  EXPECT_FALSE(r.Status().Recording);
}

// The recordings folder as the storage serves it, counting the segments
// the recorder opens there.
class CountingStorage final : public Storage {
 public:
  explicit CountingStorage(Storage& real) : real_(real) {}
  Result<std::string> DirFor(const std::vector<std::int64_t>& ids) override {
    ++opens;
    return real_.DirFor(ids);
  }
  std::string RootFor(std::string_view folder) override { return real_.RootFor(folder); }
  std::optional<std::uint64_t> FreeBytes(const std::string&) override { return free; }
  int opens = 0;
  std::optional<std::uint64_t> free;  // what the volume reports; none: unknown

 private:
  Storage& real_;
};

TEST_F(SessionTest, AFullDiskIsLoggedOnceAndNotAskedAtEveryKeyFrame) {
  // Key frames every 2 s; the disk takes a header, never a fragment, for
  // the first 40 s, then has room again.
  const Capture c = Record(dir_, H264Aac(50, 0), 60);
  segment_length_ = 60s;
  CountingStorage counting(*folders_);
  Config cfg = BaseConfig();
  cfg.Storage = &counting;
  Recorder r(cfg);
  auto s = r.NewSession(c.description, {.worker = false});
  ASSERT_TRUE(s);
  std::size_t next = 0;
  {
    FullDisk full(4096);
    FeedUntil(**s, c, next, 40s);
  }
  EXPECT_EQ(LogLines().size(), 1u) << "one kind of failure, whatever file it names";
  ASSERT_FALSE(LogLines().empty());
  EXPECT_NE(LogLines()[0].find("no space left on device"), std::string::npos) << LogLines()[0];
  // Tries at 0, 2, 4, 8, 16 and 32 s (waits of 1, 2, 4, 8 and 16 s), not at
  // each of the 20 key frames.
  EXPECT_LE(counting.opens, 6);
  EXPECT_TRUE(Rows().empty()) << "nothing reached the disk";
  EXPECT_FALSE(r.Status().Recording);
  // Room again: the next try, at most 30 s after the last, records.
  Feed(**s, c, 0, next);
  (*s)->Close();
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].Complete);
  EXPECT_LE(rows[0].Start, kBase + 60s - 10s);
  ExpectDecodes(FileOf(rows[0]));
}

TEST_F(SessionTest, ASegmentThatLostItsFirstFragmentIsNotKept) {
  // Key frames every second. The first fragment (a second of video) does
  // not fit on the disk, the lone frame that Close still writes does: kept,
  // its row would start a second before its only frame.
  const Capture c = Record(dir_, H264Aac(25, 0), 4);
  Recorder r(BaseConfig());
  {
    FullDisk full(20'000);
    RecordAll(r, c);
  }
  for (const auto& row : Rows()) {
    SCOPED_TRACE(row.Path);
    const auto frames = ProbeVideo(FileOf(row));
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.front().dts, 0.0) << "the row starts at its first frame";
  }
  EXPECT_TRUE(Rows().empty());
  std::size_t files = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(rec_))
    if (e.path().extension() == ".mp4") ++files;
  EXPECT_EQ(files, 0u);
}

TEST_F(SessionTest, AFullDiskEndsTheFileAtItsLastWholeFragment) {
  // Key frames every second; the fragment of 4-5 s does not fit. The key
  // frame at 5 s, held back for the next fragment, fits, but written after
  // the lost second it would be a 1 s still at the file's end.
  const Capture c = Record(dir_, H264Aac(25, 0), 6);
  Recorder r(BaseConfig());
  auto s = r.NewSession(c.description, {.worker = false});
  ASSERT_TRUE(s);
  std::size_t next = 0;
  FeedUntil(**s, c, next, 4500ms);
  {
    FullDisk full(20'000);
    FeedUntil(**s, c, next, 5500ms);
    (*s)->Close();
  }
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  ASSERT_TRUE(rows[0].Complete);
  const auto frames = ProbeVideo(FileOf(rows[0]));
  ASSERT_FALSE(frames.empty());
  for (std::size_t f = 1; f < frames.size(); ++f)
    EXPECT_NEAR(frames[f].dts - frames[f - 1].dts, 0.04, 0.005) << "frame " << f;
  EXPECT_NEAR(frames.back().dts, 3.96, 0.005) << "the file ends with the last fragment that reached the disk";
  EXPECT_NEAR(std::chrono::duration<double>(rows[0].End - rows[0].Start).count(), 4.0, 0.025);
  EXPECT_LE(AudioSeconds(FileOf(rows[0])), 4.0 + 0.025) << "no audio past the video";
  ExpectDecodes(FileOf(rows[0]));
}

TEST_F(SessionTest, RoomOnAFullDiskEndsTheWaitAtTheNextKeyFrame) {
  // Key frames every second. The disk takes a header, never a fragment: by
  // 20 s the wait between tries has grown to 16 s. At 25 s retention has
  // freed space: recording resumes at the next key frame, not at 36 s.
  const Capture c = Record(dir_, H264Aac(25, 0), 30);
  segment_length_ = 60s;
  CountingStorage storage(*folders_);
  storage.free = 1000;
  Config cfg = BaseConfig();
  cfg.Storage = &storage;
  Recorder r(cfg);
  auto s = r.NewSession(c.description, {.worker = false});
  ASSERT_TRUE(s);
  std::size_t next = 0;
  {
    FullDisk full(4096);
    FeedUntil(**s, c, next, 25s);
    EXPECT_TRUE(Rows().empty());
    storage.free = 1000 + (100 << 20);
  }
  FeedUntil(**s, c, next, 30s);
  (*s)->Close();
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].Complete);
  EXPECT_LE(rows[0].Start, kBase + 26s + kFrame) << "at most a key-frame interval is lost";
}

TEST_F(SessionTest, ACompletionTheStoreRefusedIsRetriedOnceItAnswers) {
  const Capture c = Record(dir_, H264Aac(50, 0), 25);
  std::vector<store::Segment> completed;
  Config cfg = BaseConfig();
  cfg.OnComplete = [&](const store::Segment& row) { completed.push_back(row); };
  Recorder r(cfg);
  auto s = r.NewSession(c.description, {.worker = false});
  ASSERT_TRUE(s);
  std::size_t i = 0;
  auto feed_until = [&](Duration t) { FeedUntil(**s, c, i, t); };
  const std::string db = dir_.path() + "/db.sqlite";
  feed_until(9s);
  // The store refuses every row update around the first cut, at 10 s.
  ASSERT_EQ(store::testing::Sqlite3(db, "CREATE TRIGGER refuse BEFORE UPDATE ON segments "
                                        "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END;")
                .exit_code,
            0);
  feed_until(12s);
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_FALSE(rows[0].Complete);
  EXPECT_TRUE(completed.empty());
  EXPECT_NE(r.Status().LastError.find("database or disk is full"), std::string::npos) << r.Status().LastError;
  ASSERT_EQ(store::testing::Sqlite3(db, "DROP TRIGGER refuse;").exit_code, 0);
  feed_until(20s);  // the store answers again: within 5 s the row is complete
  rows = Rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_TRUE(rows[0].Complete);
  EXPECT_GE(rows[0].End - rows[0].Start, 10s);
  EXPECT_LT(rows[0].End - rows[0].Start, 10s + kFrame + kFrame);
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(completed[0], rows[0]);
  Feed(**s, c, 0, i);
  (*s)->Close();
}

// Cameras send the audio of a moment ahead of its video, which leaves the
// encoder later: the audio past a cut must still go into the next file.
TEST_F(SessionTest, AudioAheadOfTheVideoStaysWithinOneFrameOfTheCut) {
  const Capture c = Record(dir_, H264Aac(50, 0), 25);
  const Capture late =
      Resent(c, [&](std::size_t i) { return c.time_ns[i] + (c.packets[i].video ? 240'000'000 : 0); });
  Recorder r(BaseConfig());
  auto s = r.NewSession(late.description, {.worker = false});
  ASSERT_TRUE(s);
  Feed(**s, late);
  (*s)->Close();
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 3u);
  const Duration aac_frame = 1024 * 1'000'000'000LL / 48000 * 1ns;
  for (int i = 0; i < 2; ++i) {
    const Duration over = rows[i].End - rows[i + 1].Start;
    EXPECT_GE(over, 0ms) << i;
    EXPECT_LT(over, aac_frame) << i << ": " << FormatDuration(over);
    EXPECT_GE(AudioSeconds(FileOf(rows[i])), 9.98) << "audio up to the cut stays in the old file";
  }
  CheckRecording(rows, "h264,aac", 10s, 2s, kFrame, aac_frame);
}

TEST(RecorderSession, ChoosesTracks) {
  struct Case {
    const char* name;
    std::vector<std::vector<media::Format>> medias;
    std::string want;  // codecs, or the error
  };
  const Case cases[] = {
      {"audio first, then H.265", {{media::OpusFormat(97, 2)}, {media::H265Format(96, {}, {}, {})}}, "h265,opus"},
      {"only audio", {{AacFormat()}}, "no H.264, H.265 or MJPEG video track"},
      {"first video unusable",
       {{media::H264Format(96, {}, {}, 2)}, {media::H264Format(98, {}, {}), media::MjpegFormat()}},
       "h264"},
      {"G.711 and AAC: the first audio", {{media::G711Format(false)}, {AacFormat()}, {media::MjpegFormat()}}, "mjpeg,pcm"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    media::Session d;
    for (const auto& formats : c.medias) {
      media::Media m;
      m.formats = formats;
      d.medias.push_back(m);
    }
    Recorder r(Config{});
    auto s = r.NewSession(d, {.worker = false});
    if (!c.want.starts_with("no ")) {
      ASSERT_TRUE(s) << s.error().what();
      continue;
    }
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().what(), c.want);
  }
}

TEST(RecorderStatus, JSONLeavesOutWhatIsUnset) {
  Status s;
  EXPECT_EQ(StatusJSON(s), R"({"recording":false,"frames_skipped":0})");
  s.Recording = true;
  s.EventsOnly = true;
  s.SegmentStart = FromUnixNanos(1'700'000'000'500'000'000);
  s.Codecs = "h264,aac";
  s.LastError = "x";
  s.LastErrorAt = FromUnixNanos(1'700'000'001'000'000'000);
  s.RecordedPercent = 66.7;
  s.FramesSkipped = 3;
  s.Video = VideoInfo{.width = 1920, .height = 1080, .fps = 0, .bitrate = 4000000};
  Status whole;
  whole.RecordedPercent = 90;
  whole.Video = VideoInfo{.width = 0, .height = 0, .fps = 25, .bitrate = 0};
  EXPECT_EQ(StatusJSON(whole), R"({"recording":false,"recorded_percent":90,"frames_skipped":0,"video":{"fps":25}})");
  const std::string j = StatusJSON(s);
  const std::string keys[] = {"\"recording\":true",       "\"events_only\":true", "\"segment_start\":\"",
                              "\"codecs\":\"h264,aac\"",  "\"last_error\":\"x\"", "\"last_error_at\":\"",
                              "\"recorded_percent\":66.7", "\"frames_skipped\":3",
                              "\"video\":{\"width\":1920,\"height\":1080,\"bitrate\":4000000}"};
  std::size_t at = 0;
  for (const std::string& k : keys) {
    const std::size_t found = j.find(k, at);
    ASSERT_NE(found, std::string::npos) << k << " in order in " << j;
    at = found;
  }
  EXPECT_NE(j.find(FormatRFC3339NanoLocal(s.SegmentStart)), std::string::npos);
}

// The text writer gives what the tree gives, byte for byte, and leaves the
// error texts out on request.
TEST(RecorderStatus, AppendJSONWritesWhatTheTreeWrites) {
  const Time t = FromUnixNanos(1'700'000'000'500'000'000);
  std::vector<Status> cases(8);
  cases[1] = {.Recording = true, .EventsOnly = true, .SegmentStart = t, .Codecs = "h264,aac", .LastError = "x",
              .LastErrorAt = t + 1s, .RecordedPercent = 66.7, .FramesSkipped = 3,
              .Video = VideoInfo{.width = 1920, .height = 1080, .fps = 0, .bitrate = 4000000}};
  cases[2] = {.RecordedPercent = 90, .Video = VideoInfo{.fps = 25}};
  cases[3] = {.LastError = "quote \" back\\slash\ttab \x01 ctl", .RecordedPercent = 1e20};
  cases[4] = {.LastError = "caf\xc3\xa9 and bad \xff byte", .RecordedPercent = 0.1 + 0.2};
  cases[5] = {.Video = VideoInfo{}};
  cases[6] = {.RecordedPercent = -0.0, .Video = VideoInfo{.fps = 29.97}};
  cases[7] = {.LastErrorAt = t};
  for (const Status& s : cases) {
    std::string out;
    AppendJSON(out, s);
    EXPECT_EQ(out, StatusJSON(s));
    Status trimmed = s;
    trimmed.LastError.clear();
    trimmed.LastErrorAt = Time{};
    out.clear();
    AppendJSON(out, s, false);
    EXPECT_EQ(out, StatusJSON(trimmed));
  }
}

}  // namespace
}  // namespace orvane::recorder
