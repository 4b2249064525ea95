// The Mirror copies each finished segment of a camera that has a mirror
// location into that folder, and at start copies what the last 24 hours of
// each such camera left uncopied.
//
// The service owns one Mirror and runs it on one task (Run) that it joins at
// shutdown. Enqueue is called from any number of stream tasks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/queue.hpp"
#include "internal/base/time.hpp"
#include "internal/storage/storage.hpp"
#include "internal/store/store.hpp"

namespace orvane::storage {

class Mirror {
 public:
  static constexpr std::size_t kQueueCapacity = 1024;
  // Both collaborators are borrowed and must outlive the Mirror.
  Mirror(Storage& storage, store::Store& store);

  // The clock of the catch-up window; set before Run.
  Clock Now;

  // Queues a copy of `row` for location `location_id`. Never waits: with
  // kQueueCapacity jobs waiting the job is dropped silently (the next start's
  // catch-up copies it when it is recent enough).
  void Enqueue(const store::Segment& row, std::int64_t location_id);
  // Jobs waiting now.
  std::size_t Queued() const { return queue_.Size(); }

  // The cameras by name, then id (the store's Cameras).
  using CameraLister = std::function<Result<std::vector<store::Camera>>(const Context&)>;
  // The catch-up of every camera with a mirror location, then the queued
  // jobs one at a time, until `ctx` ends. Logs "mirror <path>: <error>".
  void Run(const Context& ctx, const CameraLister& cameras);

 private:
  struct Job {
    store::Segment row;
    std::int64_t location_id = 0;
  };
  void CatchUp(const Context& ctx, const store::Camera& camera);
  void Copy(const Context& ctx, const store::Segment& row, std::int64_t location_id);

  Storage& storage_;
  store::Store& store_;
  Queue<Job> queue_{kQueueCapacity};
};

}  // namespace orvane::storage
