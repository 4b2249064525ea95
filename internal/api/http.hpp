// The HTTP request and response as handlers see them: plain types with no
// socket in sight, served by HttpServer (http_server.hpp) and built directly
// by tests.
//
//   void Hello(ResponseWriter& w, Request& r) {
//     auto body = r.ReadBody(1 << 20);             // lazily, under the read deadline
//     w.Header().Set("Content-Type", "text/plain");
//     w.WriteHeader(200);
//     w.Write("hello\n");                         // buffered; Flush sends it now
//   }
//
// A handler runs on a worker thread and may block (store, argon2, a camera).
// One Request and one ResponseWriter belong to one handler call; they are not
// shared with other threads except through the request context.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"

namespace orvane::api {

// The read deadline passed before the body arrived (decode answers 503).
inline const Error ErrBodyTimeout = NewError("i/o timeout");
// The body is longer than the limit the reader gave.
inline const Error ErrBodyTooLarge = NewError("http: request body too large");
// The client went away (or the server shut the connection down).
inline const Error ErrClientGone = NewError("client disconnected");

// Header fields in arrival order; names compare without regard to letter case.
class Headers {
 public:
  // The first value of the field, empty when absent.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every field of that name by one.
  void Set(std::string_view name, std::string value);
  void Add(std::string name, std::string value);
  void Del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& All() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// Where a request's body comes from: the server's connection, or a string in tests.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Reads up to buf.size() bytes; 0 at the end of the body. ErrBodyTimeout
  // after the read deadline, ErrClientGone when the connection ended.
  [[nodiscard]] virtual Result<std::size_t> Read(std::span<char> buf) = 0;
  // Moves the read deadline of the body (none: no deadline).
  virtual void SetReadDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) = 0;
};

struct Request {
  std::string method;       // "GET"
  std::string target;       // the request target as sent: "/api/v1/users?x=1"
  std::string path;         // the target's path, still percent-encoded
  std::string raw_query;    // after "?", empty without one
  int version = 11;         // 10 or 11
  Headers headers;
  std::string remote_address;  // the peer, "ip:port" ("[v6]:port")
  // Cancelled when the client goes away or the server force-closes at shutdown.
  Context ctx;
  // Path parameters the router matched ("id" of "users/{id}"), decoded.
  std::map<std::string, std::string, std::less<>> params;
  // Values middleware attaches for the handlers behind it.
  std::shared_ptr<const void> identity;

  std::shared_ptr<BodySource> body;  // null: no body
  // The request's share of its lane was full (LaneShare::waiting): it runs
  // on an ordinary worker, and the handler answers that it is busy.
  bool share_full = false;

  // The whole body, at most `limit` bytes (ErrBodyTooLarge past it).
  [[nodiscard]] Result<std::string> ReadBody(std::size_t limit);
  // The first value of a query parameter, decoded; empty when absent.
  std::string Query(std::string_view name) const;
  std::string Param(std::string_view name) const;
  // The cookie's value, or none.
  std::optional<std::string> Cookie(std::string_view name) const;
};

// A request whose body is `body` (tests, internal calls).
Request NewRequest(std::string method, std::string target, std::string body = {});

// A connection handed over after "101 Switching Protocols" (a WebSocket):
// raw bytes both ways, from the handler's worker, until the handler returns.
class UpgradedStream {
 public:
  virtual ~UpgradedStream() = default;
  // Reads at least one byte; ErrClientGone once the peer has gone.
  [[nodiscard]] virtual Result<std::size_t> Read(std::span<char> buf) = 0;
  [[nodiscard]] virtual Status Write(std::string_view data) = 0;
  // A read that gets no byte before `deadline` fails with ErrBodyTimeout and
  // closes the connection (none: no deadline).
  virtual void SetReadDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) { (void)deadline; }
};

