#include "internal/recorder/media_clock.hpp"

#include <algorithm>
#include <cmath>

namespace orvane::recorder {
namespace {

constexpr std::size_t kMaxPoints = 60;
constexpr auto kBucket = std::chrono::seconds(5);
constexpr auto kMinSpan = std::chrono::seconds(20);

double Seconds(Duration d) {
  return static_cast<double>(d.count() / 1'000'000'000) + static_cast<double>(d.count() % 1'000'000'000) / 1e9;
}

Duration Scaled(Duration d, double scale) {
  return Duration(static_cast<std::int64_t>(static_cast<double>(d.count()) * scale));
}

}  // namespace

void MediaClock::Restart(Duration m, Time arrival) {
  m0_ = m;
  a0_ = arrival;
  ref_ = ref_out_ = m;
  scale_ = 1;
  correcting_ = false;
  points_.clear();
}

void MediaClock::Observe(Duration m, Time arrival, Duration origin_media, Time origin_arrival) {
  if (!started_) {
    started_ = true;
    m0_ = origin_media;
    a0_ = origin_arrival;
    ref_ = ref_out_ = m;
    scale_ = 1;
  }
  Point p{0, Seconds(m - m0_), Seconds(arrival - a0_)};
  p.index = static_cast<std::int64_t>(std::floor(p.x / 5));
  if (!points_.empty() && m - m0_ < kBucket * points_.back().index - std::chrono::seconds(10)) {
    // The camera's media time jumped back (a restart of its encoder): start over here.
    Restart(m, arrival);
    p = Point{0, 0, 0};
  }
  if (!points_.empty()) {
    Point& newest = points_.back();
    if (p.index < newest.index) return;
    if (p.index == newest.index) {
      if (p.y - p.x < newest.y - newest.x) newest = p;
      return;
    }
  }
  points_.push_back(p);
  if (points_.size() > kMaxPoints) points_.erase(points_.begin());
  Fit(m);
}

void MediaClock::Fit(Duration m) {
  const std::size_t n = points_.size();
  if (n < 3) return;
  const auto span = Duration(static_cast<std::int64_t>((points_.back().x - points_.front().x) * 1e9));
  if (span < kMinSpan) return;
  // Delay only ever makes a packet later: a reader held up by a loaded
  // machine, its own pacing or a busy disk lifts whole buckets above the
  // camera's line, and a least-squares line through them tilts by up to
  // 300 ms over 20 s (1.5 %). The camera's line is the one under every point
  // that lies closest to them all: the edge of the lower convex hull above
  // the mean media time.
  hull_.clear();
  double sx = 0;
  for (const Point& p : points_) {
    sx += p.x;
    while (hull_.size() >= 2) {
      const Point& o = hull_[hull_.size() - 2];
      const Point& a = hull_.back();
      if ((a.x - o.x) * (p.y - o.y) - (a.y - o.y) * (p.x - o.x) > 0) break;  // a left turn: a stays
      hull_.pop_back();
    }
    hull_.push_back(p);
  }
  const double mean_x = sx / static_cast<double>(n);
  std::size_t e = 0;
  while (e + 2 < hull_.size() && hull_[e + 1].x <= mean_x) ++e;
  const Point& p0 = hull_[e];
  const Point& p1 = hull_[e + 1];
  if (p1.x <= p0.x) return;
  const double slope = (p1.y - p0.y) / (p1.x - p0.x);
  const double intercept = p0.y - slope * p0.x;
  if (std::abs(slope - 1) > 0.1) return;  // not believable: a broken stream, not a drifting crystal
  if (!correcting_ && std::abs(slope - 1) < 0.01) return;
  correcting_ = true;
  const Duration target = m0_ + Duration(static_cast<std::int64_t>((slope * Seconds(m - m0_) + intercept) * 1e9));
  const Duration current = ref_out_ + Scaled(m - ref_, scale_);
  const Duration error = target - current;
  // Close the present error over about 10 s of media time rather than jumping.
  const double scale = std::clamp(slope + Seconds(error) / 10, 0.9 * slope, 1.1 * slope);
  ref_out_ = current;
  ref_ = m;
  scale_ = scale;
}

Duration MediaClock::At(Duration t) const {
  if (!correcting_) return t;
  return ref_out_ + Scaled(t - ref_, scale_);
}

}  // namespace orvane::recorder
