/*
 * Tests playback from the parsing of its request text up to real players reading it over TLS. The
 * first tests call the parsers, formatters and the frame thinner directly, with fixed times and no
 * server. The rest share a fixture that cuts a generated clip into segment files, enters them in a
 * store and starts a server on a local port; a request then runs from the server through its
 * playback hook to the source, which reads that store and storage. Some tests drive the protocol
 * by hand, others let ffmpeg, ffprobe or GStreamer judge the stream, and two add a fourth file
 * that is still open while it is played.
 */
#include "internal/rtsps/playback.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <future>
#include <fstream>
#include <iterator>
#include <map>
#include <thread>

#include <signal.h>

#include <fmt/format.h>

#include "internal/auth/password.hpp"
#include "internal/mp4/stream_testing.hpp"
#include "internal/testing/temp_dir.hpp"
#include "internal/rtsp/server_testing.hpp"
#include "internal/segment/reader.hpp"
#include "internal/segment/ticks.hpp"
#include "internal/segment/writer.hpp"
#include "internal/tlsutil/config.hpp"
#include "internal/tlsutil/current.hpp"

namespace orvane::rtsps {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// The date becomes a day count from the Unix epoch and the clock parts are added to it, so the
// result is UTC with no time zone involved: At(2024, 5, 1, 10, 0, 0) is 1714557600 s, the number
// used in the queries below.
Time At(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  return Time(std::chrono::sys_days(std::chrono::year(y) / std::chrono::month(mo) / std::chrono::day(d))) +
         std::chrono::hours(h) + std::chrono::minutes(mi) + std::chrono::seconds(s);
}

TEST(PlaybackStart, QueryForms) {
  const Time ten = At(2024, 5, 1, 10, 0, 0);
  struct Case {
    std::string query;
    // Empty when the query must be refused; `error` then holds the whole expected message.
    std::optional<Time> want;
    std::string error;
  };
  // Values are percent-decoded before they are read, in either letter case, and the error quotes
  // the decoded text. An offset is applied: 12:00 at +02:00 is 10:00 UTC. A date and time without
  // any zone is refused rather than taken as UTC, and an empty value counts as missing, not as
  // invalid.
  const Case cases[] = {
      {"start=2024-05-01T10%3A00%3A00Z", ten, ""},
      {"start=20240501T100000Z", ten, ""},
      {"start=1714557600", ten, ""},
      {"start=2024-05-01T12%3a00%3a00%2B02:00", ten, ""},
      {"start=1714557600.5", ten + 500ms, ""},
      {"start=2024-05-01T10:00:00.123456789Z", ten + 123456789ns, ""},
      {"a=b&start=1&start=1714557600", ten, ""},  // the last one counts
      {"start=0", std::nullopt, "invalid start \"0\""},
      {"start=abc", std::nullopt, "invalid start \"abc\""},
      {"start=2024-05-01T10%3A00%3A00", std::nullopt, "invalid start \"2024-05-01T10:00:00\""},
      {"", std::nullopt, "missing start"},
      {"start=", std::nullopt, "missing start"},
      {"other=1", std::nullopt, "missing start"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto got = ParseStart(c.query);
    if (c.want) {
      ASSERT_TRUE(got) << got.error().what();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().what(), c.error);
    }
  }
}

TEST(PlaybackHeaders, ScaleAndClockForms) {
  struct ScaleCase {
    // Empty means that no Scale header is sent at all, which is a different case from a header
    // with empty text.
    std::optional<std::string> header;
    std::optional<double> want;
  };
  // An empty header means normal speed just like an absent one, and blanks around the number are
  // ignored. 32 is the highest speed accepted, so 32 passes and 40 does not.
  const ScaleCase scales[] = {
      {std::nullopt, 1}, {"", 1}, {" 2 ", 2}, {"0.5", 0.5}, {"32", 32}, {"40", std::nullopt},
      {"-1", std::nullopt}, {"0", std::nullopt}, {"fast", std::nullopt},
  };
  for (const auto& c : scales) {
    SCOPED_TRACE(c.header.value_or("(none)"));
    rtsp::Headers h;
    if (c.header) h.Add("Scale", *c.header);
    auto got = ParseScale(h);
    if (c.want) {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_THAT(got.error().what(), HasSubstr("unsupported scale \""));
    }
  }
  EXPECT_EQ(FormatScale(1), "1");
  EXPECT_EQ(FormatScale(0.5), "0.5");
  EXPECT_EQ(FormatScale(16), "16");
  // A value this small is where the usual shortest formatting switches to 1e-05, so it shows that
  // the exponent form is avoided.
  EXPECT_EQ(FormatScale(0.00001), "0.00001");

  const Time t = At(2024, 5, 1, 10, 0, 0) + 250ms;
  EXPECT_EQ(FormatClockStart(t), "20240501T100000.250Z");
  EXPECT_EQ(ParseClockStart("clock=20240501T100000.250Z-"), t);
  // A leading blank and an end time after the dash are both accepted, and the end has no influence
  // on the parsed start.
  EXPECT_EQ(ParseClockStart(" clock=20240501T100000Z-20240501T110000Z"), At(2024, 5, 1, 10, 0, 0));
  EXPECT_EQ(ParseClockStart("npt=0-"), std::nullopt);
  // The dashed date form that a query's "start" may use is not valid in a clock range.
  EXPECT_EQ(ParseClockStart("clock=2024-05-01T10:00:00Z-"), std::nullopt);
}

TEST(PlaybackThinner, BudgetAndKeyFrameLimitAtHighSpeed) {
  // 1920 x 1080 is 2073600 pixels, and 9e8 / 2073600 is about 434, so the cap of 240 applies. The
  // 3840 x 2160 picture below has four times the pixels and gets about 108.5, under the cap.
  EXPECT_EQ(FrameBudget(1920 * 1080), 240);
  EXPECT_EQ(FrameBudget(0), 240);
  EXPECT_NEAR(FrameBudget(3840 * 2160), 9e8 / (3840.0 * 2160), 1e-9);

  // 1080p at 30 frames per second with a key frame every 30 frames, at
  // scale 16: 480 recorded frames per real second.
  const double scale = 16;
  Thinner thin(FrameBudget(1920 * 1080));
  const Time t0 = At(2024, 5, 1, 10, 0, 0);
  const int frames = 30 * 160;  // 160 s recorded, 10 s of real time
  int kept = 0;
  int keys_kept = 0;
  bool dropped_in_gop = false;
  for (int i = 0; i < frames; ++i) {
    // Multiplying before dividing keeps the rounding error of each time below a nanosecond instead
    // of letting it add up from frame to frame. The 64-bit cast is needed because the product
    // passes the range of int from the third frame on.
    const Time w = t0 + std::chrono::nanoseconds(std::int64_t(i) * 1'000'000'000 / 30);
    const bool key = i % 30 == 0;
    // A key frame starts a new group that does not depend on earlier frames, so a drop in the last
    // group no longer matters. If the key frame itself is dropped, the flag is set again below.
    if (key) dropped_in_gop = false;
    const bool keep = thin.Keep(scale, w, w, key);
    // Later frames of a group are decoded from earlier ones, so letting one through after a drop
    // would give the player a picture it can't decode properly.
    if (!key && dropped_in_gop) {
      EXPECT_FALSE(keep) << "frame " << i << " after a drop in its group";
    }
    if (!keep) dropped_in_gop = true;
    kept += keep;
    keys_kept += keep && key;
  }
  // 4800 frames / 30 per second / scale 16 = 10 s of real time.
  const double real_seconds = frames / 30.0 / scale;
  // The bucket starts full with 240 tokens and gains 240 per real second, so at most 240 x 10 +
  // 240 = 2640 of the 4800 frames can pass.
  EXPECT_LE(kept, 240 * real_seconds + 240);
  EXPECT_GT(kept, 0);
  EXPECT_LE(keys_kept, 30 * real_seconds + 1);

  // At normal speed nothing is dropped.
  Thinner slow(240);
  // 300 frames at scale 1 take 10 s of real time and use 30 tokens per second against a refill of
  // 240, so the bucket can't run dry.
  for (int i = 0; i < 300; ++i) {
    const Time w = t0 + std::chrono::nanoseconds(std::int64_t(i) * 1'000'000'000 / 30);
    EXPECT_TRUE(slow.Keep(1, w, w, i % 30 == 0)) << i;
  }
}

// ---- recordings played over TLS ----

namespace mt = mp4::testing;

struct Recorded {
  // Each track counts in its own time scale, so video and audio values can't be compared without
  // converting them. The presentation time is the decode time plus the sample's composition
  // offset.
  std::int64_t dts = 0, pts = 0;  // ticks
  mp4::Sample sample;
};

// Camera "cam", stream "main": three segment files of 2 s each, cut at key
// frames, H.264 with B-frames and AAC, starting at `base`; fragments of ten
// video frames, so that some fragments start without a key frame.
class PlaybackTest : public ::testing::Test {
 protected:
  static constexpr int kSegments = 3;

  // The order matters: the authenticator, the source and the server each take references to
  // objects made before them, and the recordings are in the store before the server can be asked
  // for them.
  void SetUp() override {
    if (!mt::OnPath("ffmpeg") || !mt::OnPath("ffprobe")) GTEST_SKIP() << "ffmpeg/ffprobe missing";
    dir_ = tmp_.path();
    auto cert = tlsutil::Load("", "", dir_, {"localhost"});
    ASSERT_TRUE(cert) << cert.error().what();
    current_ = std::make_unique<tlsutil::Current>(std::move(*cert));
    auto st = store::Store::Open(dir_ + "/orvane.db");
    ASSERT_TRUE(st) << st.error().what();
    store_ = std::move(*st);
    store::User u;
    u.Username = "alice";
    u.PasswordHash = auth::HashPassword("alice-password").value();
    u.Role = "viewer";
    ASSERT_TRUE(store_->CreateUser(ctx_, u));
    authn_ = std::make_unique<auth::Authenticator>(*store_, limiter_);
    storage_ = std::make_unique<storage::Storage>(dir_ + "/rec", "");
    // A failed ASSERT inside Record() returns from Record() alone; without this wrapper the setup
    // would go on with half a recording.
    ASSERT_NO_FATAL_FAILURE(Record());
    // The flag is read at each call, so a test can change the answer while a playback is running.
    source_ = std::make_unique<PlaybackSource>(*store_, *storage_, [this](const std::string&, const std::string&) {
      return recording_.load();
    });
    auto tls = tlsutil::ServerConfig(*current_);
    ASSERT_TRUE(tls) << tls.error().what();
    Server::Hooks hooks;
    hooks.NewPlayback = [this](const Target& t, std::string_view q) { return source_->New(t, q); };
    // Port 0 lets the system pick a free port, which is why the address is asked for after
    // Start(). The TLS context is released from its first owner and handed to the shared pointer,
    // whose deleter frees it.
    server_ = std::make_unique<Server>("127.0.0.1:0", std::shared_ptr<ssl_ctx_st>(tls->release(), tlsutil::SslCtxFree()),
                                       *authn_, std::move(hooks));
    ASSERT_TRUE(server_->Start());
    addr_ = *server_->Addr();
  }
  void TearDown() override {
    // googletest runs TearDown() even when SetUp() skipped or failed, and then there may be no
    // server yet. Closing it here ends the sessions while the store and storage they use still
    // exist.
    if (server_) server_->Close();
  }

  // Makes one clip with ffmpeg, reads all its samples into memory, then writes them again as three
  // segment files with matching store rows. Recutting one continuous clip gives files whose
  // pictures and sound follow on from each other, so a jump seen by a player comes from the
  // playback and not from the material.
  void Record() {
    // 6.2 s at 30 frames per second is about 186 frames with a key frame every 30, enough for
    // three files. The B-frames make presentation order differ from decode order.
    auto made = mt::Run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=30", "-f",
                         "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-t", "6.2", "-c:v", "libx264",
                         "-pix_fmt", "yuv420p", "-g", "30", "-bf", "2", "-c:a", "aac", "-video_track_timescale",
                         "90000", "-movflags", "frag_keyframe+empty_moov+default_base_moof", "-f", "mp4",
                         dir_ + "/peer.mp4"});
    ASSERT_TRUE(made) << made.error().what();
    auto r = segment::Reader::Open(dir_ + "/peer.mp4");
    ASSERT_TRUE(r) << r.error().what();
    // Kept beyond this method because later tests create a fourth file with the same tracks.
    init_ = (*r)->Init();
    const auto& init = init_;
    ASSERT_EQ(init.tracks.size(), 2u);
    std::vector<std::vector<Recorded>> tracks(2);
    // Each fragment's size leads to the next one, and the first failed read ends the loop. A clip
    // that was cut short is caught by the frame count check further down.
    for (std::int64_t off = (*r)->DataStart();;) {
      auto f = (*r)->ReadFragment(off);
      if (!f) break;
      off += f->size;
      for (auto& pt : f->part.tracks) {
        // A fragment stores just the decode time of its first sample per track; the others follow
        // by adding up durations.
        auto dts = std::int64_t(pt.base_time);
        for (auto& s : pt.samples) {
          // Track ids count from 1, so video lands at index 0 and audio at index 1.
          tracks[pt.id - 1].push_back({dts, dts + s.composition_offset, s});
          dts += s.duration;
        }
      }
    }
    const auto& video = tracks[0];
    ASSERT_GT(video.size(), 180u);
    const std::uint32_t vscale = init.tracks[0].time_scale, ascale = init.tracks[1].time_scale;
    ASSERT_EQ(vscale, 90000u);
    // Each file starts at the first key frame presented at or after 2k s.
    std::vector<std::size_t> cuts;
    // The number of cuts found so far sets the next limit: 0, then 180000, then 360000 ticks,
    // which are 0, 2 and 4 s. Only key frames qualify, because a player must be able to start
    // decoding at the head of a file.
    for (std::size_t i = 0; i < video.size() && cuts.size() < kSegments; ++i)
      if (!video[i].sample.non_sync && video[i].pts >= std::int64_t(cuts.size()) * 2 * vscale) cuts.push_back(i);
    ASSERT_EQ(cuts.size(), std::size_t(kSegments));
    // An end mark, so that the last file can use cuts[k + 1] like the others.
    cuts.push_back(video.size());
    // Declared outside the loop over files, so each file goes on with the audio where the one
    // before stopped and no sample is written twice.
    std::size_t ai = 0;
    for (int k = 0; k < kSegments; ++k) {
      const std::int64_t from = video[cuts[k]].dts;
      // The end of the file's last frame, not its start; as the frames follow on from each other,
      // this is also where the next file begins.
      const std::int64_t to = video[cuts[k + 1] - 1].dts + video[cuts[k + 1] - 1].sample.duration;
      const Time start = base_ + segment::TicksToDuration(from, vscale);
      const std::string rel = fmt::format("cam/main/{}.mp4", k);
      auto w = segment::Writer::Create(storage_->DefaultDir() + "/" + rel, init.tracks);
      ASSERT_TRUE(w) << w.error().what();
      for (std::size_t vi = cuts[k]; vi < cuts[k + 1]; ++vi) {
        const auto& v = video[vi];
        const std::int64_t vt = v.dts - from;
        // The last file's frames are kept with times counted from its start, for the test that
        // writes them again as a growing file.
        if (k == kSegments - 1) last_video_.push_back({vt, vt + v.sample.composition_offset, v.sample});
        for (; ai < tracks[1].size(); ++ai) {
          const auto& a = tracks[1][ai];
          // The file's start converted to audio ticks: a start at 180000 video ticks is 180000 x
          // 48000 / 90000 = 96000.
          const std::int64_t at = a.dts - from * ascale / vscale;
          // Compares the two times by cross-multiplying, which avoids rounding. For the frame at
          // 3000 ticks the right side is 144000000: audio at 1024 gives 92160000 and is written
          // before it, audio at 2048 gives 184320000 and waits for a later frame.
          if (at * vscale > vt * std::int64_t(ascale)) break;
          // Audio between the last frame of one file and the first of the next gets a negative
          // time here and is left out, since a file's times start at 0.
          if (at >= 0) (*w)->WriteSample(1, at, 0, a.sample.payload, true);
        }
        // Uses the decode time, like the file's start, so these values can be compared with the
        // row times without the B-frame delay.
        if (!v.sample.non_sync) key_walls_.push_back(start + segment::TicksToDuration(vt, vscale));
        (*w)->WriteSample(0, vt, v.sample.composition_offset, v.sample.payload, !v.sample.non_sync);
        // The writer keeps the newest sample back: this fragment ends just before it.
        if ((vi - cuts[k]) % 10 == 0 && vi != cuts[k]) {
          // Written after frame 10, this closes frames 0 to 9; frames 10 to 19 then form a
          // fragment with no key frame, as the next one is frame 30. Seeks therefore have to look
          // back past a fragment.
          ASSERT_TRUE((*w)->Flush());
        }
      }
      (*w)->EndTrackAt(0, to - from);
      (*w)->EndTrackAt(1, (to - from) * ascale / vscale);
      ASSERT_TRUE((*w)->Close());
      store::Segment row{.CameraID = "cam", .Stream = "main", .Start = start,
                         .End = start + segment::TicksToDuration(to - from, vscale), .Path = rel,
                         .Codec = "h264,aac", .Complete = true};
      ASSERT_TRUE(store_->CreateSegment(ctx_, row));
      rows_.push_back(row);
    }
  }
  // The recorded time of the last key frame at or before `t`.
  Time KeyAtOrBefore(Time t) const {
    // A time before the first key frame yields that first key frame, not an empty result.
    Time best = key_walls_.front();
    // The list is in ascending order, so the last match is the nearest one: 3.5 s gives the key
    // frame at 3 s.
    for (Time k : key_walls_)
      if (k <= t) best = k;
    return best;
  }

  // Carries the login in the address for ffmpeg and ffprobe. The start is cut down to whole
  // seconds, so a fraction in `start` is lost.
  std::string Url(Time start, const std::string& extra = "") const {
    return fmt::format("rtsps://alice:alice-password@{}/playback/cam/main?start={}{}", addr_,
                       UnixNanos(start) / 1'000'000'000, extra);
  }
  // Has no login, for clients that pass the name and password separately.
  std::string BareUrl(const std::string& query) const {
    return fmt::format("rtsps://{}/playback/cam/main{}", addr_, query);
  }

  const Time base_ = At(2024, 5, 1, 10, 0, 0);
  // Atomic because the test thread changes it while the server may be reading it from another
  // thread.
  std::atomic<bool> recording_ = false;
  orvane::testing::TempDir tmp_;
  std::string dir_;
  Context ctx_;
  std::unique_ptr<tlsutil::Current> current_;
  std::unique_ptr<store::Store> store_;
  auth::Limiter limiter_;
  std::unique_ptr<auth::Authenticator> authn_;
  std::unique_ptr<storage::Storage> storage_;
  std::vector<store::Segment> rows_;
  std::vector<Time> key_walls_;
  mp4::Init init_;
  std::vector<Recorded> last_video_;  // of the last file, times from its start
  // Declared after the store and storage it borrows, and before the server whose hook calls it, so
  // destruction in reverse order takes the server first and the borrowed objects last.
  std::unique_ptr<PlaybackSource> source_;
  std::unique_ptr<Server> server_;
  std::string addr_;
};

// Video presentation times of ffprobe's packets, sorted.
std::vector<double> VideoPts(const std::string& csv) {
  std::vector<double> out;
  std::size_t pos = 0;
  while (pos < csv.size()) {
    auto nl = csv.find('\n', pos);
    // The last line may lack a line break; it then runs to the end of the text, and `pos` moves
    // past the end so the loop stops.
    if (nl == std::string::npos) nl = csv.size();
    const std::string line = csv.substr(pos, nl - pos);
    pos = nl + 1;
    // "packet,video,0.033333[,side_data,...]"
    if (!line.starts_with("packet,video,")) continue;
    // The prefix is 13 characters long; "packet,video,0.033333,side" leaves "0.033333,side", and
    // the text up to the next comma is the time.
    const std::string rest = line.substr(13);
    const std::string pts = rest.substr(0, rest.find(','));
    // Text that is no number would make stod throw.
    if (pts.empty() || pts == "N/A") continue;
    out.push_back(std::stod(pts));
  }
  // Packets arrive in decode order, which B-frames make different from presentation order; the
  // gaps between neighbours mean something only after sorting.
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(PlaybackTest, PlayersDecodeAcrossSegmentFilesWithContinuousTimes) {
  // ffmpeg runs on its own thread while ffprobe reads the same recording, so two playbacks share
  // the source at once and the paced waiting overlaps.
  auto decoded = std::async(std::launch::async, [&] {
    // Through the second file boundary, stopping before the end of the
    // recordings (where the connection closes).
    return orvane::testing::Run(
        {"ffmpeg", "-v", "error", "-rtsp_transport", "tcp", "-i", Url(base_), "-t", "5", "-f", "null", "-"}, {.merge_stderr = true, .timeout = 60s});
  });
  auto probed = orvane::testing::Run({"ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-show_entries",
                                    "packet=codec_type,pts_time", "-of", "csv", Url(base_)}, {.merge_stderr = true, .timeout = 60s});
  auto d = decoded.get();
  EXPECT_EQ(d.exit_code, 0) << d.out;
  EXPECT_EQ(d.out, "");  // not one decoding complaint, also at the file boundaries
  ASSERT_EQ(probed.exit_code, 0) << probed.out;
  const auto pts = VideoPts(probed.out);
  ASSERT_GT(pts.size(), 150u) << probed.out;
  // The clip is about 6.2 s long, and two files alone would span only about 4 s.
  EXPECT_GT(pts.back() - pts.front(), 5.5);  // all three files
  double widest = 0;
  for (std::size_t i = 1; i < pts.size(); ++i) widest = std::max(widest, pts[i] - pts[i - 1]);
  // Frames are normally 1/30 s apart, about 0.033 s, so the limit is three frame steps; a restart
  // of the times or a lost piece at a file boundary would exceed it.
  EXPECT_LT(widest, 0.1) << "a hole in the presentation times";
}

// GStreamer's player decodes both medias of a playback.
TEST_F(PlaybackTest, GStreamerPlayerDecodesPlayback) {
  if (!mt::OnPath("gst-launch-1.0")) GTEST_SKIP() << "gst-launch-1.0 missing";
  const std::string url =
      fmt::format("rtsps://{}/playback/cam/main?start={}", addr_, UnixNanos(base_) / 1'000'000'000);
  // silent=false makes each fakesink report what reaches it, and -v prints those reports, which is
  // the text searched for below. tls-validation-flags=0 turns off the player's certificate checks.
  auto gst = orvane::testing::PeerProcess::Start(
      {"gst-launch-1.0", "-v", "rtspsrc", "name=s", "location=" + url, "user-id=alice", "user-pw=alice-password",
       "protocols=tcp", "tls-validation-flags=0", "latency=0", "s.", "!", "application/x-rtp,media=video", "!",
       "rtph264depay", "!", "h264parse", "!", "avdec_h264", "!", "fakesink", "name=video", "silent=false", "s.",
       "!", "application/x-rtp,media=audio", "!", "rtpmp4gdepay", "!", "aacparse", "!", "avdec_aac", "!",
       "fakesink", "name=audio", "silent=false"}, rtsp::testing::kPlayerOptions);
  ASSERT_TRUE(gst) << gst.error().what();
  const std::string out = rtsp::testing::WaitForSinks(*gst, 30s);
  // A "chain" message appears when a buffer reaches the sink, so finding both means that decoded
  // pictures and decoded sound came through.
  auto both = [&] {
    return out.find("/GstFakeSink:video: last-message = chain") != std::string::npos &&
           out.find("/GstFakeSink:audio: last-message = chain") != std::string::npos;
  };
  // The player would otherwise go on playing; it is stopped before the checks so that it doesn't
  // outlive the test, whatever they find.
  gst->Signal(SIGTERM);
  (void)gst->Wait(10s);
  EXPECT_TRUE(both()) << out.substr(0, 4000);
  EXPECT_THAT(out, ::testing::Not(HasSubstr("ERROR"))) << out.substr(0, 4000);
}

TEST_F(PlaybackTest, RequestAnswers) {
  auto c = rtsp::testing::TestClient::Connect(addr_);
  ASSERT_TRUE(c) << c.error().what();
  const std::string auth = "alice:alice-password";
  struct Case {
    std::string query;
    int status;
  };
  // The recordings cover about 6.2 s from `base_`. A start before them is moved to the first
  // segment, while one after them has nothing to play and is answered with 404.
  const Case cases[] = {
      {"", 400},
      {"?start=", 400},
      {"?start=abc", 400},
      {"?start=0", 400},
      {fmt::format("?start={}", UnixNanos(base_ + 10s) / 1'000'000'000), 404},  // after the last segment
      {fmt::format("?start={}", UnixNanos(base_ - 1h) / 1'000'000'000), 200},   // before: the first segment
      {fmt::format("?start={}", UnixNanos(base_ + 3s) / 1'000'000'000), 200},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.query);
    // The cases share one connection, so a refused request must leave it usable for the next.
    auto a = (*c)->Send("DESCRIBE", BareUrl(k.query), auth);
    ASSERT_TRUE(a) << a.error().what();
    EXPECT_EQ(a->status, k.status);
    if (k.status == 200) {
      EXPECT_THAT(a->body, HasSubstr("s=Orvane-NVR playback"));
      EXPECT_THAT(a->body, HasSubstr("H264/90000"));
      EXPECT_THAT(a->body, HasSubstr("mpeg4-generic/48000"));
    }
  }
}

struct Player {
  std::unique_ptr<rtsp::testing::TestClient> c;
  std::string session;
  std::string url;
};

// DESCRIBE and SETUP of both medias.
void SetUpPlayer(Player& p, const std::string& addr, const std::string& url) {
  auto c = rtsp::testing::TestClient::Connect(addr);
  ASSERT_TRUE(c) << c.error().what();
  p.c = std::move(*c);
  p.url = url;
  const std::string auth = "alice:alice-password";
  auto d = p.c->Send("DESCRIBE", url, auth);
  ASSERT_TRUE(d && d->status == 200);
  for (int i = 0; i < 2; ++i) {
    // Track 0 gets channels 0 and 1, track 1 gets 2 and 3, the even one for RTP and the odd one
    // for RTCP. Key 0 of ReadFrames() is therefore video.
    std::vector<std::pair<std::string, std::string>> h = {
        {"Transport", fmt::format("RTP/AVP/TCP;unicast;interleaved={}-{}", 2 * i, 2 * i + 1)}};
    // The first SETUP creates the session and has no id to send; the second must name it, so that
    // both medias belong to one session.
    if (!p.session.empty()) h.emplace_back("Session", p.session);
    auto s = p.c->Send("SETUP", url + fmt::format("/trackID={}", i), auth, h);
    ASSERT_TRUE(s && s->status == 200) << (s ? s->status : 0);
    auto sess = s->headers.Get("Session");
    ASSERT_TRUE(sess);
    // The header may carry parameters after the id, as in "abc;timeout=60"; later requests send
    // back just "abc".
    p.session = std::string(sess->substr(0, sess->find(';')));
  }
}

// Adds the session id to the caller's headers. A failed send is reported and gives an empty
// answer, so the caller's own checks still run and fail instead of reading a missing value.
rtsp::testing::TestClient::Answer PlayWith(Player& p, std::vector<std::pair<std::string, std::string>> h) {
  h.emplace_back("Session", p.session);
  auto a = p.c->Send("PLAY", p.url, "alice:alice-password", std::move(h));
  EXPECT_TRUE(a) << a.error().what();
  return a ? *a : rtsp::testing::TestClient::Answer{};
}

// The answered start is the first sample read from the key frame's fragment:
// the key frame, or an audio sample that shares the fragment and starts a
// little earlier.
void ExpectRangeAtKey(const rtsp::testing::TestClient::Answer& a, Time key) {
  auto range = a.headers.Get("Range");
  ASSERT_TRUE(range);
  auto got = ParseClockStart(*range);
  ASSERT_TRUE(got) << *range;
  EXPECT_LE(*got, key) << *range;
  // An AAC frame lasts 1024 / 48000 s, about 21 ms, so 50 ms leaves room for the audio just ahead
  // of the key frame but not for the key frame before, a second earlier.
  EXPECT_GT(*got, key - 50ms) << *range;
}

TEST_F(PlaybackTest, PlaySeekScaleAndPause) {
  Player p;
  ASSERT_NO_FATAL_FAILURE(SetUpPlayer(p, addr_, BareUrl(fmt::format("?start={}", UnixNanos(base_) / 1'000'000'000))));

  // A seek into the middle of a key-frame group lands on the key frame
  // before it: 3.5 s lies in the group that starts at 3 s.
  auto a = PlayWith(p, {{"Range", "clock=" + FormatClockStart(base_ + 3500ms) + "-"}});
  EXPECT_EQ(a.status, 200);
  ExpectRangeAtKey(a, KeyAtOrBefore(base_ + 3500ms));
  // The second file starts near 2 s, so an answer near 3 s proves that the seek looked inside the
  // file.
  EXPECT_NE(KeyAtOrBefore(base_ + 3500ms), rows_[1].Start);  // not merely the file's start
  EXPECT_EQ(a.headers.Get("Scale"), "1");
  EXPECT_GT(p.c->ReadFrames(300ms)[0], 0);

  // Faster without a seek: the position reached, and the playback goes on.
  a = PlayWith(p, {{"Scale", "2"}});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.headers.Get("Orvane-Continued"), "true");
  EXPECT_EQ(a.headers.Get("Scale"), "2");
  // The prefix leaves the last digit of the seconds open, since the exact position depends on how
  // much was sent before this request.
  EXPECT_THAT(std::string(a.headers.Get("Range").value_or("")), ::testing::StartsWith("clock=20240501T10000"));
  // The players list shows the playback running at its new speed.
  const auto clients = server_->Clients();
  ASSERT_EQ(clients.size(), 1u);
  EXPECT_EQ(clients[0].Kind, "playback");
  EXPECT_TRUE(clients[0].Playing);
  EXPECT_EQ(clients[0].Speed, 2);
  ASSERT_TRUE(clients[0].Position);
  // The position counts in recorded time and can't lie before the key frame where the seek began.
  EXPECT_GE(*clients[0].Position, KeyAtOrBefore(base_ + 3500ms));

  struct Bad {
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  // A unit the server doesn't support, or an empty Range, gives 501, a broken value in a known
  // unit gives 400, and a valid time with nothing recorded after it gives 457. The requests reuse
  // the running session, which has to survive each refusal.
  const Bad bad[] = {
      {{{"Scale", "40"}}, 400},
      {{{"Scale", "-1"}}, 400},
      {{{"Range", "smpte=0:00:00-"}}, 501},
      {{{"Range", ""}}, 501},
      {{{"Range", "npt"}}, 400},
      {{{"Range", "clock=" + FormatClockStart(base_ + 1h) + "-"}}, 457},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.headers[0].first + ": " + b.headers[0].second);
    EXPECT_EQ(PlayWith(p, b.headers).status, b.status);
  }

  // NPT counts from the asked start; a start past the recording, however
  // far, is not found, and what is no NPT time is refused.
  const Bad npt[] = {
      {{{"Range", "npt=3600-"}}, 457},       {{{"Range", "npt=1e300-"}}, 457},  {{{"Range", "npt=1e300:00:00-"}}, 457},
      {{{"Range", "npt=9223372037-"}}, 457}, {{{"Range", "npt=-1-"}}, 400},     {{{"Range", "npt=nan-"}}, 400},
      {{{"Range", "npt=NaN-"}}, 400},        {{{"Range", "npt=inf-"}}, 400},    {{{"Range", "npt=1-x"}}, 400},
      {{{"Range", "npt=0:nan:00-"}}, 400},   {{{"Range", "npt=-1"}}, 200},      {{{"Range", "npt=0-now"}}, 200},
  };
  // "npt=-1" has no start, just an end, and is accepted, while "npt=-1-" asks for a negative
  // start. 9223372037 s is just above what 64 bits of nanoseconds can hold (about 9223372036.85
  // s), so converting it without a range check would overflow.
  for (const auto& b : npt) {
    SCOPED_TRACE(b.headers[0].second);
    EXPECT_EQ(PlayWith(p, b.headers).status, b.status);
  }
  a = PlayWith(p, {{"Range", "npt=1.2-"}});
  EXPECT_EQ(a.status, 200);
  ExpectRangeAtKey(a, KeyAtOrBefore(base_ + 1200ms));
  (void)p.c->ReadFrames(300ms);

  // PAUSE, then PLAY without Range resumes at the key frame before where it paused.
  auto paused = p.c->Send("PAUSE", p.url, "alice:alice-password", {{"Session", p.session}});
  ASSERT_TRUE(paused && paused->status == 200);
  a = PlayWith(p, {});
  EXPECT_EQ(a.status, 200);
  EXPECT_FALSE(a.headers.Get("Orvane-Continued"));
  // Playing from the key frame at 1 s for about 300 ms ends well before the one at 2 s, so the
  // resumed playback must start at 1 s again.
  ExpectRangeAtKey(a, KeyAtOrBefore(base_ + 1200ms));

  // TEARDOWN while playing ends the session and its task.
  auto down = p.c->Send("TEARDOWN", p.url, "alice:alice-password", {{"Session", p.session}});
  ASSERT_TRUE(down);
  EXPECT_EQ(down->status, 200);
}

TEST_F(PlaybackTest, EndOfRecordingsAndDroppedConnectionEndTheSession) {
  // Near the end of the last file: the playback reaches the end and ends
  // the session itself.
  Player p;
  ASSERT_NO_FATAL_FAILURE(
      SetUpPlayer(p, addr_, BareUrl(fmt::format("?start={}", UnixNanos(base_ + 5s) / 1'000'000'000))));
  EXPECT_EQ(PlayWith(p, {}).status, 200);
  EXPECT_TRUE(p.c->WaitClosed(20s));

  // A player that goes away while its playback runs.
  Player q;
  ASSERT_NO_FATAL_FAILURE(SetUpPlayer(q, addr_, BareUrl(fmt::format("?start={}", UnixNanos(base_) / 1'000'000'000))));
  EXPECT_EQ(PlayWith(q, {}).status, 200);
  EXPECT_GT(q.c->ReadFrames(200ms)[0], 0);
  // Destroying the client drops the connection without a TEARDOWN, so the server has to notice by
  // itself.
  q.c.reset();
  // Closing the server waits for every session's end (and so its playback task).
  server_->Close();
}

// A playback reaches the file still being written, waits there and plays
// what is appended; once recording stops and the row is complete it ends
// at once, without waiting out the idle time.
TEST_F(PlaybackTest, FollowsTheFileBeingWritten) {
  recording_ = true;
  const std::string rel = "cam/main/3.mp4";
  auto w = segment::Writer::Create(storage_->DefaultDir() + "/" + rel, init_.tracks);
  ASSERT_TRUE(w) << w.error().what();
  // An open segment as a recorder leaves it: not complete, with an end that still equals its
  // start. It begins where the third file ends, so the playback moves on to it without a gap.
  store::Segment row{.CameraID = "cam", .Stream = "main", .Start = rows_.back().End, .End = rows_.back().End,
                     .Path = rel, .Codec = "h264,aac", .Complete = false};
  ASSERT_TRUE(store_->CreateSegment(ctx_, row));

  Player p;
  ASSERT_NO_FATAL_FAILURE(
      SetUpPlayer(p, addr_, BareUrl(fmt::format("?start={}", UnixNanos(rows_.back().End - 1s) / 1'000'000'000))));
  EXPECT_EQ(PlayWith(p, {}).status, 200);
  (void)p.c->ReadFrames(2s);  // the complete files are sent; the playback waits at the live edge

  // The file grows on another thread while this one reads from the player, since the frames have
  // to be received as they are appended.
  auto writer = std::async(std::launch::async, [&] {
    for (std::size_t i = 0; i < last_video_.size(); ++i) {
      const auto& v = last_video_[i];
      (*w)->WriteSample(0, v.dts, std::int32_t(v.pts - v.dts), v.sample.payload, !v.sample.non_sync);
      // Each flush makes ten more frames visible to the reader; the 300 ms after it are close to
      // the 333 ms those frames last at 30 per second. The rest appears with Close().
      if (i % 10 == 0 && i > 0) {
        if (!(*w)->Flush()) return false;
        std::this_thread::sleep_for(300ms);  // a camera's pace, not a wait for an outcome
      }
    }
    return bool((*w)->Close());
  });
  const auto frames = p.c->ReadFrames(4s);
  ASSERT_TRUE(writer.get());
  // Key 0 is missing when no video came at all, and at() would then throw instead of failing the
  // check.
  EXPECT_GE(frames.count(0) ? frames.at(0) : 0, int(last_video_.size()) - 10);

  row.End = row.Start + 2s;
  row.Complete = true;
  // The row is completed before the flag is cleared, so the playback can't meet a stopped stream
  // whose segment still looks unfinished.
  ASSERT_TRUE(store_->UpdateSegment(ctx_, row));
  recording_ = false;
  EXPECT_TRUE(p.c->WaitClosed(10s));  // well before the 15 s a growing file is given
}

// A file that stops growing while its stream still counts as recording (a
// recorder that died) ends the playback once no new data came for a while.
TEST_F(PlaybackTest, FileThatStopsGrowingEndsThePlayback) {
  recording_ = true;
  const std::string rel = "cam/main/3.mp4";
  auto w = segment::Writer::Create(storage_->DefaultDir() + "/" + rel, init_.tracks);
  ASSERT_TRUE(w) << w.error().what();
  store::Segment row{.CameraID = "cam", .Stream = "main", .Start = rows_.back().End, .End = rows_.back().End,
                     .Path = rel, .Codec = "h264,aac", .Complete = false};
  ASSERT_TRUE(store_->CreateSegment(ctx_, row));
  Player p;
  ASSERT_NO_FATAL_FAILURE(
      SetUpPlayer(p, addr_, BareUrl(fmt::format("?start={}", UnixNanos(rows_.back().End - 1s) / 1'000'000'000))));
  EXPECT_EQ(PlayWith(p, {}).status, 200);
  // The limit has to cover the last recorded second and the full idle time of the growing file, as
  // nothing else ends this playback.
  EXPECT_TRUE(p.c->WaitClosed(40s));
  // The writer stays open until here; closing it earlier would finish the file and change the case
  // being tested.
  EXPECT_TRUE((*w)->Close());
}

// Samples of one track with their decode times in its own ticks.
struct TrackSource {
  mp4::InitTrack settings;
  std::vector<mp4::Bytes> samples;
  // Runs parallel to `samples`, one entry for each.
  std::vector<bool> keys;
  // Ticks per sample; it is constant, so sample i is decoded at i x step.
  std::int64_t step = 0;
};

// Runs ffmpeg and returns the bytes of the file it wrote; a failed run is passed on as the error.
// Calls with the same name overwrite the file, which is fine because its content has been read by
// then.
Result<std::string> Make(const std::string& dir, const std::string& name, std::vector<std::string> args) {
  std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-y"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(dir + "/" + name);
  ORVANE_TRY(mt::Run(argv));
  std::ifstream in(dir + "/" + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every codec pair a camera records plays back and decodes without a
// complaint across a file boundary, each with its own RTP format.
TEST_F(PlaybackTest, EveryRecordedCodecPlaysBack) {
  const std::vector<std::string> picture = {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-t", "4"};
  auto sine = [](int rate) {
    return std::vector<std::string>{"-f", "lavfi", "-i", fmt::format("sine=frequency=440:sample_rate={}", rate),
                                    "-t", "4"};
  };
  // Takes the first list by value, so the shared `picture` arguments stay unchanged between calls.
  auto cat = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  auto video = [&](const std::string& kind) -> Result<TrackSource> {
    // 90000 / 25 frames per second = 3600 ticks per frame.
    TrackSource t{.settings = {.id = 1, .time_scale = 90000}, .step = 3600};
    if (kind == "mjpeg") {
      ORVANE_TRY_ASSIGN(auto raw, Make(dir_, "v.mjpeg", cat(picture, {"-c:v", "mjpeg", "-huffman", "default",
                                                                       "-pix_fmt", "yuvj420p", "-f", "mjpeg"})));
      t.settings.codec = mp4::MJPEG{320, 240};
      t.samples = mt::SplitJPEG(raw);
      t.keys.assign(t.samples.size(), true);
      return t;
    }
    // Without B-frames decode and presentation order are the same, which allows the zero offsets
    // written below. A key frame at least every 25 frames lets the second file start at frame 50.
    ORVANE_TRY_ASSIGN(auto raw, Make(dir_, "v.hevc", cat(picture, {"-c:v", "libx265", "-pix_fmt", "yuv420p",
                                                                    "-x265-params",
                                                                    "log-level=error:bframes=0:keyint=25", "-f",
                                                                    "hevc"})));
    ORVANE_TRY_ASSIGN(auto vs, mt::SplitH265(raw));
    t.settings.codec = vs.codec;
    t.samples = vs.units;
    t.keys = vs.keys;
    return t;
  };
  auto audio = [&](const std::string& kind) -> Result<TrackSource> {
    TrackSource t{.settings = {.id = 2}};
    if (kind == "opus") {
      ORVANE_TRY_ASSIGN(auto raw, Make(dir_, "a.ogg", cat(sine(48000), {"-ac", "2", "-c:a", "libopus", "-f", "ogg"})));
      ORVANE_TRY_ASSIGN(auto as, mt::SplitOggOpus(raw));
      t.settings.time_scale = 48000;
      t.settings.codec = as.codec;
      t.samples = as.packets;
      // 960 ticks at 48000 Hz are 20 ms, the length of one packet.
      t.step = 960;
    } else {
      // Both kinds are stored as 16-bit mono LPCM and differ in the rate alone; the cases below
      // expect the 8000 Hz track to reach the player as mu-law and the 16000 Hz track as plain
      // PCM.
      const int rate = kind == "pcmu" ? 8000 : 16000;
      ORVANE_TRY_ASSIGN(auto raw, Make(dir_, "a.raw", cat(sine(rate), {"-ac", "1", "-f", "s16be"})));
      // 100 ms per sample: more than one RTP packet each.
      const std::size_t bytes = std::size_t(rate) / 10 * 2;
      // At 8000 Hz a sample is 8000 / 10 x 2 = 1600 bytes. An incomplete piece at the end is left
      // out.
      for (std::size_t i = 0; i + bytes <= raw.size(); i += bytes) t.samples.emplace_back(raw.begin() + i, raw.begin() + i + bytes);
      t.settings.time_scale = std::uint32_t(rate);
      t.settings.codec = mp4::LPCM{rate, 1};
      t.step = rate / 10;
    }
    t.keys.assign(t.samples.size(), true);
    return t;
  };
  struct Case {
    std::string camera, video, audio;
    std::vector<std::string> codecs;  // as ffprobe names them
  };
  const Case cases[] = {
      {"hevcopus", "h265", "opus", {"hevc", "opus"}},
      {"jpegpcmu", "mjpeg", "pcmu", {"mjpeg", "pcm_mulaw"}},
      {"jpeglpcm", "mjpeg", "lpcm", {"mjpeg", "pcm_s16be"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.camera);
    auto v = video(c.video);
    ASSERT_TRUE(v) << v.error().what();
    auto a = audio(c.audio);
    ASSERT_TRUE(a) << a.error().what();
    // Two files of 2 s, the second starting at the key frame at 2 s.
    for (int k = 0; k < 2; ++k) {
      const std::string rel = fmt::format("{}/main/{}.mp4", c.camera, k);
      auto w = segment::Writer::Create(storage_->DefaultDir() + "/" + rel, {v->settings, a->settings});
      ASSERT_TRUE(w) << w.error().what();
      const std::size_t v0 = std::size_t(k) * 50, v1 = std::min(v->samples.size(), v0 + 50);
      ASSERT_TRUE(v->keys[v0]);
      // Each file takes half of the audio, and its times are shifted back by 2 s per file. With 40
      // samples of 1600 ticks at 16000 Hz, the second file starts at sample 20: 20 x 1600 - 2 x
      // 16000 = 0.
      std::size_t ai = std::size_t(k) * a->samples.size() / 2, a1 = std::size_t(k + 1) * a->samples.size() / 2;
      for (std::size_t i = v0; i < v1; ++i) {
        const std::int64_t vt = std::int64_t(i - v0) * v->step;
        for (; ai < a1 && (std::int64_t(ai) * a->step - std::int64_t(k) * 2 * a->settings.time_scale) * 90000 <=
                              vt * std::int64_t(a->settings.time_scale);
             ++ai)
          (*w)->WriteSample(1, std::int64_t(ai) * a->step - std::int64_t(k) * 2 * a->settings.time_scale, 0,
                            a->samples[ai], true);
        (*w)->WriteSample(0, vt, 0, v->samples[i], v->keys[i]);
        // The newest sample is held back, so a flush right after a key frame makes that key frame
        // the first of the next fragment.
        if (v->keys[i] || (i - v0) % 10 == 0) {
          ASSERT_TRUE((*w)->Flush());
        }
      }
      ASSERT_TRUE((*w)->Close());
      store::Segment row{.CameraID = c.camera, .Stream = "main", .Start = base_ + std::chrono::seconds(2 * k),
                         .End = base_ + std::chrono::seconds(2 * k + 2), .Path = rel, .Complete = true};
      ASSERT_TRUE(store_->CreateSegment(ctx_, row));
    }
    const std::string url = fmt::format("rtsps://alice:alice-password@{}/playback/{}/main?start={}", addr_, c.camera,
                                        UnixNanos(base_) / 1'000'000'000);
    auto probed = orvane::testing::Run({"ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-show_entries",
                                      "stream=codec_name", "-of", "csv=p=0", url}, {.merge_stderr = true, .timeout = 30s});
    EXPECT_EQ(probed.exit_code, 0) << probed.out;
    for (const auto& name : c.codecs) EXPECT_THAT(probed.out, HasSubstr(name));
    // Three seconds take the decoder past the boundary at 2 s but stop it before the recordings
    // end at 4 s, where the connection closes.
    auto decoded = orvane::testing::Run(
        {"ffmpeg", "-v", "error", "-rtsp_transport", "tcp", "-i", url, "-t", "3", "-f", "null", "-"}, {.merge_stderr = true, .timeout = 60s});
    EXPECT_EQ(decoded.exit_code, 0) << decoded.out;
    // ffmpeg prints only errors here, so any text at all means that something in the stream did
    // not decode.
    EXPECT_EQ(decoded.out, "");
  }
}

}  // namespace
}  // namespace orvane::rtsps
