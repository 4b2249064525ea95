#include "internal/media/h264_depacketizer.hpp"

#include <fmt/format.h>

#include "internal/media/byte_io.hpp"
#include "internal/media/errors.hpp"
#include "internal/media/h264.hpp"

namespace orvane::media {

Result<H264Depacketizer> H264Depacketizer::Create(const Format& format) {
  if (format.codec != Codec::kH264) return Fail(ErrUnsupported, fmt::format("H.264 depacketiser for {}", CodecName(format)));
  if (format.packetization_mode >= 2)
    return Fail(ErrUnsupported, fmt::format("H.264 packetization mode {}", format.packetization_mode));
  return H264Depacketizer();
}

void H264Depacketizer::Reset() {
  units_.Reset();
  sequence_.Reset();
  skipping_ = false;
}

Status H264Depacketizer::Skip(std::uint32_t timestamp, Error err) {
  units_.Discard();
  skipping_ = true;
  skip_timestamp_ = timestamp;
  return std::unexpected(std::move(err));
}

Status H264Depacketizer::Push(const RtpPacket& packet) {
  const std::uint32_t lost = sequence_.Observe(packet.sequence_number);
  const std::uint32_t ts = packet.timestamp;
  Status result;
  if (lost > 0) {
    const Error err = Wrap(ErrBrokenFrame, fmt::format("{} packets lost before sequence number {}", lost,
                                                       packet.sequence_number));
    // The unit under way may miss its tail, and this packet may miss the
    // head of its own unit: only a clean start of a new picture is kept.
    const bool same_unit = !units_.empty() && units_.timestamp() == ts;
    if (!units_.empty()) {
      units_.Discard();
      result = std::unexpected(err);
    }
    if (same_unit || !H264PayloadStartsFrame(packet.payload)) return Skip(ts, err);
    skipping_ = false;
  } else if (skipping_) {
    if (ts == skip_timestamp_) return {};  // the rest of a unit already reported broken
    skipping_ = false;
  }
  if (!units_.empty() && units_.timestamp() != ts) {
    if (units_.open()) {
      units_.Discard();
      result = Fail(ErrMalformed, fmt::format("FU-A not ended before timestamp {}", ts));
    } else {
      units_.Finish();  // a camera that sets no marker bit
    }
  }
  units_.Begin(ts);
  if (auto s = Payload(packet); !s) return Skip(ts, s.error());
  if (packet.marker) {
    if (units_.open()) return Skip(ts, Wrap(ErrMalformed, "marker bit inside an FU-A"));
    units_.Finish();
  }
  return result;
}

Status H264Depacketizer::Payload(const RtpPacket& packet) {
  const auto& p = packet.payload;
  if (p.empty()) return Fail(ErrMalformed, fmt::format("empty payload at sequence number {}", packet.sequence_number));
  if (p[0] & 0x80) return Fail(ErrMalformed, fmt::format("forbidden bit set in NAL header {:#04x}", p[0]));
  const int type = p[0] & 0x1f;
  if (type != h264::kFuA && units_.open())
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
        if (n == 0 || n > p.size() - pos)
          return Fail(ErrMalformed, fmt::format("STAP-A unit of {} bytes at byte {} with {} left ({})", n, pos - 2,
                                                p.size() - pos, HexQuote(p)));
        ORVANE_TRY(units_.Add(payload.subspan(pos, n)));
        pos += n;
      }
      return {};
    }
    case h264::kFuA: {
      if (p.size() < 3) return Fail(ErrMalformed, fmt::format("FU-A of {} bytes ({})", p.size(), HexQuote(p)));
      const bool start = p[1] & 0x80, end = p[1] & 0x40;
      if (start && end) return Fail(ErrMalformed, fmt::format("FU-A with both start and end ({})", HexQuote(p)));
      if (start) {
        if (units_.open()) return Fail(ErrMalformed, fmt::format("FU-A start inside an FU-A ({})", HexQuote(p)));
        const std::uint8_t header = static_cast<std::uint8_t>((p[0] & 0xe0) | (p[1] & 0x1f));
        ORVANE_TRY(units_.Open({&header, 1}));
        return units_.Append(payload.subspan(2));
      }
      if (!units_.open()) return Fail(ErrMalformed, fmt::format("FU-A middle without a start ({})", HexQuote(p)));
      ORVANE_TRY(units_.Append(payload.subspan(2)));
      if (end) units_.Close();
      return {};
    }
    case 25: case 26: case 27: case 29:
      return Fail(ErrMalformed, fmt::format("interleaved-mode packet type {} ({})", type, HexQuote(p)));
    case 0: case 30: case 31:
      return {};  // reserved or undefined: receivers ignore them (RFC 6184 5.2)
    default:
      return units_.Add(payload);
  }
}

}  // namespace orvane::media
