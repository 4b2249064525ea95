/*
 * Rebuilds whole JPEG images from RTP packets. Push tracks sequence numbers and decides which
 * frame a packet belongs to, and Payload parses the packet, writes the JPEG headers at offset 0
 * and appends scan bytes to the open unit. The marker packet adds the EOI and finishes the unit. A
 * damaged frame is discarded and its remaining packets are skipped by timestamp, so packets must
 * be pushed in arrival order.
 */
#include "internal/media/mjpeg_depacketizer.hpp"

#include <fmt/format.h>

#include "internal/media/byte_io.hpp"
#include "internal/media/errors.hpp"
#include "internal/media/jpeg.hpp"

namespace orvane::media {

Result<MjpegDepacketizer> MjpegDepacketizer::Create(const Format& format) {
  if (format.codec != Codec::kMjpeg) return Fail(ErrUnsupported, fmt::format("JPEG depacketiser for {}", CodecName(format)));
  return MjpegDepacketizer();
}

// cached_ is kept, so a later packet that names a Q without sending tables can still find them.
void MjpegDepacketizer::Reset() {
  units_.Reset();
  sequence_.Reset();
  skipping_ = false;
}

// Drops the open frame and remembers its timestamp, so Push can ignore the rest of it. The result
// is an error in every case.
Status MjpegDepacketizer::Skip(std::uint32_t timestamp, Error err) {
  units_.Discard();
  skipping_ = true;
  skip_timestamp_ = timestamp;
  return std::unexpected(std::move(err));
}

// An error does not always mean this packet was refused: when it reports the loss of the previous
// frame, the packet may already have started the next one.
Status MjpegDepacketizer::Push(const RtpPacket& packet) {
  // Runs before any early return, so skipped packets still count and do not look like a gap later.
  const std::uint32_t lost = sequence_.Observe(packet.sequence_number);
  const std::uint32_t ts = packet.timestamp;
  const bool starts = packet.payload.size() >= 4 && Be24(&packet.payload[1]) == 0;
  Status result;
  if (lost > 0) {
    const Error err = Wrap(ErrBrokenFrame, fmt::format("{} packets lost before sequence number {}", lost,
                                                       packet.sequence_number));
    const bool same = units_.open() && units_.timestamp() == ts;
    if (units_.open()) {
      units_.Discard();
      result = std::unexpected(err);
    }
    // After a gap, only a packet at offset 0 of another frame can be used; an open frame with the
    // same timestamp has a hole in it.
    if (same || !starts) return Skip(ts, err);  // this frame's first packets are gone
    skipping_ = false;
  } else if (skipping_) {
    if (ts == skip_timestamp_) return {};
    skipping_ = false;
  }
  // A new timestamp before the marker means the old frame's end is missing. The error is kept in
  // `result` while the new packet is still processed.
  if (units_.open() && units_.timestamp() != ts) {
    result = Fail(ErrBrokenFrame, fmt::format("JPEG frame at {} ended without its last packet", units_.timestamp()));
    units_.Discard();
  }
  if (auto s = Payload(packet); !s) return Skip(ts, s.error());
  if (packet.marker && units_.open()) {
    // The RTP scan data comes without an EOI, as ParseRtpJpeg cuts it off.
    static constexpr std::uint8_t kEoi[2] = {0xff, 0xd9};
    ORVANE_TRY(units_.Append(kEoi));
    units_.Finish();
  }
  return result;
}

Status MjpegDepacketizer::Payload(const RtpPacket& packet) {
  const auto& p = packet.payload;
  if (p.size() < 8) return Fail(ErrMalformed, fmt::format("JPEG payload of {} bytes ({})", p.size(), HexQuote(p)));
  const std::size_t offset = Be24(&p[1]);
  // Dimensions are in units of 8 pixels, so a byte of 2 means 16.
  const int type = p[4], q = p[5], width = p[6] * 8, height = p[7] * 8;
  std::size_t pos = 8;
  int restart_interval = 0;
  if (type >= 64 && type <= 127) {
    if (p.size() < pos + 4) return Fail(ErrMalformed, fmt::format("JPEG restart header cut ({})", HexQuote(p)));
    restart_interval = Be16(&p[pos]);
    pos += 4;
  }
  if ((type & 63) > 1) return Fail(ErrUnsupported, fmt::format("JPEG type {}", type));
  if (offset == 0) {
    if (width == 0 || height == 0) return Fail(ErrUnsupported, fmt::format("JPEG of {}x{} pixels", width, height));
    tables_.clear();
    // From 128 up the tables travel in the packet, and a length of 0 refers to those sent earlier
    // under the same Q.
    if (q >= 128) {
      if (p.size() < pos + 4) return Fail(ErrMalformed, fmt::format("JPEG table header cut ({})", HexQuote(p)));
      const int precision = p[pos + 1];
      const std::size_t length = Be16(&p[pos + 2]);
      pos += 4;
      if (p.size() < pos + length)
        return Fail(ErrMalformed, fmt::format("JPEG tables of {} bytes past the end ({})", length, HexQuote(p)));
      if (length > 0) {
        if (precision != 0 || length != 128)
          return Fail(ErrUnsupported, fmt::format("JPEG tables of {} bytes with precision {:#04x}", length, precision));
        tables_.assign(p.begin() + pos, p.begin() + pos + length);
        // Q 255 is not cached, since its tables may differ from frame to frame; the others, 128 to
        // 254, map to slots 0 to 126.
        if (q != 255) cached_[q - 128] = tables_;
        pos += length;
      } else if (q != 255 && !cached_[q - 128].empty()) {
        tables_ = cached_[q - 128];
      } else {
        return Fail(ErrMalformed, fmt::format("JPEG Q {} without tables", q));
      }
    } else if (q == 0) {
      return Fail(ErrMalformed, "JPEG Q 0");
    } else {
      MakeJpegTables(q, tables_);
    }
    headers_.clear();
    AppendJpegHeaders(type, width, height, restart_interval, tables_, headers_);
    // Push has dropped an open frame of another timestamp; this drops one of the same timestamp
    // when its start arrives again.
    units_.Discard();
    units_.Begin(packet.timestamp);
    ORVANE_TRY(units_.Open(headers_));
    header_bytes_ = headers_.size();
  } else {
    if (!units_.open()) return Fail(ErrMalformed, fmt::format("JPEG fragment at offset {} without a start", offset));
    // Offsets count scan bytes without the headers: after 300 scan bytes the next fragment must
    // say 300. A repeated or misplaced fragment fails here.
    if (units_.OpenSize() - header_bytes_ != offset)
      return Fail(ErrMalformed, fmt::format("JPEG fragment at offset {} after {} bytes", offset,
                                            units_.OpenSize() - header_bytes_));
  }
  return units_.Append(std::span<const std::uint8_t>(p).subspan(pos));
}

}  // namespace orvane::media
