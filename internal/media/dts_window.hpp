// The decode-time rule shared by the H.264 and H.265 extractors: in decode
// order, a picture's decode time is the smallest presentation time not yet
// handed out among the last depth+1 pictures. Valid for any stream whose
// reordering is no deeper than `depth`; the result never passes the
// presentation time and rises strictly.
#pragma once

#include <cstdint>
#include <vector>

#include "internal/base/error.hpp"

namespace orvane::media {

class DtsWindow {
 public:
  bool started() const { return !window_.empty(); }
  // The first picture (a key frame). The `depth` pictures before it are
  // imagined `step` ticks apart, so the first decode times lie before `pts`.
  std::int64_t Start(int depth, std::int64_t step, std::int64_t pts);
  // Each later picture. ErrMalformed when the stream reorders deeper than
  // the depth given at Start, or its presentation times go back.
  [[nodiscard]] Result<std::int64_t> Next(std::int64_t pts);
  int depth() const { return static_cast<int>(window_.size()) - 1; }

 private:
  std::vector<std::int64_t> window_;  // depth+1 presentation times, ascending
  std::int64_t last_dts_ = 0;
};

}  // namespace orvane::media
