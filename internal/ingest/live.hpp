// What ingest is given by its neighbours: the live server that every
// connected stream is published to, the mirror queue, the event hooks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "internal/base/error.hpp"
#include "internal/base/time.hpp"

namespace orvane::media {
struct Session;
struct RtpPacket;
}  // namespace orvane::media
namespace orvane::store {
struct Segment;
}

namespace orvane::ingest {

// One published live stream. Its one writer is the stream runner's reading
// task; WritePacket never waits (readers have their own bounded queues).
class LiveStream {
 public:
  virtual ~LiveStream() = default;
  // `media` is the index of the media in the published description.
  virtual void WritePacket(std::size_t media, const media::RtpPacket& packet) = 0;
  // Whether someone plays the stream now: the camera is then read as
  // packets come, otherwise in larger, rarer reads. Called on the reading
  // task; must not block.
  virtual bool Watched() const { return true; }
};

// The RTSPS server as ingest sees it. Called from stream tasks.
class Publisher {
 public:
  virtual ~Publisher() = default;
  [[nodiscard]] virtual Result<std::shared_ptr<LiveStream>> Publish(std::string_view camera_id, std::string_view stream,
                                                                     const media::Session& description) = 0;
  virtual void Unpublish(std::string_view camera_id, std::string_view stream,
                         const std::shared_ptr<LiveStream>& live) = 0;
};

// The storage mirror's queue of completed segments.
class Mirrorer {
 public:
  virtual ~Mirrorer() = default;
  virtual void Enqueue(const store::Segment& segment, std::int64_t location_id) = 0;
};

// Whether an event (or external trigger) of `camera_id` was active within
// `window` before `t`. Called from stream tasks and recorder workers.
using EventHook = std::function<bool(std::string_view camera_id, Time t, Duration window)>;

}  // namespace orvane::ingest
