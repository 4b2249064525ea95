/*
 * Reads just enough JPEG structure to find a picture's size, to split a baseline image into the
 * parts RTP carries, and to write those parts back as headers. The two readers walk marker
 * segments from the SOI and stop at the scan without decoding entropy-coded data. On the sending
 * side the tables, type and scan come out of the parser. On the receiving side tables come from
 * the packet or a quality factor, and the header writer puts them in front of the scan. The
 * functions keep no state between calls, and the writers append to the caller's buffer without
 * clearing it.
 */
#include "internal/media/jpeg.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "internal/media/byte_io.hpp"
#include "internal/media/errors.hpp"

namespace orvane::media {
namespace {

// ITU-T T.81 table K.1 and K.2, in zigzag order.
constexpr std::uint8_t kLumaQuant[64] = {
    16, 11, 12, 14, 12, 10, 16, 14, 13, 14, 18,  17,  16,  19,  24,  40,  26,  24,  22,  22,  24, 49,
    35, 37, 29, 40, 58, 51, 61, 60, 57, 51, 56,  55,  64,  72,  92,  78,  64,  68,  87,  69,  55, 56,
    80, 109, 81, 87, 95, 98, 103, 104, 103, 62, 77, 113, 121, 112, 100, 120, 92, 101, 103, 99};
constexpr std::uint8_t kChromaQuant[64] = {
    17, 18, 18, 24, 21, 24, 47, 26, 26, 47, 99, 66, 56, 66, 99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};

// ITU-T T.81 K.3: the standard Huffman tables (bits then values).
constexpr std::uint8_t kLumDcBits[16] = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
constexpr std::uint8_t kLumDcVals[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
constexpr std::uint8_t kChmDcBits[16] = {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0};
constexpr std::uint8_t kChmDcVals[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
constexpr std::uint8_t kLumAcBits[16] = {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d};
constexpr std::uint8_t kLumAcVals[162] = {
    0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61, 0x07, 0x22, 0x71,
    0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52, 0xd1, 0xf0, 0x24, 0x33, 0x62, 0x72,
    0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x34, 0x35, 0x36, 0x37,
    0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59,
    0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x83,
    0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0xa2, 0xa3,
    0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3,
    0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2,
    0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};
constexpr std::uint8_t kChmAcBits[16] = {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77};
constexpr std::uint8_t kChmAcVals[162] = {
    0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61, 0x71, 0x13, 0x22,
    0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33, 0x52, 0xf0, 0x15, 0x62, 0x72, 0xd1,
    0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1, 0x17, 0x18, 0x19, 0x1a, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x35, 0x36,
    0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58,
    0x59, 0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a,
    0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a,
    0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba,
    0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda,
    0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};

// Writes one DHT segment. The length field counts itself, the class/id byte, the 16 code counts
// and the values, but not the marker: 3 + 16 + 12 = 31 for a DC table, 3 + 16 + 162 = 181 for an
// AC table. The counts in `bits` must add up to the size of `vals`, or a decoder misreads what
// follows.
void PutHuffman(std::vector<std::uint8_t>& out, int class_and_id, std::span<const std::uint8_t> bits,
                std::span<const std::uint8_t> vals) {
  out.push_back(0xff);
  out.push_back(0xc4);
  PutBe16(out, static_cast<std::uint32_t>(3 + bits.size() + vals.size()));
  out.push_back(static_cast<std::uint8_t>(class_and_id));
  out.insert(out.end(), bits.begin(), bits.end());
  out.insert(out.end(), vals.begin(), vals.end());
}

}  // namespace

// Hops from segment to segment by their length fields, so bytes inside a thumbnail or comment are
// not mistaken for a frame header.
std::optional<JpegSize> ReadJpegSize(std::span<const std::uint8_t> d) {
  if (d.size() < 2 || d[0] != 0xff || d[1] != 0xd8) return std::nullopt;
  std::size_t i = 2;
  // The subtraction is unsigned, so i must not pass d.size(); the check after each jump keeps that
  // true. Four bytes cover a marker and its length.
  while (d.size() - i >= 4) {
    if (d[i] != 0xff) return std::nullopt;
    const std::uint8_t m = d[i + 1];
    if (m == 0xff) {  // fill byte
      ++i;
      continue;
    }
    // TEM, RSTn and SOI stand alone; reading a length after them would take the next marker's
    // bytes for one.
    if (m == 0x01 || (m >= 0xd0 && m <= 0xd8)) {  // markers without a length
      i += 2;
      continue;
    }
    const std::size_t len = Be16(&d[i + 2]);
    // The frame headers share this range with DHT (0xc4), JPG (0xc8) and DAC (0xcc), which hold no
    // size. Progressive frames count here, although ParseRtpJpeg refuses them.
    if (m >= 0xc0 && m <= 0xcf && m != 0xc4 && m != 0xc8 && m != 0xcc) {
      // Marker 2, length 2, precision 1, height 2 and width 2 make 9 bytes; height comes before
      // width.
      if (d.size() - i < 9) return std::nullopt;
      const int h = Be16(&d[i + 5]), w = Be16(&d[i + 7]);
      if (w > 0 && h > 0) return JpegSize{w, h};
      return std::nullopt;
    }
    if (m == 0xda) return std::nullopt;
    // The length includes its own two bytes but not the marker: a segment at 2 with length 16 ends
    // at 20.
    i += len + 2;
    if (i > d.size()) return std::nullopt;
  }
  return std::nullopt;
}

// Collects tables, restart interval and frame header in one pass and judges them together at the
// SOS, since a DQT may come before or after the frame header. The loop ends only by returning.
Result<RtpJpeg> ParseRtpJpeg(std::span<const std::uint8_t> d) {
  if (d.size() < 4 || d[0] != 0xff || d[1] != 0xd8)
    return Fail(ErrMalformed, fmt::format("JPEG without SOI ({})", HexQuote(d)));
  RtpJpeg j;
  std::uint8_t tables[4][64] = {};
  bool have_table[4] = {};
  int table_of[3] = {};
  bool have_frame = false;
  std::size_t i = 2;
  for (;;) {
    if (d.size() - i < 4) return Fail(ErrMalformed, fmt::format("JPEG cut at byte {} before the scan", i));
    if (d[i] != 0xff) return Fail(ErrMalformed, fmt::format("JPEG marker byte {:#04x} at {}", d[i], i));
    const std::uint8_t m = d[i + 1];
    if (m == 0xff) {
      ++i;
      continue;
    }
    const std::size_t len = Be16(&d[i + 2]);
    // A length below 2 would make len - 2 wrap around. The upper bound keeps the segment inside
    // the input and i within d.size() for the next round.
    if (len < 2 || i + 2 + len > d.size())
      return Fail(ErrMalformed, fmt::format("JPEG segment {:#04x} of {} bytes at {}", m, len, i));
    const auto seg = d.subspan(i + 4, len - 2);
    switch (m) {
      case 0xdb:  // DQT
        // One DQT segment may hold several tables, each an id byte plus 64 values. A table sent
        // again under the same id replaces the earlier one.
        for (std::size_t k = 0; k < seg.size();) {
          const int precision = seg[k] >> 4, id = seg[k] & 15;
          if (precision != 0) return Fail(ErrUnsupported, "JPEG with 16-bit quantisation tables");
          if (id > 3 || k + 65 > seg.size()) return Fail(ErrMalformed, fmt::format("JPEG DQT table {}", id));
          std::copy(seg.begin() + k + 1, seg.begin() + k + 65, tables[id]);
          have_table[id] = true;
          k += 65;
        }
        break;
      case 0xdd:  // DRI
        if (seg.size() < 2) return Fail(ErrMalformed, "JPEG DRI cut short");
        j.restart_interval = Be16(seg.data());
        break;
      case 0xc0: case 0xc1: {  // baseline / extended sequential Huffman
        // Six fixed bytes plus three bytes for each of three components make 15; seg[5] is the
        // component count.
        if (seg.size() < 15 || seg[5] != 3)
          return Fail(ErrUnsupported, fmt::format("JPEG frame header {}", HexQuote(seg)));
        j.height = Be16(&seg[1]);
        j.width = Be16(&seg[3]);
        const std::uint8_t y = seg[7], cb = seg[10], cr = seg[13];
        // Sampling bytes hold the horizontal factor in the high half and the vertical in the low:
        // 0x21 is luma 2x1, 0x22 is 2x2, with chroma at 1x1.
        if (cb != 0x11 || cr != 0x11 || (y != 0x21 && y != 0x22))
          return Fail(ErrUnsupported, fmt::format("JPEG sampling {:#04x} {:#04x} {:#04x}", y, cb, cr));
        j.type = y == 0x21 ? 0 : 1;
        // The mask keeps the table number inside the four-entry arrays.
        for (int c = 0; c < 3; ++c) table_of[c] = seg[8 + 3 * c] & 3;
        have_frame = true;
        break;
      }
      case 0xc2: case 0xc3: case 0xc5: case 0xc6: case 0xc7: case 0xc9: case 0xca: case 0xcb: case 0xcd:
      case 0xce: case 0xcf:
        return Fail(ErrUnsupported, fmt::format("JPEG frame type {:#04x}", m));
      case 0xda: {  // SOS: the scan runs to the EOI
        if (!have_frame) return Fail(ErrMalformed, "JPEG scan before the frame header");
        // RTP sends each dimension as one byte in units of 8 pixels, hence multiples of 8 and the
        // limit 255 * 8 = 2040.
        if (j.width <= 0 || j.height <= 0 || j.width > 2040 || j.height > 2040 || j.width % 8 || j.height % 8)
          return Fail(ErrUnsupported, fmt::format("JPEG of {}x{} pixels", j.width, j.height));
        // The result has room for one chroma table, so both chroma components must use the same
        // one.
        if (table_of[1] != table_of[2] || !have_table[table_of[0]] || !have_table[table_of[1]])
          return Fail(ErrUnsupported, "JPEG quantisation tables");
        // Luma goes first whatever ids the file used, which matches the ids 0 and 1 that
        // AppendJpegHeaders assigns.
        j.tables.assign(tables[table_of[0]], tables[table_of[0]] + 64);
        j.tables.insert(j.tables.end(), tables[table_of[1]], tables[table_of[1]] + 64);
        const std::size_t start = i + 2 + len;
        // Without an EOI near the end, the scan runs to the end of the input.
        std::size_t end = d.size();
        // The EOI, possibly followed by padding some encoders add.
        for (std::size_t k = d.size(); k >= start + 2 && k + 16 >= d.size(); --k) {
          // k is the position just after a possible EOI and moves back at most 16 bytes. In a
          // 100-byte input with two padding bytes, k = 98 matches and the scan ends at 96.
          if (d[k - 2] == 0xff && d[k - 1] == 0xd9) {
            end = k - 2;
            break;
          }
        }
        j.scan = d.subspan(start, end - start);
        if (j.restart_interval > 0) j.type += 64;
        return j;
      }
      default: break;
    }
    i += 2 + len;
  }
}

// Appends 128 bytes, so callers wanting just these tables clear `out` first. The scale is a
// percentage: Q 25 gives 200 and turns 16 into 32, Q 50 gives 100 and changes nothing. At Q 99 the
// scale is 2 and 16 rounds to 0, which the clamp lifts to 1 because a quantiser of zero is
// invalid.
void MakeJpegTables(int q, std::vector<std::uint8_t>& out) {
  const int factor = std::clamp(q, 1, 99);
  const int scale = factor < 50 ? 5000 / factor : 200 - factor * 2;
  for (const auto* table : {kLumaQuant, kChromaQuant})
    for (int i = 0; i < 64; ++i) out.push_back(static_cast<std::uint8_t>(std::clamp((table[i] * scale + 50) / 100, 1, 255)));
}

// Ends with the SOS, so scan data can be appended directly. The output is 605 bytes, or 611 with a
// DRI. `tables` must hold at least 128 bytes, as subspan does not check.
void AppendJpegHeaders(int type, int width, int height, int restart_interval, std::span<const std::uint8_t> tables,
                       std::vector<std::uint8_t>& out) {
  out.push_back(0xff);
  out.push_back(0xd8);
  for (int t = 0; t < 2; ++t) {  // DQT, one table each
    out.push_back(0xff);
    out.push_back(0xdb);
    // 2 length bytes, 1 id byte and 64 values.
    PutBe16(out, 67);
    out.push_back(static_cast<std::uint8_t>(t));
    const auto table = tables.subspan(static_cast<std::size_t>(t) * 64, 64);
    out.insert(out.end(), table.begin(), table.end());
  }
  if (restart_interval > 0) {
    out.insert(out.end(), {0xff, 0xdd, 0x00, 0x04});
    PutBe16(out, static_cast<std::uint32_t>(restart_interval));
  }
  out.insert(out.end(), {0xff, 0xc0, 0x00, 0x11, 0x08});  // SOF0, 8-bit samples
  PutBe16(out, static_cast<std::uint32_t>(height));
  PutBe16(out, static_cast<std::uint32_t>(width));
  out.push_back(3);
  // Components are id, sampling, table. Masking with 63 drops the restart flag, so type 64 gets
  // the same sampling as type 0. Both chroma components point to table 1.
  out.insert(out.end(), {0x00, static_cast<std::uint8_t>((type & 63) == 0 ? 0x21 : 0x22), 0x00});
  out.insert(out.end(), {0x01, 0x11, 0x01});
  out.insert(out.end(), {0x02, 0x11, 0x01});
  PutHuffman(out, 0x00, kLumDcBits, kLumDcVals);
  PutHuffman(out, 0x10, kLumAcBits, kLumAcVals);
  PutHuffman(out, 0x01, kChmDcBits, kChmDcVals);
  PutHuffman(out, 0x11, kChmAcBits, kChmAcVals);
  // Luma uses Huffman tables 0 and chroma tables 1, matching the ids written just above; the last
  // three bytes select the full 0 to 63 coefficient range of a sequential scan.
  out.insert(out.end(), {0xff, 0xda, 0x00, 0x0c, 0x03, 0x00, 0x00, 0x01, 0x11, 0x02, 0x11, 0x00, 0x3f, 0x00});
}

}  // namespace orvane::media
