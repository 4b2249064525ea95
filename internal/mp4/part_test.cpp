/*
 * Tests fragment writing and reading together: Parts are marshalled, parsed back and compared,
 * while other inputs are built by hand with BoxWriter or patched at fixed distances from a box
 * type. Payload makes the sample bytes and ExpectSameParts compares the results. The broken cases
 * start from a fragment that marshalled well. The random test passes if ParseParts returns at all,
 * whatever the result.
 */
#include "internal/mp4/part.hpp"

#include <gtest/gtest.h>

#include "internal/mp4/box.hpp"

namespace orvane::mp4 {
namespace {

// Bytes count up from `seed` and wrap after 255, so Payload(3, 5) is 5, 6, 7. Different seeds make
// a swapped or shifted payload show.
Bytes Payload(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; i++) b[i] = static_cast<std::uint8_t>(seed + i);
  return b;
}

// Empty tracks are dropped from `want` first, as the writer leaves them out. The ASSERTs on sizes
// must precede the indexing; they leave only this function, which has to return void for that.
void ExpectSameParts(const Part& got, const Part& want) {
  EXPECT_EQ(got.sequence_number, want.sequence_number);
  std::vector<const PartTrack*> non_empty;
  for (const auto& t : want.tracks)
    if (!t.samples.empty()) non_empty.push_back(&t);
  ASSERT_EQ(got.tracks.size(), non_empty.size());
  for (std::size_t i = 0; i < got.tracks.size(); i++) {
    const auto& g = got.tracks[i];
    const auto& w = *non_empty[i];
    EXPECT_EQ(g.id, w.id);
    EXPECT_EQ(g.base_time, w.base_time);
    ASSERT_EQ(g.samples.size(), w.samples.size());
    for (std::size_t k = 0; k < g.samples.size(); k++) {
      SCOPED_TRACE(k);
      EXPECT_EQ(g.samples[k].duration, w.samples[k].duration);
      EXPECT_EQ(g.samples[k].composition_offset, w.samples[k].composition_offset);
      EXPECT_EQ(g.samples[k].non_sync, w.samples[k].non_sync);
      EXPECT_EQ(g.samples[k].payload, w.samples[k].payload);
    }
  }
}

TEST(Part, RoundTrips) {
  struct Case {
    const char* name;
    Part part;
  };
  // A base time of 2^40 needs the 64-bit tfdt, and the offset -3000 has to survive its trip
  // through an unsigned field. The empty payload gives a sample that starts and ends at the end of
  // the mdat.
  const Case cases[] = {
      {"video only, all sync", {1, {{1, 0, {{3600, 0, false, Payload(100, 1)}, {3600, 0, false, Payload(7, 2)}}}}}},
      {"non-sync and negative composition offsets",
       {7, {{1, 1ull << 40, {{3000, 6000, false, Payload(50, 3)}, {3000, -3000, true, Payload(9, 4)}}}}}},
      {"video and audio",
       {2, {{1, 90000, {{3600, 0, false, Payload(300, 5)}}}, {2, 8000, {{1024, 0, false, Payload(20, 6)}}}}}},
      {"audio only, empty video track left out", {3, {{1, 0, {}}, {2, 48000, {{960, 0, false, Payload(80, 7)}}}}}},
      {"empty payload", {4, {{1, 0, {{1, 0, false, {}}}}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    ASSERT_TRUE(MarshalPart(c.part, out).has_value());
    auto parts = ParseParts(out);
    ASSERT_TRUE(parts.has_value()) << parts.error().what();
    ASSERT_EQ(parts->size(), 1u);
    ExpectSameParts((*parts)[0], c.part);
  }
}

TEST(Part, HeaderAndPayloadsWrittenApartMatchTheWhole) {
  const Part part{9, {{1, 0, {{3600, 0, false, Payload(1000, 1)}}}, {2, 0, {{1024, 0, false, Payload(30, 2)}}}}};
  std::string whole, header;
  ASSERT_TRUE(MarshalPart(part, whole).has_value());
  auto payload = MarshalPartHeader(part, header);
  ASSERT_TRUE(payload.has_value());
  // 1000 + 30 bytes, which the header call announces but does not write.
  EXPECT_EQ(*payload, 1030u);
  EXPECT_EQ(header.size() + *payload, whole.size());
  EXPECT_EQ(whole.substr(0, header.size()), header);
}

// Fragments as other muxers write them: defaults in tfhd, first-sample flags,
// version 0 tfdt and trun, several fragments and boxes between them.
TEST(Part, ReadsDefaultsAndFirstSampleFlags) {
  std::string data;
  BoxWriter w(data);
  w.Begin(FourCC("styp"));
  w.U32(FourCC("msdh"));
  w.End();
  // The styp ahead of it puts the moof at a position other than 0, so an offset wrongly counted
  // from the start of `data` would miss the samples.
  const std::size_t moof = w.Size();
  w.Begin(FourCC("moof"));
  w.BeginFull(FourCC("mfhd"), 0, 0);
  w.U32(5);
  w.End();
  w.Begin(FourCC("traf"));
  w.BeginFull(FourCC("tfhd"), 0, 0x020000 | 0x08 | 0x10 | 0x20);
  w.U32(1);
  w.U32(3000);        // default duration
  w.U32(4);           // default size
  w.U32(0x01010000);  // default flags: non-sync
  w.End();
  w.BeginFull(FourCC("tfdt"), 0, 0);
  w.U32(12345);
  w.End();
  // Flags only a data offset and first-sample flags. The run has no entries per sample, so
  // duration and size come from tfhd.
  w.BeginFull(FourCC("trun"), 0, 0x01 | 0x04);
  w.U32(3);
  const std::size_t offset_at = w.Size();
  w.U32(0);
  w.U32(0x02000000);  // first sample: sync
  w.End();
  w.End();
  w.End();
  const std::size_t moof_size = w.Size() - moof;
  w.Begin(FourCC("mdat"));
  w.Bytes(std::string("aaaabbbbcccc"));
  w.End();
  // The data offset counts from the start of the moof and has to skip the moof and the 8-byte mdat
  // header.
  w.Patch32(offset_at, static_cast<std::uint32_t>(moof_size + 8));

  auto parts = ParseParts(data);
  ASSERT_TRUE(parts.has_value()) << parts.error().what();
  ASSERT_EQ(parts->size(), 1u);
  const auto& t = (*parts)[0].tracks.at(0);
  EXPECT_EQ((*parts)[0].sequence_number, 5u);
  EXPECT_EQ(t.base_time, 12345u);
  ASSERT_EQ(t.samples.size(), 3u);
  // The first-sample flags 0x02000000 lack the non-sync bit 0x00010000; the second sample falls
  // back to the default 0x01010000, which has it.
  EXPECT_FALSE(t.samples[0].non_sync);
  EXPECT_TRUE(t.samples[1].non_sync);
  EXPECT_EQ(t.samples[2].duration, 3000u);
  EXPECT_EQ(std::string(t.samples[2].payload.begin(), t.samples[2].payload.end()), "cccc");
}

TEST(Part, ReadsA64BitMdat) {
  const Part part{1, {{1, 0, {{3600, 0, false, Payload(10, 1)}}}}};
  std::string out;
  ASSERT_TRUE(MarshalPart(part, out).has_value());
  // Rewrite the mdat header with a 64-bit size and move the data offset along.
  const std::size_t mdat = out.find("mdat") - 4;
  std::string large;
  BoxWriter w(large);
  w.U32(1);
  w.U32(FourCC("mdat"));
  w.U64(10 + 16);
  out.replace(mdat, 8, large);
  const std::size_t trun = out.find("trun");
  std::string off;
  BoxWriter o(off);
  // From the start of its type, trun has 4 bytes each of type, version with flags, and sample
  // count, so the data offset is at + 12. It grows by 8 because the mdat header went from 8 to 16
  // bytes.
  o.U32(LoadU32(out.data() + trun + 12) + 8);
  out.replace(trun + 12, 4, off);
  auto parts = ParseParts(out);
  ASSERT_TRUE(parts.has_value()) << parts.error().what();
  ExpectSameParts((*parts)[0], part);
}

TEST(Part, RefusesBrokenFragments) {
  const Part part{1, {{1, 0, {{3600, 0, false, Payload(10, 1)}, {3600, 0, true, Payload(10, 2)}}}}};
  std::string good;
  ASSERT_TRUE(MarshalPart(part, good).has_value());
  const std::size_t trun = good.find("trun");
  auto patch = [&](std::size_t at, std::uint32_t v) {
    std::string s = good;
    std::string b;
    BoxWriter(b).U32(v);
    s.replace(at, 4, b);
    return s;
  };
  struct Case {
    const char* name;
    std::string data;
  };
  // In trun the count is at + 8, the data offset at + 12, and the first entry at + 16 with its
  // duration, then its size at + 20. A count of 0xFFFFFFFF meets the sample limit, while 1000
  // fails on the length of the run. In the last row the offset lies inside `data`, but in the
  // second copy, beyond the first one's mdat.
  const Case cases[] = {
      {"moof without mdat", good.substr(0, good.find("mdat") - 4)},
      {"cut mdat", good.substr(0, good.size() - 1)},
      {"sample count beyond the entries", patch(trun + 8, 1000)},
      {"sample count in the billions", patch(trun + 8, 0xFFFFFFFF)},
      {"data offset past the end", patch(trun + 12, 0x7FFFFFF0)},
      {"sample larger than the mdat", patch(trun + 20, 5000)},
      {"data offset past its mdat into the next fragment",
       patch(trun + 12, static_cast<std::uint32_t>(good.size() + 40)) + good},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(ParseParts(c.data).has_value());
  }
}

}  // namespace
}  // namespace orvane::mp4

namespace orvane::mp4 {
namespace {

// Files come from elsewhere (re-indexing, mirrors): no mangled byte may make
// a parser read out of bounds or allocate without limit. Runs under ASan.
TEST(Part, SurvivesMangledInput) {
  Part part{3, {{1, 90000, {{3600, 0, false, Payload(40, 1)}, {3600, -3600, true, Payload(30, 2)}}},
                {2, 8000, {{1024, 0, false, Payload(20, 3)}}}}};
  std::string good;
  ASSERT_TRUE(MarshalPart(part, good).has_value());
  std::uint32_t seed = 12345;
  auto next = [&] { return seed = seed * 1103515245u + 12345u; };
  for (int round = 0; round < 20000; round++) {
    std::string bad = good;
    const int flips = 1 + static_cast<int>(next() % 4);
    for (int i = 0; i < flips; i++) bad[next() % bad.size()] = static_cast<char>(next() >> 16);
    // A remainder of 0 leaves nothing, so empty input is within reach too.
    if (next() % 4 == 0) bad.resize(next() % bad.size());
    (void)ParseParts(bad);
  }
}

}  // namespace
}  // namespace orvane::mp4
