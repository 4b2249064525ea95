#include "internal/media/aac.hpp"

#include <fmt/format.h>

#include "internal/media/bit_reader.hpp"
#include "internal/media/byte_io.hpp"
#include "internal/media/errors.hpp"

namespace orvane::media {
namespace {

constexpr int kSampleRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                22050, 16000, 12000, 11025, 8000,  7350};
constexpr int kChannelCounts[] = {0, 1, 2, 3, 4, 5, 6, 8};

int IndexForRate(int rate) {
  for (int i = 0; i < 13; ++i)
    if (kSampleRates[i] == rate) return i;
  return -1;
}

Result<int> ReadObjectType(BitReader& r) {
  ORVANE_TRY_ASSIGN(std::uint32_t t, r.Read(5));
  if (t == 31) {
    ORVANE_TRY_ASSIGN(std::uint32_t ext, r.Read(6));
    t = 32 + ext;
  }
  return static_cast<int>(t);
}

Result<int> ReadRate(BitReader& r) {
  ORVANE_TRY_ASSIGN(std::uint32_t index, r.Read(4));
  if (index == 15) {
    ORVANE_TRY_ASSIGN(std::uint32_t rate, r.Read(24));
    return static_cast<int>(rate);
  }
  return SampleRateForIndex(static_cast<int>(index));
}

bool HasGaSpecificConfig(int t) { return (t >= 1 && t <= 4) || t == 6 || t == 7 || t == 17 || (t >= 19 && t <= 23); }

}  // namespace

int SampleRateForIndex(int index) { return index >= 0 && index < 13 ? kSampleRates[index] : 0; }

Result<AudioSpecificConfig> ParseAudioSpecificConfig(std::span<const std::uint8_t> data) {
  auto parse = [&]() -> Result<AudioSpecificConfig> {
    BitReader r(data);
    AudioSpecificConfig c;
    ORVANE_TRY_ASSIGN(c.object_type, ReadObjectType(r));
    ORVANE_TRY_ASSIGN(c.sample_rate, ReadRate(r));
    ORVANE_TRY_ASSIGN(std::uint32_t channels, r.Read(4));
    c.channel_config = static_cast<int>(channels);
    c.channel_count = channels < 8 ? kChannelCounts[channels] : 0;
    int core_type = c.object_type;
    if (c.object_type == 5 || c.object_type == 29) {  // explicit SBR / PS signalling
      ORVANE_TRY_ASSIGN(c.extension_sample_rate, ReadRate(r));
      ORVANE_TRY_ASSIGN(core_type, ReadObjectType(r));
      if (core_type == 22) ORVANE_TRY(r.Skip(4));
      if (c.object_type == 29 && c.channel_count == 1) c.channel_count = 2;  // PS decodes to stereo
    }
    if (HasGaSpecificConfig(core_type) && r.BitsLeft() >= 1) {
      ORVANE_TRY_ASSIGN(c.frame_length_960, r.ReadFlag());
    }
    if (c.sample_rate <= 0) return Fail(ErrMalformed, "no sampling rate");
    return c;
  };
  auto c = parse();
  if (!c) return Fail(c.error(), fmt::format("AudioSpecificConfig {}", HexQuote(data)));
  return c;
}

std::vector<std::uint8_t> MarshalAudioSpecificConfig(const AudioSpecificConfig& c) {
  std::vector<std::uint8_t> out;
  BitWriter w(out);
  auto write_type = [&](int t) {
    if (t >= 31) {
      w.Write(31, 5);
      w.Write(static_cast<std::uint32_t>(t - 32), 6);
    } else {
      w.Write(static_cast<std::uint32_t>(t), 5);
    }
  };
  auto write_rate = [&](int rate) {
    const int index = IndexForRate(rate);
    if (index >= 0) {
      w.Write(static_cast<std::uint32_t>(index), 4);
    } else {
      w.Write(15, 4);
      w.Write(static_cast<std::uint32_t>(rate), 24);
    }
  };
  write_type(c.object_type);
  write_rate(c.sample_rate);
  w.Write(static_cast<std::uint32_t>(c.channel_config), 4);
  int core = c.object_type;
  if (c.object_type == 5 || c.object_type == 29) {
    write_rate(c.extension_sample_rate);
    core = 2;
    write_type(core);
  }
  if (HasGaSpecificConfig(core)) {
    w.Write(c.frame_length_960 ? 1 : 0, 1);
    w.Write(0, 1);  // dependsOnCoreCoder
    w.Write(0, 1);  // extensionFlag
  }
  w.Flush();
  return out;
}

Status ParseAdts(std::span<const std::uint8_t> data, std::vector<AdtsPacket>& out) {
  out.clear();
  std::size_t pos = 0;
  while (pos < data.size()) {
    const auto rest = data.subspan(pos);
    if (rest.size() < 7) return Fail(ErrMalformed, fmt::format("ADTS header cut short at byte {} ({})", pos, HexQuote(rest)));
    if (rest[0] != 0xff || (rest[1] & 0xf6) != 0xf0)
      return Fail(ErrMalformed, fmt::format("ADTS sync word {} at byte {}", HexQuote(rest.first(2)), pos));
    const bool crc = !(rest[1] & 1);
    AdtsPacket p;
    p.object_type = (rest[2] >> 6) + 1;
    const int rate_index = (rest[2] >> 2) & 0xf;
    p.sample_rate = SampleRateForIndex(rate_index);
    if (p.sample_rate == 0)
      return Fail(ErrMalformed, fmt::format("ADTS sampling frequency index {} at byte {}", rate_index, pos));
    p.channel_config = (rest[2] & 1) << 2 | rest[3] >> 6;
    const std::size_t frame_length = static_cast<std::size_t>(rest[3] & 3) << 11 | rest[4] << 3 | rest[5] >> 5;
    const int blocks = (rest[6] & 3) + 1;
    if (blocks != 1)
      return Fail(ErrUnsupported, fmt::format("ADTS frame with {} raw data blocks at byte {}", blocks, pos));
    const std::size_t header = crc ? 9 : 7;
    if (frame_length < header || frame_length > rest.size())
      return Fail(ErrMalformed, fmt::format("ADTS frame length {} at byte {} with {} bytes left", frame_length, pos,
                                            rest.size()));
    p.au = rest.subspan(header, frame_length - header);
    out.push_back(p);
    pos += frame_length;
  }
  return {};
}

Status AppendAdts(const AudioSpecificConfig& c, std::span<const std::uint8_t> au, std::vector<std::uint8_t>& out) {
  const int index = IndexForRate(c.sample_rate);
  if (index < 0 || c.object_type < 1 || c.object_type > 4 || c.channel_config > 7)
    return Fail(ErrUnsupported, fmt::format("ADTS for object type {} at {} Hz", c.object_type, c.sample_rate));
  const std::size_t length = au.size() + 7;
  if (length > 0x1fff) return Fail(ErrTooLarge, fmt::format("ADTS frame of {} bytes", length));
  out.push_back(0xff);
  out.push_back(0xf1);  // MPEG-4, layer 0, no CRC
  out.push_back(static_cast<std::uint8_t>((c.object_type - 1) << 6 | index << 2 | c.channel_config >> 2));
  out.push_back(static_cast<std::uint8_t>((c.channel_config & 3) << 6 | length >> 11));
  out.push_back(static_cast<std::uint8_t>(length >> 3));
  out.push_back(static_cast<std::uint8_t>((length & 7) << 5 | 0x1f));  // buffer fullness 0x7ff: variable rate
  out.push_back(0xfc);
  out.insert(out.end(), au.begin(), au.end());
  return {};
}

}  // namespace orvane::media
