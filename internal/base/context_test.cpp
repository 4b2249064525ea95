/*
 * Exercises cancellation with real threads and short deadlines: a wait woken from another thread,
 * cancellation flowing down a tree but not up, a deadline firing callbacks, and callback removal.
 * Each test derives its own contexts from the background one, so no state passes between tests.
 */
#include "internal/base/context.hpp"

#include <atomic>
#include <latch>
#include <thread>

#include <gtest/gtest.h>

namespace orvane {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelFromAnotherThreadWakesAWait) {
  auto [ctx, cancel] = WithCancel(Background());
  // Joined when the test ends, before the cancel it captures by reference is destroyed. The cancel
  // may land before or during the wait, and both must give false.
  std::jthread canceller([&] { cancel(); });
  EXPECT_FALSE(ctx.Wait(60s));  // returns as soon as the other thread cancels
  EXPECT_TRUE(ctx.Done());
  ASSERT_FALSE(ctx.Err());
  EXPECT_TRUE(Is(ctx.Err().error(), ErrCanceled));
}

TEST(Context, ParentCancelsChildrenButNotTheOtherWay) {
  auto [parent, cancel_parent] = WithCancel(Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_grandchild] = WithCancel(child);
  auto [sibling, cancel_sibling] = WithCancel(parent);
  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_FALSE(parent.Done());
  EXPECT_FALSE(sibling.Done());
  cancel_parent();
  EXPECT_TRUE(sibling.Done());
}

TEST(Context, DeadlineCancelsWithItsOwnErrorAndRunsCallbacks) {
  auto [ctx, cancel] = WithTimeout(Background(), 20ms);
  // Declared before the registration, so it outlives a callback that is still finishing when the
  // test unwinds.
  std::latch fired(1);
  auto reg = ctx.OnCancel([&] { fired.count_down(); });
  fired.wait();  // the timer thread ran the callback without anyone calling Err
  ASSERT_FALSE(ctx.Err());
  EXPECT_TRUE(Is(ctx.Err().error(), ErrDeadlineExceeded));
  auto [child, cancel_child] = WithCancel(ctx);
  EXPECT_TRUE(Is(child.Err().error(), ErrDeadlineExceeded)) << "a child of a done context is born done";
}

TEST(Context, ChildNeverOutlivesTheParentsDeadline) {
  auto [parent, cancel_parent] = WithTimeout(Background(), 1s);
  auto [child, cancel_child] = WithTimeout(parent, 1h);
  ASSERT_TRUE(child.Remaining());
  EXPECT_LE(*child.Remaining(), 1s);
}

TEST(Context, ReleasedCallbackNeverRuns) {
  auto [ctx, cancel] = WithCancel(Background());
  std::atomic<int> runs = 0;
  {
    // The inner block destroys the registration, so the later cancel counts only the kept callback
    // and runs is 1, not 2.
    auto reg = ctx.OnCancel([&] { ++runs; });
  }
  auto kept = ctx.OnCancel([&] { ++runs; });
  cancel();
  cancel();  // twice is harmless
  EXPECT_EQ(runs, 1);
  auto late = ctx.OnCancel([&] { ++runs; });  // already done: runs at once
  EXPECT_EQ(runs, 2);
}

}  // namespace
}  // namespace orvane
