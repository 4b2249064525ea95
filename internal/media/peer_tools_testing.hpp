// Test helpers for the interoperability tests: run GStreamer and FFmpeg,
// read and write RTP packet captures in RFC 4571 framing (a 16-bit length
// before each packet, what rtpstreampay writes and rtpstreamdepay reads).
#pragma once

#include <string>
#include <vector>

#include "internal/media/rtp_packet.hpp"

namespace orvane::media::testing {

// gst-launch-1.0 with the pipeline split on spaces; quotes are not needed
// for the pipelines the tests build.
int GstLaunch(const std::string& pipeline);

std::vector<std::uint8_t> ReadBytes(const std::string& path);
void WriteBytes(const std::string& path, const std::vector<std::uint8_t>& data);
// Packets of an RFC 4571 capture; a cut last packet fails the test.
std::vector<RtpPacket> ReadRtpCapture(const std::string& path);
void WriteRtpCapture(const std::string& path, const std::vector<RtpPacket>& packets);

}  // namespace orvane::media::testing
