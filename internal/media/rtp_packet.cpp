/*
 * Converts RTP packets between wire bytes and struct fields, and quotes bytes as hex for error
 * messages. Unmarshal moves a position past the fixed header, the CSRC list and the extension,
 * checking the remaining size before each read, then trims the padding from the end; what lies
 * between is the payload. MarshalTo writes the same parts in the same order, with MarshalSize
 * giving the space to reserve.
 */
#include "internal/media/rtp_packet.hpp"

#include <fmt/format.h>

#include "internal/media/byte_io.hpp"
#include "internal/media/errors.hpp"

namespace orvane::media {

std::string HexQuote(std::span<const std::uint8_t> data, std::size_t max) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  const std::size_t n = std::min(data.size(), max);
  // Two digits per byte, plus three bytes for the ellipsis in UTF-8.
  out.reserve(n * 2 + 3);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 15]);
  }
  if (data.size() > n) out += "…";
  return out;
}

Status RtpPacket::Unmarshal(std::span<const std::uint8_t> data) {
  if (data.size() < kRtpHeaderBytes)
    return Fail(ErrMalformed, fmt::format("RTP packet of {} bytes ({})", data.size(), HexQuote(data)));
  const std::uint8_t b0 = data[0];
  if (b0 >> 6 != 2) return Fail(ErrMalformed, fmt::format("RTP version {} in first byte {:#04x}", b0 >> 6, b0));
  const bool padding = b0 & 0x20;
  has_extension = b0 & 0x10;
  csrc_count = b0 & 0x0f;
  marker = data[1] & 0x80;
  payload_type = data[1] & 0x7f;
  sequence_number = Be16(&data[2]);
  timestamp = Be32(&data[4]);
  ssrc = Be32(&data[8]);
  std::size_t pos = kRtpHeaderBytes;
  // The four-bit count is at most 15, the size of csrc, so only the input's length needs checking.
  if (data.size() < pos + 4u * csrc_count)
    return Fail(ErrMalformed, fmt::format("RTP packet of {} bytes with {} CSRCs ({})", data.size(), csrc_count,
                                          HexQuote(data)));
  for (int i = 0; i < csrc_count; ++i, pos += 4) csrc[i] = Be32(&data[pos]);
  // The packet object is reused, so the previous packet's extension must go even when this one has
  // none.
  extension.clear();
  extension_profile = 0;
  if (has_extension) {
    if (data.size() < pos + 4)
      return Fail(ErrMalformed, fmt::format("RTP header extension cut at {} bytes ({})", data.size(), HexQuote(data)));
    extension_profile = Be16(&data[pos]);
    // The field counts 32-bit words after the 4-byte extension header; 0 is valid and leaves the
    // extension empty.
    const std::size_t words = Be16(&data[pos + 2]);
    pos += 4;
    if (data.size() < pos + words * 4)
      return Fail(ErrMalformed, fmt::format("RTP header extension of {} words past the end of {} bytes ({})", words,
                                            data.size(), HexQuote(data.subspan(pos - 4))));
    extension.assign(data.begin() + pos, data.begin() + pos + words * 4);
    pos += words * 4;
  }
  std::size_t end = data.size();
  padding_bytes = 0;
  if (padding) {
    const std::uint8_t n = data.back();
    // The count includes its own byte, so 0 is invalid. The checks above keep pos at or below end,
    // so the subtraction cannot wrap. With 4 bytes after the header, a count of 4 leaves an empty
    // payload and 5 fails.
    if (n == 0 || end - pos < n)
      return Fail(ErrMalformed, fmt::format("RTP padding count {:#04x} with {} bytes after the header", n, end - pos));
    padding_bytes = n;
    end -= n;
  }
  payload.assign(data.begin() + pos, data.begin() + end);
  return {};
}

std::size_t RtpPacket::MarshalSize() const {
  std::size_t n = kRtpHeaderBytes + 4u * csrc_count + payload.size() + padding_bytes;
  // Rounds the body up to whole words: 5 bytes take 8, plus 4 for the extension header.
  if (has_extension) n += 4 + (extension.size() + 3) / 4 * 4;
  return n;
}

void RtpPacket::MarshalTo(std::vector<std::uint8_t>& out) const {
  out.reserve(out.size() + MarshalSize());
  out.push_back(static_cast<std::uint8_t>(0x80 | (padding_bytes ? 0x20 : 0) | (has_extension ? 0x10 : 0) |
                                          (csrc_count & 0x0f)));
  out.push_back(static_cast<std::uint8_t>((marker ? 0x80 : 0) | (payload_type & 0x7f)));
  PutBe16(out, sequence_number);
  PutBe32(out, timestamp);
  PutBe32(out, ssrc);
  for (int i = 0; i < (csrc_count & 0x0f); ++i) PutBe32(out, csrc[i]);
  if (has_extension) {
    const std::size_t words = (extension.size() + 3) / 4;
    PutBe16(out, extension_profile);
    PutBe16(out, static_cast<std::uint32_t>(words));
    out.insert(out.end(), extension.begin(), extension.end());
    // Zero-fills the last word: a 5-byte extension is sent as 2 words, so 3 zeros follow.
    out.resize(out.size() + words * 4 - extension.size(), 0);
  }
  out.insert(out.end(), payload.begin(), payload.end());
  if (padding_bytes) {
    // The count byte is part of the padding: 4 gives three zeros and then the value 4.
    out.resize(out.size() + padding_bytes - 1, 0);
    out.push_back(padding_bytes);
  }
}

}  // namespace orvane::media
