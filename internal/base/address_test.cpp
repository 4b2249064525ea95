/*
 * Runs one table of addresses through SplitHostPort and joins the accepted ones that have a host
 * back to the same text.
 */
#include "internal/base/address.hpp"

#include <gtest/gtest.h>

namespace orvane {
namespace {

TEST(SplitHostPort, SplitsAndRefuses) {
  struct Case {
    std::string_view address;
    std::string_view host, port;  // empty host and port: an error
  };
  const Case cases[] = {
      {"192.168.1.20:554", "192.168.1.20", "554"},
      {"camera.local:8554", "camera.local", "8554"},
      {"[fe80::1]:554", "fe80::1", "554"},
      {"[::1]:0", "::1", "0"},
      {":554", "", "554"},
      {"camera.local", "", ""},
      {"fe80::1:554", "", ""},
      {"[fe80::1]554", "", ""},
      {"[fe80::1", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    auto got = SplitHostPort(c.address);
    // An empty port marks a refusal, because ":554" is valid with an empty host. "fe80::1:554"
    // fails since the part before its last colon still holds colons.
    if (c.port.empty()) {
      EXPECT_FALSE(got.has_value());
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().what();
    EXPECT_EQ(got->host, c.host);
    EXPECT_EQ(got->port, c.port);
    if (!c.host.empty()) {
      EXPECT_EQ(JoinHostPort(got->host, got->port), c.address);
    }
  }
}

}  // namespace
}  // namespace orvane
