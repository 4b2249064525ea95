/*
 * Checks how update files are read, compared and recorded, from the signed header through the
 * version rules and the body digest to the result record. Nearly all tests walk a table of cases:
 * each row holds an input and the exact error text or value it must give, and the trace names the
 * row that failed. The UpdateFile tests share key pairs made once for the suite and build signed
 * files in memory, so that a header can be wrong in one respect at a time. The other tests set up
 * what they need themselves, and real files appear only in temporary folders.
 */
#include "internal/update/format.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/bytes.hpp"
#include "internal/base/crypto.hpp"
#include "internal/base/file.hpp"
#include "internal/base/json.hpp"
#include "internal/base/text.hpp"
#include "internal/base/version.hpp"
#include "internal/testing/temp_dir.hpp"
#include "internal/update/update_testing.hpp"

namespace orvane::update {
namespace {

using testing::ManifestLine;
using testing::SignedFile;

// Two key pairs made for this test run: the one the reader trusts and a foreign one.
class UpdateFile : public ::testing::Test {
 protected:
  // Runs once before the first UpdateFile test. The folder must come first, because NewKey is
  // given its path.
  static void SetUpTestSuite() {
    dir_ = new orvane::testing::TempDir();
    trusted_ = new testing::TestKey(testing::NewKey(dir_->path()));
    foreign_ = new testing::TestKey(testing::NewKey(dir_->path()));
  }
  // Runs once after the last UpdateFile test. The keys go before the folder they were made in.
  static void TearDownTestSuite() {
    delete trusted_;
    delete foreign_;
    delete dir_;
  }
  static orvane::testing::TempDir* dir_;
  static testing::TestKey* trusted_;
  static testing::TestKey* foreign_;
};
orvane::testing::TempDir* UpdateFile::dir_ = nullptr;
testing::TestKey* UpdateFile::trusted_ = nullptr;
testing::TestKey* UpdateFile::foreign_ = nullptr;

// A signed header whose three lines add up to exactly `total` bytes: the
// commit text pads the manifest line.
std::string HeaderOfSize(const testing::TestKey& key, std::size_t total, std::string_view body) {
  const std::string plain = ManifestLine({}, body);
  // Every part of the header but the padding: the format line, the plain manifest, 12 bytes for an
  // empty commit member, the manifest's line feed, and 89 for the signature line (64 bytes make 88
  // base64 characters, plus a line feed). With a plain manifest of 200 bytes that is 20 + 200 + 12
  // + 1 + 89 = 322, so a total of 4096 needs 3774 padding characters. `total` must not be below
  // this sum, or the unsigned subtraction wraps around.
  const std::size_t fixed = kFormatLine.size() + plain.size() + std::string(",\"commit\":\"\"").size() + 1 + 89;
  // Drops the closing brace of the plain manifest, appends the commit member and closes the object
  // again, so the line stays valid JSON.
  const std::string line = plain.substr(0, plain.size() - 1) + ",\"commit\":\"" + std::string(total - fixed, 'c') + "\"}";
  return SignedFile(key, line, body);
}

TEST_F(UpdateFile, ReadHeaderTellsFilesApart) {
  const std::string body = "\x7f" "ELF program body";
  const std::string good_line = ManifestLine({}, body);
  const std::string head = std::string(kFormatLine) + good_line + "\n";
  // Signs the format line and the manifest line including both line feeds. The body is not covered
  // directly, only through the size and digest in the manifest.
  const std::string sig = Base64Encode(testing::Sign(*trusted_, head));
  struct Case {
    const char* name;
    std::string file;
    const Error* err;          // nullptr: reads, and the reader stands on `body`
    std::string text = "";     // the whole error text, when it matters
  };
  // A header of the wrong shape is no update file; a well-shaped one whose third line does not
  // verify is not signed. White space around the signature is tolerated, but the first line must
  // match byte for byte, so CR LF fails there. Changing offset 18, the version digit, also spoils
  // the signature, yet the format error must win. The 63-byte signature is good base64 and fails
  // by its length alone. A signature line without its line feed counts as an incomplete header.
  const Case cases[] = {
      {"a valid file", head + sig + "\n" + body, nullptr},
      {"a signature line ending in CR LF", head + sig + "\r\n" + body, nullptr},
      {"white space around the signature", head + "  " + sig + " \t\n" + body, nullptr},
      {"header of exactly 4096 bytes", HeaderOfSize(*trusted_, 4096, body) + body, nullptr},
      {"header of 4097 bytes", HeaderOfSize(*trusted_, 4097, body) + body, &ErrNotUpdateFile,
       "not a Orvane-NVR update file"},
      {"empty file", "", &ErrNotUpdateFile},
      {"format version 2", SignedFile(*trusted_, good_line, body).replace(18, 1, "2"), &ErrNotUpdateFile},
      {"a first line ending in CR LF", "orvane-nvr-update 1\r\n" + good_line + "\n" + sig + "\n", &ErrNotUpdateFile},
      {"the file ends within the signature line", head + sig, &ErrNotUpdateFile},
      {"a signature by another key", SignedFile(*foreign_, good_line, body), &ErrNotSigned,
       "the update file is not signed by the Orvane-NVR release key"},
      {"a signature that is not base64", head + "not*base64\n" + body, &ErrNotSigned},
      {"a signature of the wrong length", head + Base64Encode(std::string(63, 'x')) + "\n", &ErrNotSigned},
      {"a manifest changed after signing", std::string(kFormatLine) + ManifestLine({.version = "2026.12.999"}, body) +
                                               "\n" + sig + "\n" + body,
       &ErrNotSigned},
  };
  // Keys are tried in turn: the second one verifies.
  const std::vector<PublicKey> keys = {testing::NewKey(dir_->path()).public_key, trusted_->public_key};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StringSource src(c.file, 7);
    BufferedReader r(src);
    auto m = ReadHeader(r, keys);
    if (c.err == nullptr) {
      ASSERT_TRUE(m.has_value()) << m.error().what();
      // The version and the time are what ManifestLine fills in when it is given no fields.
      EXPECT_EQ(m->Version, "2026.12.900");
      EXPECT_EQ(m->Size, static_cast<std::int64_t>(body.size()));
      EXPECT_EQ(FormatTime(m->Time), "2026-12-01T10:00:00Z");
      char rest[64];
      // One read may return fewer bytes than the buffer holds, so the comparison covers just the
      // first *n bytes of the body.
      auto n = r.Read(rest);
      ASSERT_TRUE(n.has_value());
      EXPECT_EQ(std::string_view(rest, *n), std::string_view(body).substr(0, *n)) << "stands on the first body byte";
      continue;
    }
    ASSERT_FALSE(m.has_value());
    EXPECT_TRUE(Is(m.error(), *c.err)) << m.error().what();
    if (!c.text.empty()) {
      EXPECT_EQ(m.error().what(), c.text);
    }
  }
}

TEST_F(UpdateFile, AManifestIsDecodedOnlyOnceSignedAndStrictly) {
  struct Case {
    const char* name;
    std::string line;
    bool ok;
  };
  // The decoder checks types, not meaning: the first row passes with a two-digit digest and with
  // size 5 before an empty body, since reading the header looks at neither. A size must be a JSON
  // integer, so "5" and 2.5 both fail. The year 9999 is well-formed RFC 3339 and fails for its
  // range, not its form.
  const Case cases[] = {
      {"unknown keys are ignored", R"({"version":"2026.12.1","time":"2026-12-01T10:00:00Z","os":"linux","arch":"amd64","size":5,"sha256":"ab","extra":[1]})", true},
      {"not JSON", "{version: 1", false},
      {"not an object", "[1,2]", false},
      {"a size that is text", R"({"version":"2026.12.1","size":"5"})", false},
      {"a size with a fraction", R"({"version":"2026.12.1","size":2.5})", false},
      {"a version that is a number", R"({"version":2026})", false},
      {"a time that is not RFC 3339", R"({"version":"2026.12.1","time":"yesterday"})", false},
      {"a time whose nanoseconds overflow", R"({"version":"2026.12.1","time":"9999-12-31T23:59:59Z"})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = SignedFile(*trusted_, c.line, "");
    StringSource src(file);
    BufferedReader r(src);
    const std::vector<PublicKey> keys = {trusted_->public_key};
    auto m = ReadHeader(r, keys);
    EXPECT_EQ(m.has_value(), c.ok) << (m ? "" : m.error().what());
    // Asking for the error of a result that holds a value is undefined, so a row that wrongly
    // succeeds must not get into this check.
    if (!c.ok && !m) {
      EXPECT_TRUE(m.error().what().starts_with("the update's manifest: ")) << m.error().what();
    }
    // Unsigned, the same line never gets as far as the decoder.
    const std::string foreign = SignedFile(*foreign_, c.line, "");
    StringSource src2(foreign);
    BufferedReader r2(src2);
    // Even the lines that are not JSON must give ErrNotSigned here. A manifest error instead would
    // mean that the line was decoded before its signature was checked.
    auto refused = ReadHeader(r2, keys);
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(Is(refused.error(), ErrNotSigned));
  }
}

TEST(Installable, ChecksInOrder) {
  const Build running{.Version = "2026.10.103", .Time = *ParseRFC3339("2026-10-01T00:00:00Z")};
  const std::string os(BuildOS()), arch(BuildArch());
  struct Case {
    const char* name;
    Manifest m;
    bool allow_older;
    std::string err;  // empty: installable
  };
  // Builds a manifest for this platform unless another is named. Its time stays zero, so the age
  // checks below rest on the version texts alone.
  auto m = [&](std::string version, std::int64_t size, std::string mos = "", std::string march = "") {
    return Manifest{.Version = std::move(version), .OS = mos.empty() ? os : mos, .Arch = march.empty() ? arch : march,
                    .Size = size};
  };
  const std::string this_platform = os + "/" + arch;
  // The second row breaks three rules at once (platform, same version, size 0) and must report
  // only the platform. The installed version is refused by its exact text, which allow-older does
  // not lift; "-dirty" makes the text differ while the release number stays 103, so it is neither
  // the same nor older. Sizes run from 1 to 268435456, which is 256 << 20, inclusive. Age goes by
  // the last number: 2027.01.102 is older than 2026.10.103 because 102 < 103.
  const Case cases[] = {
      {"a newer release", m("2026.11.104", 10), false, ""},
      {"another platform first", m("2026.10.103", 0, "windows", "arm64"), false,
       "the update is for windows/arm64, this is " + this_platform},
      {"the running version", m("2026.10.103", 10), false, "version 2026.10.103 is already installed"},
      {"the running version with allow-older", m("2026.10.103", 10), true, "version 2026.10.103 is already installed"},
      {"-dirty of the running version", m("2026.10.103-dirty", 10), false, ""},
      {"size 0", m("2026.11.104", 0), false, "the update's size 0 is out of range"},
      {"size 256 MiB + 1", m("2026.11.104", 268435457), false, "the update's size 268435457 is out of range"},
      {"size 256 MiB", m("2026.11.104", 268435456), false, ""},
      {"an older release", m("2026.09.90", 10), false,
       "version 2026.09.90: it is older than the installed version 2026.10.103"},
      {"an older release with allow-older", m("2026.09.90", 10), true, ""},
      {"a higher year with a lower release number is older", m("2027.01.102", 10), false,
       "version 2027.01.102: it is older than the installed version 2026.10.103"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = c.m.Installable(running, c.allow_older);
    if (c.err.empty()) {
      EXPECT_TRUE(s.has_value()) << s.error().what();
      continue;
    }
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().what(), c.err);
    // ErrOlder must be found in the error exactly when the text speaks of an older version, so
    // callers can tell this refusal from the others without parsing the message.
    EXPECT_EQ(Is(s.error(), ErrOlder), c.err.find("older") != std::string::npos);
  }
}

TEST(Compare, ReleaseNumbersThenTimesThenTexts) {
  const Time t1 = *ParseRFC3339("2026-01-01T00:00:00Z"), t2 = *ParseRFC3339("2026-06-01T00:00:00Z");
  const Time zero{};
  struct Case {
    const char* a;
    Time ta;
    const char* b;
    Time tb;
    int want;
  };
  // The times often point the other way, to show which rule decided. In the first row 200 > 103
  // gives 1 although t1 is before t2. A 20-digit release number does not fit into 64 bits, so that
  // text is no release and t1 < t2 gives -1, where the numbers would give 1. "2026.1.5" works
  // alike: 5 > 1 would give 1, but its one-digit month leaves the choice to the times.
  const Case cases[] = {
      {"2025.12.200", t1, "2026.10.103", t2, 1},  // only release numbers count
      {"2026.10.103", t2, "2025.12.200", t1, -1},
      {"2026.10.103-dirty", zero, "2026.10.103", zero, 0},
      {"2026.10.103", zero, "2026.10.103", zero, 0},
      {"dev", zero, "other", zero, 1},  // rule 3 counts the first as newer, both ways
      {"other", zero, "dev", zero, 1},
      {"dev", zero, "dev", zero, 0},
      {"dev", t1, "2026.10.103", t2, -1},  // one is no release: the times
      {"dev", t2, "2026.10.103", t1, 1},
      {"dev", t1, "2026.10.103", zero, 1},  // a time missing: the texts
      {"2026.10.99999999999999999999", t1, "2026.10.1", t2, -1},  // past int64: the times
      {"2026.10.99999999999999999999", zero, "2026.10.1", zero, 1},
      {"2026.1.5", t1, "2026.10.1", t2, -1},  // "2026.1" is not a release version's form
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(Compare(c.a, c.ta, c.b, c.tb), c.want);
  }
}

TEST(CheckBody, CopiesExactlySizeBytesAndMatchesTheDigest) {
  const std::string body(100000, 'p');
  const std::string sha = HexEncode(crypto::Sha256(body));
  const std::int64_t size = static_cast<std::int64_t>(body.size());
  struct Case {
    const char* name;
    std::string input;
    std::string sha256;
    std::string err;
  };
  std::string upper = sha;
  // The cast matters because toupper is undefined for negative char values.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // The short input has 99999 bytes, and the error must count the bytes that did arrive. The body
  // of 'q' has the right length, so only its digest can fail. The digest is compared as text: the
  // same value in upper case is a mismatch.
  const Case cases[] = {
      {"the whole body", body, sha, ""},
      {"bytes after the body are not read", body + "TRAILER", sha, ""},
      {"one byte short", body.substr(1), sha, "the update file is truncated (99999 of 100000 bytes)"},
      {"another body", std::string(100000, 'q'), sha, "the update's checksum does not match its signed manifest"},
      {"upper-case digits", body, upper, "the update's checksum does not match its signed manifest"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StringSource src(c.input, 4000);
    BufferedReader r(src);
    struct Collect final : ByteSink {
      Status Write(std::string_view d) override {
        out.append(d);
        return {};
      }
      std::string out;
    } copy;
    auto s = CheckBody(r, Manifest{.Size = size, .SHA256 = c.sha256}, &copy);
    if (c.err.empty()) {
      ASSERT_TRUE(s.has_value()) << s.error().what();
      // Compared as a plain condition, so that a mismatch does not print two strings of 100000
      // bytes.
      EXPECT_TRUE(copy.out == body);
      char rest[8];
      auto n = r.Read(rest);
      // What follows the body must still be in the reader: "TRAILER" in the second row and nothing
      // in the first, where a failed read also counts as nothing.
      EXPECT_EQ(std::string_view(rest, n.value_or(0)), std::string_view(c.input).substr(body.size()).substr(0, 8));
      continue;
    }
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().what(), c.err);
    EXPECT_EQ(Is(s.error(), ErrTruncated), c.err.find("truncated") != std::string::npos);
    EXPECT_EQ(Is(s.error(), ErrChecksum), c.err.find("checksum") != std::string::npos);
  }
}

TEST(ParseKeys, TakesOnly32ByteBase64Keys) {
  const std::string good = Base64Encode(std::string(32, '\x01'));
  struct Case {
    std::vector<std::string> texts;
    std::string err;
  };
  // The length has to be checked after decoding, because 31, 32 and 33 bytes all encode to 44
  // characters and differ only in padding. The last row is a 32-byte key without its "=", which is
  // refused too. One bad text fails the whole list, while an empty list and repeated keys are
  // accepted.
  const Case cases[] = {
      {{good}, ""},
      {{good, good}, ""},
      {{}, ""},
      {{good, "not base64!"}, "bad public key \"not base64!\""},
      {{Base64Encode(std::string(31, 'a'))}, "bad public key \"" + Base64Encode(std::string(31, 'a')) + "\""},
      {{Base64Encode(std::string(33, 'a'))}, "bad public key \"" + Base64Encode(std::string(33, 'a')) + "\""},
      {{Base64Encode(std::string(32, 'a'), Base64::kRawStd)}, "bad public key \"" +
                                                                  Base64Encode(std::string(32, 'a'), Base64::kRawStd) +
                                                                  "\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    auto keys = ParseKeys(c.texts);
    if (c.err.empty()) {
      ASSERT_TRUE(keys.has_value()) << keys.error().what();
      // Repeated keys are kept, so {good, good} gives two entries.
      EXPECT_EQ(keys->size(), c.texts.size());
    } else {
      ASSERT_FALSE(keys.has_value());
      EXPECT_EQ(keys.error().what(), c.err);
    }
  }
  // The built-in list always parses; in the test build it is this build's own key.
  auto builtin = ParseKeys(ReleaseKeys());
  ASSERT_TRUE(builtin.has_value()) << builtin.error().what();
  ASSERT_EQ(builtin->size(), 1u);
  // Without a build key at hand, the check stops at the list having one valid entry.
  if (auto key = testing::BuildKey()) {
    EXPECT_EQ((*builtin)[0], key->public_key);
  }
}

TEST(Records, JSONAsTheFilesAndTheAPIHoldThem) {
  orvane::testing::TempDir dir;
  const Result r{.State = "rolled back", .Version = "2026.10.103", .Error = "exit status 1",
                 .At = *ParseRFC3339("2026-12-17T10:11:12.5Z")};
  EXPECT_EQ(EncodeResult(r),
            R"({"state":"rolled back","version":"2026.10.103","error":"exit status 1","at":"2026-12-17T10:11:12.5Z"})");
  // An empty error leaves its key out, but an unset time is still written, in its zero form.
  EXPECT_EQ(EncodeResult({.State = "installed", .Version = "v"}),
            R"({"state":"installed","version":"v","at":"0001-01-01T00:00:00Z"})");
  ASSERT_TRUE(WriteFile(dir.File("result.json"), EncodeResult(r), 0644).has_value());
  auto back = ReadResult(dir.File("result.json"));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->State, r.State);
  EXPECT_EQ(back->Error, r.Error);
  EXPECT_EQ(back->At, r.At);
  EXPECT_FALSE(ReadResult(dir.File("missing.json")).has_value());
  // A record cut off in the middle must read as no record at all, not as one with a partial state.
  ASSERT_TRUE(WriteFile(dir.File("torn.json"), R"({"state":"inst)", 0644).has_value());
  EXPECT_FALSE(ReadResult(dir.File("torn.json")).has_value());

  EXPECT_EQ(json::Dump(ToJSON(Build{.Version = "dev"})), R"({"version":"dev","time":"0001-01-01T00:00:00Z"})");
  EXPECT_EQ(Current("2026.12.1").Time, BuildTime());
  EXPECT_EQ(Platform(), std::string(BuildOS()) + "-" + std::string(BuildArch()));
  const Manifest m{.Version = "2026.12.2", .Time = *ParseRFC3339("2026-12-01T10:00:00Z"), .OS = "linux",
                   .Arch = "amd64", .Size = 3, .SHA256 = "ab"};
  // Comparing the whole text pins the order of the keys as well, and the empty commit must leave
  // no key behind.
  EXPECT_EQ(json::Dump(ToJSON(m)),
            R"({"version":"2026.12.2","time":"2026-12-01T10:00:00Z","os":"linux","arch":"amd64","size":3,"sha256":"ab"})");
}

}  // namespace
}  // namespace orvane::update
