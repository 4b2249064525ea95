// Test helpers for the interoperability tests: run GStreamer and FFmpeg,
// read and write RTP packet captures in RFC 4571 framing (a 16-bit length
// before each packet, what rtpstreampay writes and rtpstreamdepay reads).
#pragma once

#include <string>
#include <vector>

#include "internal/media/rtp_packet.hpp"

namespace orvane::media::testing {

// A fresh folder under the system's temporary folder, removed at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

 private:
  std::string dir_;
};

// The full path of `program` on PATH, or "" when it is not installed.
std::string FindOnPath(const std::string& program);
// Runs `argv` (no shell), standard output captured into `out` when given;
// returns the exit status (-1 when it could not start).
int Run(const std::vector<std::string>& argv, std::string* out = nullptr);
// gst-launch-1.0 with the pipeline split on spaces; quotes are not needed
// for the pipelines the tests build.
int GstLaunch(const std::string& pipeline);

std::vector<std::uint8_t> ReadBytes(const std::string& path);
void WriteBytes(const std::string& path, const std::vector<std::uint8_t>& data);
// Packets of an RFC 4571 capture; a cut last packet fails the test.
std::vector<RtpPacket> ReadRtpCapture(const std::string& path);
void WriteRtpCapture(const std::string& path, const std::vector<RtpPacket>& packets);

}  // namespace orvane::media::testing
