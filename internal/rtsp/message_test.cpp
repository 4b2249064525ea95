/*
 * Feeds literal RTSP text to the message parsers and compares the fields they return, then checks
 * the formatter against an exact string. Parsers report malformed input through an empty result,
 * so each success case asserts the result before dereferencing it. The cases share no state and
 * need no socket.
 */
#include "internal/rtsp/message.hpp"

#include <gtest/gtest.h>

namespace orvane::rtsp {
namespace {

TEST(ParseHead, ReadsResponsesAndServerRequests) {
  // The line starting with spaces continues the header above it, joined by one space: "one" and
  // "two" read back as "one two".
  auto ok = ParseHead(
      "RTSP/1.0 200 OK\r\nCSeq: 3\r\ncontent-base: rtsp://cam/live/\r\nContent-Length: 12\r\n"
      "X-Folded: one\r\n  two\r\n\r\n");
  ASSERT_TRUE(ok.has_value()) << ok.error().what();
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->reason, "OK");
  EXPECT_EQ(ok->CSeq(), 3);
  EXPECT_EQ(ok->headers.Get("Content-Base"), "rtsp://cam/live/");
  EXPECT_EQ(ok->headers.Get("x-folded"), "one two");
  // The argument is a ceiling: a length of 12 passes under 100 and is refused under 10.
  EXPECT_EQ(ok->ContentLength(100).value(), 12u);
  EXPECT_FALSE(ok->ContentLength(10).has_value());

  // Bare LF line ends and a missing reason phrase are accepted, and a repeated header keeps both
  // values instead of the last one winning.
  auto bare_lf = ParseHead("RTSP/1.0 401\nCSeq: 1\nWWW-Authenticate: Basic realm=\"x\"\nWWW-Authenticate: Digest realm=\"x\", nonce=\"n\"\n\n");
  ASSERT_TRUE(bare_lf.has_value()) << bare_lf.error().what();
  EXPECT_EQ(bare_lf->status, 401);
  EXPECT_EQ(bare_lf->reason, "");
  EXPECT_EQ(bare_lf->headers.GetAll("www-authenticate").size(), 2u);

  auto request = ParseHead("GET_PARAMETER rtsp://nvr/ RTSP/1.0\r\nCSeq: 7\r\n\r\n");
  ASSERT_TRUE(request.has_value()) << request.error().what();
  // Status 0 marks a request, since ParseHead returns both kinds of message.
  EXPECT_EQ(request->status, 0);
  EXPECT_EQ(request->method, "GET_PARAMETER");
  EXPECT_EQ(request->CSeq(), 7);

  for (std::string_view bad : {"RTSP/1.0 OK\r\n\r\n", "RTSP/1.0 99999 x\r\n\r\n", "HELLO\r\n\r\n",
                               "RTSP/1.0 200 OK\r\nno colon here\r\n\r\n", "\r\n"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseHead(bad).has_value());
  }
  // The head itself parses; the negative length is refused only when ContentLength reads it.
  auto huge = ParseHead("RTSP/1.0 200 OK\r\nContent-Length: -1\r\n\r\n");
  ASSERT_TRUE(huge.has_value());
  EXPECT_FALSE(huge->ContentLength(1000).has_value());
}

TEST(FormatRequest, WritesHeadersInOrder) {
  Headers h;
  h.Add("CSeq", "2");
  h.Add("User-Agent", "Orvane-NVR");
  EXPECT_EQ(FormatRequest("DESCRIBE", "rtsp://cam/live", h),
            "DESCRIBE rtsp://cam/live RTSP/1.0\r\nCSeq: 2\r\nUser-Agent: Orvane-NVR\r\n\r\n");
}

TEST(SessionAndTransport, ReadTheServersChoices) {
  auto s = ParseSessionHeader("12345678;timeout=5");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->id, "12345678");
  EXPECT_EQ(s->timeout_s, 5);
  auto plain = ParseSessionHeader(" ABCD ");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->id, "ABCD");
  // Zero means the header named no timeout.
  EXPECT_EQ(plain->timeout_s, 0);
  EXPECT_EQ(ParseSessionHeader("x; Timeout = 30")->timeout_s, 30);
  EXPECT_FALSE(ParseSessionHeader(";timeout=5").has_value());

  // Two layers: the outer result fails on malformed channels, the inner one is empty when the
  // transport names none.
  auto ch = ParseInterleaved("RTP/AVP/TCP;unicast;interleaved=4-5;ssrc=1234");
  ASSERT_TRUE(ch.has_value() && ch->has_value());
  EXPECT_EQ((*ch)->rtp, 4);
  EXPECT_EQ((*ch)->rtcp, 5);
  // A lone channel implies the next one for RTCP, so 6 gives 7.
  auto single = ParseInterleaved("RTP/AVP/TCP;interleaved=6");
  ASSERT_TRUE(single.has_value() && single->has_value());
  EXPECT_EQ((*single)->rtcp, 7);
  auto none = ParseInterleaved("RTP/AVP;unicast;client_port=5000-5001");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  // Channels index a table of 256: each one must fit, the implied RTCP channel too.
  for (const char* bad : {"interleaved=300-301", "interleaved=255", "interleaved=255-256", "interleaved=4-x",
                          "interleaved=-1", "interleaved=4-"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseInterleaved(std::string("RTP/AVP/TCP;") + bad).has_value());
  }
  auto last = ParseInterleaved("RTP/AVP/TCP;interleaved=254");
  ASSERT_TRUE(last.has_value() && last->has_value());
  EXPECT_EQ((*last)->rtcp, 255);

  // Order is kept, and the lower-case name comes back in upper case.
  EXPECT_EQ(ParsePublic("OPTIONS, DESCRIBE, SETUP, PLAY, get_parameter"),
            (std::vector<std::string>{"OPTIONS", "DESCRIBE", "SETUP", "PLAY", "GET_PARAMETER"}));
}

}  // namespace
}  // namespace orvane::rtsp
