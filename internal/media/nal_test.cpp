/*
 * Checks both NAL framings by splitting hand-made bytes, appending the units again and splitting
 * the result, then by feeding malformed input. Units are compared as owned copies, because the
 * splitters return spans.
 */
#include "internal/media/nal.hpp"

#include <gtest/gtest.h>

#include "internal/media/errors.hpp"

namespace orvane::media {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::vector<Bytes> Copy(const std::vector<Nal>& nals) {
  std::vector<Bytes> out;
  for (Nal n : nals) out.emplace_back(n.begin(), n.end());
  return out;
}

TEST(AnnexB, SplitsOnThreeAndFourByteStartCodes) {
  // Mixes 4-byte and 3-byte codes, one after extra zeros, and two codes back to back.
  const Bytes stream = {0, 0, 0, 1, 0x09, 0x10, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 0, 1, 0x68, 0xce,
                        0, 0, 1, 0, 0, 1, 0x65, 0x88, 0, 0, 3, 1, 0};
  std::vector<Nal> nals;
  ASSERT_TRUE(SplitAnnexB(stream, nals).has_value());
  // The empty unit between two start codes is dropped, trailing zeros too;
  // emulation prevention (00 00 03) stays inside the unit.
  EXPECT_EQ(Copy(nals), (std::vector<Bytes>{{0x09, 0x10}, {0x67, 0x42}, {0x68, 0xce}, {0x65, 0x88, 0, 0, 3, 1}}));
  Bytes again;
  AppendAnnexB(nals, again);
  std::vector<Nal> back;
  ASSERT_TRUE(SplitAnnexB(again, back).has_value());
  EXPECT_EQ(Copy(back), Copy(nals));
}

TEST(AnnexB, RejectsDataWithoutAStartCode) {
  // No data, no code at all, a single zero before the 1, and zeros that no 1 follows.
  for (const Bytes& b : {Bytes{}, Bytes{0x65, 0x88}, Bytes{0, 1, 0x65}, Bytes{0, 0, 0}}) {
    std::vector<Nal> nals;
    auto s = SplitAnnexB(b, nals);
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(Is(s.error(), ErrMalformed));
  }
}

TEST(LengthPrefixed, RoundTripsAndRejectsOverruns) {
  const std::vector<Bytes> units = {{0x67, 1, 2}, {0x68}, {0x65, 9, 9, 9, 9}};
  std::vector<Nal> in(units.begin(), units.end());
  Bytes data;
  ASSERT_TRUE(AppendLengthPrefixed(in, data).has_value());
  // Three 4-byte lengths plus 3 + 1 + 5 unit bytes make 21.
  EXPECT_EQ(data.size(), 3 * 4 + 9u);
  std::vector<Nal> out;
  ASSERT_TRUE(SplitLengthPrefixed(data, out).has_value());
  EXPECT_EQ(Copy(out), units);
  // The first claims 5 bytes with 1 left; the second ends inside the length itself.
  for (const Bytes& bad : {Bytes{0, 0, 0, 5, 1}, Bytes{0, 0, 1}}) {
    auto s = SplitLengthPrefixed(bad, out);
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(Is(s.error(), ErrMalformed));
  }
  // With 2-byte lengths, 00 02 takes 7 and 8, then 00 01 takes 9.
  const Bytes two = {0, 2, 7, 8, 0, 1, 9};
  ASSERT_TRUE(SplitLengthPrefixed(two, out, 2).has_value());
  EXPECT_EQ(Copy(out), (std::vector<Bytes>{{7, 8}, {9}}));
}

}  // namespace
}  // namespace orvane::media
