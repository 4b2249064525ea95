/*
 * Produces media with command-line tools, parses it into packets and has finished files judged by
 * other tools. Gst runs a pipeline, ReadRtpStream turns a length-prefixed capture into packets
 * with unwrapped times, and Interleave merges two such lists into one sending order. ProbeVideo,
 * ProbeAudio and ExpectDecodes pass a file to ffprobe or ffmpeg. Commands go through the local
 * Run, and failures become GoogleTest failures, so these helpers belong inside a running test.
 */
#include "internal/recorder/capture_testing.hpp"

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "internal/base/file.hpp"
#include "internal/testing/process.hpp"

namespace orvane::recorder::testing {

int Run(const std::vector<std::string>& args, std::string* out, std::string* err) {
  // Fully qualified because a plain Run(args) would pick this very function and recurse without
  // end.
  auto run = orvane::testing::Run(args);
  if (out != nullptr) *out = std::move(run.out);
  if (err != nullptr) {
    *err = std::move(run.err);
  } else {
    std::fputs(run.err.c_str(), stderr);  // where a failing test shows it
  }
  return run.exit_code;
}

bool OnPath(const std::string& program) { return !orvane::testing::FindOnPath(program).empty(); }

std::vector<Packet> ReadRtpStream(const std::string& file, bool video) {
  std::vector<Packet> out;
  auto data = ReadFile(file);
  EXPECT_TRUE(data) << file;
  // EXPECT_TRUE does not stop the function, and ASSERT cannot be used where a value is returned,
  // so this return prevents dereferencing a failed read.
  if (!data) return out;
  const auto* b = reinterpret_cast<const std::uint8_t*>(data->data());
  std::size_t i = 0;
  std::int64_t unwrapped = 0;
  bool first = true;
  std::uint32_t last = 0;
  while (i + 2 <= data->size()) {
    const std::size_t n = (std::size_t{b[i]} << 8) | b[i + 1];
    i += 2;
    // A packet cut short ends the loop quietly; the whole packets before it are still returned.
    if (i + n > data->size()) break;
    Packet p;
    p.video = video;
    EXPECT_TRUE(p.rtp.Unmarshal({b + i, n}));
    i += n;
    if (first) {
      unwrapped = p.rtp.timestamp;
      first = false;
    } else {
      // The signed 32-bit difference survives a wrap: from 0xFFFFFF00 to 0x00000100 it is +512. It
      // is negative for a B-frame stamped before its predecessor. Steps must stay below 2^31
      // ticks.
      unwrapped += static_cast<std::int32_t>(p.rtp.timestamp - last);
    }
    last = p.rtp.timestamp;
    p.pts = unwrapped;
    out.push_back(std::move(p));
  }
  return out;
}

std::vector<Packet> Interleave(const std::vector<Packet>& video, int video_rate, const std::vector<Packet>& audio,
                               int audio_rate, std::vector<std::int64_t>& time_ns) {
  auto ns = [](std::int64_t ticks, int rate) {
    // Splitting off whole seconds keeps the product within 64 bits: 135000 ticks at 90000 give 1 s
    // plus 45000 ticks, or 1'500'000'000 ns.
    return (ticks / rate) * 1'000'000'000 + ((ticks % rate) * 1'000'000'000) / rate;
  };
  std::vector<Packet> out;
  time_ns.clear();
  std::size_t vi = 0, ai = 0;
  std::int64_t vmax = 0;
  while (vi < video.size() || ai < audio.size()) {
    std::int64_t vt = INT64_MAX, at = INT64_MAX;
    // Video times never fall: frames stamped 0, 120, 40 and 80 ms are sent at 0, 120, 120 and 120.
    // An exhausted stream keeps INT64_MAX and so loses to the other.
    if (vi < video.size()) vt = std::max(vmax, ns(video[vi].pts, video_rate));
    if (ai < audio.size()) at = ns(audio[ai].pts, audio_rate);
    if (vt <= at) {
      vmax = vt;
      out.push_back(video[vi++]);
      time_ns.push_back(vt);
    } else {
      out.push_back(audio[ai++]);
      time_ns.push_back(at);
    }
  }
  return out;
}

void Gst(const std::string& pipeline) {
  // A failed ASSERT leaves only Gst; the calling test continues unless it checks for fatal
  // failures.
  ASSERT_TRUE(OnPath("gst-launch-1.0")) << "gst-launch-1.0 is missing (scripts/deps installs it)";
  std::vector<std::string> args = {"gst-launch-1.0", "-q"};
  std::stringstream words(pipeline);
  std::string w;
  while (words >> w) args.push_back(w);
  ASSERT_EQ(Run(args), 0) << pipeline;
}

namespace {

// The packets of one stream of a file as ffprobe lists them: the given
// entries of each, split at the commas.
std::vector<std::vector<std::string>> ProbePackets(const std::string& file, const char* stream, const char* entries) {
  std::string out;
  EXPECT_EQ(Run({"ffprobe", "-v", "error", "-select_streams", stream, "-show_entries", std::string("packet=") + entries,
                 "-of", "csv=p=0", file},
                &out),
            0);
  std::vector<std::vector<std::string>> packets;
  std::stringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    std::stringstream fields(line);
    std::vector<std::string> values;
    for (std::string v; std::getline(fields, v, ',');) values.push_back(v);
    // Callers index up to v[2], so short lines are padded with empty strings, which atof reads as
    // 0.
    values.resize(3);
    packets.push_back(std::move(values));
  }
  return packets;
}

}  // namespace

std::vector<FrameInfo> ProbeVideo(const std::string& file) {
  std::vector<FrameInfo> frames;
  for (const auto& v : ProbePackets(file, "v:0", "pts_time,dts_time,flags"))
    frames.push_back({.pts = std::atof(v[0].c_str()), .dts = std::atof(v[1].c_str()),
                      .key = v[2].find('K') != std::string::npos});
  return frames;
}

std::vector<AudioPacket> ProbeAudio(const std::string& file) {
  std::vector<AudioPacket> packets;
  for (const auto& v : ProbePackets(file, "a:0", "pts_time,duration_time"))
    packets.push_back({.pts = std::atof(v[0].c_str()), .duration = std::atof(v[1].c_str())});
  return packets;
}

void ExpectDecodes(const std::string& file) {
  std::string err;
  // vfr: the null muxer's 1/25 s time base would otherwise see two frames of a
  // corrected clock (down to 37 ms apart) as one; decode times are checked apart.
  EXPECT_EQ(Run({"ffmpeg", "-v", "error", "-i", file, "-fps_mode", "vfr", "-f", "null", "-"}, nullptr, &err), 0) << file;
  // ffmpeg can log decoding errors and still exit with 0, so its error output must be empty too.
  EXPECT_EQ(err, "") << file;
}

}  // namespace orvane::recorder::testing
