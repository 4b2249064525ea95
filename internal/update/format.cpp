/*
 * Reads and checks update files, orders versions, and converts manifests, builds and results to
 * and from JSON. An update file starts with three lines, a format line, a JSON manifest and a
 * Base64 signature over the first two, and the body follows. ReadHeader must run first; CheckBody
 * then continues on the same reader with the manifest it returned. Installable decides separately
 * whether that manifest suits the running build.
 */
#include "internal/update/format.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "internal/base/bytes.hpp"
#include "internal/base/crypto.hpp"
#include "internal/base/file.hpp"
#include "internal/base/json.hpp"
#include "internal/base/text.hpp"
#include "internal/base/version.hpp"

namespace orvane::update {
namespace {

// Stands for a time that is not set. It lies outside the range ParseTime accepts, so both
// directions treat it as a special case.
constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

// The release number of a release version (the form
// "^\d{4}\.\d{2}\.(\d+)(-dirty)?$"), when it fits a signed 64-bit integer.
std::optional<std::int64_t> ReleaseNumber(std::string_view v) {
  // A dirty build counts as its release: "2026.03.12-dirty" gives 12, just like "2026.03.12".
  if (v.ends_with("-dirty")) v.remove_suffix(6);
  auto digits = [](std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  // The shortest match, such as "2026.03.7", has 9 characters. Testing the length first keeps the
  // indexing below within the text.
  if (v.size() < 9 || !digits(v.substr(0, 4)) || v[4] != '.' || !digits(v.substr(5, 2)) || v[7] != '.' ||
      !digits(v.substr(8)))
    return std::nullopt;
  std::int64_t n = 0;
  const std::string_view number = v.substr(8);
  // The text is known to be all digits, so the only failure left is a number too large for 64
  // bits.
  if (std::from_chars(number.data(), number.data() + number.size(), n).ec != std::errc()) return std::nullopt;
  return n;
}

// Hashes what passes through and forwards it to `also`, which may be null and is not owned. It
// lets CheckBody verify and store the body in one pass.
class DigestSink final : public ByteSink {
 public:
  explicit DigestSink(ByteSink* also) : also_(also) {}
  orvane::Status Write(std::string_view data) override {
    sha_.Update(data);
    return also_ != nullptr ? also_->Write(data) : orvane::Status();
  }
  crypto::Sha256Stream sha_;

 private:
  ByteSink* also_;
};

}  // namespace

std::string FormatTime(orvane::Time t) {
  return IsZero(t) ? std::string(kZeroTime) : FormatRFC3339Nano(t, 0);
}

orvane::Result<orvane::Time> ParseTime(std::string_view text) {
  if (text == kZeroTime) return orvane::Time{};
  // Nanoseconds since 1970 in 64 bits reach from 1677 to 2262; other years
  // would overflow, so they are refused before the arithmetic.
  int year = 0;
  // The length is tested first because from_chars reads exactly four characters.
  if (text.size() < 4 || std::from_chars(text.data(), text.data() + 4, year).ec != std::errc() || year < 1678 ||
      year > 2261)
    return Fail(fmt::format("parse time {}: out of range", Quote(text)));
  return ParseRFC3339(text);
}

json::OrderedJson ToJSON(const Manifest& m) {
  json::OrderedJson j;
  j["version"] = m.Version;
  // Left out when empty, so a manifest without a commit has no such key.
  if (!m.Commit.empty()) j["commit"] = m.Commit;
  j["time"] = FormatTime(m.Time);
  j["os"] = m.OS;
  j["arch"] = m.Arch;
  j["size"] = m.Size;
  j["sha256"] = m.SHA256;
  return j;
}

orvane::Result<Manifest> DecodeManifest(std::string_view line) {
  ORVANE_TRY_ASSIGN(json::Json doc, json::Parse(line));
  Manifest m;
  std::string time;
  json::ObjectDecoder d(doc);
  d.Field("version", m.Version)
      .Field("commit", m.Commit)
      .Field("time", time)
      .Field("os", m.OS)
      .Field("arch", m.Arch)
      .Field("size", m.Size)
      .Field("sha256", m.SHA256);
  ORVANE_TRY(d.Finish());
  // A manifest without a time keeps the zero time, and Compare then cannot use it for ordering.
  if (!time.empty()) {
    ORVANE_TRY_ASSIGN(m.Time, ParseTime(time));
  }
  return m;
}

json::OrderedJson ToJSON(const Build& b) {
  json::OrderedJson j;
  j["version"] = b.Version;
  j["time"] = FormatTime(b.Time);
  return j;
}

Build Current(std::string_view version) { return Build{.Version = std::string(version), .Time = BuildTime()}; }

std::string Platform() { return fmt::format("{}-{}", BuildOS(), BuildArch()); }

// Tries release numbers, then build times, then plain equality. Only the last part of a release
// version counts: "2026.01.9" is below "2025.12.10", because 9 is less than 10. If either version
// is not a release, the times decide, provided both are set.
int Compare(std::string_view version_a, orvane::Time time_a, std::string_view version_b, orvane::Time time_b) {
  const auto a = ReleaseNumber(version_a);
  const auto b = ReleaseNumber(version_b);
  if (a && b) return *a < *b ? -1 : *a > *b ? 1 : 0;
  if (!IsZero(time_a) && !IsZero(time_b)) return time_a < time_b ? -1 : time_a > time_b ? 1 : 0;
  // Different versions that cannot be ordered give 1, so Installable does not refuse them as
  // older.
  return version_a == version_b ? 0 : 1;
}

orvane::Status Manifest::Installable(const Build& running, bool allow_older) const {
  if (OS != BuildOS() || Arch != BuildArch())
    return Fail(fmt::format("the update is for {}/{}, this is {}/{}", OS, Arch, BuildOS(), BuildArch()));
  // Applies even with allow_older, which only lifts the ordering check below.
  if (Version == running.Version) return Fail(fmt::format("version {} is already installed", Version));
  if (Size < 1 || Size > kMaxSize) return Fail(fmt::format("the update's size {} is out of range", Size));
  // Wrapping ErrOlder gives the message both versions while the cause stays recognisable to
  // callers.
  if (!allow_older && Compare(Version, Time, running.Version, running.Time) < 0)
    return Fail(WrapAs(ErrOlder, fmt::format("version {}: {} {}", Version, ErrOlder.what(), running.Version)));
  return {};
}

orvane::Result<std::vector<PublicKey>> ParseKeys(std::span<const std::string> texts) {
  std::vector<PublicKey> keys;
  for (const auto& text : texts) {
    auto raw = Base64Decode(text);
    // An Ed25519 public key is 32 bytes long. One bad entry fails the whole list instead of being
    // skipped.
    if (!raw || raw->size() != 32) return Fail(fmt::format("bad public key {}", Quote(text)));
    keys.push_back(std::move(*raw));
  }
  return keys;
}

// Returns the manifest only if one of `keys` signed it, and leaves the reader at the first byte of
// the body.
orvane::Result<Manifest> ReadHeader(BufferedReader& r, std::span<const PublicKey> keys) {
  std::string lines[3];
  std::size_t total = 0;
  for (auto& line : lines) {
    auto got = r.ReadLine();
    if (!got) return Fail(ErrNotUpdateFile);
    total += got->size();
    // The limit covers the three lines together and is tested after each one.
    if (total > kMaxHeaderBytes) return Fail(ErrNotUpdateFile);
    line = *got;
  }
  if (lines[0] != kFormatLine) return Fail(ErrNotUpdateFile);
  // The signature covers the two lines exactly as they were read, so the manifest must not be
  // parsed and written again before this check.
  const std::string signed_part = lines[0] + lines[1];
  auto signature = Base64Decode(TrimSpace(lines[2]));
  bool verified = false;
  // A signature that is not valid Base64, an empty key list and a signature by another key all end
  // in ErrNotSigned.
  if (signature) {
    for (const auto& key : keys) {
      if (crypto::Ed25519Verify(key, signed_part, *signature)) {
        verified = true;
        break;
      }
    }
  }
  if (!verified) return Fail(ErrNotSigned);
  // Decoded only after the signature check, so no field of an unsigned manifest is ever used.
  auto m = DecodeManifest(lines[1]);
  if (!m) return Fail(m.error(), "the update's manifest");
  return m;
}

orvane::Status CheckBody(BufferedReader& r, const Manifest& m, ByteSink* also) {
  DigestSink sink(also);
  // A negative size counts as 0, so the conversion to unsigned cannot turn it into a huge length.
  const auto want = static_cast<std::uint64_t>(std::max<std::int64_t>(m.Size, 0));
  // The bytes reach `also` before the digest is known, so the caller must not use what was written
  // until this function succeeds.
  ORVANE_TRY_ASSIGN(const std::uint64_t copied, r.CopyN(sink, want));
  if (copied < want)
    return Fail(WrapAs(ErrTruncated, fmt::format("{} ({} of {} bytes)", ErrTruncated.what(), copied, m.Size)));
  // Byte for byte: upper-case digits in the manifest do not match.
  if (HexEncode(sink.sha_.Final()) != m.SHA256) return Fail(ErrChecksum);
  return {};
}

json::OrderedJson ToJSON(const Result& r) {
  json::OrderedJson j;
  j["state"] = r.State;
  j["version"] = r.Version;
  if (!r.Error.empty()) j["error"] = r.Error;
  j["at"] = FormatTime(r.At);
  return j;
}

std::string EncodeResult(const Result& r) { return json::Dump(ToJSON(r)); }

// A file that is missing, is not JSON or has a bad field or time gives nullopt, so callers cannot
// tell these cases apart.
std::optional<Result> ReadResult(const std::string& path) {
  auto text = ReadFile(path);
  if (!text) return std::nullopt;
  auto doc = json::Parse(*text);
  if (!doc) return std::nullopt;
  Result r;
  std::string at;
  json::ObjectDecoder d(*doc);
  d.Field("state", r.State).Field("version", r.Version).Field("error", r.Error).Field("at", at);
  if (!d.Finish()) return std::nullopt;
  // Without an "at" value the result is still accepted and keeps its default time.
  if (!at.empty()) {
    auto t = ParseTime(at);
    if (!t) return std::nullopt;
    r.At = *t;
  }
  return r;
}

}  // namespace orvane::update
