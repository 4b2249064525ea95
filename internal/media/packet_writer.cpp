/*
 * Fills RTP headers for packets drawn from a pool that grows to the largest batch and is then
 * reused.
 */
#include "internal/media/packet_writer.hpp"

#include <algorithm>

#include "internal/base/crypto.hpp"
#include "internal/media/byte_io.hpp"

namespace orvane::media {

PacketWriter::PacketWriter(const PacketizerOptions& o)
    : payload_type_(o.payload_type), max_payload_(std::max<std::size_t>(o.max_payload_bytes, 64)) {
  // Four bytes serve the SSRC and two the first sequence number, unless the options set them.
  const std::string r = crypto::RandomBytes(6);
  const auto* b = reinterpret_cast<const std::uint8_t*>(r.data());
  ssrc_ = o.ssrc ? *o.ssrc : Be32(b);
  sequence_ = o.initial_sequence ? *o.initial_sequence : Be16(b + 4);
}

RtpPacket& PacketWriter::Next(std::uint32_t timestamp, bool marker) {
  // Growing the pool may move it, so a reference from an earlier Next must not be kept.
  if (used_ == pool_.size()) pool_.emplace_back();
  RtpPacket& p = pool_[used_++];
  p.payload_type = payload_type_;
  p.marker = marker;
  p.sequence_number = sequence_++;
  p.timestamp = timestamp;
  p.ssrc = ssrc_;
  p.csrc_count = 0;
  p.has_extension = false;
  p.extension.clear();
  p.padding_bytes = 0;
  p.payload.clear();
  return p;
}

void PacketWriter::Abandon() {
  // Wraps modulo 65536: three packets undone from 1 give 65534.
  sequence_ = static_cast<std::uint16_t>(sequence_ - used_);
  used_ = 0;
}

}  // namespace orvane::media
