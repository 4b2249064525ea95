/*
 * Collects the units of one access unit in a single buffer and hands finished ones out through a
 * two-slot ring. Units arrive whole through Add or in pieces through Open, Append and Close;
 * Finish queues the result and Pull takes the oldest. While data_ grows and may reallocate, units
 * are kept as offsets and become spans only in Finish.
 */
#include "internal/media/unit_builder.hpp"

#include <fmt/format.h>

#include "internal/media/errors.hpp"

namespace orvane::media {

// Checks the limit and allocates nothing. The 4 leaves room for a length prefix and is counted
// even where none is written.
Status UnitBuilder::Reserve(std::size_t more) {
  if (data_.size() + more + 4 > kMaxAccessUnitBytes)
    return Fail(ErrTooLarge, fmt::format("access unit over {} MiB", kMaxAccessUnitBytes >> 20));
  return {};
}

Status UnitBuilder::Add(std::span<const std::uint8_t> unit) {
  if (ranges_.size() >= kMaxNalsPerAccessUnit)
    return Fail(ErrTooLarge, fmt::format("access unit of over {} units", kMaxNalsPerAccessUnit));
  if (auto s = Reserve(unit.size()); !s) return s;
  if (length_prefixed_) {
    const auto n = static_cast<std::uint32_t>(unit.size());
    const std::uint8_t len[4] = {std::uint8_t(n >> 24), std::uint8_t(n >> 16), std::uint8_t(n >> 8), std::uint8_t(n)};
    data_.insert(data_.end(), len, len + 4);
  }
  // Recorded after the prefix is written, so the range covers the unit alone.
  ranges_.emplace_back(static_cast<std::uint32_t>(data_.size()), static_cast<std::uint32_t>(unit.size()));
  data_.insert(data_.end(), unit.begin(), unit.end());
  return {};
}

Status UnitBuilder::Open(std::span<const std::uint8_t> first) {
  // Checked here because Close, which adds the range, cannot fail.
  if (ranges_.size() >= kMaxNalsPerAccessUnit)
    return Fail(ErrTooLarge, fmt::format("access unit of over {} units", kMaxNalsPerAccessUnit));
  if (auto s = Reserve(first.size()); !s) return s;
  if (length_prefixed_) data_.resize(data_.size() + 4);  // patched by Close
  open_ = true;
  open_start_ = data_.size();
  data_.insert(data_.end(), first.begin(), first.end());
  return {};
}

// On failure the bytes gathered so far stay in place; dropping them is up to the caller.
Status UnitBuilder::Append(std::span<const std::uint8_t> more) {
  if (auto s = Reserve(more.size()); !s) return s;
  data_.insert(data_.end(), more.begin(), more.end());
  return {};
}

void UnitBuilder::Close() {
  if (!open_) return;
  open_ = false;
  const auto n = static_cast<std::uint32_t>(data_.size() - open_start_);
  if (length_prefixed_) {
    // The placeholder lies just before open_start_. A size of 258 is stored as 0, 0, 1, 2.
    std::uint8_t* p = &data_[open_start_ - 4];
    p[0] = std::uint8_t(n >> 24), p[1] = std::uint8_t(n >> 16), p[2] = std::uint8_t(n >> 8), p[3] = std::uint8_t(n);
  }
  ranges_.emplace_back(static_cast<std::uint32_t>(open_start_), n);
}

void UnitBuilder::Finish() {
  Close();
  if (ranges_.empty()) {
    Discard();
    return;
  }
  // A full queue means the caller did not pull: the oldest unit is replaced.
  if (ready_count_ == ready_.size()) {
    // With head 0 and count 2, head moves to 1 and the new unit goes into slot (1 + 1) % 2 = 0.
    ready_head_ = (ready_head_ + 1) % ready_.size();
    --ready_count_;
  }
  AccessUnit& u = ready_[(ready_head_ + ready_count_) % ready_.size()];
  ++ready_count_;
  u.rtp_timestamp = timestamp_;
  // data_ receives the slot's old buffer, and clear keeps its capacity for the next unit.
  u.data.swap(data_);
  data_.clear();
  u.units.clear();
  for (const auto& [off, size] : ranges_) u.units.emplace_back(u.data.data() + off, size);
  ranges_.clear();
}

bool UnitBuilder::Pull(AccessUnit& out) {
  if (ready_count_ == 0) return false;
  AccessUnit& u = ready_[ready_head_];
  // The swap hands `out` the unit and leaves `out`'s old buffers for reuse;
  // spans stay valid because swapping vectors moves no bytes.
  std::swap(out.data, u.data);
  std::swap(out.units, u.units);
  out.rtp_timestamp = u.rtp_timestamp;
  // After the swaps u holds what out held before, so the unit just handed over is not touched.
  u.Clear();
  ready_head_ = (ready_head_ + 1) % ready_.size();
  --ready_count_;
  return true;
}

}  // namespace orvane::media
