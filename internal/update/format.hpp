// Update files: one signed header of three lines, then the new program.
//
//   orvane-nvr-update 1\n          the format tag and version
//   {"version":"2026.10.103",...}\n the manifest, one JSON line
//   <base64 Ed25519 signature>\n     over the first two lines, as bytes
//   <body: exactly "size" bytes>
//
// The header is at most 4096 bytes. Nothing in the manifest is believed
// before the signature holds, and nothing is installed before the whole body
// matches the manifest's SHA-256. The system only reads and checks update
// files; they are made and signed elsewhere.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/bufio.hpp"
#include "internal/base/error.hpp"
#include "internal/base/json_fwd.hpp"
#include "internal/base/time.hpp"

namespace orvane::update {

inline constexpr std::string_view kFormatLine = "orvane-nvr-update 1\n";
inline constexpr std::size_t kMaxHeaderBytes = 4096;
inline constexpr std::int64_t kMaxSize = std::int64_t{256} << 20;  // a body's largest size in bytes

inline const Error ErrNotUpdateFile = NewError("not a Orvane-NVR update file");
inline const Error ErrNotSigned = NewError("the update file is not signed by the Orvane-NVR release key");
// Wrapped as "version %s: it is older than the installed version %s".
inline const Error ErrOlder = NewError("it is older than the installed version");
inline const Error ErrChecksum = NewError("the update's checksum does not match its signed manifest");
// Wrapped as "the update file is truncated (%d of %d bytes)".
inline const Error ErrTruncated = NewError("the update file is truncated");

// A raw 32-byte Ed25519 public key.
using PublicKey = std::string;

struct Build;

// Line 2 of an update file. Unknown keys are ignored.
struct Manifest {
  std::string Version;  // "version", such as "2026.10.103"
  std::string Commit;   // "commit", left out when empty; informative only
  orvane::Time Time{};  // "time": the build time of that program
  std::string OS;       // "os"
  std::string Arch;     // "arch"
  std::int64_t Size = 0;  // "size": body bytes
  std::string SHA256;     // "sha256": 64 lower-case hex digits

  // Nothing when this update may replace `running`; otherwise the first of:
  // another platform, the same version text (also with `allow_older`), a
  // size out of range, an older version (ErrOlder, unless `allow_older`).
  [[nodiscard]] orvane::Status Installable(const Build& running, bool allow_older) const;
};
json::OrderedJson ToJSON(const Manifest& m);
// Decodes a manifest line strictly by type.
[[nodiscard]] orvane::Result<Manifest> DecodeManifest(std::string_view line);

// The running program.
struct Build {
  std::string Version;  // "version"
  orvane::Time Time{};  // "time": the source revision's commit time; zero when unknown
};
json::OrderedJson ToJSON(const Build& b);
// The running build: `version` and the time recorded at build time.
Build Current(std::string_view version);
// "linux-amd64", "windows-amd64": the build's operating system and processor.
std::string Platform();

// -1 when a is older than b, 0 when equal, 1 when a is newer: release numbers
// when both are release versions ("-dirty" ignored), else build times when
// both are set, else 0 for equal texts and 1 for different ones.
int Compare(std::string_view version_a, Time time_a, std::string_view version_b, Time time_b);

// The built-in release keys, as base64 texts. A release build carries the
// project's public key; the test build one of its own (see CMakeLists.txt).
const std::vector<std::string>& ReleaseKeys();
// Decodes each text; "bad public key %q" for one that is not 32 bytes of
// standard base64.
[[nodiscard]] orvane::Result<std::vector<PublicKey>> ParseKeys(std::span<const std::string> texts);

// Reads the three header lines from `r` (whose buffer must hold at least
// 4096 bytes) and verifies the signature with each key in turn; on success
// `r` stands on the first body byte. ErrNotUpdateFile, ErrNotSigned, or
// "the update's manifest: %w".
[[nodiscard]] orvane::Result<Manifest> ReadHeader(BufferedReader& r, std::span<const PublicKey> keys);

// Copies exactly m.Size body bytes from `r` into a SHA-256 digest (and into
// `also`, when given) and compares it with the manifest. ErrTruncated,
// ErrChecksum, or a read or write failure unchanged.
[[nodiscard]] orvane::Status CheckBody(BufferedReader& r, const Manifest& m, ByteSink* also = nullptr);

// The last installation attempt, as the installers record it.
struct Result {
  std::string State;    // "state": "starting", "installed", "rolled back" or "failed"
  std::string Version;  // "version"
  std::string Error;    // "error", left out when empty
  orvane::Time At{};    // "at", UTC
};
json::OrderedJson ToJSON(const Result& r);
// The record as its file holds it: JSON without a line feed.
std::string EncodeResult(const Result& r);
// The record in `path`; nullopt when the file is missing or unreadable.
std::optional<Result> ReadResult(const std::string& path);

// RFC 3339 as the update records write times: UTC with the fraction as far
// as needed; the zero time as "0001-01-01T00:00:00Z".
std::string FormatTime(orvane::Time t);
// The reverse; "0001-01-01T00:00:00Z" gives the zero time.
[[nodiscard]] orvane::Result<orvane::Time> ParseTime(std::string_view text);

}  // namespace orvane::update
