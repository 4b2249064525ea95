/*
 * Checks the parts of control.cpp that work without a camera: host and port of a target,
 * validation of actions, the order of event kinds, channel and path parsing, and the error
 * classes. Most tests run a table of inputs through one function. The error test wraps errors
 * first and classifies them afterwards, because callers see them wrapped.
 */
#include "internal/control/control.hpp"

#include <gtest/gtest.h>

#include "internal/net/conn.hpp"

namespace orvane::control {
namespace {

TEST(Target, HostTakesThePortOfTheURLOrTheSchemesDefault) {
  struct Case {
    const char* url;
    std::string host;
    int port;
    std::string path;
  };
  // Covers both default ports, a login before the host, which must not become part of it, and an
  // IPv6 host, which comes back without its brackets.
  const Case cases[] = {
      {"rtsps://cam.local/stream1", "cam.local", 322, "/stream1"},
      {"rtsp://10.0.0.5/h264Preview_01_main", "10.0.0.5", 554, "/h264Preview_01_main"},
      {"rtsp://admin:pw@10.0.0.5:8554/live", "10.0.0.5", 8554, "/live"},
      {"rtsp://[fe80::1]:10554/x", "fe80::1", 10554, "/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto hp = Target{.URL = c.url}.Host();
    ASSERT_TRUE(hp) << hp.error().what();
    EXPECT_EQ(hp->host, c.host);
    EXPECT_EQ(hp->port, c.port);
    EXPECT_EQ(hp->path, c.path);
  }
  // The last URL has a login and a query but no host. The message must quote it without either of
  // them.
  for (const char* bad : {"rtsp:///nohost", "", "10.0.0.5:554/x", "rtsp://a:pw@/x?pwd=secret"}) {
    SCOPED_TRACE(bad);
    auto hp = Target{.URL = bad}.Host();
    ASSERT_FALSE(hp);
    // Only the two ends are compared, since the URL between them is scrubbed and may differ from
    // the input.
    EXPECT_TRUE(hp.error().what().starts_with("camera URL \"")) << hp.error().what();
    EXPECT_TRUE(hp.error().what().ends_with("\" has no host")) << hp.error().what();
    EXPECT_EQ(hp.error().what().find("secret"), std::string::npos);
    EXPECT_EQ(hp.error().what().find("pw@"), std::string::npos);
  }
}

TEST(Action, Validate) {
  struct Case {
    Action a;
    std::string error;  // empty: accepted
  };
  // A direction beside a zoom is ignored, while an empty one beside "move" is an error.
  const Case cases[] = {
      {{"move", "upLeft"}, ""},
      {{"move", "downRight"}, ""},
      {{"zoomIn", "sideways"}, ""},
      {{"focusNear", ""}, ""},
      {{"move", ""}, "unknown direction \"\""},
      {{"move", "north"}, "unknown direction \"north\""},
      {{"spin", "up"}, "unknown action \"spin\""},
      {{"", ""}, "unknown action \"\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a.Kind + "/" + c.a.Direction);
    auto st = c.a.Validate();
    if (c.error.empty()) {
      EXPECT_TRUE(st);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().what(), c.error);
    }
  }
}

TEST(Detection, KindsInFixedOrderWithMotionLastAmongOthers) {
  struct Case {
    std::map<std::string, bool> kinds;
    std::vector<std::string> want;
  };
  // The third case tells the fixed order from the map's own: sorted by name, "doorbell" would come
  // before "vehicle". The last shows that an active kind outside the list is dropped.
  const Case cases[] = {
      {{{"motion", true}, {"person", true}}, {"person", "motion"}},
      {{{"motion", true}}, {"motion"}},
      {{{"doorbell", true}, {"vehicle", true}, {"motion", false}}, {"vehicle", "doorbell"}},
      {{{"person", false}, {"unknown", true}}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(Detection{c.kinds}.Kinds(), c.want);
}

TEST(Control, ChannelOfAndStreamPath) {
  EXPECT_EQ(ChannelOf("/h264Preview_01_main"), 0);
  EXPECT_EQ(ChannelOf("/PREVIEW_03_sub"), 2);
  EXPECT_EQ(ChannelOf("/Preview_00_main"), 0);
  // The first match has no digits, so the second one decides.
  EXPECT_EQ(ChannelOf("/Preview_x_main/Preview_12_sub"), 11);
  EXPECT_EQ(ChannelOf("/live"), 0);
  // These digits overflow an int.
  EXPECT_EQ(ChannelOf("/Preview_99999999999999_main"), 0);
  EXPECT_EQ(StreamPath("rtsp://a:b@cam:554/Streaming/Channels/101?transportmode=unicast"),
            "/Streaming/Channels/101?transportmode=unicast");
  EXPECT_EQ(StreamPath("rtsp://cam"), "/");
  EXPECT_EQ(StreamPath(""), "");
  EXPECT_EQ(StreamPath("not a url"), "");
}

TEST(Control, ErrorsKeepTheirIdentityThroughWrapping) {
  // "set streams" stands above the reason in the chain and must not show up in it.
  const Error rejected = Wrap(RejectedError("the camera can't do 7 fps"), "set streams");
  EXPECT_EQ(RejectedReason(rejected), "the camera can't do 7 fps");
  EXPECT_FALSE(RejectedReason(ErrUnsupported));

  const Error timeout = Wrap(ConnectionError(net::ErrTimeout), "presets");
  EXPECT_TRUE(IsConnectionError(timeout));
  EXPECT_TRUE(Is(timeout, net::ErrTimeout));
  EXPECT_EQ(ConnectionError(net::ErrTimeout).what(), net::ErrTimeout.what());
  // This cause is no network error, so the marker alone makes it a connection error.
  EXPECT_TRUE(IsConnectionError(ConnectionError(NewError("malformed HTTP response"))));
  EXPECT_TRUE(IsUnreachable(Wrap(ErrDeadlineExceeded, "x")));
  // A refused login is an answer from the camera, so it does not count as unreachable.
  EXPECT_FALSE(IsUnreachable(ErrRejected));
  EXPECT_FALSE(IsConnectionError(RejectedError("no")));

  // The login stands both before the host and in the query; the closing quote and the text after
  // it must survive the cut.
  const Error leaky = NewError("Get \"http://admin:pw@cam/cgi-bin/CGIProxy.fcgi?usr=admin&pwd=pw\": EOF");
  const Error clean = WithoutQuery(leaky);
  EXPECT_EQ(clean.what(), "Get \"http://cam/cgi-bin/CGIProxy.fcgi\": EOF");
  // The cleaned error wraps the first one, so comparisons with Is still succeed.
  EXPECT_TRUE(Is(clean, leaky));
}

}  // namespace
}  // namespace orvane::control
