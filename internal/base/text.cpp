#include "internal/base/text.hpp"

#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <optional>

#include <fmt/core.h>

namespace orvane {
namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr std::string_view kBinaryTail = "… (binary data; the camera stream lost sync)";
constexpr std::string_view kEllipsis = "…";

bool InRange(char32_t r, char32_t lo, char32_t hi) { return r >= lo && r <= hi; }

}  // namespace

Rune DecodeRune(std::string_view s) {
  if (s.empty()) return {0xFFFD, 0};
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t n;
  char32_t r;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    n = 2, r = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, r = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return {0xFFFD, 1};
  }
  if (s.size() < n) return {0xFFFD, 1};
  for (std::size_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return {0xFFFD, 1};
    r = (r << 6) | (b & 0x3F);
  }
  if (r < min || r > 0x10FFFF || InRange(r, 0xD800, 0xDFFF)) return {0xFFFD, 1};
  return {r, n};
}

void AppendRune(std::string& out, char32_t r) {
  if (r > 0x10FFFF || InRange(r, 0xD800, 0xDFFF)) r = 0xFFFD;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool ValidUTF8(std::string_view s) {
  while (!s.empty()) {
    auto [r, n] = DecodeRune(s);
    if (r == 0xFFFD && n == 1 && static_cast<unsigned char>(s[0]) >= 0x80) return false;
    s.remove_prefix(n);
  }
  return true;
}

bool IsPrintRune(char32_t r) {
  if (r < 0x20 || InRange(r, 0x7F, 0x9F)) return false;  // control characters
  if (r < 0x7F) return true;
  // Spaces other than the ASCII one, line and paragraph separators.
  if (r == 0xA0 || r == 0x1680 || InRange(r, 0x2000, 0x200A) || r == 0x202F || r == 0x205F ||
      r == 0x3000 || r == 0x2028 || r == 0x2029)
    return false;
  // Format characters.
  if (r == 0xAD || InRange(r, 0x600, 0x605) || r == 0x61C || r == 0x6DD || r == 0x70F || r == 0x180E ||
      InRange(r, 0x200B, 0x200F) || InRange(r, 0x202A, 0x202E) || InRange(r, 0x2060, 0x206F) ||
      r == 0xFEFF || InRange(r, 0xFFF9, 0xFFFB) || r == 0x110BD || InRange(r, 0x1BCA0, 0x1BCA3) ||
      InRange(r, 0x1D173, 0x1D17A) || r == 0xE0001 || InRange(r, 0xE0020, 0xE007F))
    return false;
  // Surrogates, private use, non-characters.
  if (InRange(r, 0xD800, 0xF8FF) || r >= 0xF0000 || (r & 0xFFFE) == 0xFFFE || InRange(r, 0xFDD0, 0xFDEF))
    return false;
  return r <= 0x10FFFF;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  while (!s.empty()) {
    auto [r, n] = DecodeRune(s);
    const auto b0 = static_cast<unsigned char>(s[0]);
    if (r == 0xFFFD && n == 1 && b0 >= 0x80) {
      out.append("\\x").push_back(kHex[b0 >> 4]);
      out.push_back(kHex[b0 & 0xF]);
    } else if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (IsPrintRune(r)) {
      out.append(s.substr(0, n));
    } else {
      switch (r) {
        case '\a': out.append("\\a"); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        case '\v': out.append("\\v"); break;
        default:
          if (r < 0x20 || r == 0x7F) {
            out.append("\\x").push_back(kHex[r >> 4]);
            out.push_back(kHex[r & 0xF]);
          } else if (r < 0x10000) {
            out.append(fmt::format("\\u{:04x}", static_cast<std::uint32_t>(r)));
          } else {
            out.append(fmt::format("\\U{:08x}", static_cast<std::uint32_t>(r)));
          }
      }
    }
    s.remove_prefix(n);
  }
  out.push_back('"');
  return out;
}

std::string QuoteMax(std::string_view s, std::size_t max_runes) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < max_runes && pos < s.size(); ++i) pos += DecodeRune(s.substr(pos)).size;
  return Quote(s.substr(0, pos));
}

