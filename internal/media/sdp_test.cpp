/*
 * Tests the description parser, the renderer and the format resolution behind them. Some cases
 * start from text, some call ResolveFormat on a bare Format, and some build a Session in code,
 * render it and parse the result. The round trips matter most, since a camera's description is
 * served again after parsing: what ParseSdp accepts must render to text that ParseSdp accepts too.
 * The sample camera answer is shared by two tests, so changing it affects both.
 */
#include "internal/media/sdp.hpp"

#include <gtest/gtest.h>

#include "internal/media/errors.hpp"

namespace orvane::media {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The shape of a typical IP camera's DESCRIBE answer: H.264 with parameter
// sets, AAC, a static G.711 type without rtpmap, LF line ends in places.
constexpr std::string_view kCameraSdp =
    "v=0\r\n"
    "o=- 1109162014219182 1109162014219192 IN IP4 192.168.1.64\r\n"
    "s=Media Presentation\r\n"
    "e=NONE\r\n"
    "b=AS:5100\r\n"
    "t=0 0\r\n"
    "a=control:rtsp://192.168.1.64:554/Streaming/Channels/101/?transportmode=unicast\r\n"
    "m=video 0 RTP/AVP 96\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "b=AS:5000\r\n"
    "a=recvonly\r\n"
    "a=x-dimensions:1920,1080\r\n"
    "a=control:trackID=1\r\n"
    "a=rtpmap:96 H264/90000\r\n"
    "a=fmtp:96 profile-level-id=420029; packetization-mode=1; sprop-parameter-sets=Z00AKZpkA8ARPyzUBAQFAAADA+gAAOpgBA==,aO48gA==\r\n"
    "m=audio 0 RTP/AVP 97\n"
    "a=rtpmap:97 MPEG4-GENERIC/16000/1\n"
    "a=fmtp:97 streamtype=5;profile-level-id=15;mode=AAC-hbr;sizelength=13;indexlength=3;indexdeltalength=3;config=1408\n"
    "a=control:trackID=2\n"
    "m=audio 0 RTP/AVP 0\r\n"
    "a=control:trackID=3\r\n"
    "\r\n";

// Follows one description through the parser and ResolveFormat. Its medias show three sources of
// format data: video parameter sets in fmtp, an audio configuration in fmtp, and a static payload
// type with no attributes to describe it. The audio lines end in a bare LF, so the test also
// covers mixed line ends.
TEST(Sdp, ParsesACameraDescription) {
  auto s = ParseSdp(kCameraSdp);
  ASSERT_TRUE(s.has_value()) << s.error().what();
  EXPECT_EQ(s->name, "Media Presentation");
  // The value holds colons of its own; only the first one in the line separates name and value.
  EXPECT_EQ(s->control, "rtsp://192.168.1.64:554/Streaming/Channels/101/?transportmode=unicast");
  ASSERT_EQ(s->medias.size(), 3u);

  const Media& v = s->medias[0];
  EXPECT_EQ(v.type, "video");
  EXPECT_EQ(v.control, "trackID=1");
  EXPECT_EQ(v.direction, "recvonly");
  ASSERT_EQ(v.formats.size(), 1u);
  const Format& h = v.formats[0];
  EXPECT_EQ(h.codec, Codec::kH264);
  EXPECT_EQ(CodecName(h), "H264");
  EXPECT_EQ(h.clock_rate, 90000);
  EXPECT_EQ(h.packetization_mode, 1);
  ASSERT_GE(h.sps.size(), 4u);
  EXPECT_EQ(h.sps[0], 0x67);
  // These are the four bytes of the second base64 entry, "aO48gA==".
  EXPECT_EQ(h.pps, (Bytes{0x68, 0xee, 0x3c, 0x80}));

  const Format& a = s->medias[1].formats[0];
  EXPECT_EQ(a.codec, Codec::kMpeg4Audio);
  EXPECT_EQ(CodecName(a), "MPEG-4 Audio");
  EXPECT_EQ(a.clock_rate, 16000);
  EXPECT_EQ(a.size_length, 13);
  EXPECT_EQ(a.index_length, 3);
  EXPECT_EQ(a.index_delta_length, 3);
  ASSERT_TRUE(a.audio_config.has_value());
  // All three values come from config=1408. In bits that is 00010 1000 0001 000: object type 2,
  // rate index 8 for 16000 Hz, one channel.
  EXPECT_EQ(a.audio_config->object_type, 2);
  EXPECT_EQ(a.audio_config->sample_rate, 16000);
  EXPECT_EQ(a.audio_config->channel_count, 1);
  EXPECT_EQ(s->medias[1].control, "trackID=2");

  // There is no rtpmap for this media, so codec, rate and channel count follow from payload type 0
  // alone.
  const Format& g = s->medias[2].formats[0];
  EXPECT_EQ(g.codec, Codec::kG711);
  EXPECT_TRUE(g.mu_law);
  EXPECT_EQ(g.clock_rate, 8000);
  EXPECT_EQ(g.channels, 1);
}

// Runs ResolveFormat on its own, with the two attribute texts as a parser would have stored them.
// An unknown or incomplete description is no error here: it resolves to kGeneric.
TEST(Sdp, ResolvesEveryFormatKind) {
  struct Case {
    const char* name;
    int pt;
    const char* rtpmap;
    const char* fmtp;
    Codec codec;
    int clock_rate;
    int channels;
  };
  // Static types need no rtpmap. For Opus the channel count follows sprop-stereo, not the "/2" of
  // the rtpmap, so the mono case expects 1. Encoding names match in either letter case. A generic
  // format still keeps the clock rate and channels its rtpmap gives, as the CELP case shows with
  // 8000 and 1; without a usable clock rate both stay 0.
  const Case cases[] = {
      {"static PCMA", 8, "", "", Codec::kG711, 8000, 1},
      {"static JPEG", 26, "", "", Codec::kMjpeg, 90000, 0},
      {"static L16 stereo", 10, "", "", Codec::kLpcm, 44100, 2},
      {"PCMU stereo at 16 kHz", 98, "PCMU/16000/2", "", Codec::kG711, 16000, 2},
      {"L24", 99, "L24/48000/2", "", Codec::kLpcm, 48000, 2},
      {"L8 mono", 99, "L8/8000", "", Codec::kLpcm, 8000, 1},
      {"Opus stereo", 111, "opus/48000/2", "sprop-stereo=1", Codec::kOpus, 48000, 2},
      {"Opus mono", 111, "OPUS/48000/2", "useinbandfec=1; sprop-stereo=0", Codec::kOpus, 48000, 1},
      {"H265", 96, "H265/90000", "sprop-vps=QAEMAf//AWAAAAMAkAAAAwAAAwB4mZgJ; sprop-sps=QgEBAWAAAAMAkAAAAwAAAwB4oAPAgBDlnmZKku/kAAADAAQAAAMAeCA=; sprop-pps=RAHBcrRiQA==",
       Codec::kH265, 90000, 0},
      {"AAC without the AAC mode", 97, "mpeg4-generic/8000/1", "mode=CELP-cbr; config=1588", Codec::kGeneric, 8000, 1},
      {"MP4A-LATM stays generic", 97, "MP4A-LATM/44100/2", "config=400024203fc0", Codec::kGeneric, 44100, 2},
      {"dynamic type without rtpmap", 96, "", "", Codec::kGeneric, 0, 0},
      {"H264 without a clock rate", 96, "H264/", "", Codec::kGeneric, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Format f;
    f.payload_type = static_cast<std::uint8_t>(c.pt);
    f.rtpmap = c.rtpmap;
    f.fmtp = c.fmtp;
    ResolveFormat(f);
    EXPECT_EQ(f.codec, c.codec);
    EXPECT_EQ(f.clock_rate, c.clock_rate);
    EXPECT_EQ(f.channels, c.channels);
    if (c.codec == Codec::kH265) {
      // The 32 base64 characters of sprop-vps carry no padding and decode to 32 / 4 * 3 = 24
      // bytes.
      EXPECT_EQ(f.vps.size(), 24u);
      EXPECT_EQ(f.pps, (Bytes{0x44, 0x01, 0xc1, 0x72, 0xb4, 0x62, 0x40}));
    }
  }
}

// One undecodable entry must cost neither the codec nor the other entry: sps stays empty while pps
// is filled.
TEST(Sdp, KeepsBrokenParameterSetsOutOfTheFormat) {
  Format f;
  f.payload_type = 96;
  f.rtpmap = "H264/90000";
  // The first entry is not base64; unpadded base64 is still accepted.
  f.fmtp = "packetization-mode=1;sprop-parameter-sets=!!!,aO48gA";
  ResolveFormat(f);
  EXPECT_EQ(f.codec, Codec::kH264);
  EXPECT_TRUE(f.sps.empty());
  EXPECT_EQ(f.pps, (Bytes{0x68, 0xee, 0x3c, 0x80}));
}

// Builds one media per kind of format, renders them and compares the parsed result field by field.
// The second half does the same with a camera's text, where the attribute texts must survive
// unchanged.
TEST(Sdp, RenderParsesBackToTheSameDescription) {
  const Bytes sps = {0x67, 0x64, 0x00, 0x28, 0xac};
  const Bytes pps = {0x68, 0xee, 0x3c, 0xb0};
  AudioSpecificConfig asc{.object_type = 2, .sample_rate = 48000, .channel_config = 2, .channel_count = 2};
  Session s;
  s.name = "Orvane-NVR playback";
  s.control = "*";
  Media v;
  v.control = "trackID=0";
  v.formats.push_back(H264Format(96, sps, pps));
  Media a;
  a.type = "audio";
  a.control = "trackID=1";
  a.formats.push_back(Mpeg4AudioFormat(97, asc));
  Media g;
  g.type = "audio";
  g.control = "trackID=2";
  g.formats.push_back(G711Format(true));
  Media j;
  j.control = "trackID=3";
  j.formats.push_back(MjpegFormat());
  Media o;
  o.type = "audio";
  o.control = "trackID=4";
  o.formats.push_back(OpusFormat(98, 2));
  // Two formats in one media check that each rtpmap finds its own payload type, 98 or 99.
  o.formats.push_back(LpcmFormat(99, 16, 8000, 1));
  s.medias = {v, a, g, j, o};

  const std::string text = s.Render();
  EXPECT_NE(text.find("s=Orvane-NVR playback\r\n"), std::string::npos);
  // Pins the order inside a media: the m= line, then control, then rtpmap.
  EXPECT_NE(text.find("m=video 0 RTP/AVP 96\r\na=control:trackID=0\r\na=rtpmap:96 H264/90000\r\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("sprop-parameter-sets=Z2QAKKw=,aO48sA=="), std::string::npos) << text;
  EXPECT_NE(text.find("a=rtpmap:97 mpeg4-generic/48000/2\r\n"), std::string::npos) << text;
  // 0x1190 is 00010 0011 0010 000 in bits: object type 2, rate index 3 for 48000 Hz, two channels.
  EXPECT_NE(text.find("config=1190"), std::string::npos) << text;

  auto back = ParseSdp(text);
  ASSERT_TRUE(back.has_value()) << back.error().what();
  EXPECT_EQ(back->name, s.name);
  EXPECT_EQ(back->control, "*");
  ASSERT_EQ(back->medias.size(), s.medias.size());
  for (std::size_t i = 0; i < s.medias.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(back->medias[i].control, s.medias[i].control);
    ASSERT_EQ(back->medias[i].formats.size(), s.medias[i].formats.size());
    for (std::size_t k = 0; k < s.medias[i].formats.size(); ++k) {
      const Format& want = s.medias[i].formats[k];
      const Format& got = back->medias[i].formats[k];
      EXPECT_EQ(got.codec, want.codec);
      // The wanted format comes from the builder functions and the other from parsed text, so both
      // ways must agree on the attribute text as well as on the resolved fields.
      EXPECT_EQ(got.rtpmap, want.rtpmap);
      EXPECT_EQ(got.fmtp, want.fmtp);
      EXPECT_EQ(got.sps, want.sps);
      EXPECT_EQ(got.pps, want.pps);
      EXPECT_EQ(got.clock_rate, want.clock_rate);
      EXPECT_EQ(got.channels, want.channels);
    }
  }
  // A camera's description re-served keeps its rtpmap and fmtp text as received.
  auto cam = ParseSdp(kCameraSdp);
  ASSERT_TRUE(cam.has_value());
  auto again = ParseSdp(cam->Render());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->medias[1].formats[0].fmtp, cam->medias[1].formats[0].fmtp);
  // These are the c= and b= lines after the m= line, which must stay with the media and not move
  // to the session.
  EXPECT_EQ(again->medias[0].lines, cam->medias[0].lines);
  EXPECT_EQ(again->lines, cam->lines);
  const std::string rendered = cam->Render();
  // The camera sent no session-level c= line, so none may appear between e= and b=. A default
  // connection left in place by the parser would break this match.
  EXPECT_NE(rendered.find("s=Media Presentation\r\ne=NONE\r\nb=AS:5100\r\nt=0 0\r\n"), std::string::npos)
      << rendered;
}

// In the first case no line has "=" as its second character, so the text counts as having no SDP
// line at all. The others carry a v= line and fail on the m= or rtpmap line. The last one fails
// because the text before the first blank, "H264/90000", is not a number.
TEST(Sdp, RejectsMalformedDescriptions) {
  struct Case {
    const char* name;
    const char* text;
  };
  const Case cases[] = {
      {"no SDP line", "RTSP/1.0 200 OK\r\n\r\n"},
      {"media line too short", "v=0\r\nm=video 0\r\n"},
      {"media port not a number", "v=0\r\nm=video x RTP/AVP 96\r\n"},
      {"payload type over 127", "v=0\r\nm=video 0 RTP/AVP 200\r\n"},
      {"payload type not a number", "v=0\r\nm=video 0 RTP/AVP h264\r\n"},
      {"rtpmap without a clock rate", "v=0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264\r\n"},
      {"rtpmap without a payload type", "v=0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:H264/90000\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = ParseSdp(c.text);
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(Is(s.error(), ErrMalformed)) << s.error().what();
  }
}

TEST(Sdp, ABareCarriageReturnEndsALine) {
  struct Case {
    const char* name;
    const char* text;
    int medias;  // -1: malformed
  };
  // In the first case the CR cuts the attribute short and the rest becomes a second media, hence
  // 2. In the last, the CR leaves "a=rtpmap" without a value, so no payload type can be read and
  // the parse fails; the ":" after it would be skipped as junk.
  const Case cases[] = {
      {"an attribute hiding a media line", "v=0\r\nm=video 0 RTP/AVP 96\r\na=x-note:hi\rm=audio 0 RTP/AVP 0\r\n", 2},
      {"CR only line ends", "v=0\rm=video 0 RTP/AVP 96\ra=rtpmap:96 H264/90000\r", 1},
      {"doubled CR before LF", "v=0\r\r\nm=video 0 RTP/AVP 26\r\r\n", 1},
      // Found by fuzzing: kept as an attribute "rtpmap\r", it rendered to an rtpmap line that did not parse.
      {"CR inside an attribute name", "v=0\r\nm=video 0 HTP/AVP 97\r\na=rtpmap\r:\n", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = ParseSdp(c.text);
    if (c.medias < 0) {
      ASSERT_FALSE(s.has_value());
      EXPECT_TRUE(Is(s.error(), ErrMalformed)) << s.error().what();
      continue;
    }
    ASSERT_TRUE(s.has_value()) << s.error().what();
    EXPECT_EQ(static_cast<int>(s->medias.size()), c.medias);
    const std::string text = s->Render();
    // Each CR must be followed by LF. A CR at the very end fails too, since text[size()] reads as
    // a null character.
    for (std::size_t at = text.find('\r'); at != std::string::npos; at = text.find('\r', at + 1))
      ASSERT_EQ(text[at + 1], '\n') << "a bare CR in the rendered description at " << at;
    auto again = ParseSdp(text);
    ASSERT_TRUE(again.has_value()) << again.error().what();
    // An equal count shows that rendering neither hid a media line nor created one.
    EXPECT_EQ(again->medias.size(), s->medias.size());
  }
}

// Each oddity is dropped or trimmed without failing the parse, and the lines around it still take
// effect. The garbage line in particular must not end the video media or the description.
TEST(Sdp, ToleratesWhatCamerasGetWrong) {
  // fmtp for a type the media does not list, trailing spaces, no v= line,
  // a non-RTP media with text formats.
  auto s = ParseSdp(
      "o=- 0 0 IN IP4 0.0.0.0 \n"
      "m=video 0 RTP/AVP 96 \n"
      "a=rtpmap:96 H264/90000  \n"
      "a=fmtp:97 foo=bar\n"
      "garbage line\n"
      "m=application 0 TCP/WSS onvif\n");
  ASSERT_TRUE(s.has_value()) << s.error().what();
  ASSERT_EQ(s->medias.size(), 2u);
  EXPECT_EQ(s->medias[0].formats[0].codec, Codec::kH264);
  // "onvif" is no payload type, but this protocol is not RTP, so the media stays with an empty
  // format list.
  EXPECT_TRUE(s->medias[1].formats.empty());
}

}  // namespace
}  // namespace orvane::media
