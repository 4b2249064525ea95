// The codecs this system reads, records and sends: one enumeration for the
// RTP formats, the recorder's tracks and the MP4 sample entries.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace orvane::media {

enum class Codec { kGeneric, kH264, kH265, kMjpeg, kMpeg4Audio, kOpus, kG711, kLpcm };

// The kind of track a recording of the codec holds, as segment rows name it:
// "h264", "h265", "mjpeg", "aac", "opus" or "pcm" (G.711 is recorded as linear
// PCM); empty for a generic format.
std::string_view CodecKind(Codec codec);
bool IsVideo(Codec codec);

// Whether an RTP payload of the codec begins a new picture (see
// H264PayloadStartsFrame, H265PayloadStartsFrame; for JPEG, fragment offset
// 0). Always true for audio, whose packets stand alone.
bool PayloadStartsFrame(Codec codec, std::span<const std::uint8_t> payload);

}  // namespace orvane::media