std::string FormatDuration(Duration d) {
  std::int64_t v = d.count();
  const bool neg = v < 0;
  std::uint64_t u = neg ? std::uint64_t(0) - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
  if (u == 0) return "0s";
  std::string out = neg ? "-" : "";
  auto append_frac = [&out](std::uint64_t frac, int prec) {
    if (frac == 0) return;
    std::string digits(static_cast<std::size_t>(prec), '0');
    for (int i = prec - 1; i >= 0; --i, frac /= 10) digits[static_cast<std::size_t>(i)] = static_cast<char>('0' + frac % 10);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out.append(".").append(digits);
  };
  if (u < 1'000'000'000) {
    int prec;
    std::string_view unit;
    if (u < 1'000) {
      prec = 0, unit = "ns";
    } else if (u < 1'000'000) {
      prec = 3, unit = "µs";
    } else {
      prec = 6, unit = "ms";
    }
    std::uint64_t scale = 1;
    for (int i = 0; i < prec; ++i) scale *= 10;
    out.append(std::to_string(u / scale));
    append_frac(u % scale, prec);
    out.append(unit);
    return out;
  }
  const std::uint64_t secs = u / 1'000'000'000;
  const std::uint64_t hours = secs / 3600;
  const std::uint64_t minutes = secs / 60;
  if (hours > 0) out.append(std::to_string(hours)).append("h");
  if (minutes > 0) out.append(std::to_string(minutes % 60)).append("m");
  out.append(std::to_string(secs % 60));
  append_frac(u % 1'000'000'000, 9);
  out.append("s");
  return out;
}

std::string FormatG(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const auto e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits.push_back(c);
  int exp = 0;
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
  const int nd = static_cast<int>(digits.size());
  if (exp < -4 || exp >= 6) {  // the shortest form decides with precision 6, as %g does
    out.push_back(digits[0]);
    if (nd > 1) out.append(".").append(digits.substr(1));
    out.append(fmt::format("e{}{:02d}", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp));
    return out;
  }
  const int dp = exp + 1;  // digits before the point
  if (dp <= 0) {
    out.append("0.").append(static_cast<std::size_t>(-dp), '0').append(digits);
  } else if (dp >= nd) {
    out.append(digits).append(static_cast<std::size_t>(dp - nd), '0');
  } else {
    out.append(digits.substr(0, static_cast<std::size_t>(dp))).append(".").append(digits.substr(static_cast<std::size_t>(dp)));
  }
  return out;
}

namespace {

// The general form, through {fmt}: years outside 0-9999 and offsets of 100
// hours or more, which the fixed-width writer below does not take.
std::string FormatRFC3339Slow(Time t, int offset_seconds, bool with_fraction) {
  using namespace std::chrono;
  const auto local = t + seconds(offset_seconds);
  const auto day = floor<days>(local);
  const year_month_day ymd(day);
  const auto since_midnight = local - day;
  const auto secs = duration_cast<seconds>(since_midnight);
  const auto frac = (since_midnight - secs).count();
  const hh_mm_ss<seconds> hms(secs);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  if (with_fraction && frac != 0) {
    std::string f = fmt::format("{:09d}", frac);
    while (f.back() == '0') f.pop_back();
    out.append(".").append(f);
  }
  if (offset_seconds == 0) {
    out.push_back('Z');
  } else {
    const int a = offset_seconds < 0 ? -offset_seconds : offset_seconds;
    out.append(fmt::format("{}{:02d}:{:02d}", offset_seconds < 0 ? '-' : '+', a / 3600, (a / 60) % 60));
  }
  return out;
}

// `v` as exactly `width` decimal digits at `p` (v < 10^width); the end.
char* PutDigits(char* p, std::int64_t v, int width) {
  for (int i = width - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return p + width;
}

// The same text as FormatRFC3339Slow, digit by digit into a stack buffer:
// the status answer writes three times per stream, and {fmt} was most of its
// cost (bench/api_status.sh). False, with `out` untouched, for what only the
// general form takes.
bool AppendRFC3339Fast(std::string& out, Time t, int offset_seconds, bool with_fraction) {
  using namespace std::chrono;
  const int a = offset_seconds < 0 ? -offset_seconds : offset_seconds;
  if (a / 3600 >= 100) return false;
  const auto local = t + seconds(offset_seconds);
  const auto day = floor<days>(local);
  const year_month_day ymd(day);
  const int year = static_cast<int>(ymd.year());
  if (year < 0 || year > 9999) return false;
  const auto since_midnight = local - day;
  const auto secs = duration_cast<seconds>(since_midnight);
  const std::int64_t frac = (since_midnight - secs).count();
  const std::int64_t s = secs.count();
  char buf[48];  // "YYYY-MM-DDTHH:MM:SS" 19, ".nnnnnnnnn" 10, "+HH:MM" 6
  char* p = PutDigits(buf, year, 4);
  *p++ = '-';
  p = PutDigits(p, static_cast<unsigned>(ymd.month()), 2);
  *p++ = '-';
  p = PutDigits(p, static_cast<unsigned>(ymd.day()), 2);
  *p++ = 'T';
  p = PutDigits(p, s / 3600, 2);
  *p++ = ':';
  p = PutDigits(p, s / 60 % 60, 2);
  *p++ = ':';
  p = PutDigits(p, s % 60, 2);
  if (with_fraction && frac != 0) {
    *p++ = '.';
    p = PutDigits(p, frac, 9);
    while (p[-1] == '0') --p;
  }
  if (offset_seconds == 0) {
    *p++ = 'Z';
  } else {
    *p++ = offset_seconds < 0 ? '-' : '+';
    p = PutDigits(p, a / 3600, 2);
    *p++ = ':';
    p = PutDigits(p, a / 60 % 60, 2);
  }
  out.append(buf, p);
  return true;
}

std::string FormatRFC3339Impl(Time t, int offset_seconds, bool with_fraction) {
  std::string out;
  if (AppendRFC3339Fast(out, t, offset_seconds, with_fraction)) return out;
  return FormatRFC3339Slow(t, offset_seconds, with_fraction);
}

}  // namespace

void AppendRFC3339NanoLocal(std::string& out, Time t) {
  const int offset = LocalOffsetSeconds(t);
  if (!AppendRFC3339Fast(out, t, offset, true)) out += FormatRFC3339Slow(t, offset, true);
}

std::string FormatRFC3339Nano(Time t, int offset_seconds) { return FormatRFC3339Impl(t, offset_seconds, true); }
std::string FormatRFC3339(Time t, int offset_seconds) { return FormatRFC3339Impl(t, offset_seconds, false); }
std::string FormatRFC3339NanoLocal(Time t) { return FormatRFC3339Nano(t, LocalOffsetSeconds(t)); }
std::string FormatRFC3339Local(Time t) { return FormatRFC3339(t, LocalOffsetSeconds(t)); }

namespace {

std::optional<int> LocaltimeOffset(std::time_t secs) {
  std::tm tm{};
  if (localtime_r(&secs, &tm) == nullptr) return std::nullopt;
  return static_cast<int>(tm.tm_gmtoff);
}

// Offsets remembered per UTC hour, one word per slot so readers take no
// lock: bit 63 set, the zone generation (10 bits), the offset plus 2^17 (18
// bits) and the hour (35 bits, two's complement). An hour is remembered only
// when its first and last second have the same offset: no zone changes its
// offset twice within one hour, so then every second of it has that offset.
constexpr std::uint64_t kSlotUsed = std::uint64_t{1} << 63;
constexpr int kGenerationShift = 53;
constexpr std::uint64_t kGenerationMask = 0x3ff;
constexpr int kOffsetShift = 35;
constexpr std::uint64_t kOffsetMask = 0x3ffff;
constexpr int kOffsetBias = 1 << 17;
constexpr std::uint64_t kHourMask = (std::uint64_t{1} << 35) - 1;
constexpr std::int64_t kMaxHour = std::int64_t{1} << 34;  // about two million years either side of 1970
constexpr std::size_t kOffsetSlots = 64;
std::atomic<std::uint32_t> g_zone_generation{0};
std::array<std::atomic<std::uint64_t>, kOffsetSlots> g_offsets{};

}  // namespace

int LocalOffsetSeconds(Time t) {
  const std::time_t secs = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  const std::int64_t hour = secs >= 0 ? secs / 3600 : -((-(secs + 1)) / 3600) - 1;
  if (hour < -kMaxHour || hour >= kMaxHour) return LocaltimeOffset(secs).value_or(0);
  const std::uint64_t generation = g_zone_generation.load(std::memory_order_acquire) & kGenerationMask;
  const std::uint64_t key =
      kSlotUsed | (generation << kGenerationShift) | (static_cast<std::uint64_t>(hour) & kHourMask);
  std::atomic<std::uint64_t>& slot = g_offsets[static_cast<std::size_t>(hour) % kOffsetSlots];
  const std::uint64_t entry = slot.load(std::memory_order_relaxed);
  if ((entry & ~(kOffsetMask << kOffsetShift)) == key)
    return static_cast<int>((entry >> kOffsetShift) & kOffsetMask) - kOffsetBias;

  const auto first = LocaltimeOffset(static_cast<std::time_t>(hour * 3600));
  const auto last = LocaltimeOffset(static_cast<std::time_t>(hour * 3600 + 3599));
  if (first && last && *first == *last && *first > -kOffsetBias && *first < kOffsetBias) {
    slot.store(key | (static_cast<std::uint64_t>(*first + kOffsetBias) << kOffsetShift), std::memory_order_relaxed);
    return *first;
  }
  return LocaltimeOffset(secs).value_or(0);
}

void ReloadLocalZone() {
  ::tzset();
  g_zone_generation.fetch_add(1, std::memory_order_acq_rel);
}

Result<Time> ParseRFC3339(std::string_view s) {
  auto bad = [&] { return Fail(fmt::format("parse time {}: not an RFC 3339 time", Quote(s))); };
  auto num = [&](std::size_t pos, std::size_t len, int& out) {
    if (pos + len > s.size()) return false;
    out = 0;
    for (std::size_t i = pos; i < pos + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int y, mo, d, h, mi, sec;
  if (!num(0, 4, y) || s.size() < 20 || s[4] != '-' || !num(5, 2, mo) || s[7] != '-' || !num(8, 2, d) ||
      s[10] != 'T' || !num(11, 2, h) || s[13] != ':' || !num(14, 2, mi) || s[16] != ':' || !num(17, 2, sec))
    return bad();
  using namespace std::chrono;
  const year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return bad();
  std::size_t pos = 19;
  std::int64_t frac_ns = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t digits = 0;
    std::int64_t scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (digits < 9) frac_ns += (s[pos] - '0') * scale, scale /= 10;
      ++digits, ++pos;
    }
    if (digits == 0) return bad();
  }
  int offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!num(pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !num(pos + 4, 2, om) || oh > 23 ||
        om > 59)
      return bad();
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  const auto t = sys_days(ymd) + hours(h) + minutes(mi) + seconds(sec) - seconds(offset);
  return Time(duration_cast<Duration>(t.time_since_epoch()) + Duration(frac_ns));
}

std::optional<std::string> CleanCameraText(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    auto [r, n] = DecodeRune(s.substr(pos));
    if (r == 0xFFFD || !IsPrintRune(r)) return std::string(s.substr(0, pos)).append(kBinaryTail);
    if (pos >= 200) return std::string(s.substr(0, pos)).append(kEllipsis);
    pos += n;
  }
  return std::nullopt;
}

std::string CutText(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return std::string(s);
  std::size_t pos = max_bytes;
  // Back off to the start of a character so the cut never splits one.
  while (pos > 0 && (static_cast<unsigned char>(s[pos]) & 0xC0) == 0x80) --pos;
  return std::string(s.substr(0, pos)).append(kEllipsis);
}

std::string RedactURL(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  const auto host_start = scheme_end + 3;
  auto authority_end = url.find_first_of("/?#", host_start);
  if (authority_end == std::string_view::npos) authority_end = url.size();
  const auto at = url.substr(host_start, authority_end - host_start).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, host_start)).append(url.substr(host_start + at + 1));
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view TrimSpace(std::string_view s) {
  const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace orvane
