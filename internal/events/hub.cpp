/*
 * Fans event notices out to subscriber queues and remembers which events are open. A notice
 * without an end joins the open set, one with an end removes its id. New queues are filled from
 * that set first, so late subscribers learn what is still active.
 */
#include "internal/events/hub.hpp"

#include "internal/base/json.hpp"
#include "internal/base/text.hpp"

namespace orvane::events {

json::OrderedJson ToJSON(const Message& m) {
  json::OrderedJson j;
  j["id"] = m.ID;
  j["camera"] = m.Camera;
  j["kind"] = m.Kind;
  j["start"] = FormatRFC3339NanoLocal(m.Start);
  j["end"] = m.End ? json::OrderedJson(FormatRFC3339NanoLocal(*m.End)) : json::OrderedJson(nullptr);
  return j;
}

Hub::Subscription Hub::Subscribe(std::function<void()> on_offer) {
  auto queue = std::make_shared<Queue<Message>>(kQueueSize);
  {
    // Replay and registration share one lock hold; a notice published between them would otherwise
    // be lost to this subscriber.
    std::lock_guard lock(mu_);
    for (const auto& [id, m] : active_) queue->TryPush(m);
    subs_.emplace(queue, std::move(on_offer));
  }
  // The action may outlive the hub's users but not the hub: the API's
  // streams end before the events manager (and its hub) goes.
  auto once = std::make_shared<std::once_flag>();
  return Subscription{
      .queue = queue,
      .unsubscribe = [this, once, weak = std::weak_ptr<Queue<Message>>(queue)] {
        // Copies of the action share the flag, and the weak pointer keeps them from holding the
        // queue alive.
        std::call_once(*once, [&] {
          if (auto q = weak.lock()) Unsubscribe(q);
        });
      },
  };
}

void Hub::Unsubscribe(const std::shared_ptr<Queue<Message>>& queue) {
  {
    std::lock_guard lock(mu_);
    subs_.erase(queue);
  }
  // Already out of the map, so no later Publish can reach the closed queue.
  queue->Close();
}

void Hub::Publish(std::int64_t id, const std::string& camera, const std::string& kind, Time start,
                  std::optional<Time> end) {
  Message m{.ID = id, .Camera = camera, .Kind = kind, .Start = start, .End = end};
  std::lock_guard lock(mu_);
  if (end) active_.erase(id);
  else active_[id] = m;
  // A notice refused by a full queue triggers no on_offer.
  for (const auto& [q, on_offer] : subs_)
    if (q->TryPush(m) && on_offer) on_offer();
}

std::size_t Hub::Subscribers() const {
  std::lock_guard lock(mu_);
  return subs_.size();
}

}  // namespace orvane::events
