// RTP to Opus packets (RFC 7587): each RTP payload is one Opus packet.
#pragma once

#include "internal/base/error.hpp"
#include "internal/media/access_unit.hpp"
#include "internal/media/format.hpp"
#include "internal/media/rtp_packet.hpp"
#include "internal/media/unit_builder.hpp"

namespace orvane::media {

// One per stream, used by one task; not thread-safe. Packets stand alone,
// so a loss breaks no later frame.
class OpusDepacketizer {
 public:
  [[nodiscard]] static Result<OpusDepacketizer> Create(const Format& format);  // ErrUnsupported unless Opus
  // ErrMalformed for an empty payload.
  [[nodiscard]] Status Push(const RtpPacket& packet);
  bool Pull(AccessUnit& out) { return units_.Pull(out); }
  void Reset() { units_.Reset(); }

 private:
  OpusDepacketizer() = default;
  UnitBuilder units_{false};
};

}  // namespace orvane::media
