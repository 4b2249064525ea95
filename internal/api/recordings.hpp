// What the recordings, export and HLS endpoints share: the time range of a
// query, the caller's access to a camera stream, and the arithmetic that
// moves fragment decode times. Not for other components.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/api/http.hpp"
#include "internal/api/server.hpp"
#include "internal/base/error.hpp"
#include "internal/base/time.hpp"
#include "internal/mp4/init.hpp"

namespace orvane::api {

// The "from" and "to" of a query. The offsets are those the texts gave
// (seconds east of UTC); none for Unix seconds, which read in the host's zone.
struct TimeRange {
  Time from{};
  Time to{};
  std::optional<int> from_offset;
  std::optional<int> to_offset;
};

// Reads "from" and "to" (RFC 3339 with up to nine fraction digits, or Unix
// seconds above 0) and checks that `to` is after `from` by at most
// `max_span`. The error's text is meant for the user (400).
[[nodiscard]] Result<TimeRange> ParseRange(const Request& r, Duration max_span);

// The time as the range echoes it: in the zone the caller gave.
std::string RangeTimeJSON(Time t, std::optional<int> offset);

// The caller may see the camera of the `{id}` path value; otherwise 404
// "camera not found" is answered and none returned.
std::optional<std::string> CameraAccess(ResponseWriter& w, const Request& r);

// The ticks of `ns` nanoseconds at `time_scale` ticks per second, truncated:
// scale × (ns div 10^9) + (scale × (ns mod 10^9)) div 10^9. None when `ns` is
// negative or the result passes 64 bits.
std::optional<std::uint64_t> NanosToTicks(std::int64_t ns, std::uint32_t time_scale);
// Moves a base decode time by `ns`; none when the sum passes 64 bits.
std::optional<std::uint64_t> ShiftTicks(std::uint64_t base, std::int64_t ns, std::uint32_t time_scale);
// Nanoseconds of `ticks` at `time_scale`: (b div ts) × 10^9 + ((b mod ts) ×
// 10^9) div ts, at most the largest Duration. A scale of 0, which the segment
// reader refuses, counts as 90000 rather than dividing by zero.
Duration TicksToNanos(std::uint64_t ticks, std::uint32_t time_scale);

// Two segment headers have the same track layout: the same tracks by
// position, with the same id, time scale and codec kind.
bool SameLayout(const mp4::Init& a, const mp4::Init& b);

}  // namespace orvane::api
