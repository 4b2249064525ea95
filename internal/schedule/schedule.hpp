// Weekly recording schedules: when a camera records. A schedule is a list of
// windows, each on a set of weekdays between two clock times "HH:MM"; the
// empty schedule means "always". A plain value: no state, any thread.
#pragma once

#include <string>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/base/json_fwd.hpp"
#include "internal/base/time.hpp"

namespace orvane::schedule {

// One weekly window. An End that is not after Start runs past midnight into
// the next day; End equal to Start makes it 24 hours long. Half-open: the
// start minute is inside, the end minute outside.
struct Range {
  std::vector<int> Days;  // weekdays, 0 = Sunday ... 6 = Saturday
  std::string Start;      // "HH:MM"
  std::string End;        // "HH:MM"

  bool operator==(const Range&) const = default;
};

class Schedule : public std::vector<Range> {
 public:
  using std::vector<Range>::vector;

  // Ok, or the first problem found, ranges counted from 1. Empty is valid.
  [[nodiscard]] Status Validate() const;
  // Whether `t` falls in any window, reading its weekday and clock time at
  // `offset_seconds` east of UTC. Ranges whose times do not parse are skipped.
  bool Active(Time t, int offset_seconds) const;
  // The same in the host's local zone (as ingest asks).
  bool Active(Time t) const;
  // The schedule itself: a C++ schedule is never absent, so it already stores
  // as an array ("[]" when empty), never as null.
  const Schedule& OrEmpty() const { return *this; }
};

// Minutes after midnight (0 to 1439) of a clock text: exactly two digits,
// ":", two digits, hours 0 to 23, minutes 0 to 59; else
// "time %q is not HH:MM".
[[nodiscard]] Result<int> ParseClock(std::string_view text);

// JSON: an array of {"days": [...], "start": "HH:MM", "end": "HH:MM"}, keys in that order.
json::OrderedJson ToJSON(const Schedule& s);
// Decodes the JSON form: null gives the empty schedule; keys a range does not
// have are ignored; a value of the wrong type is an error.
[[nodiscard]] Result<Schedule> FromJSON(const json::Json& j);
[[nodiscard]] Result<Schedule> Parse(std::string_view text);

}  // namespace orvane::schedule
