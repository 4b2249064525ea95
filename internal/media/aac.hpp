// MPEG-4 audio (AAC) helpers: the AudioSpecificConfig (ISO/IEC 14496-3
// 1.6.2.1) and ADTS framing (14496-3 1.A.2).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "internal/base/error.hpp"

namespace orvane::media {

inline constexpr int kAacSamplesPerFrame = 1024;

struct AudioSpecificConfig {
  int object_type = 2;        // 2 = AAC LC, 5 = SBR (HE-AAC), 29 = PS ...
  int sample_rate = 0;        // Hz, the core sampling rate
  int channel_config = 0;     // 0: from a program config element, 1-7 table
  int channel_count = 0;      // from channel_config (0 when it is 0)
  int extension_sample_rate = 0;  // SBR/PS output rate, 0 without an extension
  bool frame_length_960 = false;  // GASpecificConfig frameLengthFlag
  int SamplesPerFrame() const { return frame_length_960 ? 960 : kAacSamplesPerFrame; }
};

// ErrMalformed for truncated or impossible configs (no sampling rate).
[[nodiscard]] Result<AudioSpecificConfig> ParseAudioSpecificConfig(std::span<const std::uint8_t> data);
// The config's bytes, with the GASpecificConfig of an AAC object type; the
// sampling rate is written as an index when it has one, else explicitly.
std::vector<std::uint8_t> MarshalAudioSpecificConfig(const AudioSpecificConfig& config);

// One ADTS frame: its header's audio parameters and the raw access unit,
// borrowed from the parsed buffer.
struct AdtsPacket {
  int object_type = 0;
  int sample_rate = 0;
  int channel_config = 0;
  std::span<const std::uint8_t> au;
};

// Splits an ADTS stream (borrowed; `out` points into it) into frames, with or
// without CRC. `out` is cleared first. ErrMalformed on a bad sync word or a
// frame past the end; ErrUnsupported for several raw data blocks per frame.
[[nodiscard]] Status ParseAdts(std::span<const std::uint8_t> data, std::vector<AdtsPacket>& out);
// Appends one ADTS frame (no CRC) holding `au` to `out`.
[[nodiscard]] Status AppendAdts(const AudioSpecificConfig& config, std::span<const std::uint8_t> au,
                                std::vector<std::uint8_t>& out);

// The sampling rate for an MPEG-4 sampling frequency index (0 for unknown).
int SampleRateForIndex(int index);

}  // namespace orvane::media
