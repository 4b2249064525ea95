// RTP to JPEG images (RFC 2435): reassembles a frame's fragments by offset
// and rebuilds the JPEG headers (quantisation tables from Q or in-band,
// frame header, standard Huffman tables, restart interval) in front.
#pragma once

#include <array>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/media/access_unit.hpp"
#include "internal/media/format.hpp"
#include "internal/media/rtp_packet.hpp"
#include "internal/media/unit_builder.hpp"

namespace orvane::media {

// One per stream, fed in sequence order by one task; not thread-safe. Each
// finished unit holds one complete JPEG image. A frame that lost a packet
// is dropped with one ErrBrokenFrame.
class MjpegDepacketizer {
 public:
  MjpegDepacketizer() = default;
  [[nodiscard]] static Result<MjpegDepacketizer> Create(const Format& format);  // ErrUnsupported unless JPEG

  [[nodiscard]] Status Push(const RtpPacket& packet);
  bool Pull(AccessUnit& out) { return units_.Pull(out); }
  void Reset();

 private:
  [[nodiscard]] Status Payload(const RtpPacket& packet);
  Status Skip(std::uint32_t timestamp, Error err);

  UnitBuilder units_{false};
  SequenceTracker sequence_;
  std::size_t header_bytes_ = 0;  // rebuilt headers at the front of the open unit
  bool skipping_ = false;
  std::uint32_t skip_timestamp_ = 0;
  std::vector<std::uint8_t> tables_;  // scratch for the frame's tables
  // Tables sent once for Q 128 to 254 and reused by later frames (RFC 2435 3.1.8).
  std::array<std::vector<std::uint8_t>, 127> cached_;
  std::vector<std::uint8_t> headers_;  // scratch for the rebuilt headers
};

}  // namespace orvane::media
