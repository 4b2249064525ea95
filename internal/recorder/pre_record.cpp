#include "internal/recorder/pre_record.hpp"

#include <utility>

namespace orvane::recorder {

void PreRecord::Clear() {
  samples_.clear();
  bytes_ = 0;
}

std::deque<Sample> PreRecord::Take() {
  std::deque<Sample> out;
  out.swap(samples_);
  bytes_ = 0;
  return out;
}

void PreRecord::Keep(Sample s, bool changed, Duration window) {
  if (window <= Duration::zero()) {
    Clear();
    return;
  }
  const bool key_video = s.video && s.key;
  if (key_video && changed) Clear();
  if (samples_.empty() && !key_video) return;
  const bool video = s.video;
  const Duration dts = s.dts;
  bytes_ += s.payload.size();
  samples_.push_back(std::move(s));
  if (!video) return;

  std::size_t cut = 0;
  for (std::size_t k = 1; k < samples_.size(); ++k) {
    const Sample& b = samples_[k];
    if (!b.video || !b.key) continue;
    if (dts - b.dts >= window) {
      cut = k;  // everything before this key frame lies outside the window
    } else if (bytes_ > kMaxBytes) {
      cut = k;
      break;
    }
  }
  if (cut == 0) {
    // A stream that never sends a second key frame could grow this without
    // bound; with nothing to cut at, start again at the next key frame.
    if (bytes_ > kMaxBytes) Clear();
    return;
  }
  for (std::size_t k = 0; k < cut; ++k) bytes_ -= samples_[k].payload.size();
  samples_.erase(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(cut));
}

}  // namespace orvane::recorder
