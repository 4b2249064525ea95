/*
 * Checks both ways to a fingerprint: from text as typed and from raw bytes. Accepted spellings
 * must all end in the same canonical string, and refused ones in the same error text. The cases
 * run from tables, and SCOPED_TRACE shows which one failed.
 */
#include "internal/tlsutil/fingerprint.hpp"

#include <gtest/gtest.h>

#include <string>

namespace orvane::tlsutil {
namespace {

constexpr const char* kCanonical =
    "AB:01:CD:23:EF:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:FF";

TEST(NormalizeFingerprint, AcceptsTheFormsUsersType) {
  const std::string bare = "ab01cd23ef456789abcdef0123456789abcdef0123456789abcdef01234567ff";
  struct Case {
    const char* name;
    std::string text;
  };
  // In the last case the four pairs written out use up eight digits, and substr(8) supplies the
  // other 56.
  const Case cases[] = {
      {"canonical", kCanonical},
      {"64 bare digits", bare},
      {"lower case with dashes",
       "ab-01-cd-23-ef-45-67-89-ab-cd-ef-01-23-45-67-89-ab-cd-ef-01-23-45-67-89-ab-cd-ef-01-23-45-67-ff"},
      {"spaces", "AB 01 CD 23 EF 45 67 89 AB CD EF 01 23 45 67 89 AB CD EF 01 23 45 67 89 AB CD EF 01 23 45 67 FF"},
      {"white space around", "\t " + bare + " \n"},
      {"mixed separators", "ab:01-cd 23" + bare.substr(8)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = NormalizeFingerprint(c.text);
    ASSERT_TRUE(got) << got.error().what();
    EXPECT_EQ(*got, kCanonical);
    // 32 pairs make 64 digits, and 31 colons between them make 95.
    EXPECT_EQ(got->size(), 95u);
  }
}

TEST(NormalizeFingerprint, RefusesWhatIsNotASha256Digest) {
  const std::string bare = "ab01cd23ef456789abcdef0123456789abcdef0123456789abcdef01234567ff";
  // Whole bytes are not enough: 62 and 66 digits give 31 and 33 bytes, which the size check
  // refuses.
  const std::string cases[] = {
      "",
      "   ",
      bare.substr(0, 63),                  // 63 digits
      bare.substr(0, 62),                  // 31 bytes
      bare + "00",                         // 33 bytes
      bare.substr(0, 63) + "g",            // not hex
      bare.substr(0, 32) + "." + bare.substr(32),  // a separator we do not take
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    auto got = NormalizeFingerprint(text);
    // Stops here on success, as error() is valid only on a failed result.
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().what(), "fingerprint must be a SHA-256 hex digest");
  }
}

TEST(Fingerprint, IsTheColonSeparatedSha256) {
  // SHA-256("abc"), a published test vector.
  EXPECT_EQ(Fingerprint("abc"),
            "BA:78:16:BF:8F:01:CF:EA:41:41:40:DE:5D:AE:22:23:B0:03:61:A3:96:17:7A:9C:B4:10:FF:61:F2:00:15:AD");
}

}  // namespace
}  // namespace orvane::tlsutil
