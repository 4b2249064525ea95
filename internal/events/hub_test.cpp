#include "internal/events/hub.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "internal/base/json.hpp"

namespace orvane::events {
namespace {

using namespace std::chrono_literals;

const Time kT0 = Time(std::chrono::seconds(1'714'557'600));  // 2024-05-01 10:00:00 UTC

std::vector<Message> Drain(Queue<Message>& q) {
  std::vector<Message> out;
  while (auto m = q.TryPop()) out.push_back(*m);
  return out;
}

TEST(Hub, NewSubscriberLearnsOpenEventsBeforeNewOnes) {
  Hub hub;
  hub.Publish(1, "door", "motion", kT0, std::nullopt);
  hub.Publish(2, "door", "person", kT0, std::nullopt);
  hub.Publish(3, "yard", "vehicle", kT0, std::nullopt);
  hub.Publish(4, "yard", "animal", kT0, std::nullopt);
  hub.Publish(4, "yard", "animal", kT0, kT0 + 2s);  // ended: not open any more
  auto sub = hub.Subscribe();
  hub.Publish(5, "door", "face", kT0 + 3s, std::nullopt);

  auto got = Drain(*sub.queue);
  ASSERT_EQ(got.size(), 4u);
  std::vector<std::int64_t> first = {got[0].ID, got[1].ID, got[2].ID};
  std::sort(first.begin(), first.end());
  EXPECT_EQ(first, (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(got[3].ID, 5);
  for (const auto& m : got) EXPECT_FALSE(m.End);
}

TEST(Hub, FullQueueDropsForThatSubscriberAlone) {
  Hub hub;
  auto stalled = hub.Subscribe();
  auto reader = hub.Subscribe();
  for (int i = 1; i <= 100; ++i) {
    hub.Publish(i, "door", "motion", kT0, kT0 + 1s);
    ASSERT_TRUE(reader.queue->TryPop()) << i;  // the reader keeps up and misses nothing
  }
  auto kept = Drain(*stalled.queue);
  ASSERT_EQ(kept.size(), Hub::kQueueSize);
  EXPECT_EQ(kept.front().ID, 1);  // the oldest are kept, later ones dropped
  EXPECT_EQ(kept.back().ID, static_cast<std::int64_t>(Hub::kQueueSize));
}

TEST(Hub, UnsubscribeClosesOnceAndStopsDelivery) {
  Hub hub;
  auto sub = hub.Subscribe();
  hub.Publish(1, "door", "motion", kT0, std::nullopt);
  sub.unsubscribe();
  sub.unsubscribe();
  EXPECT_EQ(hub.Subscribers(), 0u);
  hub.Publish(2, "door", "motion", kT0, std::nullopt);
  // What was queued before is still read, then the end of the queue.
  EXPECT_EQ(sub.queue->Pop(Context())->ID, 1);
  EXPECT_FALSE(sub.queue->Pop(Context()));
}

TEST(Hub, OfferHookRunsForEachNoticeTakenAndNeverAfterUnsubscribe) {
  // A held stream is woken by it: a wake for every notice queued, none for
  // one a full queue dropped, none once it has gone.
  Hub hub;
  hub.Publish(1, "door", "motion", kT0, std::nullopt);
  int offers = 0;
  auto sub = hub.Subscribe([&] { ++offers; });
  EXPECT_EQ(offers, 0) << "the open events are there before the caller's first look";
  for (int i = 2; i <= 100; ++i) hub.Publish(i, "door", "motion", kT0, kT0 + 1s);
  EXPECT_EQ(offers, static_cast<int>(Hub::kQueueSize) - 1);
  EXPECT_EQ(Drain(*sub.queue).size(), Hub::kQueueSize);
  sub.unsubscribe();
  hub.Publish(101, "door", "motion", kT0, std::nullopt);
  EXPECT_EQ(offers, static_cast<int>(Hub::kQueueSize) - 1);
}

TEST(Hub, MessageJSONKeepsKeyOrderAndNullEnd) {
  Message open{.ID = 42, .Camera = "door", .Kind = "person", .Start = kT0 + 500ms};
  const auto text = json::Dump(ToJSON(open));
  EXPECT_EQ(text.substr(0, text.find("\"start\"")), R"({"id":42,"camera":"door","kind":"person",)");
  EXPECT_NE(text.find(R"("end":null})"), std::string::npos) << text;
  EXPECT_NE(text.find(":00.5"), std::string::npos) << text;  // fraction as needed
  Message ended = open;
  ended.End = kT0 + 3s;
  EXPECT_EQ(json::Dump(ToJSON(ended)).find("null"), std::string::npos);
}

}  // namespace
}  // namespace orvane::events
