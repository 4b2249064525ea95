/*
 * Checks that Create picks the depacketiser matching each format of a parsed description, and that
 * Push and Pull reach the chosen codec, errors included.
 */
#include "internal/media/depacketizer.hpp"

#include <gtest/gtest.h>

#include "internal/media/errors.hpp"
#include "internal/media/sdp.hpp"

namespace orvane::media {
namespace {

TEST(Depacketizer, PicksTheCodecsOwnFromADescription) {
  auto s = ParseSdp(
      "v=0\r\n"
      "m=video 0 RTP/AVP 96 26\r\na=rtpmap:96 H265/90000\r\n"
      "m=audio 0 RTP/AVP 0 97 98 99 100\r\na=rtpmap:97 mpeg4-generic/16000/1\r\n"
      "a=fmtp:97 mode=AAC-hbr;sizelength=13;indexlength=3;indexdeltalength=3;config=1408\r\n"
      "a=rtpmap:98 opus/48000/2\r\na=rtpmap:99 L16/8000\r\na=rtpmap:100 telephone-event/8000\r\n");
  ASSERT_TRUE(s.has_value()) << s.error().what();
  // In the order the m= lines list the payload types: 96, 26, 0, 97, 98, 99. Types 26 and 0 have
  // no rtpmap and so rely on the static table. The seventh, telephone-event, lies past the end of
  // the array and must be refused.
  const Codec want[] = {Codec::kH265, Codec::kMjpeg, Codec::kG711, Codec::kMpeg4Audio, Codec::kOpus, Codec::kLpcm};
  std::size_t i = 0;
  for (const Media& m : s->medias)
    for (const Format& f : m.formats) {
      SCOPED_TRACE(f.payload_type);
      auto d = Depacketizer::Create(f);
      if (i < std::size(want)) {
        ASSERT_TRUE(d.has_value()) << d.error().what();
        EXPECT_EQ(d->codec(), want[i]);
      } else {
        ASSERT_FALSE(d.has_value());
        EXPECT_TRUE(Is(d.error(), ErrUnsupported)) << d.error().what();
      }
      ++i;
    }
  EXPECT_EQ(i, 7u);
}

TEST(Depacketizer, PassesPacketsThrough) {
  Format f;
  f.rtpmap = "H264/90000";
  ResolveFormat(f);
  auto d = Depacketizer::Create(f);
  ASSERT_TRUE(d.has_value());
  RtpPacket p;
  p.marker = true;
  p.payload = {0x65, 0x88, 0x01};
  ASSERT_TRUE(d->Push(p).has_value());
  AccessUnit au;
  ASSERT_TRUE(d->Pull(au));
  // The unit comes out with a 4-byte big-endian length, here 3, in front of the NAL.
  EXPECT_EQ(au.data, (std::vector<std::uint8_t>{0, 0, 0, 3, 0x65, 0x88, 0x01}));
  p.sequence_number = 1;
  p.payload.clear();
  auto s = d->Push(p);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(Is(s.error(), ErrMalformed));
}

}  // namespace
}  // namespace orvane::media
