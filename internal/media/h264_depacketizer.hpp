// RTP to H.264 access units (RFC 6184, packetization modes 0 and 1: single
// NAL unit packets, STAP-A and FU-A).
//
//   auto d = H264Depacketizer::Create(format);   // ErrUnsupported for mode 2
//   AccessUnit au;                               // long-lived, reused
//   for each packet:
//     if (auto s = d->Push(packet); !s) count(s.error());  // ErrBrokenFrame, ErrMalformed, ErrTooLarge
//     while (d->Pull(au)) use(au);               // also after a failed Push
#pragma once

#include "internal/base/error.hpp"
#include "internal/media/access_unit.hpp"
#include "internal/media/format.hpp"
#include "internal/media/rtp_packet.hpp"
#include "internal/media/nal_frames.hpp"

namespace orvane::media {

// One per stream, fed in sequence order by one task; not thread-safe. Pull
// every finished unit after each Push: at most two wait, and a third
// replaces the oldest. An access unit ends at the marker bit, or when the timestamp changes (some
// cameras never set the marker). After lost packets the unit they belonged
// to is dropped and reported once as ErrBrokenFrame; its remaining packets
// are dropped quietly. Units come out as length-prefixed NAL units.
class H264Depacketizer {
 public:
  H264Depacketizer();  // packetization mode 1
  [[nodiscard]] static Result<H264Depacketizer> Create(const Format& format);

  // Takes one packet (borrowed for the call).
  [[nodiscard]] Status Push(const RtpPacket& packet);
  // Hands out the next finished unit by swapping buffers with `out`.
  bool Pull(AccessUnit& out) { return frames_.Pull(out); }
  // Forgets everything buffered (a new connection or a resynchronisation).
  void Reset();

 private:
  NalFrames frames_;
};

}  // namespace orvane::media
