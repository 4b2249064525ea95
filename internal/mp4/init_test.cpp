/*
 * Writes init headers with MarshalInit, reads them back with ParseInit and compares the tracks,
 * then patches, splices or cuts headers to see what the parser refuses. RealH264 and RealH265
 * supply parameter sets that are encoded once and shared by the tests. Broken-input tests start
 * from a header that marshalled well, so a refusal comes from the change made to it. The random
 * test asks only that ParseInit, and the codec parsers run on what it accepts, return.
 */
#include "internal/mp4/init.hpp"

#include <gtest/gtest.h>

#include "internal/base/file.hpp"
#include "internal/media/aac.hpp"
#include "internal/media/h264.hpp"
#include "internal/media/h265.hpp"
#include "internal/mp4/box.hpp"
#include "internal/mp4/stream_testing.hpp"
#include "internal/testing/temp_dir.hpp"

namespace orvane::mp4 {
namespace {

// Parameter sets of a real 320x240 stream, so the sample entries carry what a
// camera would send.
const H264& RealH264() {
  // The lambda runs on the first call only, so ffmpeg encodes one clip however many tests ask. If
  // the tool fails, EXPECT records it and goes on: the missing file reads as empty text, the split
  // fails and an empty H264 comes back.
  static const H264 codec = [] {
    // Needs the full name: inside orvane::mp4 a plain `testing::` finds orvane::mp4::testing,
    // where Run and the splitters live.
    orvane::testing::TempDir tmp_dir;
    const std::string dir = tmp_dir.path();
    auto r = testing::Run({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=5", "-t", "1",
                           "-c:v", "libx264", "-f", "h264", dir + "/v.h264"});
    EXPECT_TRUE(r.has_value()) << r.error().what();
    auto vs = testing::SplitH264(ReadFile(dir + "/v.h264").value_or(""));
    return vs ? std::get<H264>(vs->codec) : H264{};
  }();
  return codec;
}

const H265& RealH265() {
  static const H265 codec = [] {
    orvane::testing::TempDir tmp_dir;
    const std::string dir = tmp_dir.path();
    // libx265 logs on its own, apart from ffmpeg's -v, and Run takes any stderr output as failure,
    // hence the second log level.
    auto r = testing::Run({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=5", "-t", "1",
                           "-c:v", "libx265", "-x265-params", "log-level=error", "-f", "hevc", dir + "/v.hevc"});
    EXPECT_TRUE(r.has_value()) << r.error().what();
    auto vs = testing::SplitH265(ReadFile(dir + "/v.hevc").value_or(""));
    return vs ? std::get<H265>(vs->codec) : H265{};
  }();
  return codec;
}

// The index test must come first: each std::get on `b` below would throw if `b` held another
// codec. LPCM has no test of its own and takes what is left, so a new Codec alternative needs a
// branch above it.
bool SameCodec(const Codec& a, const Codec& b) {
  if (a.index() != b.index()) return false;
  if (auto* x = std::get_if<H264>(&a)) return x->sps == std::get<H264>(b).sps && x->pps == std::get<H264>(b).pps;
  if (auto* x = std::get_if<H265>(&a)) {
    const auto& y = std::get<H265>(b);
    return x->vps == y.vps && x->sps == y.sps && x->pps == y.pps;
  }
  if (auto* x = std::get_if<MJPEG>(&a)) return x->width == std::get<MJPEG>(b).width && x->height == std::get<MJPEG>(b).height;
  if (auto* x = std::get_if<AAC>(&a)) return x->config == std::get<AAC>(b).config;
  if (auto* x = std::get_if<Opus>(&a)) return x->channels == std::get<Opus>(b).channels;
  const auto& x = std::get<LPCM>(a);
  const auto& y = std::get<LPCM>(b);
  return x.sample_rate == y.sample_rate && x.channels == y.channels;
}

// Splices `box` into the moov of a marshalled header and fixes the moov size.
std::string InsertIntoMoov(std::string header, const std::string& box) {
  // find gives the position of the type, and the 4-byte size stands before it. The new box goes in
  // at moov + 8, right after size and type, as the first child.
  const std::size_t moov = header.find("moov") - 4;
  const std::uint32_t size = LoadU32(header.data() + moov) + static_cast<std::uint32_t>(box.size());
  header.insert(moov + 8, box);
  std::string patched;
  BoxWriter w(patched);
  w.U32(size);
  header.replace(moov, 4, patched);
  return header;
}

TEST(Init, EveryTrackKindReadsBackAsWritten) {
  const std::vector<std::vector<InitTrack>> layouts = {
      {{1, 90000, RealH264()}, {2, 8000, AAC{{0x15, 0x88}}}},
      {{1, 90000, RealH265()}, {2, 8000, LPCM{8000, 1}}},
      {{1, 90000, MJPEG{640, 480}}, {2, 48000, Opus{2}}},
      {{1, 90000, RealH264()}},
      {{1, 90000, RealH265()}, {2, 16000, LPCM{16000, 2}}},
  };
  for (const auto& tracks : layouts) {
    std::string out;
    ASSERT_TRUE(MarshalInit(Init{tracks}, out).has_value());
    auto init = ParseInit(out);
    ASSERT_TRUE(init.has_value()) << init.error().what();
    ASSERT_EQ(init->tracks.size(), tracks.size());
    for (std::size_t i = 0; i < tracks.size(); i++) {
      SCOPED_TRACE(CodecKind(tracks[i].codec));
      EXPECT_EQ(init->tracks[i].id, tracks[i].id);
      EXPECT_EQ(init->tracks[i].time_scale, tracks[i].time_scale);
      EXPECT_TRUE(SameCodec(init->tracks[i].codec, tracks[i].codec));
    }
  }
}

TEST(Init, HeaderLayout) {
  std::string out;
  ASSERT_TRUE(MarshalInit(Init{{{1, 90000, RealH264()}, {2, 8000, AAC{{0x15, 0x88}}}}}, out).has_value());
  BoxReader top(out);
  auto ftyp = top.Next();
  ASSERT_TRUE(ftyp.has_value());
  EXPECT_EQ(FourCCText(ftyp->type), "ftyp");
  // The length is given because the text holds zero bytes, at which a plain literal would end: 4
  // for the brand, 4 for the version and 16 for four compatible brands.
  EXPECT_EQ(ftyp->body, std::string_view("mp42\0\0\0\1mp41mp42isomhlsf", 24));
  auto moov = top.Next();
  ASSERT_TRUE(moov.has_value());
  EXPECT_TRUE(top.Done());
  std::vector<std::string> children;
  BoxReader r(moov->body);
  while (!r.Done()) children.push_back(FourCCText(r.Next()->type));
  EXPECT_EQ(children, (std::vector<std::string>{"mvhd", "trak", "trak", "mvex"}));  // no udta
}

TEST(Init, RefusesWhatCannotBeWritten) {
  struct Case {
    const char* name;
    InitTrack track;
  };
  // Each row spoils one thing in a track. A PPS in place of the SPS shows that being non-empty is
  // not enough.
  const Case cases[] = {
      {"time scale 0", {1, 0, RealH264()}},
      {"track ID 0", {0, 90000, RealH264()}},
      {"h264 without PPS", {1, 90000, H264{RealH264().sps, {}}}},
      {"h264 with a PPS for an SPS", {1, 90000, H264{RealH264().pps, RealH264().pps}}},
      {"h265 without VPS", {1, 90000, H265{{}, RealH265().sps, RealH265().pps}}},
      {"mjpeg without size", {1, 90000, MJPEG{0, 480}}},
      {"aac without config", {2, 8000, AAC{}}},
      {"opus with 6 channels", {2, 48000, Opus{6}}},
      {"pcm with 0 channels", {2, 8000, LPCM{8000, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    EXPECT_FALSE(MarshalInit(Init{{c.track}}, out).has_value());
  }
}

TEST(Init, ParserPassesOverUserDataAndRefusesTimeScaleZero) {
  std::string header;
  ASSERT_TRUE(MarshalInit(Init{{{1, 90000, MJPEG{640, 480}}}}, header).has_value());

  std::string udta;
  BoxWriter w(udta);
  w.Begin(FourCC("udta"));
  w.BeginFull(FourCC("meta"), 0, 0);
  w.Zeros(12);
  w.End();
  w.End();
  auto with_udta = ParseInit(InsertIntoMoov(header, udta));
  ASSERT_TRUE(with_udta.has_value()) << with_udta.error().what();
  ASSERT_EQ(with_udta->tracks.size(), 1u);

  // mdhd: version/flags, two times, then the time scale.
  std::string zero = header;
  const std::size_t mdhd = zero.find("mdhd");
  // Counted from the start of the type: 4 bytes of type, 4 of version and flags, 8 for two 32-bit
  // times, so the time scale is 16 bytes in. A version 1 mdhd, with 64-bit times, would need
  // another distance.
  zero.replace(mdhd + 4 + 4 + 8, 4, std::string(4, '\0'));
  auto refused = ParseInit(zero);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().what(), "track 1 has time scale 0");
}

TEST(Init, RefusesBrokenHeaders) {
  std::string header;
  ASSERT_TRUE(MarshalInit(Init{{{1, 90000, RealH264()}}}, header).has_value());
  struct Case {
    const char* name;
    std::string data;
  };
  // Copies the whole first trak, size field included, back into moov, so two tracks carry ID 1.
  std::string twice = InsertIntoMoov(header, header.substr(header.find("trak") - 4, LoadU32(header.data() + header.find("trak") - 4)));
  std::string unknown = header;
  // The new type is as long as the old, so the box sizes still add up.
  unknown.replace(unknown.find("avc1"), 4, "xyz1");
  // Cutting 10 bytes leaves moov shorter than its size field says. The first 32 bytes are exactly
  // ftyp: 8 of header and the 24 of body that HeaderLayout checks.
  const Case cases[] = {
      {"cut inside moov", header.substr(0, header.size() - 10)},
      {"no moov", header.substr(0, 32)},
      {"track twice", twice},
      {"unknown sample entry", unknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(ParseInit(c.data).has_value());
  }
}

}  // namespace
}  // namespace orvane::mp4

namespace orvane::mp4 {
namespace {

TEST(Init, SurvivesMangledInput) {
  std::string good;
  ASSERT_TRUE(MarshalInit(Init{{{1, 90000, RealH264()}, {2, 8000, AAC{{0x15, 0x88}}}}}, good).has_value());
  std::string good5;
  ASSERT_TRUE(MarshalInit(Init{{{1, 90000, RealH265()}, {2, 48000, Opus{2}}}}, good5).has_value());
  std::uint32_t seed = 777;
  // A linear congruential generator with a fixed seed: each run makes the same inputs, so a
  // failing round can be repeated.
  auto next = [&] { return seed = seed * 1103515245u + 12345u; };
  for (int round = 0; round < 20000; round++) {
    std::string bad = round % 2 ? good : good5;
    const int flips = 1 + static_cast<int>(next() % 4);
    for (int i = 0; i < flips; i++) bad[next() % bad.size()] = static_cast<char>(next() >> 16);
    // Some rounds also cut the input, down to nothing when the remainder is 0.
    if (next() % 8 == 0) bad.resize(next() % bad.size());
    auto init = ParseInit(bad);
    if (!init) continue;
    // Whatever parsed must be safe to look into again.
    for (const auto& t : init->tracks) {
      if (const auto* c = std::get_if<H264>(&t.codec)) (void)media::ParseH264Sps(c->sps);
      if (const auto* c = std::get_if<H265>(&t.codec)) (void)media::ParseH265Sps(c->sps);
      if (const auto* c = std::get_if<AAC>(&t.codec)) (void)media::ParseAudioSpecificConfig(c->config);
    }
  }
}

}  // namespace
}  // namespace orvane::mp4
