// The HTTPS server: HTTP/1.1 over TLS on the shared I/O runtime, handlers on
// a worker pool.
//
//   net::Runtime io;
//   auto tls = tlsutil::ServerConfig(current);          // certificate read at every handshake
//   api::HttpServer https(io, std::move(*tls), api_server.Handler());
//   std::jthread serving([&] { result.TryPush(https.Serve(tls_or_redirect)); });
//   ...
//   https.Shutdown(5s);   // stops accepting, waits, then force-closes
//
// Connections are coroutines on the runtime's I/O threads: the TLS handshake,
// the request head and body (with their limits and time-outs), and the
// writing of answers. A request takes a worker only once its body is in (up
// to 1 MiB; a longer body goes on from the handler under the whole-request
// deadline, which the handler may move), so a client that sends slowly
// holds no worker. How much is read ahead is decided on the head (Admit):
// a caller the route refuses gets its answer without any body read, and all
// bodies read ahead together stay within a budget. Each handler runs on a worker of its lane: at most
// `busy_workers` ordinary handlers and `camera_workers` camera calls run at
// once, each lane queueing the rest without a thread.
//
// Long-lived answers come in three kinds, so that they never keep an
// ordinary request waiting for a worker nor for an I/O thread:
//  - Held (ResponseWriter::Hold; the event stream): the handler returns and
//    the connection's own coroutine goes on with the answer on the I/O
//    threads. A wake (a hub offering a notice) posts one job to the
//    connection's strand; the coroutine pulls everything ready, frames it as
//    one chunk and writes it with no hand-off, so notices that queue during
//    a write go out together in the next. The answer's tick (a keepalive,
//    a recheck against the store) runs on a worker. Hundreds of held streams
//    cost no thread each: only memory and their writes.
//  - Pulled (ResponseWriter::Stream; exports, HLS parts): the handler
//    returns and the coroutine writes the answer piece by piece; each piece
//    is made on a worker of a lane of its own (`piece_workers`) while the
//    one before is written. A client that stops reading costs no thread.
//  - Flushed (WebSocket, anything else that Flushes): the handler keeps its
//    worker thread but gives up its slot at its first Flush: the pool starts
//    another thread (up to `max_workers` threads in all) and shrinks again
//    when they end. Each write is handed to the strand and waited for.
// All keep the write limit (a write the client does not take within it
// closes the connection), end when the client leaves, and are force-closed
// at Shutdown. A request without a body may first be offered to a
// QuickHandler on the I/O thread (Quick), which answers it there when it can
// without blocking.
//
// One HttpServer per port, owned by the NVR core; every method is thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include "internal/api/http.hpp"
#include "internal/base/error.hpp"

struct ssl_ctx_st;

namespace orvane::net {
class Listener;
class Runtime;
}  // namespace orvane::net

namespace orvane::api {

// What Serve returns after Shutdown: not a failure.
inline const Error ErrServerClosed = NewError("http: Server closed");

class HttpServer {
 public:
  struct Options {
    std::chrono::milliseconds header_timeout{10'000};   // TLS handshake and each request head
    std::chrono::milliseconds request_timeout{30'000};  // head and body of one request
    std::chrono::milliseconds idle_timeout{120'000};    // between requests of a connection
    std::size_t max_header_bytes = 65536;
    int busy_workers = 16;    // ordinary handlers at once; as many threads stay when idle
    int camera_workers = 32;  // handlers of the camera lane at once (each may wait 10-20 s on a camera)
    int piece_workers = 4;    // pieces of pulled answers made at once (each a short disk read)
    int password_workers = 2; // handlers that derive password hashes at once (each about 19 MiB and a core)
    // Bodies read ahead of their handlers, all connections together; past
    // it a body is refused with 503 rather than held.
    std::size_t read_ahead_budget = 64u << 20;
    // A refused request whose body is left unread: after the answer, the
    // connection reads and drops at most this much, for at most this long,
    // before it closes, so that the client gets to read the answer.
    std::size_t linger_bytes = 4u << 20;
    std::chrono::milliseconds linger_timeout{2'000};
    // A piece still being made after this (its drive is not answering) gives
    // its place to the others; it keeps its thread until the read returns.
    std::chrono::milliseconds piece_patience{2'000};
    int max_workers = 4096;   // threads: held streams and ordinary handlers together
    std::size_t max_connections = 16384;  // beyond it new connections are closed at once
  };

  // `tls`: the server TLS settings (tlsutil's ServerConfig); the server keeps
  // a reference. `runtime` is borrowed and must outlive the server.
  HttpServer(net::Runtime& runtime, std::shared_ptr<ssl_ctx_st> tls, HttpHandler handler, Options options);
  HttpServer(net::Runtime& runtime, std::shared_ptr<ssl_ctx_st> tls, HttpHandler handler)
      : HttpServer(runtime, std::move(tls), std::move(handler), Options{}) {}
  ~HttpServer();  // Shutdown(0) when still serving, then joins the workers
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Where the server's own error messages go (a TLS handshake failure, a
  // panic in a handler), one message per call; the NVR core filters them.
  // Set before Serve. Default: the process log.
  std::function<void(std::string_view message)> ErrorLog;

  // Tried first for each request without a body, on the I/O thread (see
  // QuickHandler): a request it answers costs no hand-off to a worker and
  // back. What it leaves goes to the handler as usual. Set before Serve; may
  // be empty.
  QuickHandler Quick;

  // What to do with each request once its head is in (see Admission): its
  // lane and shares, and how much of its body to read before its handler
  // runs. Asked on the I/O thread with `may_block` false, where it never
  // blocks; when it answers needs_worker, asked again on a worker with
  // `may_block` true. Set before Serve; empty: every request is ordinary
  // and its body is read ahead up to 1 MiB.
  std::function<Admission(const Request& head, bool has_body, bool may_block)> Admit;

  // Accepts on `listener` (borrowed until Serve returns) and serves every
  // connection until Shutdown, which makes it return ErrServerClosed; a
  // listener that reports ErrListenerClosed ends it with that error. Other
  // accept errors are retried every 10 ms. Blocks the calling thread.
  [[nodiscard]] Status Serve(net::Listener& listener);

  // Closes the listener Serve accepts on, closes idle connections and waits
  // up to `grace` for requests in progress; then closes every connection
  // still open and cancels their handlers' contexts, and waits for those
  // handlers to return. ErrDeadlineExceeded when connections had to be
  // forced. Idempotent.
  Status Shutdown(std::chrono::nanoseconds grace);

  // Connections open now (for tests and statistics).
  std::size_t ConnectionCount() const;
  // Bytes of bodies read ahead and not yet taken by their handlers.
  std::size_t ReadAheadBytes() const;
  // Handlers of `lane` running now.
  int Busy(Lane lane) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace orvane::api
