// IANA time zones by name: TZif files under the host's zone folder
// (/usr/share/zoneinfo), with the build machine's zones compiled in for hosts
// that have none. g++ 12's library has no time-zone database of its own.
//
//   auto zone = tz::Load("Europe/Berlin");
//   if (!zone) ...;                           // tz::ErrUnknownZone
//   tz::Civil c = zone->ToLocal(Now());       // wall-clock fields there
//   Time t = zone->FromLocal({2026, 3, 29, 2, 30});
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"
#include "internal/base/time.hpp"

namespace orvane::tz {

inline const Error ErrUnknownZone = NewError("unknown time zone");

// Wall-clock fields of one moment in one zone.
struct Civil {
  int year = 1970;
  unsigned month = 1;  // 1..12
  unsigned day = 1;    // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
  std::int64_t nanos = 0;
  unsigned weekday = 4;        // 0 = Sunday; filled by ToLocal
  int offset_seconds = 0;      // east of UTC; filled by ToLocal
  std::string abbreviation;    // "CET", "JST"; filled by ToLocal
};

// What is in force at one moment: the offset and the span it holds for, in
// Unix seconds [start, end).
struct Period {
  int offset_seconds = 0;
  bool dst = false;
  std::string abbreviation;
  std::int64_t start = INT64_MIN;
  std::int64_t end = INT64_MAX;
};

class Zone {
 public:
  static Zone UTC();
  // Reads a TZif (version 1 to 4) image; `name` is what Name() reports.
  static Result<Zone> FromTZif(std::string name, std::string_view data);

  const std::string& Name() const;
  Period Lookup(Time t) const;
  Civil ToLocal(Time t) const;
  // The moment the wall clock shows `c` (its weekday, offset and abbreviation
  // are ignored). A time skipped by a change is read with the offset before
  // it (02:30 becomes 03:30 summer time); a repeated one with the offset after.
  Time FromLocal(const Civil& c) const;

 private:
  struct Data;
  explicit Zone(std::shared_ptr<const Data> data) : data_(std::move(data)) {}
  std::shared_ptr<const Data> data_;  // immutable, shared by copies
};

struct LoadOptions {
  std::string root = "/usr/share/zoneinfo";  // tests point this at an empty folder
  bool fallback = true;                      // use the compiled-in zones when the file is missing
};

// "" and "UTC" give UTC. A name must look like an IANA name (letters, digits,
// "_", "-", "+", "/" between parts, no ".."); anything else, or a zone known
// neither on the host nor in the compiled-in set, fails with ErrUnknownZone.
Result<Zone> Load(std::string_view name, const LoadOptions& options = {});

// The host's zone name: TZ (a leading ":" ignored), else the target of the
// /etc/localtime link after "zoneinfo/", else "UTC" when neither names one.
std::string LocalName();
// The same from given inputs, for tests.
std::string LocalNameFrom(const char* tz_env, const std::string& localtime_link);

// Whether the compiled-in set has the zone (for tests and diagnostics).
bool Embedded(std::string_view name);

}  // namespace orvane::tz
