/*
 * Splits NAL units into RTP payloads through a PacketWriter, copying those that fit and cutting
 * the others into FU-A fragments. Packets are written without the marker, which MarkLast sets once
 * the final packet is known, since empty units are skipped.
 */
#include "internal/media/h264_packetizer.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "internal/media/errors.hpp"

namespace orvane::media {

Result<std::span<const RtpPacket>> H264Packetizer::Packetize(std::span<const Nal> nals, std::uint32_t timestamp) {
  writer_.Begin();
  const std::size_t max = writer_.max_payload();
  for (const Nal& nal : nals) {
    if (nal.empty()) continue;
    if (nal[0] & 0x80) {
      writer_.Abandon();
      return Fail(ErrMalformed, fmt::format("forbidden bit set in NAL header {:#04x}", nal[0]));
    }
    if (nal.size() <= max) {
      writer_.Next(timestamp, false).payload.assign(nal.begin(), nal.end());
      continue;
    }
    const std::uint8_t indicator = static_cast<std::uint8_t>((nal[0] & 0xe0) | 28);
    const std::size_t chunk = max - 2;
    // Starts at 1 because the NAL header travels split over the indicator and the FU header. A
    // unit longer than max always needs at least two fragments, so start and end never meet in one
    // packet.
    for (std::size_t pos = 1; pos < nal.size(); pos += chunk) {
      const std::size_t n = std::min(chunk, nal.size() - pos);
      std::uint8_t header = nal[0] & 0x1f;
      if (pos == 1) header |= 0x80;
      if (pos + n == nal.size()) header |= 0x40;
      auto& payload = writer_.Next(timestamp, false).payload;
      payload.push_back(indicator);
      payload.push_back(header);
      payload.insert(payload.end(), nal.begin() + pos, nal.begin() + pos + n);
    }
  }
  writer_.MarkLast();
  return writer_.Batch();
}

}  // namespace orvane::media
