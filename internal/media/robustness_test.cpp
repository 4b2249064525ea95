// Every parser of outside input, fed mutated and random bytes under the
// sanitizers: no crash, no read out of bounds, and what does come out keeps
// its invariants. Seeds are the valid inputs of the other tests.
#include <random>

#include <gtest/gtest.h>

#include "internal/media/aac.hpp"
#include "internal/media/aac_depacketizer.hpp"
#include "internal/media/aac_packetizer.hpp"
#include "internal/media/errors.hpp"
#include "internal/media/h264.hpp"
#include "internal/media/h264_depacketizer.hpp"
#include "internal/media/h264_packetizer.hpp"
#include "internal/media/h265.hpp"
#include "internal/media/h265_depacketizer.hpp"
#include "internal/media/h265_packetizer.hpp"
#include "internal/media/jpeg.hpp"
#include "internal/media/mjpeg_depacketizer.hpp"
#include "internal/media/nal.hpp"
#include "internal/media/rtcp.hpp"
#include "internal/media/sdp.hpp"

namespace orvane::media {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Source of repeatable damage: one generator feeds every choice, so a fixed seed replays the same
// inputs on the same standard library. Adding or removing a draw shifts all the later ones.
class Mutator {
 public:
  explicit Mutator(std::uint32_t seed) : rng_(seed) {}
  // Uniform in 0 to n - 1. Zero is handled apart because n - 1 would wrap to the largest size_t.
  std::size_t Below(std::size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  Bytes Random(std::size_t max) {
    Bytes b(Below(max + 1));
    for (auto& x : b) x = static_cast<std::uint8_t>(Below(256));
    return b;
  }
  // Flips, overwrites, cuts or extends a valid input.
  Bytes Mutate(Bytes b) {
    // One to four edits, each applied to the result of the one before. A cut can empty the buffer,
    // hence the empty checks in the first two cases; the insertion works on an empty buffer too.
    const int edits = 1 + static_cast<int>(Below(4));
    for (int i = 0; i < edits; ++i) {
      switch (Below(4)) {
        case 0:
          if (!b.empty()) b[Below(b.size())] ^= static_cast<std::uint8_t>(1u << Below(8));
          break;
        case 1:
          if (!b.empty()) b[Below(b.size())] = static_cast<std::uint8_t>(Below(256));
          break;
        case 2:
          // Keeps a prefix of any length from nothing to the whole input.
          b.resize(Below(b.size() + 1));
          break;
        default:
          // The position may equal the size, which appends the byte.
          b.insert(b.begin() + static_cast<std::ptrdiff_t>(Below(b.size() + 1)), static_cast<std::uint8_t>(Below(256)));
      }
    }
    return b;
  }

 private:
  std::mt19937 rng_;
};

// Units coming out of a depacketiser stay consistent with their data.
void CheckUnit(const AccessUnit& au, bool length_prefixed) {
  ASSERT_LE(au.data.size(), kMaxAccessUnitBytes);
  // Units are views into au.data, so a view left on an older buffer or running past the end fails
  // here.
  for (auto u : au.units) {
    ASSERT_GE(u.data(), au.data.data());
    ASSERT_LE(u.data() + u.size(), au.data.data() + au.data.size());
  }
  // In length-prefixed output the prefixes and the list of units describe the same bytes twice, so
  // walking the prefixes must find as many units as the list holds.
  if (length_prefixed) {
    std::vector<Nal> nals;
    ASSERT_TRUE(SplitLengthPrefixed(au.data, nals).has_value());
    ASSERT_EQ(nals.size(), au.units.size());
  }
}

// Feeds 20000 damaged packets to any depacketizer with Push and Pull, draining the finished units
// after each push. Results of Push are ignored, since rejecting a packet is a valid outcome; the
// checks apply to what Pull hands out.
template <class D>
void Hammer(D& d, const std::vector<RtpPacket>& seeds, bool length_prefixed, std::uint32_t seed) {
  Mutator m(seed);
  AccessUnit au;
  std::uint16_t seq = 0;
  for (int i = 0; i < 20000; ++i) {
    // A copy, so damage does not build up in the seeds from round to round.
    RtpPacket p = seeds[m.Below(seeds.size())];
    // About 63% of the packets keep their payload (2/3 times 19/20), so valid runs still form and
    // reach the reassembly code.
    if (m.Below(3) == 0) p.payload = m.Mutate(p.payload);
    if (m.Below(20) == 0) p.payload = m.Random(64);
    if (m.Below(10) == 0) p.marker = !p.marker;
    // seq advances only when no random number is drawn, so a jump is followed by a return to the
    // old count, as in 7, 40000, 8.
    p.sequence_number = m.Below(10) == 0 ? static_cast<std::uint16_t>(m.Below(65536)) : seq++;
    if (m.Below(10) == 0) p.timestamp += static_cast<std::uint32_t>(m.Below(5000));
    (void)d.Push(p);
    while (d.Pull(au)) CheckUnit(au, length_prefixed);
  }
}

// Copies the borrowed packets, so the seeds do not depend on the storage behind the span.
std::vector<RtpPacket> Own(std::span<const RtpPacket> s) { return {s.begin(), s.end()}; }

TEST(Robustness, VideoDepacketizersSurviveMutatedStreams) {
  Bytes big(5000, 0x33), small = {0x41, 0x9a, 0x22};
  // The low five bits of an H.264 header byte give the type: 0x65 is type 5, an IDR slice, and
  // 0x41 is type 1.
  big[0] = 0x65;
  std::vector<RtpPacket> seeds;
  H264Packetizer p264;
  for (const Nal& n : {Nal(big), Nal(small)}) {
    auto batch = Own(*p264.Packetize(std::vector<Nal>{n}, 0));
    seeds.insert(seeds.end(), batch.begin(), batch.end());
  }
  RtpPacket stap;
  // An aggregation packet built by hand: 0x78 carries type 24 (STAP-A), then come a 3-byte SPS and
  // a 2-byte PPS, each behind a 16-bit size.
  stap.payload = {0x78, 0, 3, 0x67, 0x42, 0x00, 0, 2, 0x68, 0xce};
  seeds.push_back(stap);
  H264Depacketizer d264;
  Hammer(d264, seeds, true, 1);

  // H.265 headers take two bytes, with the type in bits 1 to 6 of the first: 0x26 gives 19, an IDR
  // picture, and 0x02 gives 1.
  big[0] = 0x26;
  big[1] = 0x01;
  const Bytes small265 = {0x02, 0x01, 0xd0, 0x11};
  seeds.clear();
  H265Packetizer p265;
  for (const Nal& n : {Nal(big), Nal(small265)}) {
    auto batch = Own(*p265.Packetize(std::vector<Nal>{n}, 0));
    seeds.insert(seeds.end(), batch.begin(), batch.end());
  }
  RtpPacket ap;
  // Type 48, an aggregation packet (0x60 >> 1), holding a 3-byte VPS and a 2-byte PPS.
  ap.payload = {0x60, 0x01, 0, 3, 0x40, 0x01, 0x0c, 0, 2, 0x44, 0x01};
  seeds.push_back(ap);
  H265Depacketizer d265;
  Hammer(d265, seeds, true, 2);

  seeds.clear();
  RtpPacket jpeg;
  // RTP/JPEG header with fragment offset 0, type 1, Q 50 and a size of 2 by 1 blocks of 8 pixels,
  // then two bytes of scan data. The next seed has offset 2, exactly where this one ends.
  jpeg.payload = {0, 0, 0, 0, 1, 50, 2, 1, 0x12, 0x34};
  seeds.push_back(jpeg);
  jpeg.payload = {0, 0, 0, 2, 1, 50, 2, 1, 0x56};
  seeds.push_back(jpeg);
  // Type 65 adds a 4-byte restart header and Q 255 a table header announcing 128 bytes. With the
  // 8-byte main header that makes 16 bytes, and the resize adds the tables and four bytes of scan
  // data.
  jpeg.payload = {0, 0, 0, 0, 65, 255, 2, 1, 0, 8, 0, 0, 0, 0, 0, 128};
  jpeg.payload.resize(16 + 128 + 4, 9);
  seeds.push_back(jpeg);
  MjpegDepacketizer dj;
  Hammer(dj, seeds, false, 3);
}

TEST(Robustness, AacDepacketizerSurvivesMutatedStreams) {
  const Format f = Mpeg4AudioFormat(97, {.object_type = 2, .sample_rate = 48000, .channel_config = 2,
                                         .channel_count = 2});
  auto p = AacPacketizer::Create(f);
  const Bytes a(3000, 1), b(200, 2);
  // One unit of 3000 bytes and two of 200 go in together, so the seeds come from mixed sizes.
  const std::span<const std::uint8_t> units[] = {a, b, b};
  auto seeds = Own(*p->Packetize(units, 0));
  auto d = AacDepacketizer::Create(f);
  Hammer(*d, seeds, false, 4);
}

TEST(Robustness, ParsersSurviveMutatedInput) {
  Mutator m(5);
  const std::string sdp =
      "v=0\r\no=- 0 0 IN IP4 1.2.3.4\r\ns=x\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
      "a=fmtp:96 packetization-mode=1;sprop-parameter-sets=Z0IAKeKQFAe2AtwEBAaQeJEV,aM48gA==\r\n"
      "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 mpeg4-generic/48000/2\r\na=fmtp:97 mode=AAC-hbr;config=1190;sizelength=13\r\n";
  const Bytes sdp_bytes(sdp.begin(), sdp.end());
  // Both parameter sets contain 00 00 03 sequences, so edits also hit the emulation-prevention
  // bytes.
  const Bytes sps264 = {0x67, 0x64, 0x00, 0x28, 0xac, 0xd9, 0x40, 0x78, 0x02, 0x27, 0xe5, 0xc0, 0x5a, 0x80, 0x80,
                        0x80, 0xa0, 0x00, 0x00, 0x03, 0x00, 0x20, 0x00, 0x00, 0x07, 0x91, 0xe3, 0x06, 0x32, 0xc0};
  const Bytes sps265 = {0x42, 0x01, 0x01, 0x01, 0x60, 0x00, 0x00, 0x03, 0x00, 0x90, 0x00, 0x00, 0x03, 0x00, 0x00,
                        0x03, 0x00, 0x5d, 0xa0, 0x02, 0x80, 0x80, 0x2d, 0x16, 0x59, 0x59, 0xa4, 0x93, 0x2b, 0xff,
                        0xc0, 0x00, 0x40, 0x00, 0x5a, 0x80, 0x80, 0x80, 0x82, 0x00, 0x00, 0x03, 0x00, 0x02, 0x00};
  Bytes rtcp;
  MarshalSenderReport({.ssrc = 1, .reports = {{.ssrc = 2}}}, rtcp);
  MarshalReceiverReport({.ssrc = 3, .reports = {{.ssrc = 4}}}, rtcp);
  // The ADTS length field says 9: the 7-byte header plus the two payload bytes.
  Bytes adts = {0xff, 0xf1, 0x50, 0x80, 0x01, 0x3f, 0xfc, 1, 2};
  // The quantization segment length of 67 covers its own two bytes, one table id and the 64
  // entries added by the resize.
  Bytes jpeg = {0xff, 0xd8, 0xff, 0xdb, 0, 67, 0};
  jpeg.resize(jpeg.size() + 64, 1);
  const Bytes sof = {0xff, 0xc0, 0, 17, 8, 0, 16, 0, 16, 3, 0, 0x22, 0, 1, 0x11, 0, 2, 0x11, 0,
                     0xff, 0xda, 0, 12, 3, 0, 0, 1, 0x11, 2, 0x11, 0, 63, 0, 0x12, 0xff, 0xd9};
  jpeg.insert(jpeg.end(), sof.begin(), sof.end());
  // Has a four-byte and a three-byte start code, and a 00 00 03 inside the second unit that must
  // not count as one.
  const Bytes annexb = {0, 0, 0, 1, 0x67, 1, 2, 0, 0, 1, 0x68, 3, 0, 0, 3, 1};
  std::vector<Nal> nals;
  std::vector<AdtsPacket> frames;
  for (int i = 0; i < 20000; ++i) {
    const Bytes s = m.Mutate(sdp_bytes);
    (void)ParseSdp(std::string_view(reinterpret_cast<const char*>(s.data()), s.size()));
    (void)ParseH264Sps(m.Mutate(sps264));
    (void)ParseH265Sps(m.Mutate(sps265));
    (void)ParseRtcp(m.Mutate(rtcp));
    (void)ParseAdts(m.Mutate(adts), frames);
    (void)ParseAudioSpecificConfig(m.Mutate({0x11, 0x90}));
    const Bytes j = m.Mutate(jpeg);
    (void)ReadJpegSize(j);
    (void)ParseRtpJpeg(j);
    // Named, not a temporary, because the units in nals point into it during the check below.
    const Bytes a = m.Mutate(annexb);
    if (SplitAnnexB(a, nals)) {
      for (Nal n : nals) ASSERT_LE(n.data() + n.size(), a.data() + a.size());
    }
    // Purely random input: among those of at least 12 bytes, about one in four has the version
    // bits 10 and gets past that check.
    RtpPacket p;
    (void)p.Unmarshal(m.Random(40));
  }
}

}  // namespace
}  // namespace orvane::media
