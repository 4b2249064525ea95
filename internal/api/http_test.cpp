/*
 * Checks that a request gives back a named query value percent-decoded, one cookie out of several,
 * and nothing for a cookie not sent.
 */
#include "internal/api/http.hpp"

#include <gtest/gtest.h>

namespace orvane::api {
namespace {

TEST(Request, ReadsCookiesAndQuery) {
  Request r = NewRequest("GET", "/x?a=1&b=two%20words");
  r.headers.Add("Cookie", "x=1; onvr_session=abc");
  EXPECT_EQ(r.Query("b"), "two words");
  EXPECT_EQ(r.Cookie("onvr_session"), "abc");
  EXPECT_EQ(r.Cookie("none"), std::nullopt);
}

}  // namespace
}  // namespace orvane::api
