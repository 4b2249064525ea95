// Text in the forms the system's messages quote: Go-compatible %q quoting,
// durations, RFC 3339 times, shortest %g, and the cutting of texts that come
// from cameras.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"
#include "internal/base/time.hpp"

namespace orvane {

// One UTF-8 code point from the front of `s`: the rune and its length in
// bytes. Invalid or truncated sequences give U+FFFD with length 1 (and 0 for
// an empty text).
struct Rune {
  char32_t value;
  std::size_t size;
};
Rune DecodeRune(std::string_view s);
void AppendRune(std::string& out, char32_t r);
bool ValidUTF8(std::string_view s);
// Letters, marks, numbers, punctuation, symbols and the ASCII space.
bool IsPrintRune(char32_t r);

// %q: double quotes, Go escapes, invalid bytes as \xNN.
std::string Quote(std::string_view s);
// %.Nq: the first `max_runes` characters, then quoted.
std::string QuoteMax(std::string_view s, std::size_t max_runes);

// Duration text: "0s", "1.5ms", "2µs", "1m20s", "768h0m0s".
std::string FormatDuration(Duration d);
// Shortest %g: "0.5", "100000", "1e+06", "1.234567e+06", "+Inf", "NaN".
std::string FormatG(double v);

// RFC 3339 with up to nine fraction digits (trailing zeros dropped), at the
// given offset from UTC in seconds; "Z" for offset 0.
std::string FormatRFC3339Nano(Time t, int offset_seconds);
// The same without a fraction (seconds precision).
std::string FormatRFC3339(Time t, int offset_seconds);
// At the host's local offset for that moment.
std::string FormatRFC3339NanoLocal(Time t);
std::string FormatRFC3339Local(Time t);
// FormatRFC3339NanoLocal appended to `out`, without a string of its own.
void AppendRFC3339NanoLocal(std::string& out, Time t);
// Parses "2026-01-02T15:04:05[.999999999](Z|+07:00)".
Result<Time> ParseRFC3339(std::string_view s);
// The host's local offset from UTC, in seconds, at `t`: what localtime_r
// gives (0 where it fails). Remembered per UTC hour, for hours without a
// change of offset inside them, so the API's many times per answer do not
// queue on the C library's time-zone lock.
int LocalOffsetSeconds(Time t);
// tzset(), and forgets what LocalOffsetSeconds remembered: whoever changes
// TZ in this process calls it (the C library's localtime_r reads the zone
// once and keeps it until tzset runs).
void ReloadLocalZone();

// Camera texts before they are logged or shown: cut at the first character
// that is not printable (or not valid UTF-8, or U+FFFD) with
// "… (binary data; the camera stream lost sync)", else at the character that
// begins at byte 200 or later with "…". nullopt when the text stays whole.
std::optional<std::string> CleanCameraText(std::string_view s);
// Only the length cut: the first `max_bytes` bytes and "…" (whole characters).
std::string CutText(std::string_view s, std::size_t max_bytes = 200);

// A URL without its user name and password, for logs and error texts.
std::string RedactURL(std::string_view url);

// Lower-case ASCII.
std::string ToLower(std::string_view s);
bool EqualFold(std::string_view a, std::string_view b);  // ASCII letters only
std::string_view TrimSpace(std::string_view s);

}  // namespace orvane
