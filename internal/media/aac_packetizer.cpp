/*
 * Packs consecutive AAC units into RTP payloads: a 16-bit count of header bits, the AU headers,
 * then the unit data. Packetize walks the units once and keeps a pending run from `first` up to
 * the current one, which Flush writes out when the next unit would not fit. A unit too big for a
 * packet of its own is cut into fragments instead. The packets gather in `writer_` between Begin
 * and Batch, and a refused unit abandons them all.
 */
#include "internal/media/aac_packetizer.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "internal/media/bit_reader.hpp"
#include "internal/media/byte_io.hpp"
#include "internal/media/errors.hpp"

namespace orvane::media {

Result<AacPacketizer> AacPacketizer::Create(const Format& f, PacketizerOptions options) {
  if (f.codec != Codec::kMpeg4Audio || !f.audio_config)
    return Fail(ErrUnsupported, fmt::format("AAC packetiser for {} without an AudioSpecificConfig", CodecName(f)));
  if (f.size_length < 1 || f.size_length > 16 || f.index_length < 0 || f.index_length > 8 ||
      f.index_delta_length < 0 || f.index_delta_length > 8)
    return Fail(ErrUnsupported, fmt::format("AU headers with sizelength {}, indexlength {}, indexdeltalength {}",
                                            f.size_length, f.index_length, f.index_delta_length));
  // The format's payload type replaces whatever the caller put in the options.
  options.payload_type = f.payload_type;
  return AacPacketizer(options, f.size_length, f.index_length, f.index_delta_length,
                       f.audio_config->SamplesPerFrame());
}

// One packet of whole units.
void AacPacketizer::Flush(std::span<const std::span<const std::uint8_t>> units, std::uint32_t timestamp) {
  if (units.empty()) return;
  auto& payload = writer_.Next(timestamp, true).payload;
  std::size_t bits = 0;
  for (std::size_t i = 0; i < units.size(); ++i) bits += size_length_ + (i == 0 ? index_length_ : index_delta_length_);
  // Counts header bits without the padding: three units with 13-bit sizes and 3-bit indexes give
  // 48.
  PutBe16(payload, static_cast<std::uint32_t>(bits));
  BitWriter w(payload);
  for (std::size_t i = 0; i < units.size(); ++i) {
    w.Write(static_cast<std::uint32_t>(units[i].size()), size_length_);
    w.Write(0, i == 0 ? index_length_ : index_delta_length_);
  }
  // The writer appends to the same vector, so the last partial header byte must be out before unit
  // data follows.
  w.Flush();
  for (auto u : units) payload.insert(payload.end(), u.begin(), u.end());
}

Result<std::span<const RtpPacket>> AacPacketizer::Packetize(std::span<const std::span<const std::uint8_t>> units,
                                                            std::uint32_t timestamp) {
  writer_.Begin();
  const std::size_t max = writer_.max_payload();
  const std::size_t one_header = (size_length_ + index_length_ + 7) / 8;
  std::size_t first = 0;       // first unit of the packet being filled
  std::size_t header_bits = 0, data_bytes = 0;
  for (std::size_t i = 0; i < units.size(); ++i) {
    const auto u = units[i];
    // Refuses an empty unit as well; a 13-bit field takes sizes 1 to 8191.
    if (u.empty() || u.size() >= (std::size_t{1} << size_length_)) {
      writer_.Abandon();
      return Fail(ErrTooLarge, fmt::format("AAC unit of {} bytes for a {}-bit size field", u.size(), size_length_));
    }
    const std::size_t bits = size_length_ + (i == first ? index_length_ : index_delta_length_);
    // With 1400 bytes allowed and 16-bit headers, units of 300, 400 and 500 bytes take 2 + 6 +
    // 1200 = 1208. A further 200 bytes would make 2 + 8 + 1400 = 1410, so the three go out first.
    if (i > first && 2 + (header_bits + bits + 7) / 8 + data_bytes + u.size() > max) {
      Flush(units.subspan(first, i - first), timestamp + static_cast<std::uint32_t>(first * samples_per_unit_));
      // The unit that did not fit now opens the next packet, and the check below sees it as a
      // first unit in this same pass.
      first = i;
      header_bits = data_bytes = 0;
    }
    if (i == first && 2 + one_header + u.size() > max) {
      // Alone and still too big: fragments with the same header and
      // timestamp, the marker on the last (RFC 3640 3.2.3).
      const std::uint32_t ts = timestamp + static_cast<std::uint32_t>(i * samples_per_unit_);
      // For 1400 bytes and a 2-byte header a chunk is 1396, so 4000 bytes become 1396, 1396 and
      // 1208.
      const std::size_t chunk = max - 2 - one_header;
      for (std::size_t pos = 0; pos < u.size(); pos += chunk) {
        const std::size_t n = std::min(chunk, u.size() - pos);
        auto& payload = writer_.Next(ts, pos + n == u.size()).payload;
        PutBe16(payload, static_cast<std::uint32_t>(size_length_ + index_length_));
        BitWriter w(payload);
        // The size of the whole unit, not of the fragment; the receiver recognises a fragment by
        // it.
        w.Write(static_cast<std::uint32_t>(u.size()), size_length_);
        w.Write(0, index_length_);
        w.Flush();
        payload.insert(payload.end(), u.begin() + pos, u.begin() + pos + n);
      }
      // Nothing is pending here, so the totals are already zero and only the start of the run
      // moves.
      first = i + 1;
      continue;
    }
    // Worked out again because a flush above may have made this unit the first, which uses the
    // other index length.
    header_bits += size_length_ + (i == first ? index_length_ : index_delta_length_);
    data_bytes += u.size();
  }
  // Sends the last run; it is empty when the final unit was fragmented, and Flush then does
  // nothing.
  Flush(units.subspan(first), timestamp + static_cast<std::uint32_t>(first * samples_per_unit_));
  return writer_.Batch();
}

}  // namespace orvane::media
