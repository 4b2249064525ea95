// What H.264 and H.265 depacketising share: which packets belong to which
// picture, loss, units ending at the marker bit or at a change of timestamp,
// and parameter sets sent ahead of their picture. The codec supplies how a
// payload becomes NAL units.
#pragma once

#include <cstdint>
#include <span>

#include "internal/base/error.hpp"
#include "internal/media/access_unit.hpp"
#include "internal/media/rtp_packet.hpp"
#include "internal/media/unit_builder.hpp"

namespace orvane::media {

class NalFrames {
 public:
  struct Rules {
    bool (*starts_frame)(std::span<const std::uint8_t> payload);  // a clean start of a new picture
    bool (*is_vcl)(std::span<const std::uint8_t> nal);            // picture data, not a parameter set or SEI
    Status (*payload)(UnitBuilder& units, const RtpPacket& packet);  // appends the packet's NAL units
    const char* fragment;      // the fragmentation unit's name in error texts ("FU-A")
    const char* in_fragment;   // the same after "inside" ("an FU-A")
  };
  // `rules` must outlive this object (a constant of the codec).
  explicit NalFrames(const Rules& rules) : rules_(&rules) {}

  [[nodiscard]] Status Push(const RtpPacket& packet);
  bool Pull(AccessUnit& out) { return units_.Pull(out); }
  void Reset();

 private:
  Status Skip(std::uint32_t timestamp, Error err);

  const Rules* rules_;
  UnitBuilder units_{true};
  SequenceTracker sequence_;
  bool skipping_ = false;  // dropping the rest of the unit at skip_timestamp_
  std::uint32_t skip_timestamp_ = 0;
};

}  // namespace orvane::media
