#include "internal/media/aac_depacketizer.hpp"

#include <fmt/format.h>

#include "internal/media/bit_reader.hpp"
#include "internal/media/byte_io.hpp"
#include "internal/media/errors.hpp"

namespace orvane::media {

// Turns RTP payloads into AAC units by reading the AU headers first and then cutting the data
// behind them. One size larger than the data present means a fragment, which goes into the open
// unit in `units_` until the announced size is reached; otherwise each header names one whole
// unit. `fragmenting_` and `skipping_` carry the state between packets, so packets must come in
// sequence order. An error ends the current packet or unit only, and the next Push can carry on.
Result<AacDepacketizer> AacDepacketizer::Create(const Format& f) {
  if (f.codec != Codec::kMpeg4Audio)
    return Fail(ErrUnsupported, fmt::format("AAC depacketiser for {}", CodecName(f)));
  // A size field of at least one bit makes the header loop in Push advance on each pass. Index
  // fields may have zero bits, since Read(0) yields 0.
  if (f.size_length < 1 || f.size_length > 16 || f.index_length < 0 || f.index_length > 8 ||
      f.index_delta_length < 0 || f.index_delta_length > 8)
    return Fail(ErrUnsupported, fmt::format("AU headers with sizelength {}, indexlength {}, indexdeltalength {}",
                                            f.size_length, f.index_length, f.index_delta_length));
  return AacDepacketizer(f.size_length, f.index_length, f.index_delta_length);
}

void AacDepacketizer::Reset() {
  units_.Reset();
  sequence_.Reset();
  // `fragment_size_` and `sizes_` can stay as they are: the first is set when a fragmented unit
  // starts, the second cleared when headers are read.
  fragmenting_ = skipping_ = false;
}

Status AacDepacketizer::Push(const RtpPacket& packet) {
  const std::uint32_t lost = sequence_.Observe(packet.sequence_number);
  const auto& p = packet.payload;
  Status result;
  if (lost > 0 && (fragmenting_ || skipping_)) {
    units_.Discard();
    fragmenting_ = false;
    skipping_ = true;
    // Held back, not returned at once, because this packet may carry whole units that are still
    // delivered below.
    result = Fail(ErrBrokenFrame, fmt::format("{} packets lost inside a fragmented AAC unit before sequence number {}",
                                              lost, packet.sequence_number));
  } else if (lost > 0) {
    skipping_ = true;  // this packet may continue a unit whose start was lost
  }

  // AU-headers-length in bits, then the headers, padded to a whole byte.
  if (p.size() < 2) return Fail(ErrMalformed, fmt::format("AAC payload of {} bytes ({})", p.size(), HexQuote(p)));
  const std::size_t header_bits = Be16(p.data());
  const std::size_t header_bytes = (header_bits + 7) / 8;
  if (header_bits == 0 || 2 + header_bytes > p.size())
    return Fail(ErrMalformed, fmt::format("AU headers of {} bits in {} bytes ({})", header_bits, p.size(), HexQuote(p)));
  BitReader r(std::span<const std::uint8_t>(p).subspan(2, header_bytes));
  sizes_.clear();
  std::size_t used = 0;
  while (used < header_bits) {
    const int index_bits = sizes_.empty() ? index_length_ : index_delta_length_;
    // Checked against the declared bits, not the padded bytes: 10 declared bits fill two bytes,
    // but a 16-bit header is still refused.
    if (used + size_length_ + index_bits > header_bits)
      return Fail(ErrMalformed, fmt::format("AU header cut at bit {} of {} ({})", used, header_bits, HexQuote(p)));
    ORVANE_TRY_ASSIGN(std::uint32_t size, r.Read(size_length_));
    ORVANE_TRY_ASSIGN(std::uint32_t index, r.Read(index_bits));
    if (index != 0)  // AU-Index 0 and deltas 0: units in order (no interleaving, RFC 3640 3.2.1.1)
      return Fail(ErrUnsupported, fmt::format("interleaved AAC (AU index {})", index));
    sizes_.push_back(size);
    used += size_length_ + index_bits;
  }
  std::span<const std::uint8_t> data = std::span<const std::uint8_t>(p).subspan(2 + header_bytes);

  if (sizes_.size() == 1 && data.size() < sizes_[0]) {
    // A fragment: the header carries the whole unit's size (RFC 3640 3.2.3).
    if (skipping_) {
      // The marker ends the damaged unit, so the next packet can start a new one.
      if (packet.marker) skipping_ = false;
      return result.has_value() ? Fail(ErrBrokenFrame, "AAC fragment after packet loss") : result;
    }
    if (!fragmenting_) {
      units_.Discard();
      units_.Begin(packet.timestamp);
      fragmenting_ = true;
      fragment_size_ = sizes_[0];
      ORVANE_TRY(units_.Open(data));
    } else {
      // Each fragment repeats the size of the whole unit, so a different size, or more bytes than
      // announced, means the fragments do not belong together.
      if (sizes_[0] != fragment_size_ || units_.OpenSize() + data.size() > fragment_size_) {
        units_.Discard();
        fragmenting_ = false;
        // Without the marker more fragments of the bad unit may follow, and they must not be taken
        // for a new one.
        skipping_ = !packet.marker;
        return Fail(ErrMalformed, fmt::format("AAC fragment of a {}-byte unit after {} bytes of a {}-byte one",
                                              sizes_[0], units_.OpenSize(), fragment_size_));
      }
      ORVANE_TRY(units_.Append(data));
    }
    // The byte count completes the unit, not the marker.
    if (units_.OpenSize() == fragment_size_) {
      fragmenting_ = false;
      units_.Finish();
    } else if (packet.marker) {
      units_.Discard();
      fragmenting_ = false;
      return Fail(ErrMalformed, fmt::format("AAC unit ends after {} of {} bytes", units_.OpenSize(), fragment_size_));
    }
    return result;
  }

  if (fragmenting_) {  // whole units while a fragmented one was still open
    units_.Discard();
    fragmenting_ = false;
    result = Fail(ErrMalformed, "AAC fragmented unit not completed");
  }
  // A packet of whole units shows that the damaged unit is over, even if its marker was lost.
  skipping_ = false;
  units_.Discard();
  units_.Begin(packet.timestamp);
  std::size_t pos = 0;
  for (std::uint32_t size : sizes_) {
    // `pos` stays within the data, so the subtraction cannot wrap. One size too large drops the
    // packet's earlier units too.
    if (size > data.size() - pos) {
      units_.Discard();
      return Fail(ErrMalformed, fmt::format("AAC units of {} bytes past the {} bytes of data ({})", size,
                                            data.size() - pos, HexQuote(p)));
    }
    ORVANE_TRY(units_.Add(data.subspan(pos, size)));
    pos += size;
  }
  units_.Finish();
  return result;
}

}  // namespace orvane::media
