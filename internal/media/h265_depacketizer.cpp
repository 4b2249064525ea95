/*
 * Turns RTP payloads back into H.265 NAL units. Push passes each packet to a NalFrames member,
 * which is built with the rules set up here: which payload begins a picture, which unit is a
 * slice, and how a payload is taken apart. Payload does the taking apart and hands its units to a
 * UnitBuilder, whose open fragmentation unit is state carried from one packet to the next, so
 * packets must come in sequence order. Create refuses formats whose payloads are laid out
 * differently.
 */
#include "internal/media/h265_depacketizer.hpp"

#include <fmt/format.h>

#include "internal/media/byte_io.hpp"
#include "internal/media/errors.hpp"
#include "internal/media/h265.hpp"

namespace orvane::media {
namespace {

// Whether a NAL unit carries picture data (a slice).
bool IsVcl(std::span<const std::uint8_t> n) {
  return !n.empty() && ((n[0] >> 1) & 0x3f) <= 31;
}

Status Payload(UnitBuilder& units, const RtpPacket& packet) {
  const auto& p = packet.payload;
  if (p.size() < 3)
    return Fail(ErrMalformed, fmt::format("payload of {} bytes at sequence number {} ({})", p.size(),
                                          packet.sequence_number, HexQuote(p)));
  if (p[0] & 0x80) return Fail(ErrMalformed, fmt::format("forbidden bit set in NAL header {:#04x}", p[0]));
  const int type = (p[0] >> 1) & 0x3f;
  // An open fragmentation unit takes further fragments and nothing else until its end bit closes
  // it.
  if (type != h265::kFragmentation && units.open())
    return Fail(ErrMalformed, fmt::format("NAL type {} inside a fragmentation unit ({})", type, HexQuote(p)));
  std::span<const std::uint8_t> payload(p);
  switch (type) {
    case h265::kAggregation: {
      std::size_t pos = 2;
      while (pos < p.size()) {
        if (p.size() - pos < 2)
          return Fail(ErrMalformed, fmt::format("aggregation size cut at byte {} ({})", pos, HexQuote(p)));
        const std::size_t n = Be16(&p[pos]);
        pos += 2;
        // A unit needs at least its two-byte header. With payload 60 01 00 09 02 01 the size at
        // byte 2 is 9 but two bytes are left, so it fails here, before subspan could run past the
        // end.
        if (n < 2 || n > p.size() - pos)
          return Fail(ErrMalformed, fmt::format("aggregated unit of {} bytes at byte {} with {} left ({})", n,
                                                pos - 2, p.size() - pos, HexQuote(p)));
        ORVANE_TRY(units.Add(payload.subspan(pos, n)));
        pos += n;
      }
      return {};
    }
    case h265::kFragmentation: {
      if (p.size() < 4)
        return Fail(ErrMalformed, fmt::format("fragmentation unit of {} bytes ({})", p.size(), HexQuote(p)));
      const bool start = p[2] & 0x80, end = p[2] & 0x40;
      if (start && end)
        return Fail(ErrMalformed, fmt::format("fragmentation unit with both start and end ({})", HexQuote(p)));
      if (start) {
        if (units.open())
          return Fail(ErrMalformed, fmt::format("fragment start inside a fragmentation unit ({})", HexQuote(p)));
        // Rebuilds the NAL header: the type comes from the low six bits of the FU header, the
        // other bits from the payload header. For 62 01 93, 0x93 & 0x3f is 19, which gives 26 01,
        // an IDR.
        const std::uint8_t header[2] = {static_cast<std::uint8_t>((p[0] & 0x81) | (p[2] & 0x3f) << 1), p[1]};
        ORVANE_TRY(units.Open(header));
        return units.Append(payload.subspan(3));
      }
      if (!units.open())
        return Fail(ErrMalformed, fmt::format("fragment without a start ({})", HexQuote(p)));
      ORVANE_TRY(units.Append(payload.subspan(3)));
      if (end) units.Close();
      return {};
    }
    case h265::kPaci:
      return Fail(ErrUnsupported, fmt::format("PACI packet ({})", HexQuote(p)));
    default:
      if (type > h265::kPaci) return {};  // unspecified types: receivers ignore them (RFC 7798 4.4)
      return units.Add(payload);
  }
}

const NalFrames::Rules kRules{&H265PayloadStartsFrame, &IsVcl, &Payload, "fragmentation unit", "a fragmentation unit"};

}  // namespace

H265Depacketizer::H265Depacketizer() : frames_(kRules) {}

Status H265Depacketizer::Push(const RtpPacket& packet) { return frames_.Push(packet); }

void H265Depacketizer::Reset() { frames_.Reset(); }

Result<H265Depacketizer> H265Depacketizer::Create(const Format& format) {
  if (format.codec != Codec::kH265) return Fail(ErrUnsupported, fmt::format("H.265 depacketiser for {}", CodecName(format)));
  // DONL fields would move the sizes and data that Payload reads at fixed offsets.
  if (format.max_don_diff > 0)
    return Fail(ErrUnsupported, fmt::format("H.265 with sprop-max-don-diff {}", format.max_don_diff));
  return H265Depacketizer();
}

}  // namespace orvane::media