// A long-lived answer that holds no thread while it waits (the event
// stream). Handed to ResponseWriter::Hold; the server then asks it for the
// body bytes that are ready whenever it is woken, and once every tick for
// what needs a blocking call. Start comes first and Stop last, each once
// (neither when the answer never began: a HEAD request, a failed Hold); no
// two of Pull, Tick and Stop run at once.
class HeldAnswer {
 public:
  virtual ~HeldAnswer() = default;
  // `wake` asks for a Pull soon: from any thread (a publisher under its own
  // lock), any number of times, also after the end; it never blocks, and
  // wakes that come while one is pending make one Pull.
  virtual void Start(std::function<void()> wake) = 0;
  // After a wake: appends the body bytes ready now to `out`. Runs on an I/O
  // thread: never blocks. False: the answer ends once `out` is written.
  [[nodiscard]] virtual bool Pull(std::string& out) = 0;
  // Every tick, on a worker: the same, and may block (a store check). `ctx`
  // ends when the connection does.
  [[nodiscard]] virtual bool Tick(const Context& ctx, std::string& out) = 0;
  // Whatever ended the answer: its own end, a failed or too slow write, the
  // client leaving, the connection forced closed.
  virtual void Stop() = 0;
};

// A long answer made piece by piece (an export, an HLS part), handed to
// ResponseWriter::Stream: the server asks for the next piece on a worker
// once the client has taken the one before, so the answer keeps no thread
// while the client reads, however slowly. Next is called one at a time;
// the answer is dropped once it ends, fails, fails to be written, or the
// client leaves.
class PulledAnswer {
 public:
  virtual ~PulledAnswer() = default;
  // Appends the next piece of the body to `out` (which may hold room the
  // server keeps in front; only append); may block on the disk. `ctx` ends
  // when the connection does. False: the body ends with `out`. A failure
  // (a read error halfway) breaks the connection off without the body's
  // end, so the client sees a cut transfer rather than a finished file;
  // the answer logs its own cause, as it knows what it was sending.
  [[nodiscard]] virtual Result<bool> Next(const Context& ctx, std::string& out) = 0;
};

// What Upgrade fails with where there is no connection to hand over.
inline const Error ErrNotUpgradable = NewError("http: connection cannot be upgraded");

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // The header sent with WriteHeader; changes after that are ignored.
  virtual Headers& Header() = 0;
  // Sends the status line and headers (once; later calls are ignored). A
  // first Write without it sends 200.
  virtual void WriteHeader(int status) = 0;
  // Appends to the body. Without Flush the whole body goes out with a
  // Content-Length when the handler returns; after a Flush the rest is
  // chunked. Fails once the client has gone.
  [[nodiscard]] virtual Status Write(std::string_view data) = 0;
  // Sends what was written so far now (long-lived answers: event streams,
  // exports); blocks until the bytes are handed to the connection.
  [[nodiscard]] virtual Status Flush() = 0;
  // Answers 101 with the headers set so far (the handler sets "Upgrade",
  // "Connection" and the protocol's own) and hands the connection over. The
  // stream lives as long as this writer; the connection closes when the
  // handler returns. Like Flush, it marks the answer long-lived.
  [[nodiscard]] virtual Result<UpgradedStream*> Upgrade() { return Fail(ErrNotUpgradable); }
  // Long-lived answers: a write (Flush, or the upgraded stream's Write) that
  // the client does not take within `limit` fails with ErrClientGone and
  // closes the connection, so a client that stops reading cannot hold its
  // handler for ever. Zero: no limit (the default).
  virtual void SetWriteLimit(std::chrono::nanoseconds limit) { (void)limit; }
  // Sends what was written so far and hands the rest of the body to
  // `answer`, ticked every `tick` (the write limit applies to each of its
  // writes). The HTTPS server returns at once and goes on with the answer on
  // its I/O threads once the handler has returned, so a held answer keeps no
  // worker thread: the handler returns right after. This default runs the
  // answer on the calling thread through Write and Flush until it ends or
  // `ctx` does (tests, internal calls).
  [[nodiscard]] virtual Status Hold(const Context& ctx, std::shared_ptr<HeldAnswer> answer,
                                    std::chrono::nanoseconds tick);
  // Sends what was written so far and hands the rest of the body to
  // `answer` (see PulledAnswer; the write limit applies to each piece). The
  // HTTPS server returns at once and goes on with the answer once the
  // handler has returned; a HEAD request sends no body. This default runs
  // the answer on the calling thread through Write and Flush until it ends,
  // fails (its failure is returned) or `ctx` ends (tests, internal calls).
  [[nodiscard]] virtual Status Stream(const Context& ctx, std::shared_ptr<PulledAnswer> answer);
};

