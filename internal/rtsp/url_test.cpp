#include "internal/rtsp/url.hpp"

#include <gtest/gtest.h>

namespace orvane::rtsp {
namespace {

TEST(ParseUrl, ReadsWhatCamerasAreGivenAs) {
  struct Case {
    std::string_view text;
    std::string_view scheme, user, password, host;
    int port, effective_port;
    std::string_view path, query, string;  // string: without credentials
  };
  const Case cases[] = {
      {"rtsp://192.168.1.20/Streaming/Channels/101", "rtsp", "", "", "192.168.1.20", 0, 554, "/Streaming/Channels/101", "",
       "rtsp://192.168.1.20/Streaming/Channels/101"},
      {"RTSPS://admin:s3cr%40t@cam.local:8322/live?x=1&y=2", "rtsps", "admin", "s3cr@t", "cam.local", 8322, 8322, "/live",
       "x=1&y=2", "rtsps://cam.local:8322/live?x=1&y=2"},
      {"rtsps://cam.local/live", "rtsps", "", "", "cam.local", 0, 322, "/live", "", "rtsps://cam.local/live"},
      {"rtsp://user@[fe80::1]:8554/live/ch0", "rtsp", "user", "", "fe80::1", 8554, 8554, "/live/ch0", "",
       "rtsp://[fe80::1]:8554/live/ch0"},
      {"rtsp://[::1]", "rtsp", "", "", "::1", 0, 554, "", "", "rtsp://[::1]"},
      {"rtsp://a:b:c@10.0.0.2/cam/realmonitor?channel=1&subtype=0", "rtsp", "a", "b:c", "10.0.0.2", 0, 554,
       "/cam/realmonitor", "channel=1&subtype=0", "rtsp://10.0.0.2/cam/realmonitor?channel=1&subtype=0"},
      {"rtsp://u:p@ss@10.0.0.3/", "rtsp", "u", "p@ss", "10.0.0.3", 0, 554, "/", "", "rtsp://10.0.0.3/"},
      {"rtsp://10.0.0.4/my stream#frag", "rtsp", "", "", "10.0.0.4", 0, 554, "/my stream", "",
       "rtsp://10.0.0.4/my%20stream"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto url = ParseUrl(c.text);
    ASSERT_TRUE(url.has_value()) << url.error().what();
    EXPECT_EQ(url->scheme, c.scheme);
    EXPECT_EQ(url->user, c.user);
    EXPECT_EQ(url->password, c.password);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->Port(), c.effective_port);
    EXPECT_EQ(url->path, c.path);
    EXPECT_EQ(url->raw_query, c.query);
    EXPECT_EQ(url->String(), c.string);
    EXPECT_EQ(RedactURL(c.text), c.string);
  }
  auto v6 = ParseUrl("rtsp://[fe80::1]/x");
  ASSERT_TRUE(v6.has_value());
  EXPECT_EQ(v6->Address(), "[fe80::1]:554");
  auto decoded = ParseUrl("rtsp://h/live%2Fch0");
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->DecodedPath(), "/live/ch0");
}

TEST(ParseUrl, RefusesWithoutRepeatingCredentials) {
  const std::string_view bad[] = {
      "http://admin:hunter2@cam/",          // another scheme
      "cam.local:554",                      // no scheme
      "rtsp://admin:hunter2@cam:0/",        // port out of range
      "rtsp://admin:hunter2@cam:65536/",
      "rtsp://admin:hunter2@cam:55x/",
      "rtsp://admin:hunter2@[fe80::1/",     // unclosed bracket
      "rtsp://admin:hunter2%zz@cam/",       // bad escape
      "rtsp://admin:hunter2@cam/\nx",       // control character
      "rtsp://fe80::1:554/",                // IPv6 without brackets
  };
  for (std::string_view text : bad) {
    SCOPED_TRACE(text);
    auto url = ParseUrl(text);
    ASSERT_FALSE(url.has_value());
    EXPECT_EQ(url.error().what().find("hunter2"), std::string::npos) << url.error().what();
    EXPECT_EQ(RedactURL(text), "(invalid URL)");
  }
}

TEST(ResolveControl, FollowsWhatServersWrite) {
  struct Case {
    std::string_view base, control, want;
  };
  const Case cases[] = {
      {"rtsp://cam/live/", "trackID=1", "rtsp://cam/live/trackID=1"},
      {"rtsp://cam/live", "trackID=1", "rtsp://cam/live/trackID=1"},
      {"rtsp://cam:8554/live/ch0/", "*", "rtsp://cam:8554/live/ch0/"},
      {"rtsp://cam/live/", "", "rtsp://cam/live/"},
      {"rtsp://cam/live/", "rtsp://10.0.0.9/live/track2", "rtsp://10.0.0.9/live/track2"},
      {"rtsp://cam/live/", "RTSP://10.0.0.9/track3", "rtsp://10.0.0.9/track3"},
      {"rtsp://cam/live/", "/other/track4", "rtsp://cam/other/track4"},
      // Dahua-style: the query belongs to the base and the track follows it.
      {"rtsp://cam/cam/realmonitor?channel=1&subtype=0/", "trackID=0",
       "rtsp://cam/cam/realmonitor?channel=1&subtype=0/trackID=0"},
      {"rtsp://cam/cam/realmonitor?channel=1&subtype=0", "trackID=0",
       "rtsp://cam/cam/realmonitor?channel=1&subtype=0/trackID=0"},
      {"rtsp://cam", "stream=0", "rtsp://cam/stream=0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " + " + std::string(c.control));
    auto base = ParseUrl(c.base);
    ASSERT_TRUE(base.has_value());
    auto got = ResolveControl(*base, c.control);
    ASSERT_TRUE(got.has_value()) << got.error().what();
    EXPECT_EQ(got->String(), c.want);
  }
}

}  // namespace
}  // namespace orvane::rtsp
