// RTP to H.265 access units (RFC 7798 without DONL: single NAL unit packets,
// aggregation packets and fragmentation units).
//
// Same contract as H264Depacketizer: Push each packet, then Pull every
// finished unit; lost packets drop their unit with one ErrBrokenFrame.
#pragma once

#include "internal/base/error.hpp"
#include "internal/media/access_unit.hpp"
#include "internal/media/format.hpp"
#include "internal/media/rtp_packet.hpp"
#include "internal/media/nal_frames.hpp"

namespace orvane::media {

// One per stream, fed in sequence order by one task; not thread-safe.
class H265Depacketizer {
 public:
  H265Depacketizer();
  // ErrUnsupported when sprop-max-don-diff is above 0 (DONL fields).
  [[nodiscard]] static Result<H265Depacketizer> Create(const Format& format);

  [[nodiscard]] Status Push(const RtpPacket& packet);
  bool Pull(AccessUnit& out) { return frames_.Pull(out); }
  void Reset();

 private:
  NalFrames frames_;
};

}  // namespace orvane::media
