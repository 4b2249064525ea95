/*
 * Turns RTP payloads into H.264 NAL units by giving NalFrames three callbacks: one tells whether a
 * payload begins a picture, one whether a unit is a slice, and one unpacks a payload into a
 * UnitBuilder. Push and Reset only forward to that object, so the format's own rules sit in
 * Payload and in Create, which refuses a stream before any packet is taken. A fragmented unit
 * stays open in the builder between packets, and that open state decides which payloads are
 * accepted next.
 */
#include "internal/media/h264_depacketizer.hpp"

#include <fmt/format.h>

#include "internal/media/byte_io.hpp"
#include "internal/media/errors.hpp"
#include "internal/media/h264.hpp"

namespace orvane::media {
namespace {

// Whether a NAL unit carries picture data (a slice).
bool IsVcl(std::span<const std::uint8_t> n) {
  const int t = n.empty() ? 0 : n[0] & 0x1f;
  return t >= 1 && t <= 5;
}

Status Payload(UnitBuilder& units, const RtpPacket& packet) {
  const auto& p = packet.payload;
  if (p.empty()) return Fail(ErrMalformed, fmt::format("empty payload at sequence number {}", packet.sequence_number));
  if (p[0] & 0x80) return Fail(ErrMalformed, fmt::format("forbidden bit set in NAL header {:#04x}", p[0]));
  const int type = p[0] & 0x1f;
  // While a fragmented unit is open only another FU-A may follow. The test runs before the switch,
  // so even the ignored types 0, 30 and 31 fail here.
  if (type != h264::kFuA && units.open())
    return Fail(ErrMalformed, fmt::format("NAL type {} inside an FU-A ({})", type, HexQuote(p)));
  std::span<const std::uint8_t> payload(p);
  switch (type) {
    case h264::kStapA: {
      std::size_t pos = 1;
      if (p.size() < 4) return Fail(ErrMalformed, fmt::format("STAP-A of {} bytes ({})", p.size(), HexQuote(p)));
      while (pos < p.size()) {
        if (p.size() - pos < 2)
          return Fail(ErrMalformed, fmt::format("STAP-A size cut at byte {} ({})", pos, HexQuote(p)));
        const std::size_t n = Be16(&p[pos]);
        pos += 2;
        // Comparing with the bytes left keeps subspan in bounds. For 78 00 03 67 42 00 00 02 68 ce
        // the sizes 3 and 2 are read at bytes 1 and 6, and pos ends at 10, the payload size.
        if (n == 0 || n > p.size() - pos)
          return Fail(ErrMalformed, fmt::format("STAP-A unit of {} bytes at byte {} with {} left ({})", n, pos - 2,
                                                p.size() - pos, HexQuote(p)));
        ORVANE_TRY(units.Add(payload.subspan(pos, n)));
        pos += n;
      }
      return {};
    }
    case h264::kFuA: {
      if (p.size() < 3) return Fail(ErrMalformed, fmt::format("FU-A of {} bytes ({})", p.size(), HexQuote(p)));
      const bool start = p[1] & 0x80, end = p[1] & 0x40;
      if (start && end) return Fail(ErrMalformed, fmt::format("FU-A with both start and end ({})", HexQuote(p)));
      if (start) {
        if (units.open()) return Fail(ErrMalformed, fmt::format("FU-A start inside an FU-A ({})", HexQuote(p)));
        // The unit's own header is not sent whole: its top three bits come from the first byte and
        // its type from the second. 0x7c and 0x85 give 0x60 | 0x05 = 0x65, an IDR slice.
        const std::uint8_t header = static_cast<std::uint8_t>((p[0] & 0xe0) | (p[1] & 0x1f));
        ORVANE_TRY(units.Open({&header, 1}));
        return units.Append(payload.subspan(2));
      }
      if (!units.open()) return Fail(ErrMalformed, fmt::format("FU-A middle without a start ({})", HexQuote(p)));
      ORVANE_TRY(units.Append(payload.subspan(2)));
      if (end) units.Close();
      return {};
    }
    case 25: case 26: case 27: case 29:
      return Fail(ErrMalformed, fmt::format("interleaved-mode packet type {} ({})", type, HexQuote(p)));
    case 0: case 30: case 31:
      return {};  // reserved or undefined: receivers ignore them (RFC 6184 5.2)
    default:
      return units.Add(payload);
  }
}

const NalFrames::Rules kRules{&H264PayloadStartsFrame, &IsVcl, &Payload, "FU-A", "an FU-A"};

}  // namespace

H264Depacketizer::H264Depacketizer() : frames_(kRules) {}

Status H264Depacketizer::Push(const RtpPacket& packet) { return frames_.Push(packet); }

void H264Depacketizer::Reset() { frames_.Reset(); }

Result<H264Depacketizer> H264Depacketizer::Create(const Format& format) {
  if (format.codec != Codec::kH264) return Fail(ErrUnsupported, fmt::format("H.264 depacketiser for {}", CodecName(format)));
  if (format.packetization_mode >= 2)
    return Fail(ErrUnsupported, fmt::format("H.264 packetization mode {}", format.packetization_mode));
  return H264Depacketizer();
}

}  // namespace orvane::media
