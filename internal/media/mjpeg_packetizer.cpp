/*
 * Cuts one parsed JPEG's scan data into RTP payloads, each opening with the JPEG header and the
 * byte offset of its fragment. Parsing comes before the batch is begun, so a rejected image spends
 * no sequence numbers and leaves the previous batch as it was.
 */
#include "internal/media/mjpeg_packetizer.hpp"

#include <algorithm>

#include "internal/media/byte_io.hpp"
#include "internal/media/jpeg.hpp"

namespace orvane::media {

Result<std::span<const RtpPacket>> MjpegPacketizer::Packetize(std::span<const std::uint8_t> jpeg,
                                                              std::uint32_t timestamp) {
  ORVANE_TRY_ASSIGN(const RtpJpeg j, ParseRtpJpeg(jpeg));
  writer_.Begin();
  const std::size_t max = writer_.max_payload();
  std::size_t offset = 0;
  do {
    auto& p = writer_.Next(timestamp, false).payload;
    p.push_back(0);  // type-specific
    PutBe24(p, static_cast<std::uint32_t>(offset));
    p.push_back(static_cast<std::uint8_t>(j.type));
    p.push_back(255);  // Q 255: tables in every frame
    // Sizes travel in units of 8 pixels: 1920 becomes 240, and 2040 becomes 255, the most one byte
    // holds.
    p.push_back(static_cast<std::uint8_t>(j.width / 8));
    p.push_back(static_cast<std::uint8_t>(j.height / 8));
    if (j.type >= 64) {
      PutBe16(p, static_cast<std::uint32_t>(j.restart_interval));
      PutBe16(p, 0xffff);  // F and L set, count 0x3fff: packets not aligned to restart intervals
    }
    if (offset == 0) {
      p.push_back(0);
      p.push_back(0);  // 8-bit tables
      PutBe16(p, static_cast<std::uint32_t>(j.tables.size()));
      p.insert(p.end(), j.tables.begin(), j.tables.end());
    }
    // At least one scan byte goes into each packet, so the loop still advances when headers and
    // tables fill the limit.
    const std::size_t room = max > p.size() ? max - p.size() : 1;
    const std::size_t n = std::min(room, j.scan.size() - offset);
    p.insert(p.end(), j.scan.begin() + offset, j.scan.begin() + offset + n);
    offset += n;
  } while (offset < j.scan.size());
  writer_.MarkLast();
  return writer_.Batch();
}

}  // namespace orvane::media
