// RTP to AAC access units (RFC 3640 mpeg4-generic, AAC-hbr and AAC-lbr
// modes): AU headers with size and index, several units per packet, and a
// unit fragmented over several packets.
//
// Push a packet, then Pull: one AccessUnit per packet holding every access
// unit it completed in `units` (the first at rtp_timestamp, each next one
// a frame of samples later).
#pragma once

#include "internal/base/error.hpp"
#include "internal/media/access_unit.hpp"
#include "internal/media/format.hpp"
#include "internal/media/rtp_packet.hpp"
#include "internal/media/unit_builder.hpp"

namespace orvane::media {

// One per stream, fed in sequence order by one task; not thread-safe.
class AacDepacketizer {
 public:
  // ErrUnsupported unless the format is MPEG-4 audio with a size length of
  // 1 to 16 bits and index lengths of at most 8.
  [[nodiscard]] static Result<AacDepacketizer> Create(const Format& format);

  // ErrMalformed for headers that do not fit the packet, ErrUnsupported for
  // interleaving, ErrBrokenFrame for a fragmented unit that lost packets.
  [[nodiscard]] Status Push(const RtpPacket& packet);
  bool Pull(AccessUnit& out) { return units_.Pull(out); }
  void Reset();

 private:
  AacDepacketizer(int size_length, int index_length, int index_delta_length)
      : size_length_(size_length), index_length_(index_length), index_delta_length_(index_delta_length) {}

  int size_length_, index_length_, index_delta_length_;
  UnitBuilder units_{false};
  SequenceTracker sequence_;
  bool fragmenting_ = false;  // a unit under way over several packets
  std::size_t fragment_size_ = 0;  // its size from the AU header
  bool skipping_ = false;     // dropping fragments until the next marker
  std::vector<std::uint32_t> sizes_;  // AU sizes of the packet being read (kept for its capacity)
};

}  // namespace orvane::media
