// The initialisation header of a fragmented MP4 file: `ftyp` and a `moov`
// whose tracks carry no samples, only their sample entries, plus `mvex`.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/mp4/codec.hpp"

namespace orvane::mp4 {

struct InitTrack {
  std::uint32_t id = 0;
  std::uint32_t time_scale = 0;  // ticks per second of the track's decode times
  Codec codec;
};

struct Init {
  std::vector<InitTrack> tracks;  // in the order of the `trak` boxes
};

// Appends `ftyp` and `moov` to `out`. Fails on settings that cannot make a
// playable sample entry (missing or unreadable parameter sets, a time scale
// of 0, more than two Opus channels); `out` may then hold a partial header.
[[nodiscard]] Status MarshalInit(const Init& init, std::string& out);

// Reads the tracks of a header (`ftyp` boxes and the `moov`; boxes after the
// `moov` are not looked at). User data and other unknown boxes are passed
// over. A track with a time scale of 0, a track ID of 0 or a repeated ID, or
// a sample entry of a codec outside `Codec` is refused.
[[nodiscard]] Result<Init> ParseInit(std::string_view data);

}  // namespace orvane::mp4
