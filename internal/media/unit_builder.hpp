// The buffering every depacketiser shares: the unit being assembled, bounded
// by kMaxAccessUnitBytes and kMaxNalsPerAccessUnit, and a small queue of
// finished units handed out by swapping buffers, so that a warm depacketiser
// allocates nothing per packet.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/media/access_unit.hpp"

namespace orvane::media {

class UnitBuilder {
 public:
  explicit UnitBuilder(bool length_prefixed) : length_prefixed_(length_prefixed) {}

  bool empty() const { return ranges_.empty() && !open_; }
  std::uint32_t timestamp() const { return timestamp_; }
  bool open() const { return open_; }  // a unit is being appended to piecewise

  // Starts a unit at `timestamp` unless one is under way.
  void Begin(std::uint32_t timestamp) {
    if (ranges_.empty() && !open_) timestamp_ = timestamp;
  }
  // Appends one whole unit.
  [[nodiscard]] Status Add(std::span<const std::uint8_t> unit);
  // Piecewise: a unit that arrives in fragments (FU-A, fragmented AAC, JPEG).
  [[nodiscard]] Status Open(std::span<const std::uint8_t> first);
  [[nodiscard]] Status Append(std::span<const std::uint8_t> more);
  void Close();
  std::size_t OpenSize() const { return open_ ? data_.size() - open_start_ : 0; }

  // Drops the unit under way.
  void Discard() {
    data_.clear();
    ranges_.clear();
    open_ = false;
  }
  // Moves the unit under way to the ready queue (an empty unit is dropped).
  void Finish();
  bool Pull(AccessUnit& out);
  void Reset() {
    Discard();
    ready_count_ = 0;
  }

 private:
  [[nodiscard]] Status Reserve(std::size_t more);

  bool length_prefixed_;
  std::vector<std::uint8_t> data_;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges_;  // offset, size of finished units in data_
  std::uint32_t timestamp_ = 0;
  bool open_ = false;
  std::size_t open_start_ = 0;  // where the open unit's bytes begin in data_
  // Finished units, oldest first. Two suffice: a packet can finish at most
  // the unit before it (new timestamp without a marker) and its own.
  std::array<AccessUnit, 2> ready_;
  std::size_t ready_head_ = 0, ready_count_ = 0;
};

}  // namespace orvane::media