using HttpHandler = std::function<void(ResponseWriter& w, Request& r)>;

// Which of the server's worker slots a request's handler takes. Calls that
// wait on a camera (tests, detection, controls) have slots of their own, so
// a silent camera never keeps an ordinary request waiting for a worker; so
// have the requests that derive a password hash (about 19 MiB and tens of
// milliseconds each), which anyone may start by signing in.
enum class Lane { kOrdinary, kCamera, kPassword };

// A part of a lane that one key (a camera, a user, a client address) may
// take: at most `running` of its jobs run at once; with `waiting` above 0,
// at most `running` + `waiting` are in the lane, and a job past that is not
// queued (Request::share_full).
struct LaneShare {
  std::string key;
  int running = 1;
  int waiting = 0;
};

// What the server does with a request once its head is in, decided before
// any of its body is read (HttpServer::Admit).
struct Admission {
  Lane lane = Lane::kOrdinary;
  std::vector<LaneShare> shares;
  // The most of the body read before the handler runs; with `body_rest`
  // the handler may read on past it (a caller the route takes long bodies
  // from), otherwise a longer body fails with ErrBodyTooLarge.
  std::size_t body_ahead = 0;
  bool body_rest = false;
  // The handler refuses the request whatever its body (no credentials, a
  // role the route does not take): nothing of the body is read and an
  // "Expect: 100-continue" gets the refusal instead of 100.
  bool refused = false;
  // Memory could not decide (a token not checked since the last change to
  // the accounts): ask again on a worker, where the store may be read.
  bool needs_worker = false;
  // Who the caller proved to be, when that was decided here: the request
  // starts with it (Request::identity).
  std::shared_ptr<const void> identity;
};
// A handler for the I/O thread: it answers and returns true, or returns
// false having sent nothing (the request then goes to an HttpHandler on a
// worker as usual). It never blocks: no store, no disk, no camera, no lock
// held for long, and no body to read; it never Flushes nor Upgrades.
using QuickHandler = std::function<bool(ResponseWriter& w, Request& r)>;

// A ResponseWriter that keeps everything, for tests and internal calls.
class RecordedResponse final : public ResponseWriter {
 public:
  Headers& Header() override { return header_; }
  void WriteHeader(int status) override;
  [[nodiscard]] Status Write(std::string_view data) override;
  [[nodiscard]] Status Flush() override { return {}; }
  // As the default, noting a failed answer (a connection broken off).
  [[nodiscard]] Status Stream(const Context& ctx, std::shared_ptr<PulledAnswer> answer) override;

  int status() const { return status_ == 0 ? 200 : status_; }
  // A streamed answer failed halfway: the connection would have been broken off.
  bool broken() const { return broken_; }
  const std::string& body() const { return body_; }
  const Headers& sent_headers() const { return sent_ ? sent_header_ : header_; }

 private:
  Headers header_;
  Headers sent_header_;
  bool sent_ = false;
  int status_ = 0;
  bool broken_ = false;
  std::string body_;
};

// The standard reason phrase of an HTTP status ("Not Found").
std::string_view StatusText(int status);
// Percent-decoding; none for a malformed escape.
std::optional<std::string> PathUnescape(std::string_view s);

}  // namespace orvane::api
