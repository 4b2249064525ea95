// JPEG helpers: the picture size of a JPEG image, and the RFC 2435 view of a
// baseline JPEG (quantisation tables, sampling type, scan data) used by the
// MJPEG packetiser, with the header rebuilding its depacketiser needs.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "internal/base/error.hpp"

namespace orvane::media {

struct JpegSize {
  int width = 0;
  int height = 0;
};

// The size from the first start-of-frame marker before the scan, or none
// when the data is not a JPEG or has no readable size. Never fails loudly:
// a camera's broken image is just one without a size.
std::optional<JpegSize> ReadJpegSize(std::span<const std::uint8_t> data);

// A baseline JPEG seen as RFC 2435 carries it.
struct RtpJpeg {
  int type = 0;  // 0: 4:2:2 (luma 2x1), 1: 4:2:0 (luma 2x2); +64 with restart markers
  int width = 0, height = 0;  // pixels, multiples of 8 up to 2040
  int restart_interval = 0;
  std::vector<std::uint8_t> tables;  // quantisation tables, luma then chroma, 64 bytes each
  std::span<const std::uint8_t> scan;  // entropy-coded data, borrowed, without EOI
};

// ErrUnsupported for JPEGs RFC 2435 cannot carry (progressive, not three
// components, other sampling, over 2040 pixels, 16-bit tables); ErrMalformed
// for a broken file.
[[nodiscard]] Result<RtpJpeg> ParseRtpJpeg(std::span<const std::uint8_t> data);

// Appends the JPEG headers (SOI, DQT, DRI, SOF0, the standard DHT tables,
// SOS) RFC 2435 appendix B describes for a frame of this type and size.
// `tables` holds two 64-byte tables in zigzag order.
void AppendJpegHeaders(int type, int width, int height, int restart_interval, std::span<const std::uint8_t> tables,
                       std::vector<std::uint8_t>& out);
// The two tables (luma, chroma; 64 bytes each in zigzag order) for a quality
// factor of 1 to 99 (RFC 2435 appendix A, tables taken in zigzag order).
void MakeJpegTables(int q, std::vector<std::uint8_t>& out);

}  // namespace orvane::media
