// Interoperability with real peers: ffprobe and ffmpeg read the files we
// write, and we read the fragmented files ffmpeg writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/base/file.hpp"
#include "internal/mp4/box.hpp"
#include "internal/mp4/stream_testing.hpp"
#include "internal/segment/reader.hpp"
#include "internal/segment/writer.hpp"
#include "internal/testing/temp_dir.hpp"

namespace orvane::segment {
namespace {

namespace t = mp4::testing;
using nlohmann::json;

constexpr int kSeconds = 4;

std::string Make(const std::string& dir, const std::string& name, std::vector<std::string> args) {
  std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-y"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(dir + "/" + name);
  auto r = t::Run(argv);
  EXPECT_TRUE(r.has_value()) << r.error().what();
  auto data = ReadFile(dir + "/" + name);
  return data.value_or("");
}

std::vector<std::string> TestPicture() {
  return {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-t", std::to_string(kSeconds)};
}
std::vector<std::string> Sine(int rate) {
  return {"-f", "lavfi", "-i", fmt::format("sine=frequency=440:sample_rate={}", rate), "-t", std::to_string(kSeconds)};
}
std::vector<std::string> Cat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct Source {
  mp4::Codec codec;
  std::uint32_t time_scale = 0;
  std::vector<mp4::Bytes> samples;
  std::vector<bool> keys;
  std::vector<std::int64_t> times;  // decode times, ticks
  int step = 0;                      // ticks per sample
};

Source Video(const std::string& dir, const std::string& kind) {
  Source s;
  s.time_scale = 90000;
  if (kind == "mjpeg") {
    const auto frames =
        t::SplitJPEG(Make(dir, "v.mjpeg", Cat(TestPicture(), {"-c:v", "mjpeg", "-pix_fmt", "yuvj420p", "-f", "mjpeg"})));
    s.codec = mp4::MJPEG{320, 240};
    s.samples = frames;
    s.keys.assign(frames.size(), true);
  } else {
    Result<t::VideoStream> vs = kind == "h264"
        ? t::SplitH264(Make(dir, "v.h264", Cat(TestPicture(), {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-bf", "0",
                                                               "-g", "25", "-f", "h264"})))
        : t::SplitH265(Make(dir, "v.hevc", Cat(TestPicture(), {"-c:v", "libx265", "-pix_fmt", "yuv420p", "-x265-params",
                                                               "log-level=error:bframes=0:keyint=25", "-f", "hevc"})));
    EXPECT_TRUE(vs.has_value()) << vs.error().what();
    if (!vs) return s;
    s.codec = vs->codec;
    s.samples = vs->units;
    s.keys = vs->keys;
  }
  s.step = 3600;
  for (std::size_t i = 0; i < s.samples.size(); i++) s.times.push_back(static_cast<std::int64_t>(i) * s.step);
  return s;
}

Source Audio(const std::string& dir, const std::string& kind) {
  Source s;
  int step = 0;
  if (kind == "aac") {
    auto as = t::SplitADTS(Make(dir, "a.aac", Cat(Sine(8000), {"-c:a", "aac", "-ac", "1", "-f", "adts"})));
    EXPECT_TRUE(as.has_value()) << as.error().what();
    if (!as) return s;
    s.codec = as->codec;
    s.samples = as->packets;
    s.time_scale = 8000;
    step = 1024;
  } else if (kind == "opus") {
    auto as = t::SplitOggOpus(Make(dir, "a.ogg", Cat(Sine(48000), {"-ac", "2", "-c:a", "libopus", "-f", "ogg"})));
    EXPECT_TRUE(as.has_value()) << as.error().what();
    if (!as) return s;
    s.codec = as->codec;
    s.samples = as->packets;
    s.time_scale = 48000;
    step = 960;  // libopus's 20 ms frames
  } else {
    const std::string raw = Make(dir, "a.raw", Cat(Sine(8000), {"-ac", "1", "-f", "s16be"}));
    for (std::size_t i = 0; i + 320 <= raw.size(); i += 320) s.samples.emplace_back(raw.begin() + i, raw.begin() + i + 320);
    s.codec = mp4::LPCM{8000, 1};
    s.time_scale = 8000;
    step = 160;  // 20 ms of 16-bit mono samples
  }
  s.keys.assign(s.samples.size(), true);
  s.step = step;
  for (std::size_t i = 0; i < s.samples.size(); i++) s.times.push_back(static_cast<std::int64_t>(i) * step);
  return s;
}

// Writes the sources as the recorder does: in time order, a fragment cut
// before every video key frame.
std::string WriteSegment(const std::string& dir, std::vector<Source>& sources) {
  std::vector<TrackSettings> tracks;
  for (std::size_t i = 0; i < sources.size(); i++)
    tracks.push_back({static_cast<std::uint32_t>(i + 1), sources[i].time_scale, sources[i].codec});
  const std::string path = dir + "/seg.mp4";
  auto w = Writer::Create(path, tracks);
  EXPECT_TRUE(w.has_value()) << w.error().what();
  if (!w) return path;
  std::vector<std::size_t> next(sources.size(), 0);
  for (;;) {
    // The track whose next sample comes first in seconds.
    std::size_t best = sources.size();
    double best_at = 0;
    for (std::size_t i = 0; i < sources.size(); i++) {
      if (next[i] >= sources[i].samples.size()) continue;
      const double at = double(sources[i].times[next[i]]) / sources[i].time_scale;
      if (best == sources.size() || at < best_at) best = i, best_at = at;
    }
    if (best == sources.size()) break;
    const std::size_t k = next[best]++;
    (*w)->WriteSample(best, sources[best].times[k], 0, sources[best].samples[k], sources[best].keys[k]);
    if (best == 0 && sources[best].keys[k]) {
      EXPECT_TRUE((*w)->Flush().has_value());
    }
  }
  EXPECT_TRUE((*w)->Close().has_value());
  return path;
}

json Probe(const std::vector<std::string>& extra, const std::string& path) {
  std::vector<std::string> argv = {"ffprobe", "-v", "error", "-of", "json"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(path);
  auto out = t::Run(argv);
  EXPECT_TRUE(out.has_value()) << out.error().what();
  return out ? json::parse(*out) : json::object();
}

TEST(Peer, FfprobeAndFfmpegReadEveryTrackKindWeWrite) {
  struct Case {
    std::string video, audio;
    std::string video_name, audio_name;
    int sample_rate, channels;
  };
  const Case cases[] = {
      {"h264", "aac", "h264", "aac", 8000, 1},
      {"h265", "opus", "hevc", "opus", 48000, 2},
      {"mjpeg", "pcm", "mjpeg", "pcm_s16be", 8000, 1},
      {"h264", "", "h264", "", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.video + "+" + c.audio);
    orvane::testing::TempDir tmp_dir;
    const std::string dir = tmp_dir.path();
    std::vector<Source> sources = {Video(dir, c.video)};
    if (!c.audio.empty()) sources.push_back(Audio(dir, c.audio));
    const std::string path = WriteSegment(dir, sources);

    const json info = Probe({"-show_entries",
                             "stream=codec_name,width,height,sample_rate,channels,start_time,duration,nb_read_packets",
                             "-count_packets"},
                            path);
    const auto& streams = info.at("streams");
    ASSERT_EQ(streams.size(), sources.size());
    const auto& v = streams[0];
    EXPECT_EQ(v.at("codec_name"), c.video_name);
    EXPECT_EQ(v.at("width"), 320);
    EXPECT_EQ(v.at("height"), 240);
    EXPECT_EQ(v.at("nb_read_packets"), std::to_string(sources[0].samples.size()));
    const double video_duration = std::stod(v.at("duration").get<std::string>());
    EXPECT_NEAR(video_duration, kSeconds, 0.001);
    EXPECT_EQ(std::stod(v.at("start_time").get<std::string>()), 0.0);
    if (!c.audio.empty()) {
      const auto& a = streams[1];
      EXPECT_EQ(a.at("codec_name"), c.audio_name);
      EXPECT_EQ(a.at("sample_rate"), std::to_string(c.sample_rate));
      EXPECT_EQ(a.at("channels"), c.channels);
      EXPECT_EQ(a.at("nb_read_packets"), std::to_string(sources[1].samples.size()));
      // Both tracks start at 0 and each lasts exactly what was written: audio
      // and video stay in sync. (The encoders' own priming makes the audio
      // source a little longer than the picture.)
      EXPECT_EQ(std::stod(a.at("start_time").get<std::string>()), 0.0);
      const double audio_duration = double(sources[1].samples.size()) * sources[1].step / sources[1].time_scale;
      EXPECT_NEAR(std::stod(a.at("duration").get<std::string>()), audio_duration, 0.001);
      EXPECT_NEAR(audio_duration, video_duration, 0.3);
    }
    auto decoded = t::Run({"ffmpeg", "-v", "error", "-i", path, "-f", "null", "-"});
    EXPECT_TRUE(decoded.has_value()) << decoded.error().what();
  }
}

struct ProbedPacket {
  std::int64_t pts, dts, duration, size, pos;
  bool key;
};

std::map<int, std::vector<ProbedPacket>> ProbePackets(const std::string& path) {
  const json j = Probe({"-show_entries", "packet=stream_index,pts,dts,duration,size,pos,flags"}, path);
  std::map<int, std::vector<ProbedPacket>> out;
  for (const auto& p : j.at("packets")) {
    out[p.at("stream_index").get<int>()].push_back(
        {p.at("pts").get<std::int64_t>(), p.at("dts").get<std::int64_t>(), p.value("duration", std::int64_t(-1)),
         std::stoll(p.at("size").get<std::string>()), std::stoll(p.at("pos").get<std::string>()),
         p.at("flags").get<std::string>().starts_with("K")});
  }
  return out;
}

TEST(Peer, FragmentsWrittenByFfmpegReadIntoTheSameSamples) {
  const std::string kMovflags = "frag_keyframe+empty_moov+default_base_moof";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> kinds;
  };
  const Case cases[] = {
      // B-frames give composition offsets in both directions.
      {"h264 and aac",
       Cat(Cat(TestPicture(), Sine(48000)),
           {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-g", "25", "-c:a", "aac", "-movflags", kMovflags, "-f", "mp4"}),
       {"h264", "aac"}},
      {"h265",
       Cat(TestPicture(), {"-c:v", "libx265", "-pix_fmt", "yuv420p", "-x265-params", "log-level=error:keyint=25",
                           "-tag:v", "hvc1", "-movflags", kMovflags, "-f", "mp4"}),
       {"h265"}},
      {"h265 with ffmpeg's own sample entry (hev1)",
       Cat(TestPicture(), {"-c:v", "libx265", "-pix_fmt", "yuv420p", "-x265-params", "log-level=error:keyint=25",
                           "-movflags", kMovflags, "-f", "mp4"}),
       {"h265"}},
      {"aac alone", Cat(Sine(44100), {"-c:a", "aac", "-frag_duration", "500000", "-movflags", kMovflags, "-f", "mp4"}),
       {"aac"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    orvane::testing::TempDir tmp_dir;
    const std::string dir = tmp_dir.path();
    const std::string file = Make(dir, "peer.mp4", c.args);
    const std::string path = dir + "/peer.mp4";
    auto scanned = ScanFile(path);
    ASSERT_TRUE(scanned.has_value()) << scanned.error().what();
    auto& [reader, scan] = *scanned;
    // ffmpeg ends the file with an mfra index, which segment files never hold:
    // the walk stops there, after the last whole fragment.
    if (scan.valid_size != static_cast<std::int64_t>(file.size())) {
      EXPECT_TRUE(scan.truncated);
      const std::string tail = file.substr(static_cast<std::size_t>(scan.valid_size));
      ASSERT_GE(tail.size(), 8u);
      EXPECT_EQ(tail.substr(4, 4), "mfra");
      EXPECT_EQ(mp4::LoadU32(tail.data()), tail.size());
    }
    ASSERT_EQ(reader->Init().tracks.size(), c.kinds.size());
    for (std::size_t i = 0; i < c.kinds.size(); i++) EXPECT_EQ(mp4::CodecKind(reader->Init().tracks[i].codec), c.kinds[i]);

    // Walk the fragments with both readers and lay the samples out per track.
    struct Got {
      std::int64_t dts, pts, duration;
      const mp4::Sample* sample;
    };
    std::vector<Fragment> fragments;
    for (std::int64_t off = reader->DataStart();;) {
      auto f = reader->ReadFragment(off);
      if (!f) {
        EXPECT_EQ(off, scan.valid_size) << f.error().what();
        break;
      }
      auto head = reader->ReadFragmentHead(off);
      ASSERT_TRUE(head.has_value()) << head.error().what();
      EXPECT_EQ(head->size, f->size);
      ASSERT_EQ(head->tracks.size(), f->part.tracks.size());
      for (std::size_t k = 0; k < head->tracks.size(); k++) {
        const auto& pt = f->part.tracks[k];
        EXPECT_EQ(head->tracks[k].id, static_cast<int>(pt.id));
        EXPECT_EQ(head->tracks[k].base_time, pt.base_time);
        EXPECT_EQ(head->tracks[k].samples, static_cast<int>(pt.samples.size()));
        EXPECT_EQ(head->tracks[k].first_sync, !pt.samples.empty() && !pt.samples[0].non_sync);
      }
      off += f->size;
      fragments.push_back(std::move(*f));
    }
    EXPECT_EQ(static_cast<int>(fragments.size()), scan.fragments);
    EXPECT_GT(scan.fragments, 1);
    std::map<int, std::vector<Got>> got;
    for (const auto& f : fragments)
      for (const auto& pt : f.part.tracks) {
        auto dts = static_cast<std::int64_t>(pt.base_time);
        for (const auto& s : pt.samples) {
          got[static_cast<int>(pt.id) - 1].push_back({dts, dts + s.composition_offset, s.duration, &s});
          dts += s.duration;
        }
      }

    const auto probed = ProbePackets(path);
    ASSERT_EQ(probed.size(), c.kinds.size());
    for (const auto& [stream, packets] : probed) {
      SCOPED_TRACE(stream);
      const auto& mine = got[stream];
      ASSERT_EQ(mine.size(), packets.size());
      for (std::size_t k = 0; k < packets.size(); k++) {
        SCOPED_TRACE(k);
        EXPECT_EQ(mine[k].dts, packets[k].dts);
        EXPECT_EQ(mine[k].pts, packets[k].pts);
        // ffprobe leaves out the duration of a packet that carries skip
        // samples and gives the last one its own; the decode times above
        // already pin every duration but the last.
        if (packets[k].duration >= 0 && k + 1 < packets.size()) {
          EXPECT_EQ(mine[k].duration, packets[k].duration);
        }
        EXPECT_EQ(static_cast<std::int64_t>(mine[k].sample->payload.size()), packets[k].size);
        EXPECT_EQ(!mine[k].sample->non_sync, packets[k].key);
        const std::string at_pos = file.substr(static_cast<std::size_t>(packets[k].pos), mine[k].sample->payload.size());
        EXPECT_EQ(at_pos, std::string(mine[k].sample->payload.begin(), mine[k].sample->payload.end()));
        if (::testing::Test::HasFailure()) return;
      }
    }
  }
}

}  // namespace
}  // namespace orvane::segment
