// The pre-record buffer: the newest stretch of a stream kept while it is not
// recorded, so that a recording that starts on an event begins some seconds
// before it. It always begins with a video key frame and is trimmed at key
// frames only, so whatever it holds can open a segment.
//
// Owned by one session's worker; not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "internal/base/time.hpp"

namespace orvane::recorder {

// One unit as it goes into the file: a video access unit or an audio frame.
struct Sample {
  bool video = false;
  bool key = false;
  Duration dts{};  // video: corrected decode time
  Duration pts{};  // video: corrected presentation time
  Duration at{};   // audio: corrected time
  std::vector<std::uint8_t> payload;
};

class PreRecord {
 public:
  // Above this many payload bytes the buffer keeps only from the newest key
  // frame inside the window; with no key frame to cut at, it is emptied.
  static constexpr std::size_t kMaxBytes = 64 << 20;

  // Takes `s` into a buffer covering at least `window` of video. `changed`
  // (new codec parameters) on a key frame drops everything older, which the
  // new parameters could not decode.
  void Keep(Sample s, bool changed, Duration window);
  void Clear();
  // Hands the buffered samples over, oldest first, and empties the buffer.
  std::deque<Sample> Take();

  bool empty() const { return samples_.empty(); }
  std::size_t bytes() const { return bytes_; }
  const std::deque<Sample>& samples() const { return samples_; }

 private:
  std::deque<Sample> samples_;
  std::size_t bytes_ = 0;
};

}  // namespace orvane::recorder
