/*
 * Decides whether a moment falls inside a weekly set of clock windows, and checks and converts
 * those windows to and from JSON. Parse turns text into a JSON value and hands it to FromJSON,
 * which judges shape and types; day numbers and clock texts are left to Validate. Validate and
 * Active both read clock texts through ParseClock, so they accept the same times.
 */
#include "internal/schedule/schedule.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "internal/base/json.hpp"
#include "internal/base/text.hpp"

namespace orvane::schedule {
namespace {

bool HasDay(const Range& r, int weekday) { return std::find(r.Days.begin(), r.Days.end(), weekday) != r.Days.end(); }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

Result<int> ParseClock(std::string_view text) {
  // Digits only: a sign or a space is not part of a clock time.
  const bool shaped = text.size() == 5 && text[2] == ':' && IsDigit(text[0]) && IsDigit(text[1]) &&
                      IsDigit(text[3]) && IsDigit(text[4]);
  if (shaped) {
    const int h = (text[0] - '0') * 10 + (text[1] - '0');
    const int m = (text[3] - '0') * 10 + (text[4] - '0');
    // 08:05 gives 8 * 60 + 5 = 485. 24:00 has the right shape but fails here and falls through to
    // the error.
    if (h <= 23 && m <= 59) return h * 60 + m;
  }
  return Fail(fmt::format("time {} is not HH:MM", Quote(text)));
}

Status Schedule::Validate() const {
  int n = 0;
  for (const Range& r : *this) {
    ++n;
    if (r.Days.empty()) return Fail(fmt::format("schedule range {}: no days", n));
    for (int d : r.Days) {
      if (d < 0 || d > 6) return Fail(fmt::format("schedule range {}: day {} is not 0–6", n, d));
    }
    if (auto s = ParseClock(r.Start); !s) return Fail(s.error(), fmt::format("schedule range {} start", n));
    if (auto e = ParseClock(r.End); !e) return Fail(e.error(), fmt::format("schedule range {} end", n));
  }
  return {};
}

bool Schedule::Active(Time t, int offset_seconds) const {
  // Without this, an empty list would skip the loop and count as never active.
  if (empty()) return true;
  using namespace std::chrono;
  const auto local = floor<seconds>(t) + seconds(offset_seconds);
  // floor rounds down even before 1970, so the minute stays within 0 to 1439.
  const auto day = floor<days>(local);
  const int today = static_cast<int>(std::chrono::weekday(sys_days(day)).c_encoding());  // 0 = Sunday
  // Adding 6 avoids a negative on Sunday: (0 + 6) % 7 = 6, Saturday.
  const int yesterday = (today + 6) % 7;
  const auto since_midnight = duration_cast<minutes>(local - day).count();
  const int minute = static_cast<int>(since_midnight);  // seconds are ignored
  for (const Range& r : *this) {
    auto start = ParseClock(r.Start);
    auto end = ParseClock(r.End);
    if (!start || !end) continue;
    // Equal times take the other branch: 08:00 to 08:00 on Sunday covers Sunday from minute 480
    // and Monday before it.
    if (*start < *end) {
      if (HasDay(r, today) && *start <= minute && minute < *end) return true;
    } else {
      // Across midnight: today's evening part, or the morning part of yesterday's window.
      if (HasDay(r, today) && minute >= *start) return true;
      if (HasDay(r, yesterday) && minute < *end) return true;
    }
  }
  return false;
}

bool Schedule::Active(Time t) const { return Active(t, LocalOffsetSeconds(t)); }

json::OrderedJson ToJSON(const Schedule& s) {
  json::OrderedJson out = json::OrderedJson::array();
  for (const Range& r : s) {
    json::OrderedJson o;
    o["days"] = r.Days;
    o["start"] = r.Start;
    o["end"] = r.End;
    out.push_back(std::move(o));
  }
  return out;
}

Result<Schedule> FromJSON(const json::Json& j) {
  Schedule out;
  // Must come before the array check, which would refuse null.
  if (j.is_null()) return out;
  if (!j.is_array()) return Fail("json: cannot unmarshal " + json::TypeName(j) + " into a schedule");
  for (const auto& e : j) {
    Range r;
    json::ObjectDecoder d(e);
    d.Field("days", r.Days).Field("start", r.Start).Field("end", r.End);
    // One undecodable range fails the whole schedule.
    ORVANE_TRY(d.Finish());
    out.push_back(std::move(r));
  }
  return out;
}

Result<Schedule> Parse(std::string_view text) {
  ORVANE_TRY_ASSIGN(json::Json j, json::Parse(text));
  return FromJSON(j);
}

}  // namespace orvane::schedule
