/*
 * Builds the relative path of a recording from camera, stream and start time, and reads such a
 * path back into those three values. The reader splits at the slashes, checks the length and
 * separators of the file name, and only then converts its digits, so every substring taken is in
 * range. The start comes from the file name alone.
 */
#include "internal/segment/rel_path.hpp"

#include <chrono>
#include <vector>

#include <fmt/format.h>

#include "internal/base/text.hpp"

namespace orvane::segment {
namespace {

using namespace std::chrono;

// Takes plain digits only: a sign, a space or an empty text gives false. Overflow is not checked,
// so callers pass short fields, here four digits at most.
bool Digits(std::string_view s, int& out) {
  out = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  return !s.empty();
}

}  // namespace

std::string RelPath(std::string_view camera_id, std::string_view stream, Time start) {
  // Rounding down keeps the time of day non-negative before 1970: half a second before the epoch
  // becomes the previous day at 23:59:59.500.
  const auto day = floor<days>(start);
  const year_month_day ymd(day);
  const hh_mm_ss<Duration> tod(start - day);
  const auto ms = duration_cast<milliseconds>(tod.subseconds()).count();
  const int y = static_cast<int>(ymd.year());
  const unsigned m = static_cast<unsigned>(ymd.month()), d = static_cast<unsigned>(ymd.day());
  return fmt::format("{}/{}/{:04d}-{:02d}-{:02d}/{:04d}{:02d}{:02d}T{:02d}{:02d}{:02d}.{:03d}Z.mp4", camera_id,
                     stream, y, m, d, y, m, d, tod.hours().count(), tod.minutes().count(),
                     tod.seconds().count(), ms);
}

Result<ParsedPath> ParseRelPath(std::string_view path) {
  std::vector<std::string_view> parts;
  for (std::size_t from = 0;;) {
    const std::size_t slash = path.find('/', from);
    parts.push_back(path.substr(from, slash == std::string_view::npos ? std::string_view::npos : slash - from));
    if (slash == std::string_view::npos) break;
    from = slash + 1;
  }
  // The count is tested first, so parts[3] exists when its suffix is read.
  if (parts.size() != 4 || !parts[3].ends_with(".mp4"))
    return Fail(fmt::format("unexpected recording path {}", Quote(path)));
  const std::string_view name = parts[3].substr(0, parts[3].size() - 4);
  auto bad_name = [&] { return Fail(fmt::format("unexpected recording file name {}", Quote(path))); };
  // 20260305T140709.123Z
  if (name.size() != 20 || name[8] != 'T' || name[15] != '.' || name[19] != 'Z') return bad_name();
  int y, mo, d, h, mi, s, ms;
  if (!Digits(name.substr(0, 4), y) || !Digits(name.substr(4, 2), mo) || !Digits(name.substr(6, 2), d) ||
      !Digits(name.substr(9, 2), h) || !Digits(name.substr(11, 2), mi) || !Digits(name.substr(13, 2), s) ||
      !Digits(name.substr(16, 3), ms))
    return bad_name();
  const year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  // ok() refuses dates such as 30 February, which sys_days would otherwise carry into March.
  if (!ymd.ok() || h > 23 || mi > 59 || s > 59) return bad_name();
  const Time start = time_point_cast<Duration>(sys_days(ymd)) + hours(h) + minutes(mi) + seconds(s) +
                     milliseconds(ms);
  return ParsedPath{std::string(parts[0]), std::string(parts[1]), start};
}

}  // namespace orvane::segment
