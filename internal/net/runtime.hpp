// The service's shared network I/O runtime: one Asio io_context run by a few
// threads. The HTTPS server, the TLS-or-redirect sniffer and (once moved) the
// RTSPS server run their connections on it, so the process has one set of
// I/O threads however many servers it runs.
//
//   net::Runtime io({.threads = 2});
//   api::HttpServer https(io, tls, handler);
//   ...
//   io.Stop();   // after every server on it has shut down
//
// Owned by the NVR core, living longer than every server on it. Thread-safe.
// Only network-edge files touch the io_context itself (Io()); this header
// forward-declares it so that others can pass a Runtime around cheaply.
#pragma once

#include <memory>

namespace boost::asio {
class io_context;
}

namespace orvane::net {

class Runtime {
 public:
  struct Options {
    int threads = 2;  // I/O threads; handlers never run on them
  };
  Runtime() : Runtime(Options{}) {}
  explicit Runtime(Options options);
  ~Runtime();  // Stop
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // For network-edge code: the io_context the threads run.
  boost::asio::io_context& Io();
  // Stops the io_context and joins the threads. Idempotent; never from an I/O thread.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvane::net
