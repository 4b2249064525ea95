// Wall-clock time as the rest of the system stores it: nanoseconds since the
// Unix epoch, the epoch itself being the zero time (stored as 0).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace orvane {

using Duration = std::chrono::nanoseconds;
using Time = std::chrono::sys_time<Duration>;
// Injected wherever behaviour depends on the time, so tests can drive it.
using Clock = std::function<Time()>;

inline Time Now() { return std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now()); }
inline std::int64_t UnixNanos(Time t) { return t.time_since_epoch().count(); }
inline Time FromUnixNanos(std::int64_t ns) { return Time(Duration(ns)); }
inline bool IsZero(Time t) { return t.time_since_epoch().count() == 0; }

}  // namespace orvane
