/*
 * Passes one sentinel through the helpers and macros below, then checks that its identity survives
 * and the text grows by one prefix per Wrap.
 */
#include "internal/base/error.hpp"

#include <gtest/gtest.h>

namespace orvane {
namespace {

const Error ErrSentinel = NewError("sentinel");
const Error ErrOther = NewError("sentinel");  // same text, different identity

Status Inner() { return Fail(ErrSentinel, "open segment 42"); }
Status Outer() {
  ORVANE_TRY(Inner());
  return {};
}
Result<int> Value(bool ok) {
  if (!ok) return Fail("no value");
  return 7;
}
Result<int> Doubled(bool ok) {
  // Expands to several statements, so it needs a braced scope; v is then visible to the return.
  ORVANE_TRY_ASSIGN(int v, Value(ok));
  return v * 2;
}

TEST(Error, WrapKeepsIdentityAndReadsLikeAStack) {
  const Status s = Outer();
  ASSERT_FALSE(s);
  // ORVANE_TRY passed the error up unchanged, so only Inner's prefix and this one precede the
  // sentinel's text.
  const Error wrapped = Wrap(s.error(), "record \"door\"");
  EXPECT_EQ(wrapped.what(), "record \"door\": open segment 42: sentinel");
  EXPECT_TRUE(Is(wrapped, ErrSentinel));
  EXPECT_FALSE(Is(wrapped, ErrOther)) << "sentinels compare by identity, not text";
  EXPECT_TRUE(Is(WrapAs(wrapped, "short"), ErrSentinel));
  EXPECT_EQ(WrapAs(wrapped, "short").what(), "short");
}

TEST(Error, TryAssignUnwrapsOrReturns) {
  EXPECT_EQ(*Doubled(true), 14);
  ASSERT_FALSE(Doubled(false));
  EXPECT_EQ(Doubled(false).error().what(), "no value");
}

}  // namespace
}  // namespace orvane
