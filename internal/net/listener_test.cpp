#include "internal/net/listener.hpp"

#include <gtest/gtest.h>

namespace orvane::net {
namespace {

TEST(SwapListener, ReportsTheAddressItListensOn) {
  auto ln = ListenSwap("127.0.0.1:0");
  ASSERT_TRUE(ln) << ln.error().what();
  EXPECT_TRUE((*ln)->Addr().starts_with("127.0.0.1:"));
}

}  // namespace
}  // namespace orvane::net
