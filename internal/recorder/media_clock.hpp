// Corrects a camera's media clock against our own: cameras whose crystal runs
// a little fast or slow would otherwise stamp an hour of video as 59 or 61
// minutes, and consecutive segments would drift apart from the wall clock.
//
// The media time line is split into 5 s buckets; each keeps the observation
// with the least network delay (arrival minus media time), which is the best
// estimate of when the camera really sent it. The line under the newest 60
// buckets (their lower envelope) gives the rate of the camera's clock against ours;
// the corrected time line then bends towards that line without ever jumping.
//
// One per track, used by the session's worker only; not thread-safe.
#pragma once

#include <cstdint>
#include <vector>

#include "internal/base/time.hpp"

namespace orvane::recorder {

class MediaClock {
 public:
  // Records that media time `m` arrived at `arrival`. The origin (media time
  // and arrival of the session's first unit) is taken at the first call.
  void Observe(Duration m, Time arrival, Duration origin_media, Time origin_arrival);
  // The corrected time of media time `t` (unchanged until a correction is applied).
  Duration At(Duration t) const;

  bool correcting() const { return correcting_; }
  double scale() const { return scale_; }

 private:
  struct Point {
    std::int64_t index;  // whole 5 s steps of media time since m0_
    double x;            // seconds of media time since m0_
    double y;            // seconds of arrival time since a0_
  };
  void Restart(Duration m, Time arrival);
  void Fit(Duration m);

  bool started_ = false;
  Duration m0_{};
  Time a0_{};
  std::vector<Point> points_;  // oldest first, at most kMaxPoints
  std::vector<Point> hull_;    // scratch of Fit, kept for its capacity
  Duration ref_{};
  Duration ref_out_{};
  double scale_ = 1;
  bool correcting_ = false;
};

}  // namespace orvane::recorder
