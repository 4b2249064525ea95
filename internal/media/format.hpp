// One RTP payload format of a media in a session description: the payload
// type with its rtpmap and fmtp texts (kept as received, so a server can
// describe the stream again exactly) and the codec parameters read from them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/media/aac.hpp"
#include "internal/media/codec.hpp"

namespace orvane::media {

// A plain value. Fields below `codec` are meaningful only for that codec.
struct Format {
  std::uint8_t payload_type = 0;
  std::string encoding;  // the rtpmap encoding name as written ("H264"), or the static type's
  int clock_rate = 0;    // Hz
  int channels = 0;      // audio channels (0 for video or when not given)
  std::string rtpmap;    // after "a=rtpmap:<pt> "; empty: none
  std::string fmtp;      // after "a=fmtp:<pt> "; empty: none
  Codec codec = Codec::kGeneric;

  // H.264 / H.265: out-of-band parameter sets from sprop-* (empty when absent).
  std::vector<std::uint8_t> vps, sps, pps;
  int packetization_mode = 0;  // H.264 (RFC 6184): 0 single NAL, 1 non-interleaved, 2 interleaved
  int max_don_diff = 0;        // H.265 (RFC 7798 sprop-max-don-diff): above 0 means DONL fields
  // MPEG-4 generic AAC (RFC 3640).
  std::optional<AudioSpecificConfig> audio_config;  // none when "config" is absent or unreadable
  std::vector<std::uint8_t> audio_config_bytes;
  int size_length = 0, index_length = 0, index_delta_length = 0;
  // G.711.
  bool mu_law = false;
  // LPCM: bits per sample (8, 16 or 24), big-endian signed (L8 is unsigned, RFC 3551).
  int bit_depth = 0;
};

// The codec's display name: "H264", "H265", "M-JPEG", "MPEG-4 Audio", "Opus",
// "G711", "LPCM" or, for any other format, "Generic".
std::string_view CodecName(const Format& format);

// Fills encoding, clock_rate, channels, codec and the codec parameters from
// payload_type, rtpmap and fmtp. Never fails: a parameter that cannot be read
// is left empty, and a format it does not know stays generic.
void ResolveFormat(Format& format);

// The "key=value; key=value" pairs of an fmtp text, keys lower-cased, spaces trimmed.
std::vector<std::pair<std::string, std::string>> FmtpParameters(std::string_view fmtp);

// Formats this system describes itself (the Baichuan source, RTSPS playback).
Format H264Format(std::uint8_t payload_type, std::span<const std::uint8_t> sps, std::span<const std::uint8_t> pps,
                  int packetization_mode = 1);
Format H265Format(std::uint8_t payload_type, std::span<const std::uint8_t> vps, std::span<const std::uint8_t> sps,
                  std::span<const std::uint8_t> pps);
Format MjpegFormat();  // static payload type 26
// RFC 3640 AAC-hbr with the given AU-header lengths; the clock rate is the config's sampling rate.
Format Mpeg4AudioFormat(std::uint8_t payload_type, const AudioSpecificConfig& config, int size_length = 13,
                        int index_length = 3, int index_delta_length = 3);
Format OpusFormat(std::uint8_t payload_type, int channels);
// Static payload type 0 (µ-law) or 8 (A-law) at 8000 Hz with one channel;
// otherwise `payload_type` (dynamic) with the given rate and channels.
Format G711Format(bool mu_law, int sample_rate = 8000, int channels = 1, std::uint8_t payload_type = 0);
Format LpcmFormat(std::uint8_t payload_type, int bit_depth, int sample_rate, int channels);

}  // namespace orvane::media
