// Where a segment file lies below its recordings folder:
// "<camera>/<stream>/<YYYY-MM-DD>/<YYYYMMDD>T<HHMMSS>.<mmm>Z.mp4", all in UTC.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.hpp"
#include "internal/base/time.hpp"

namespace orvane::segment {

// Milliseconds are truncated, not rounded.
std::string RelPath(std::string_view camera_id, std::string_view stream, Time start);

struct ParsedPath {
  std::string camera_id;
  std::string stream;
  Time start;  // UTC, millisecond precision
};
// Reads a path made by RelPath. The day folder and the camera and stream
// texts are not checked: files are recognised by their names.
[[nodiscard]] Result<ParsedPath> ParseRelPath(std::string_view path);

}  // namespace orvane::segment
