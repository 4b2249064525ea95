/*
 * Cuts the NAL units of one access unit into RTP payloads within the writer's size limit and marks
 * the last packet once the units are written. Empty units are skipped; a malformed one abandons
 * the whole batch.
 */
#include "internal/media/h265_packetizer.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "internal/media/byte_io.hpp"
#include "internal/media/errors.hpp"

namespace orvane::media {

Result<std::span<const RtpPacket>> H265Packetizer::Packetize(std::span<const Nal> nals, std::uint32_t timestamp) {
  writer_.Begin();
  const std::size_t max = writer_.max_payload();
  for (const Nal& nal : nals) {
    if (nal.empty()) continue;
    if (nal.size() < 2 || (nal[0] & 0x80)) {
      writer_.Abandon();
      return Fail(ErrMalformed, fmt::format("H.265 NAL unit {}", HexQuote(nal)));
    }
    if (nal.size() <= max) {
      writer_.Next(timestamp, false).payload.assign(nal.begin(), nal.end());
      continue;
    }
    const std::uint8_t header0 = static_cast<std::uint8_t>((nal[0] & 0x81) | 49 << 1);
    const std::uint8_t type = (nal[0] >> 1) & 0x3f;
    // Three bytes go to the payload and FU headers. With max 10, a 16-byte IDR unit gives 7 bytes
    // under FU 0x93, then 7 under 0x53. A unit over max always needs more than one chunk, so start
    // and end never share a packet.
    const std::size_t chunk = max - 3;
    for (std::size_t pos = 2; pos < nal.size(); pos += chunk) {
      const std::size_t n = std::min(chunk, nal.size() - pos);
      std::uint8_t fu = type;
      if (pos == 2) fu |= 0x80;
      if (pos + n == nal.size()) fu |= 0x40;
      auto& payload = writer_.Next(timestamp, false).payload;
      payload.push_back(header0);
      payload.push_back(nal[1]);
      payload.push_back(fu);
      payload.insert(payload.end(), nal.begin() + pos, nal.begin() + pos + n);
    }
  }
  writer_.MarkLast();
  return writer_.Batch();
}

}  // namespace orvane::media
