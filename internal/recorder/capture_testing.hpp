// Test helpers: RTP captured from GStreamer's payloaders, external commands
// (gst-launch-1.0, ffprobe, ffmpeg) and a temporary folder.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/media/rtp_packet.hpp"
#include "internal/testing/temp_dir.hpp"

namespace orvane::recorder::testing {

using orvane::testing::TempDir;

// Runs a program found on PATH with `args`; its standard output goes to
// `out` when given, its standard error to `err` when given. The exit status,
// or -1 when it could not be started.
int Run(const std::vector<std::string>& args, std::string* out = nullptr, std::string* err = nullptr);
bool OnPath(const std::string& program);

// One packet in the order the payloader sent it, with its presentation time
// in the format's clock units (the RTP timestamp, unwrapped).
struct Packet {
  bool video = false;
  media::RtpPacket rtp;
  std::int64_t pts = 0;
};

// Reads an RFC 4571 stream (16-bit length before each packet), as GStreamer's
// rtpstreampay writes it.
std::vector<Packet> ReadRtpStream(const std::string& file, bool video);

// Merges the video and audio packets in sending order, by presentation time
// (for video the highest seen so far: B-frames come before their successors).
// `time_ns` gets each packet's time in nanoseconds from the start.
std::vector<Packet> Interleave(const std::vector<Packet>& video, int video_rate, const std::vector<Packet>& audio,
                               int audio_rate, std::vector<std::int64_t>& time_ns);

// Runs a gst-launch-1.0 pipeline description (split at spaces); fails the test when it does not succeed.
void Gst(const std::string& pipeline);

struct FrameInfo {
  double pts = 0, dts = 0;  // seconds
  bool key = false;
};
// The video packets of a file as ffprobe reads them.
std::vector<FrameInfo> ProbeVideo(const std::string& file);
struct AudioPacket {
  double pts = 0, duration = 0;  // seconds
};
// The audio packets of a file as ffprobe reads them.
std::vector<AudioPacket> ProbeAudio(const std::string& file);
// ffmpeg decodes the whole file without a complaint.
void ExpectDecodes(const std::string& file);

}  // namespace orvane::recorder::testing
