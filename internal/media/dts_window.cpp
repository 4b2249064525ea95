#include "internal/media/dts_window.hpp"

#include <utility>

#include <fmt/format.h>

#include "internal/media/errors.hpp"

namespace orvane::media {

std::int64_t DtsWindow::Start(int depth, std::int64_t step, std::int64_t pts) {
  window_.clear();
  for (int i = depth; i >= 1; --i) window_.push_back(pts - i * step);
  window_.push_back(pts);
  last_dts_ = window_.front();
  return last_dts_;
}

Result<std::int64_t> DtsWindow::Next(std::int64_t pts) {
  // The smallest entry is the decode time handed out last: the new picture
  // takes its place, and one pass keeps the window sorted.
  window_.front() = pts;
  for (std::size_t i = 0; i + 1 < window_.size() && window_[i] > window_[i + 1]; ++i)
    std::swap(window_[i], window_[i + 1]);
  std::int64_t dts = window_.front();
  if (dts > pts)
    return Fail(ErrMalformed, fmt::format("picture at {} reorders deeper than {} frames", pts, depth()));
  if (dts <= last_dts_) {
    if (last_dts_ >= pts) return Fail(ErrMalformed, fmt::format("presentation time {} goes back", pts));
    dts = last_dts_ + 1;
  }
  last_dts_ = dts;
  return dts;
}

}  // namespace orvane::media
