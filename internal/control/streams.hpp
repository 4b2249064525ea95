// The stream-settings model every driver reads and writes: what a stream is
// now, the modes it can be set to, and how a requested change is resolved
// against the current settings and checked before anything is written.
//
//   StreamVideo s = ...;            // as the camera reported it
//   s.WithCurrent();                // its current values selectable, lists ordered
//   auto [current, resolved, err] = StreamNamed(streams, wanted);
//
// Plain values; not thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.hpp"

namespace orvane::control {

// Bounds on what a camera's answer can make us hold: a stream keeps at most
// kMaxModes modes and each list at most kMaxListValues values; the rest is
// dropped. Every driver builds its modes through ModeList, so that a reply
// listing a million sizes costs no more than this.
inline constexpr std::size_t kMaxModes = 256;
inline constexpr std::size_t kMaxListValues = 1024;

// One picture size a stream supports.
struct StreamMode {
  std::int64_t Width = 0, Height = 0;
  std::vector<std::string> Codecs;
  std::vector<std::int64_t> FrameRates;
  std::vector<std::int64_t> BitRates;      // kbit/s
  std::vector<std::int64_t> KeyIntervals;  // seconds
};

// The video settings of one camera stream.
struct StreamVideo {
  std::string Stream;  // "main" or "sub"
  std::string Codec;   // "h264" or "h265"
  std::int64_t Width = 0, Height = 0;
  std::int64_t FrameRate = 0;
  std::int64_t BitRate = 0;  // kbit/s
  double KeyInterval = 0;    // seconds; 0 when the camera does not tell
  std::int64_t KeyFramesMin = 0, KeyFramesMax = 0;  // frames; 0 when none
  std::vector<StreamMode> Modes;

  // The first mode of that size, or null.
  const StreamMode* Mode(std::int64_t width, std::int64_t height) const;
  // Makes the current values selectable again and puts every list in its order.
  void WithCurrent();
  // The wanted change with its zero fields filled from the current values;
  // and Check's verdict.
  [[nodiscard]] std::pair<StreamVideo, std::optional<Error>> Resolve(const StreamVideo& wanted) const;
  // A RejectedError naming the first thing the modes do not allow.
  [[nodiscard]] Status Check(const StreamVideo& wanted) const;
};

// Builds a stream's mode list from a camera's answer with the caps above:
// a mode past kMaxModes and a value past kMaxListValues are dropped, and a
// size already listed is merged into its mode (a linear search in at most
// kMaxModes modes).
class ModeList {
 public:
  StreamMode* Add(std::int64_t width, std::int64_t height);  // null past the cap
  static void Append(std::vector<std::string>& list, std::string value);
  static void Append(std::vector<std::int64_t>& list, std::int64_t value);
  std::vector<StreamMode> Take() { return std::move(modes_); }

 private:
  std::vector<StreamMode> modes_;
};

// The current stream named like `wanted` and the resolved change; the
// wanted stream unchanged with ErrUnsupported when no stream has that name.
struct Named {
  StreamVideo current;
  StreamVideo resolved;
  std::optional<Error> error;
};
Named StreamNamed(const std::vector<StreamVideo>& current, const StreamVideo& wanted);

// "h264" for "H.264", "AVC"...; "h265" for "HEVC"...; else empty.
std::string CodecName(std::string_view vendor_name);

// The key-frame distance in frames to write for a resolved change.
std::int64_t KeyFrames(std::int64_t old_distance, std::int64_t old_rate, const StreamVideo& resolved);

}  // namespace orvane::control
