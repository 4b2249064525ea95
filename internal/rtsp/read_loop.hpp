// The loop that reads every playing camera connection: a few threads, each
// waiting on many sockets at once (epoll), instead of a thread per stream.
//
// A thread wakes at most once per `period`, then takes everything readable
// on all of its sockets at once: a camera sends each picture as a burst of
// packets, and a wake-up per burst per camera cost more than the bytes
// (bench/recording_load.sh). The price is at most `period` of added latency.
// Between wakes it also runs each reader whose own time (a keep-alive, a
// read timeout) has come.
//
//   rtsp::ReadLoop loop({.threads = 2, .period = 50ms});
//   loop.Add(reader);      // the reader's Pump now runs on a loop thread
//   ...
//   loop.Remove(reader);   // after it returns, Pump never runs again
//
// Thread-safe. Every reader must be removed before the loop is destroyed.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/time.hpp"

namespace orvane::rtsp {

class ReadLoop {
 public:
  struct Options {
    int threads = 1;
    // The shortest time between two wakes of a thread; zero: read as soon as
    // bytes arrive.
    Duration period{};
  };

  // One connection read by the loop. Pump runs on a loop thread, never on
  // two at once, and must not block.
  class Reader {
   public:
    virtual ~Reader() = default;
    // The socket to wait on; fixed while the reader is added.
    virtual int Fd() const = 0;
    // Reads what is there, handles what came and what is due. False when the
    // reader has ended: the loop drops it (its Remove still may be called).
    virtual bool Pump(SteadyTime now) = 0;
    // When Pump must run even without bytes (a keep-alive, a timeout, bytes
    // waiting to be written). Read after every Pump and at Add.
    virtual SteadyTime Due() const = 0;
  };

  explicit ReadLoop(Options options);
  ~ReadLoop();  // stops and joins the threads
  ReadLoop(const ReadLoop&) = delete;
  ReadLoop& operator=(const ReadLoop&) = delete;

  // Starts reading `reader` (borrowed until Remove) on the thread with the
  // fewest readers. Fails when the socket cannot be waited on.
  [[nodiscard]] Status Add(Reader& reader);
  // Stops reading `reader`: waits for a Pump under way on another thread,
  // and true: no Pump of it runs any more. From the reader's own Pump it
  // returns false at once, and the loop drops the reader when that Pump
  // returns. True when it is not (or no longer) added.
  bool Remove(Reader& reader);

  // Readers added now, over all threads.
  std::size_t Size() const;

 private:
  struct Shard;
  std::vector<std::unique_ptr<Shard>> shards_;
};

}  // namespace orvane::rtsp
