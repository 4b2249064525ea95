#include "internal/base/queue.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "internal/base/context.hpp"

namespace orvane {
namespace {

using namespace std::chrono_literals;

TEST(Queue, TryPushDropsWhenFullAndPopDrainsAfterClose) {
  Queue<int> q(2);
  EXPECT_TRUE(q.TryPush(1));
  EXPECT_TRUE(q.TryPush(2));
  EXPECT_FALSE(q.TryPush(3)) << "full: dropped, never waits";
  EXPECT_EQ(q.Size(), 2u);
  q.Close();
  EXPECT_FALSE(q.TryPush(4));
  EXPECT_EQ(q.Pop(Background()), 1);
  EXPECT_EQ(q.Pop(Background()), 2);
  EXPECT_EQ(q.Pop(Background()), std::nullopt);
}

TEST(Queue, BlockedPushAndPopReturnWhenCancelled) {
  Queue<int> q(1);
  ASSERT_TRUE(q.TryPush(1));
  auto [ctx, cancel] = WithCancel(Background());
  std::jthread t([&, cancel = cancel] {
    std::this_thread::sleep_for(10ms);
    cancel();
  });
  EXPECT_FALSE(q.Push(ctx, 2));
  Queue<int> empty(1);
  EXPECT_EQ(empty.Pop(ctx), std::nullopt);
}

TEST(Queue, PushWaitsForRoom) {
  Queue<int> q(1);
  ASSERT_TRUE(q.TryPush(1));
  std::jthread consumer([&] { EXPECT_EQ(q.Pop(Background()), 1); });
  EXPECT_TRUE(q.Push(Background(), 2));
  consumer.join();
  EXPECT_EQ(q.TryPop(), 2);
}

}  // namespace
}  // namespace orvane
