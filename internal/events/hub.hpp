// The live fan-out of event notices, and the notice itself.
//
//   auto sub = hub.Subscribe();                 // starts with every open event
//   while (auto m = sub.queue->Pop(ctx)) ...    // nullopt once unsubscribed
//   sub.unsubscribe();                          // any number of times
//   auto held = hub.Subscribe([&] { wake(); }); // or: told of each offer, to TryPop without a thread
//
// Publishing never waits: a subscriber whose queue is full misses the notice
// while the others get it. Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "internal/base/error.hpp"
#include "internal/base/json_fwd.hpp"
#include "internal/base/queue.hpp"
#include "internal/base/time.hpp"

namespace orvane::events {

// One event notice: the start of an event (no End) or its end.
struct Message {
  std::int64_t ID = 0;
  std::string Camera;
  std::string Kind;
  Time Start{};
  std::optional<Time> End;

  bool operator==(const Message&) const = default;
};

// {"id", "camera", "kind", "start", "end"}; times in the local zone, "end" null while open.
json::OrderedJson ToJSON(const Message& m);

class Hub {
 public:
  static constexpr std::size_t kQueueSize = 64;

  struct Subscription {
    std::shared_ptr<Queue<Message>> queue;
    std::function<void()> unsubscribe;  // removes and closes the queue, once
  };
  // `on_offer` (may be empty) runs after each notice offered to this
  // subscriber, under the hub's lock: it must not block nor call the hub
  // (a held stream's wake).
  Subscription Subscribe(std::function<void()> on_offer = {});
  void Publish(std::int64_t id, const std::string& camera, const std::string& kind, Time start,
               std::optional<Time> end);

  std::size_t Subscribers() const;

 private:
  void Unsubscribe(const std::shared_ptr<Queue<Message>>& queue);

  mutable std::mutex mu_;  // held while offering, so a queue is never closed under a push
  std::map<std::shared_ptr<Queue<Message>>, std::function<void()>> subs_;  // queue → on_offer
  std::map<std::int64_t, Message> active_;
};

}  // namespace orvane::events
