// Test helpers: run ffmpeg and ffprobe, and cut their elementary streams into
// the access units and packets a recorder would hand over. Test-only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/mp4/codec.hpp"

namespace orvane::mp4::testing {

// Runs a program found on PATH with an argument vector; its standard output.
// A non-zero exit status fails with the standard error text.
Result<std::string> Run(const std::vector<std::string>& argv);
// True when `name` is found on PATH.
bool OnPath(const std::string& name);

struct VideoStream {
  Codec codec;                     // H264 or H265 with the stream's parameter sets
  std::vector<Bytes> units;        // access units, length-prefixed, parameter sets left out
  std::vector<bool> keys;          // random-access units
};
// Splits an Annex-B elementary stream at access-unit boundaries.
Result<VideoStream> SplitH264(const std::string& annexb);
Result<VideoStream> SplitH265(const std::string& annexb);

struct AudioStream {
  Codec codec;
  std::vector<Bytes> packets;
};
// ADTS frames into raw AAC access units and their AudioSpecificConfig.
Result<AudioStream> SplitADTS(const std::string& adts);
// The Opus packets of an Ogg Opus file (header packets left out).
Result<AudioStream> SplitOggOpus(const std::string& ogg);
// Concatenated JPEG pictures (ffmpeg's "mjpeg" format) into one per frame.
std::vector<Bytes> SplitJPEG(const std::string& mjpeg);

}  // namespace orvane::mp4::testing
