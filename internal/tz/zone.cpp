/*
 * Turns a zone name into offset data and converts between moments and wall-clock fields with it.
 * Load checks the name and hands the host's file, or failing that the compiled-in image, to
 * FromTZif, which decodes it into an immutable table of transitions and types with an optional
 * rule. Lookup finds the period in force by binary search in that table and, past its last
 * transition, works it out from the rule. ToLocal adds the period's offset, while FromLocal has to
 * guess the offset first because it starts from local time.
 */
#include "internal/tz/zone.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <optional>
#include <vector>

#include "internal/base/file.hpp"
#include "internal/base/text.hpp"
#include "internal/tz/embedded.hpp"

namespace orvane::tz {
namespace {

// `offset` is in seconds east of UTC, the opposite sign of a POSIX TZ string.
struct Type {
  int offset = 0;
  bool dst = false;
  std::string abbreviation;
};

// A POSIX TZ rule ("CET-1CEST,M3.5.0,M10.5.0/3"), which governs the times
// after a TZif file's last transition.
struct Rule {
  enum class Kind { kJulianNoLeap, kDayOfYear, kMonthWeekDay };
  struct When {
    Kind kind = Kind::kMonthWeekDay;
    // `day` is 1..365 for kJulianNoLeap, 0..365 for kDayOfYear and a weekday (0 = Sunday) for
    // kMonthWeekDay, the only kind that uses `week` and `month`.
    int day = 0, week = 0, month = 0;  // per kind
    int time = 7200;                   // seconds after local midnight
  };
  Type std_type;
  // Empty for a zone without summer time; `start` and `end` then mean nothing.
  std::optional<Type> dst_type;
  When start, end;
};

constexpr std::int64_t kSecondsPerDay = 86400;

std::int64_t DaysFromCivil(int y, unsigned m, unsigned d) {
  using namespace std::chrono;
  return sys_days(year_month_day(year(y), month(m), day(d))).time_since_epoch().count();
}

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Parses the POSIX TZ string grammar; nullopt when malformed.
class RuleParser {
 public:
  explicit RuleParser(std::string_view s) : s_(s) {}
  // Each step takes its text off the front of s_, so the order of the calls is the grammar.
  // "CET-1CEST,M3.5.0,M10.5.0/3" gives offsets 3600 and 7200, a start at 7200 s and an end at
  // 10800 s after midnight.
  std::optional<Rule> Parse() {
    Rule r;
    if (!Name(r.std_type.abbreviation)) return std::nullopt;
    int off;
    if (!Offset(off)) return std::nullopt;
    r.std_type.offset = -off;  // POSIX counts west of UTC
    if (s_.empty()) return r;
    // Summer time is one hour ahead of standard time unless the string gives its own offset.
    Type dst{.offset = r.std_type.offset + 3600, .dst = true, .abbreviation = {}};
    if (!Name(dst.abbreviation)) return std::nullopt;
    if (!s_.empty() && s_.front() != ',') {
      if (!Offset(off)) return std::nullopt;
      dst.offset = -off;
    }
    r.dst_type = dst;
    if (s_.empty()) {  // no rule given: the US rules, as POSIX's default
      // The fields are kind, day, week, month, time: the second Sunday of March, and below the
      // first Sunday of November, both at 02:00.
      r.start = {Rule::Kind::kMonthWeekDay, 0, 2, 3, 7200};
      r.end = {Rule::Kind::kMonthWeekDay, 0, 1, 11, 7200};
      return r;
    }
    if (!Eat(',') || !Date(r.start) || !Eat(',') || !Date(r.end) || !s_.empty()) return std::nullopt;
    return r;
  }

