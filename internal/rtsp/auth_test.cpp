/*
 * Checks the digest calculation against fixed values, the parser against one dense header, and
 * Authenticator through its public calls. The Authenticator tests keep the order a client needs:
 * Learn with the header values, then Authorization for each request. A Digest header with qop
 * holds a random cnonce, so the tests look for fragments of it instead of comparing the whole.
 */
#include "internal/rtsp/auth.hpp"

#include <gtest/gtest.h>

#include "internal/base/bytes.hpp"

namespace orvane::rtsp {
namespace {

// Both cases share the login, nonce and URI, so the results differ by the qop branch: with "auth"
// the nc and cnonce enter the final hash, without it they are left out. The empty algorithm in the
// first case also covers the default to MD5.
TEST(DigestResponse, MatchesTheRfc2617Example) {
  // RFC 2617 section 3.5.
  EXPECT_EQ(DigestResponse({.user = "Mufasa",
                            .password = "Circle Of Life",
                            .realm = "testrealm@host.com",
                            .nonce = "dcd98b7102dd2f0e8b11d0f600bfb0c093",
                            .method = "GET",
                            .uri = "/dir/index.html",
                            .algorithm = "",
                            .qop = "auth",
                            .nc = "00000001",
                            .cnonce = "0a4f113b"}),
            "6629fae49393a05397450978507c4ef1");
  // RFC 2069 form (no qop): MD5(HA1:nonce:HA2), the value worked out with Python's hashlib.
  EXPECT_EQ(DigestResponse({.user = "Mufasa",
                            .password = "Circle Of Life",
                            .realm = "testrealm@host.com",
                            .nonce = "dcd98b7102dd2f0e8b11d0f600bfb0c093",
                            .method = "GET",
                            .uri = "/dir/index.html",
                            .algorithm = "MD5",
                            .qop = "",
                            .nc = "",
                            .cnonce = ""}),
            "670fd8c2df070c60b045671b8b24ff02");
}

TEST(ParseChallenges, ReadsQuotedCommasAndSeveralSchemes) {
  // The commas inside realm, nonce and qop must not end a value, and Basic, with no '=' after it,
  // must open a second challenge.
  auto got = ParseChallenges(
      R"(Digest realm="cam, \"front\"", nonce="abc,def", qop="auth,auth-int", algorithm=MD5, stale=FALSE, Basic realm="x")");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].scheme, "digest");
  EXPECT_EQ(got[0].Param("realm"), "cam, \"front\"");
  EXPECT_EQ(got[0].Param("nonce"), "abc,def");
  EXPECT_EQ(got[0].Param("qop"), "auth,auth-int");
  EXPECT_EQ(got[0].Param("algorithm"), "MD5");
  EXPECT_EQ(got[1].scheme, "basic");
  EXPECT_EQ(got[1].Param("realm"), "x");
  EXPECT_TRUE(ParseChallenges("").empty());
}

TEST(Authenticator, PrefersDigestAndSendsBasicOnlyWhenAsked) {
  struct Case {
    const char* name;
    std::vector<std::string_view> headers;
    std::string_view want_prefix;  // empty: Learn fails
  };
  // The first case lists Basic ahead of Digest, so header order cannot explain the choice. In the
  // last one the scheme is known, but SupportedAlgorithm turns the challenge down.
  const Case cases[] = {
      {"digest and basic offered", {"Basic realm=\"cam\"", "Digest realm=\"cam\", nonce=\"n1\""}, "Digest "},
      {"basic only", {"Basic realm=\"cam\""}, "Basic "},
      {"unknown scheme only", {"Negotiate abc"}, ""},
      {"digest with an unknown algorithm, no basic", {"Digest realm=\"r\", nonce=\"n\", algorithm=SHA-512-256"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a new object: a failed Learn keeps the earlier scheme, and Ready would still
    // be true.
    Authenticator auth("admin", "pa:ss");
    auto learned = auth.Learn(c.headers);
    if (c.want_prefix.empty()) {
      EXPECT_FALSE(learned.has_value());
      EXPECT_FALSE(auth.Ready());
      continue;
    }
    ASSERT_TRUE(learned.has_value()) << learned.error().what();
    const std::string header = auth.Authorization("DESCRIBE", "rtsp://cam/live");
    EXPECT_TRUE(header.starts_with(c.want_prefix)) << header;
    EXPECT_EQ(header.find("pa:ss"), std::string::npos) << "the password travels only hashed or in base64";
  }
  Authenticator basic("admin", "pa:ss");
  ASSERT_TRUE(basic.Learn({"Basic realm=\"cam\""}).has_value());
  // Basic has no random part, so the whole value can be compared. The colon in the password is
  // passed on as it is.
  EXPECT_EQ(basic.Authorization("OPTIONS", "*"), "Basic " + Base64Encode("admin:pa:ss"));
}

TEST(Authenticator, CountsNonceUsesAndNoticesStaleNonces) {
  Authenticator auth("Mufasa", "Circle Of Life");
  auto first = auth.Learn({R"(Digest realm="r", nonce="n1", opaque="op", qop="auth")"});
  ASSERT_TRUE(first.has_value());
  // False is a success here: a challenge was taken, but without stale=true. Only an empty result
  // means failure.
  EXPECT_FALSE(*first);
  const std::string one = auth.Authorization("DESCRIBE", "rtsp://cam/live");
  const std::string two = auth.Authorization("SETUP", "rtsp://cam/live/trackID=0");
  EXPECT_NE(one.find("nc=00000001"), std::string::npos) << one;
  EXPECT_NE(two.find("nc=00000002"), std::string::npos) << two;
  EXPECT_NE(one.find("opaque=\"op\""), std::string::npos) << one;
  EXPECT_NE(one.find("uri=\"rtsp://cam/live\""), std::string::npos) << one;

  auto stale = auth.Learn({R"(Digest realm="r", nonce="n2", qop="auth", stale=true)"});
  ASSERT_TRUE(stale.has_value());
  EXPECT_TRUE(*stale);
  const std::string three = auth.Authorization("PLAY", "rtsp://cam/live");
  EXPECT_NE(three.find("nonce=\"n2\""), std::string::npos) << three;
  // The second Learn reset the count; had it carried on from the two earlier headers, this would
  // read 00000003.
  EXPECT_NE(three.find("nc=00000001"), std::string::npos) << three;
}

}  // namespace
}  // namespace orvane::rtsp
