// RTP packets as cameras send them: whatever parses must write back to the same packet.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "internal/media/rtp_packet.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using orvane::media::RtpPacket;
  RtpPacket p;
  if (!p.Unmarshal(std::span(data, size))) return 0;
  std::vector<std::uint8_t> wire;
  p.MarshalTo(wire);
  if (wire.size() != p.MarshalSize()) std::abort();
  RtpPacket again;
  if (!again.Unmarshal(wire)) std::abort();
  if (again.payload != p.payload || again.sequence_number != p.sequence_number || again.timestamp != p.timestamp ||
      again.ssrc != p.ssrc || again.marker != p.marker || again.payload_type != p.payload_type ||
      again.extension != p.extension || again.csrc_count != p.csrc_count)
    std::abort();
  return 0;
}
