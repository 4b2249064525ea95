// Playback of recordings over the RTSPS server: one private stream per
// player, read fragment by fragment from the camera stream's segment files,
// turned back into RTP and sent paced to the recorded timing at the speed
// the player asks for, following a segment that is still being written.
//
//   rtsps::PlaybackSource source(store, storage, recording_hook);
//   hooks.NewPlayback = [&](const Target& t, std::string_view q) { return source.New(t, q); };
//
// The source must outlive every playback it made (they borrow its store and
// storage); each playback is closed by the server when its session ends.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/time.hpp"
#include "internal/rtsps/server.hpp"
#include "internal/storage/storage.hpp"
#include "internal/store/store.hpp"

namespace orvane::rtsps {

// Whether a camera stream is writing a segment now.
using RecordingFunc = std::function<bool(const std::string& camera_id, const std::string& stream)>;

class PlaybackSource {
 public:
  // Borrowed; `recording` may be empty (never recording).
  PlaybackSource(store::Store& store, const storage::Storage& storage, RecordingFunc recording);
  // A playback of `target` from the query's "start", or the status to answer.
  std::variant<std::shared_ptr<Playback>, int> New(const Target& target, std::string_view query);

  store::Store& Store() const { return store_; }
  const storage::Storage& Storage() const { return storage_; }
  bool Recording(const std::string& camera_id, const std::string& stream) const;

 private:
  store::Store& store_;
  const storage::Storage& storage_;
  RecordingFunc recording_;
};

// The query's "start": RFC 3339, compact UTC ("20240501T100000Z") or seconds
// since the Unix epoch above 0. Errors "missing start" and "invalid start %q".
[[nodiscard]] Result<Time> ParseStart(std::string_view query);
// The "Scale" of a PLAY: 1 without one; else above 0 and at most 32, or the
// error "unsupported scale %q".
[[nodiscard]] Result<double> ParseScale(const rtsp::Headers& headers);
// "20240501T100000.250Z".
std::string FormatClockStart(Time t);
// The start of "clock=20240501T100000[.fraction]Z-..."; none for any other text.
std::optional<Time> ParseClockStart(std::string_view value);
// The shortest decimal form without exponent: "1", "0.5", "16".
std::string FormatScale(double scale);
// Video frames per second of real time the thinner lets through for a
// picture of `pixels`: min(240, 9e8 / pixels); 240 for an unknown size.
double FrameBudget(std::int64_t pixels);

// Decides which video frames are sent at high speeds: a token bucket of
// `rate` frames per second of real time, at most 30 key frames per second
// of real time from scale 8 on, and the rest of a key-frame group dropped
// once one of its frames was. One per playback task.
class Thinner {
 public:
  explicit Thinner(double rate) : rate_(rate), tokens_(rate) {}
  // Whether to send a video frame recorded at `wall`, presented at `pts`.
  bool Keep(double scale, Time wall, Time pts, bool key);
  bool Skipping() const { return skipping_; }

 private:
  double rate_;
  double tokens_;
  std::optional<Time> last_frame_;
  std::optional<Time> last_key_;
  bool skipping_ = false;
  std::optional<Time> skip_until_;
};

}  // namespace orvane::rtsps
