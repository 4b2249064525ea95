/*
 * Checks the byte texts in both directions, and a few digest, random and comparison helpers from
 * the crypto header beside them.
 */
#include "internal/base/bytes.hpp"

#include <gtest/gtest.h>

#include "internal/base/crypto.hpp"

namespace orvane {
namespace {

TEST(Bytes, Base64RoundTripsInEveryForm) {
  struct Case {
    std::string data;
    const char *std, *url, *raw_std, *raw_url;
  };
  // The lengths 0 to 3 cover each padding case. The 0xfb and 0xff bytes have the top bit set and
  // produce the two characters in which the alphabets differ.
  const Case cases[] = {
      {"", "", "", "", ""},
      {"f", "Zg==", "Zg==", "Zg", "Zg"},
      {"fo", "Zm8=", "Zm8=", "Zm8", "Zm8"},
      {"foo", "Zm9v", "Zm9v", "Zm9v", "Zm9v"},
      {"\xfb\xff\xfe", "+//+", "-__-", "+//+", "-__-"},
      {"\xfb\xff", "+/8=", "-_8=", "+/8", "-_8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.std);
    const std::pair<Base64, const char*> forms[] = {
        {Base64::kStd, c.std}, {Base64::kURL, c.url}, {Base64::kRawStd, c.raw_std}, {Base64::kRawURL, c.raw_url}};
    for (auto [kind, text] : forms) {
      EXPECT_EQ(Base64Encode(c.data, kind), text);
      auto back = Base64Decode(text, kind);
      ASSERT_TRUE(back) << back.error().what();
      EXPECT_EQ(*back, c.data);
    }
  }
}

TEST(Bytes, Base64RefusesTheWrongForm) {
  struct Case {
    const char* text;
    Base64 kind;
  };
  // Covers missing and unwanted padding, the other form's alphabet, a line feed, too much padding,
  // nonzero leftover bits in "Zh==", and a single character that cannot hold a byte.
  const Case cases[] = {
      {"Zg", Base64::kStd},      {"Zg==", Base64::kRawStd}, {"-_8=", Base64::kStd}, {"+/8=", Base64::kURL},
      {"Zm9v\n", Base64::kStd},  {"Z===", Base64::kStd},    {"Zh==", Base64::kStd}, {"Z", Base64::kRawURL},
  };
  for (const auto& c : cases) EXPECT_FALSE(Base64Decode(c.text, c.kind)) << c.text;
}

TEST(Bytes, HexAndDigests) {
  EXPECT_EQ(HexEncode("\x01\xab"), "01ab");
  EXPECT_EQ(HexEncode("\x01\xab", true), "01AB");
  EXPECT_EQ(*HexDecode("01aB"), "\x01\xab");
  // An odd number of digits fails even though each digit is valid.
  EXPECT_FALSE(HexDecode("abc"));
  EXPECT_FALSE(HexDecode("zz"));
  EXPECT_EQ(HexEncode(crypto::Sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(HexEncode(crypto::Md5("")), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(crypto::RandomBytes(16).size(), 16u);
  EXPECT_TRUE(crypto::ConstantTimeEqual("abc", "abc"));
  EXPECT_FALSE(crypto::ConstantTimeEqual("abc", "abd"));
  // Different lengths must compare as unequal, even when one text begins with the other.
  EXPECT_FALSE(crypto::ConstantTimeEqual("abc", "ab"));
}

}  // namespace
}  // namespace orvane
