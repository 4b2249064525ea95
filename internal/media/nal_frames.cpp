#include "internal/media/nal_frames.hpp"

#include <fmt/core.h>

#include "internal/media/errors.hpp"

namespace orvane::media {

void NalFrames::Reset() {
  units_.Reset();
  sequence_.Reset();
  skipping_ = false;
}

Status NalFrames::Skip(std::uint32_t timestamp, Error err) {
  units_.Discard();
  skipping_ = true;
  skip_timestamp_ = timestamp;
  return std::unexpected(std::move(err));
}

Status NalFrames::Push(const RtpPacket& packet) {
  const std::uint32_t lost = sequence_.Observe(packet.sequence_number);
  const std::uint32_t ts = packet.timestamp;
  Status result;
  if (lost > 0) {
    const Error err = Wrap(ErrBrokenFrame, fmt::format("{} packets lost before sequence number {}", lost,
                                                       packet.sequence_number));
    // The unit under way may miss its tail, and this packet may miss the
    // head of its own unit: only a clean start of a new picture is kept.
    const bool same_unit = !units_.empty() && units_.timestamp() == ts;
    if (!units_.empty()) {
      units_.Discard();
      result = std::unexpected(err);
    }
    if (same_unit || !rules_->starts_frame(packet.payload)) return Skip(ts, err);
    skipping_ = false;
  } else if (skipping_) {
    if (ts == skip_timestamp_) return {};  // the rest of a unit already reported broken
    skipping_ = false;
  }
  if (!units_.empty() && units_.timestamp() != ts) {
    if (!units_.open() && !units_.AnyUnit(rules_->is_vcl)) {
      units_.Retime(ts);  // parameter sets or SEI sent ahead of their picture
    } else if (units_.open()) {
      units_.Discard();
      result = Fail(ErrMalformed, fmt::format("{} not ended before timestamp {}", rules_->fragment, ts));
    } else {
      units_.Finish();  // a camera that sets no marker bit
    }
  }
  units_.Begin(ts);
  if (auto s = rules_->payload(units_, packet); !s) return Skip(ts, s.error());
  if (packet.marker) {
    if (units_.open()) return Skip(ts, Wrap(ErrMalformed, fmt::format("marker bit inside {}", rules_->in_fragment)));
    // A unit of parameter sets alone (some cameras mark them) waits for its picture.
    if (units_.AnyUnit(rules_->is_vcl)) units_.Finish();
  }
  return result;
}

}  // namespace orvane::media