 private:
  bool Eat(char c) {
    if (s_.empty() || s_.front() != c) return false;
    s_.remove_prefix(1);
    return true;
  }
  bool Name(std::string& out) {
    // The quoted form allows digits and signs, as in "<+03>-3"; the plain form takes letters only,
    // at least three.
    if (Eat('<')) {
      auto close = s_.find('>');
      if (close == std::string_view::npos) return false;
      out = s_.substr(0, close);
      s_.remove_prefix(close + 1);
      return true;
    }
    std::size_t n = 0;
    while (n < s_.size() && ((s_[n] >= 'A' && s_[n] <= 'Z') || (s_[n] >= 'a' && s_[n] <= 'z'))) ++n;
    if (n < 3) return false;
    out = s_.substr(0, n);
    s_.remove_prefix(n);
    return true;
  }
  // Stops at `max_digits` and leaves further digits for the next step. The callers ask for three
  // at most, so `out` cannot overflow.
  bool Number(int& out, int max_digits) {
    int n = 0;
    out = 0;
    while (n < max_digits && !s_.empty() && s_.front() >= '0' && s_.front() <= '9') {
      out = out * 10 + (s_.front() - '0');
      s_.remove_prefix(1);
      ++n;
    }
    return n > 0;
  }
  // [+-]hh[:mm[:ss]] in seconds
  bool Offset(int& out) {
    int sign = 1;
    if (Eat('-')) {
      sign = -1;
    } else {
      Eat('+');
    }
    int h, m = 0, sec = 0;
    // Hours go up to 167 because Date reads its times here too, and those may lie days away from
    // the named date.
    if (!Number(h, 3) || h > 167) return false;
    if (Eat(':') && (!Number(m, 2) || m > 59)) return false;
    if (Eat(':') && (!Number(sec, 2) || sec > 59)) return false;
    out = sign * (h * 3600 + m * 60 + sec);
    return true;
  }
  bool Date(Rule::When& w) {
    if (Eat('J')) {
      w.kind = Rule::Kind::kJulianNoLeap;
      if (!Number(w.day, 3) || w.day < 1 || w.day > 365) return false;
    } else if (Eat('M')) {
      w.kind = Rule::Kind::kMonthWeekDay;
      if (!Number(w.month, 2) || w.month < 1 || w.month > 12 || !Eat('.') || !Number(w.week, 1) || w.week < 1 ||
          w.week > 5 || !Eat('.') || !Number(w.day, 1) || w.day > 6)
        return false;
    } else {
      w.kind = Rule::Kind::kDayOfYear;
      if (!Number(w.day, 3) || w.day > 365) return false;
    }
    w.time = 7200;
    if (Eat('/')) return Offset(w.time);
    return true;
  }
  std::string_view s_;
};

// Seconds since the epoch, local time, at which `w` happens in year `y`.
std::int64_t LocalTransition(const Rule::When& w, int y) {
  std::int64_t day;
  switch (w.kind) {
    case Rule::Kind::kJulianNoLeap: {
      day = DaysFromCivil(y, 1, 1) + w.day - 1;
      // Day 60 is 1 March in every year: in 2024, 1 January plus 59 days is 29 February, so one
      // more day is added.
      if (IsLeap(y) && w.day >= 60) ++day;  // Jn never counts 29 February
      break;
    }
    case Rule::Kind::kDayOfYear:
      // Counts from 0 and includes 29 February, so day 365 of a common year is 1 January of the
      // next.
      day = DaysFromCivil(y, 1, 1) + w.day;
      break;
    case Rule::Kind::kMonthWeekDay:
    default: {
      const std::int64_t first = DaysFromCivil(y, static_cast<unsigned>(w.month), 1);
      // Adding 11 (4 for Thursday plus 7) keeps the sum positive for days before 1970, where %
      // gives 0 to -6.
      const int first_weekday = static_cast<int>(((first % 7) + 11) % 7);  // 1970-01-01 was a Thursday
      // `d` counts days from the first of the month. M3.5.0 in 2026: 1 March is a Sunday, so d = 0
      // + 28, the 29th. M10.5.0: 1 October is a Thursday, so d = 3 + 28 = 31, past the month's
      // end, and drops to 24, the 25th.
      int d = (w.day - first_weekday + 7) % 7 + (w.week - 1) * 7;
      using namespace std::chrono;
      const int month_days =
          static_cast<int>(static_cast<unsigned>(year_month_day_last(year(y), month_day_last(month(static_cast<unsigned>(w.month)))).day()));
      while (d >= month_days) d -= 7;  // week 5 means the last one
      day = first + d;
    }
  }
  // `w.time` may be negative or longer than a day, which moves the result to another date.
  return day * kSecondsPerDay + w.time;
}

int YearOf(std::int64_t unix_seconds) {
  using namespace std::chrono;
  // Rounds down for times before 1970: -1 gives day -1, not day 0.
  const auto days_since = unix_seconds >= 0 ? unix_seconds / kSecondsPerDay : (unix_seconds - kSecondsPerDay + 1) / kSecondsPerDay;
  return static_cast<int>(year_month_day(sys_days(days(days_since))).year());
}

// `floor_start` is the table's last transition; the rule has no say before it.
Period RulePeriod(const Rule& r, std::int64_t t, std::int64_t floor_start) {
  if (!r.dst_type) return Period{r.std_type.offset, false, r.std_type.abbreviation, floor_start, INT64_MAX};
  // The changes of the neighbouring years, in UTC, in order.
  struct Change {
    std::int64_t at;
    bool to_dst;
  };
  std::vector<Change> changes;
  // This is the UTC year, while the rule speaks of local years; the years on both sides cover the
  // difference and supply the period's neighbours.
  const int y = YearOf(t);
  for (int year = y - 1; year <= y + 1; ++year) {
    // A change is written in the local time in force just before it: standard time for the start,
    // summer time for the end. Berlin 2026: 02:00 - 1 h and 03:00 - 2 h, both 01:00 UTC.
    changes.push_back({LocalTransition(r.start, year) - r.std_type.offset, true});
    changes.push_back({LocalTransition(r.end, year) - r.dst_type->offset, false});
  }
  // South of the equator the end comes earlier in the year than the start, so the order of pushing
  // is not the order in time.
  std::sort(changes.begin(), changes.end(), [](const Change& a, const Change& b) { return a.at < b.at; });
  std::size_t i = 0;
  while (i < changes.size() && changes[i].at <= t) ++i;
  // Before the first change of the window the state is the opposite of that change.
  const bool dst = i == 0 ? !changes[0].to_dst : changes[i - 1].to_dst;
  const Type& type = dst ? *r.dst_type : r.std_type;
  Period p{type.offset, dst, type.abbreviation, i == 0 ? floor_start : changes[i - 1].at,
           i < changes.size() ? changes[i].at : INT64_MAX};
  // Keeps the period from reaching back into the span the table describes.
  p.start = std::max(p.start, floor_start);
  return p;
}

// A cursor over big-endian TZif data. A read that lacks bytes returns false and leaves the cursor
// where it was.
class Reader {
 public:
  explicit Reader(std::string_view d) : d_(d) {}
  bool Skip(std::size_t n) {
    if (d_.size() < n) return false;
    d_.remove_prefix(n);
    return true;
  }
  bool U32(std::uint32_t& v) {
    if (d_.size() < 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(d_[static_cast<std::size_t>(i)]);
    d_.remove_prefix(4);
    return true;
  }
  bool I64(std::int64_t& v) {
    if (d_.size() < 8) return false;
    std::uint64_t u = 0;
    for (int i = 0; i < 8; ++i) u = (u << 8) | static_cast<unsigned char>(d_[static_cast<std::size_t>(i)]);
    v = static_cast<std::int64_t>(u);
    d_.remove_prefix(8);
    return true;
  }
  bool Bytes(std::size_t n, std::string_view& out) {
    if (d_.size() < n) return false;
    out = d_.substr(0, n);
    d_.remove_prefix(n);
    return true;
  }
  std::string_view Rest() const { return d_; }

 private:
  std::string_view d_;
};

// The name becomes part of a file path in Load. Dots are refused altogether, so no step can lead
// upwards.
bool ValidName(std::string_view name) {
  if (name.empty() || name.size() > 255 || name.front() == '/' || name.back() == '/') return false;
  std::size_t part_start = 0;
  // Runs one past the end so that the last part is checked like those followed by "/".
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '/') {
      const auto part = name.substr(part_start, i - part_start);
      if (part.empty() || part == "." || part == "..") return false;
      part_start = i + 1;
      continue;
    }
    const char c = name[i];
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '-' || c == '+';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

// FromTZif and UTC keep `types` non-empty, `index` as long as `transitions` and each entry of
// `index` below the number of types; Lookup subscripts without checking.
struct Zone::Data {
  std::string name;
  std::vector<std::int64_t> transitions;  // Unix seconds, ascending
  std::vector<std::uint8_t> index;        // type in force from each transition on
  std::vector<Type> types;
  std::optional<Rule> rule;               // after the last transition
  std::size_t first_type = 0;             // before the first transition
};

// With no transitions, Lookup answers with type 0 for any time.
Zone Zone::UTC() {
  auto d = std::make_shared<Data>();
  d->name = "UTC";
  d->types.push_back(Type{0, false, "UTC"});
  return Zone(std::move(d));
}

Result<Zone> Zone::FromTZif(std::string name, std::string_view data) {
  auto bad = [&] { return Fail(Wrap(ErrUnknownZone, "zone " + Quote(name) + ": malformed zone file")); };
  Reader r(data);
  std::string_view magic;
  if (!r.Bytes(4, magic) || magic != "TZif") return bad();
  std::string_view version;
  if (!r.Bytes(1, version) || !r.Skip(15)) return bad();
  std::uint32_t counts[6];  // isutcnt isstdcnt leapcnt timecnt typecnt charcnt
  for (auto& c : counts) {
    if (!r.U32(c)) return bad();
  }
  const bool v2 = version[0] >= '2';
  if (v2) {  // the 64-bit block follows the 32-bit one: skip the latter
    // Per entry: a transition takes 4 + 1 bytes, a type 6, an abbreviation character 1, a leap
    // second 4 + 4, and each of the two indicator lists 1.
    const std::size_t v1 = counts[3] * 5 + counts[4] * 6 + counts[5] + counts[2] * 8 + counts[1] + counts[0];
    // The 16 bytes are the second header's version and reserved bytes; its counts replace the
    // first ones.
    if (!r.Skip(v1) || !r.Bytes(4, magic) || magic != "TZif" || !r.Skip(16)) return bad();
    for (auto& c : counts) {
      if (!r.U32(c)) return bad();
    }
  }
  const std::uint32_t isutcnt = counts[0], isstdcnt = counts[1], leapcnt = counts[2], timecnt = counts[3],
                      typecnt = counts[4], charcnt = counts[5];
  // Type indexes are single bytes, so more than 256 types could not be addressed. The limit on
  // `timecnt` comes before the resize and so bounds what is allocated.
  if (typecnt == 0 || typecnt > 256 || timecnt > 100000) return bad();
  auto d = std::make_shared<Data>();
  d->name = std::move(name);
  d->transitions.resize(timecnt);
  for (auto& t : d->transitions) {
    if (v2) {
      if (!r.I64(t)) return bad();
    } else {
      std::uint32_t u;
      if (!r.U32(u)) return bad();
      // The signed cast keeps transitions before 1970 negative.
      t = static_cast<std::int32_t>(u);
    }
  }
  std::string_view idx;
  if (!r.Bytes(timecnt, idx)) return bad();
  for (char c : idx) {
    if (static_cast<unsigned char>(c) >= typecnt) return bad();
    d->index.push_back(static_cast<std::uint8_t>(c));
  }
  std::vector<std::uint8_t> abbr_index;
  for (std::uint32_t i = 0; i < typecnt; ++i) {
    std::uint32_t off;
    std::string_view rest;
    if (!r.U32(off) || !r.Bytes(2, rest)) return bad();
    d->types.push_back(Type{static_cast<std::int32_t>(off), rest[0] != 0, {}});
    abbr_index.push_back(static_cast<std::uint8_t>(rest[1]));
  }
  std::string_view chars;
  if (!r.Bytes(charcnt, chars)) return bad();
  for (std::uint32_t i = 0; i < typecnt; ++i) {
    // The index is a byte offset into the joined, NUL-terminated names: in "LMT\0CET\0", 4 gives
    // "CET".
    if (abbr_index[i] >= chars.size()) return bad();
    auto a = chars.substr(abbr_index[i]);
    d->types[i].abbreviation = std::string(a.substr(0, a.find('\0')));
  }
  // Leap seconds and indicators are passed over unused, only to reach the footer; a 64-bit leap
  // record has 8 + 4 bytes.
  if (!r.Skip(leapcnt * (v2 ? 12u : 8u) + isstdcnt + isutcnt)) return bad();
  if (v2) {
    auto footer = r.Rest();
    if (footer.size() >= 2 && footer[0] == '\n') {
      footer.remove_prefix(1);
      footer = footer.substr(0, footer.find('\n'));
      // A footer that does not parse leaves `rule` empty without failing the zone; the last
      // transition's type then holds for good.
      if (!footer.empty()) d->rule = RuleParser(footer).Parse();
    }
  }
  // Before the first transition: the first standard-time type, as zic intends.
  d->first_type = 0;
  // Type 0 stays unless the first transition enters summer time, and also when no standard type
  // exists.
  if (!d->index.empty() && d->types[d->index[0]].dst) {
    for (std::size_t i = 0; i < d->types.size(); ++i) {
      if (!d->types[i].dst) {
        d->first_type = i;
        break;
      }
    }
  }
  return Zone(std::move(d));
}

const std::string& Zone::Name() const { return data_->name; }

Period Zone::Lookup(Time t) const {
  // Rounding down keeps a moment just before a transition on its earlier side, also before 1970.
  const std::int64_t secs = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  const Data& d = *data_;
  // Finds the first transition after `secs`, so a moment equal to a transition already belongs to
  // the new period.
  const auto it = std::upper_bound(d.transitions.begin(), d.transitions.end(), secs);
  if (it == d.transitions.begin()) {
    const Type& type = d.types[d.first_type];
    return Period{type.offset, type.dst, type.abbreviation, INT64_MIN,
                  d.transitions.empty() ? INT64_MAX : d.transitions.front()};
  }
  const std::size_t i = static_cast<std::size_t>(it - d.transitions.begin()) - 1;
  if (it == d.transitions.end() && d.rule) return RulePeriod(*d.rule, secs, d.transitions[i]);
  const Type& type = d.types[d.index[i]];
  return Period{type.offset, type.dst, type.abbreviation, d.transitions[i],
                it == d.transitions.end() ? INT64_MAX : *it};
}

Civil Zone::ToLocal(Time t) const {
  using namespace std::chrono;
  const Period p = Lookup(t);
  const auto local = t + seconds(p.offset_seconds);
  // Rounding down, not towards zero, keeps `since_midnight` from going negative before 1970.
  const auto day = floor<days>(local);
  const year_month_day ymd(day);
  const auto since_midnight = local - day;
  const auto secs = duration_cast<seconds>(since_midnight);
  const hh_mm_ss<seconds> hms(secs);
  Civil c;
  c.year = static_cast<int>(ymd.year());
  c.month = static_cast<unsigned>(ymd.month());
  c.day = static_cast<unsigned>(ymd.day());
  c.hour = static_cast<int>(hms.hours().count());
  c.minute = static_cast<int>(hms.minutes().count());
  c.second = static_cast<int>(hms.seconds().count());
  c.nanos = (since_midnight - secs).count();
  c.weekday = weekday(day).c_encoding();
  c.offset_seconds = p.offset_seconds;
  c.abbreviation = p.abbreviation;
  return c;
}

Time Zone::FromLocal(const Civil& c) const {
  // Normalise out-of-range fields the way date arithmetic expects (month 13 is next January).
  int y = c.year;
  int m = static_cast<int>(c.month) - 1;
  // `m` counts from 0 here. Month 13 gives 12, so the year goes up by one and `m` becomes 0; month
  // 0 gives -1, December of the year before.
  y += m >= 0 ? m / 12 : (m - 11) / 12;
  m = ((m % 12) + 12) % 12;
  // The day is added as a plain count, so 32 January comes out as 1 February; hours, minutes and
  // seconds carry over the same way.
  std::int64_t local = (DaysFromCivil(y, static_cast<unsigned>(m + 1), 1) + static_cast<std::int64_t>(c.day) - 1) *
                           kSecondsPerDay +
                       c.hour * 3600LL + c.minute * 60LL + c.second;
  // Guess with the local seconds taken as UTC, then correct if the guess
  // lands outside the period it came from.
  const Period guess = Lookup(FromUnixNanos(local * 1'000'000'000));
  int offset = guess.offset_seconds;
  if (offset != 0) {
    const std::int64_t utc = local - offset;
    // Berlin, 2026-03-29 02:30: taken as UTC it lies after the change at 01:00 UTC, so the guess
    // is 7200. That gives 00:30 UTC, before the guessed period, and the second lookup returns
    // 3600. The result is 01:30 UTC, shown as 03:30.
    if (utc < guess.start || utc >= guess.end) offset = Lookup(FromUnixNanos(utc * 1'000'000'000)).offset_seconds;
  }
  return FromUnixNanos((local - offset) * 1'000'000'000 + c.nanos);
}

Result<Zone> Load(std::string_view name, const LoadOptions& options) {
  if (name.empty() || name == "UTC") return Zone::UTC();
  if (!ValidName(name)) return Fail(Wrap(ErrUnknownZone, "zone " + Quote(name)));
  auto file = ReadFile(options.root + "/" + std::string(name));
  // A file that can be read but is malformed fails here; the compiled-in zone steps in only when
  // reading fails.
  if (file) return Zone::FromTZif(std::string(name), *file);
  if (options.fallback) {
    if (auto blob = EmbeddedTZif(name)) return Zone::FromTZif(std::string(name), *blob);
  }
  return Fail(Wrap(ErrUnknownZone, "zone " + Quote(name)));
}

bool Embedded(std::string_view name) { return EmbeddedTZif(name).has_value(); }

std::string LocalNameFrom(const char* tz_env, const std::string& localtime_link) {
  // A set TZ decides alone: even when it is empty the answer is "UTC" and the link is not
  // consulted.
  if (tz_env != nullptr) {
    std::string_view v = tz_env;
    if (!v.empty() && v.front() == ':') v.remove_prefix(1);
    if (v.empty()) return "UTC";
    constexpr std::string_view kMarker = "zoneinfo/";
    // ":/usr/share/zoneinfo/Europe/Berlin" gives "Europe/Berlin"; an absolute path without the
    // marker is returned whole.
    if (auto at = v.find(kMarker); v.front() == '/' && at != std::string_view::npos) v = v.substr(at + kMarker.size());
    return std::string(v);
  }
  constexpr std::string_view kMarker = "zoneinfo/";
  if (auto at = localtime_link.find(kMarker); at != std::string::npos) return localtime_link.substr(at + kMarker.size());
  return "UTC";
}

std::string LocalName() {
  char buf[4096];
  // readlink writes no terminating NUL, so the string is built from `n`. When /etc/localtime is a
  // plain file the call fails and the link counts as empty.
  const ssize_t n = ::readlink("/etc/localtime", buf, sizeof buf - 1);
  const std::string link = n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  return LocalNameFrom(std::getenv("TZ"), link);
}

}  // namespace orvane::tz
