// What a depacketiser hands out: one access unit (a picture's NAL units, a
// JPEG image) or, for audio, the frames of one RTP packet.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace orvane::media {

struct AccessUnit {
  std::uint32_t rtp_timestamp = 0;  // of the packet(s) the unit came in
  // The units back to back. For H.264 and H.265 each NAL unit has a 4-byte
  // big-endian length in front (the MP4 sample form); otherwise nothing.
  std::vector<std::uint8_t> data;
  // Each unit without framing, pointing into `data`: NAL units; AAC access
  // units of one packet; the JPEG image; the Opus packet; the PCM samples.
  std::vector<std::span<const std::uint8_t>> units;

  void Clear() {  // keeps the capacity
    data.clear();
    units.clear();
  }
};

}  // namespace orvane::media
