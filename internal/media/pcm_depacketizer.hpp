// RTP to audio frames for sample-based formats (RFC 3551): G.711 (PCMU,
// PCMA) and linear PCM (L8, L16, L24). Each packet is one frame of whole
// samples; packets stand alone, so a loss breaks no later frame.
#pragma once

#include "internal/base/error.hpp"
#include "internal/media/access_unit.hpp"
#include "internal/media/format.hpp"
#include "internal/media/rtp_packet.hpp"
#include "internal/media/unit_builder.hpp"

namespace orvane::media {

// The bytes of one sample frame (all channels of one sampling instant) of a
// G.711 or LPCM format. ErrUnsupported for other formats and for a frame
// larger than an RTP packet can carry (a channel count from an rtpmap is the
// camera's text).
[[nodiscard]] Result<std::size_t> PcmFrameBytes(const Format& format);

// One per stream, used by one task; not thread-safe.
class PcmDepacketizer {
 public:
  // ErrUnsupported unless the format is G.711 or LPCM with its channels.
  [[nodiscard]] static Result<PcmDepacketizer> Create(const Format& format);
  // ErrMalformed for an empty payload or one that is not whole sample frames
  // (all channels of one sampling instant).
  [[nodiscard]] Status Push(const RtpPacket& packet);
  bool Pull(AccessUnit& out) { return units_.Pull(out); }
  void Reset() { units_.Reset(); }
  std::size_t frame_bytes() const { return frame_bytes_; }  // bytes per sampling instant

 private:
  explicit PcmDepacketizer(std::size_t frame_bytes) : frame_bytes_(frame_bytes) {}
  std::size_t frame_bytes_;
  UnitBuilder units_{false};
};

}  // namespace orvane::media
