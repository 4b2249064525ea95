/*
 * Launches GStreamer pipelines through the shared process helper and converts between capture
 * files and RTP packets. Capture reading loads the whole file and walks it record by record, while
 * writing frames every packet in memory and stores the result with one WriteBytes call.
 */
#include "internal/media/peer_tools_testing.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/testing/process.hpp"

namespace orvane::media::testing {

int GstLaunch(const std::string& pipeline) {
  std::vector<std::string> argv = {"gst-launch-1.0", "-q"};
  std::stringstream ss(pipeline);
  // Extraction skips runs of whitespace, so "a  ! b" gives the three arguments a, ! and b.
  for (std::string w; ss >> w;) argv.push_back(w);
  auto run = orvane::testing::Run(argv);
  std::fputs(run.err.c_str(), stderr);  // GStreamer's complaints, where a failing test shows them
  return run.exit_code;
}

std::vector<std::uint8_t> ReadBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(f), {});
}

void WriteBytes(const std::string& path, const std::vector<std::uint8_t>& data) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

std::vector<RtpPacket> ReadRtpCapture(const std::string& path) {
  const auto data = ReadBytes(path);
  std::vector<RtpPacket> out;
  std::size_t pos = 0;
  while (pos + 2 <= data.size()) {
    const std::size_t n = static_cast<std::size_t>(data[pos] << 8 | data[pos + 1]);
    pos += 2;
    // n comes from the file, so it is checked before subspan, which has undefined behaviour past
    // the end. Packets read before the cut are still returned.
    if (pos + n > data.size()) {
      ADD_FAILURE() << "capture " << path << " cut at byte " << pos;
      break;
    }
    RtpPacket p;
    auto s = p.Unmarshal(std::span<const std::uint8_t>(data).subspan(pos, n));
    // A packet that does not parse fails the test without stopping the read; its length still
    // leads to the next record.
    EXPECT_TRUE(s.has_value()) << s.error().what();
    out.push_back(std::move(p));
    pos += n;
  }
  return out;
}

void WriteRtpCapture(const std::string& path, const std::vector<RtpPacket>& packets) {
  std::vector<std::uint8_t> data;
  std::vector<std::uint8_t> wire;
  for (const RtpPacket& p : packets) {
    wire.clear();
    p.MarshalTo(wire);
    // High byte first: a 300-byte packet is preceded by 0x01 0x2c.
    data.push_back(static_cast<std::uint8_t>(wire.size() >> 8));
    data.push_back(static_cast<std::uint8_t>(wire.size()));
    data.insert(data.end(), wire.begin(), wire.end());
  }
  WriteBytes(path, data);
}

}  // namespace orvane::media::testing
