// One whole frame of a camera that hands out frames rather than RTP (the
// Baichuan stream reader), as ingest packetises it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orvane::media {

struct MediaFrame {
  bool Video = false;
  std::string Codec;        // "H264" or "H265" for video, "AAC" for audio
  bool Key = false;         // a video key frame; false for audio
  std::uint32_t Micros = 0;  // the camera's timestamp of a video frame (wraps at 2^32); 0 for audio
  // Owned: an access unit in Annex-B form for video, one ADTS frame for audio.
  std::vector<std::uint8_t> Data;
};

}  // namespace orvane::media
