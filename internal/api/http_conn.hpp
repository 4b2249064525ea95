// One HTTPS connection of HttpServer, shared by the server's files (internal
// to http_server*.cpp, http_request.cpp, http_dispatch.cpp and
// http_streamed.cpp; the only header of `api` with Asio and Beast in it):
//   http_server.cpp    accepting, the TLS handshake, the way out (records
//                      gathered and written in batches), shutdown;
//   http_request.cpp   reading a request: its head, then its body on the I/O
//                      side before any worker is taken;
//   http_dispatch.cpp  the handler on a worker of its lane, the answer it
//                      writes, what happens to the connection after;
//   http_streamed.cpp  answers that outlive their handler (held, pulled) and
//                      connections handed over (upgrades).
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "internal/api/http_pool.hpp"
#include "internal/api/http_server.hpp"

namespace orvane::api::wire {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Strand = asio::strand<asio::io_context::executor_type>;
using Socket = asio::basic_stream_socket<asio::ip::tcp, Strand>;
using Stream = beast::ssl_stream<beast::basic_stream<asio::ip::tcp, Strand>>;
using SteadyClock = std::chrono::steady_clock;
inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Plaintext given to SSL_write at a time, and the most ciphertext gathered
// before a socket write: 16 records of 16 KiB, one send for a quarter MiB.
inline constexpr std::size_t kTlsBatchBytes = 256 * 1024;
// A worker that hands over a chunk goes on while at most this much of the
// other chunks of its connection waits (one chunk of any size may always be
// in flight, so the next is prepared while this one is encrypted and sent).
inline constexpr std::size_t kQueueBytes = 512 * 1024;
// Buffers larger than this are given back when a request ends, so idle
// keep-alive connections hold little.
inline constexpr std::size_t kKeepBufferBytes = 64 * 1024;
// Without an admission rule, a body is read on the I/O side up to one byte
// more than the largest body a handler takes whole (a JSON request, 1 MiB),
// before a worker is taken: a client that sends its body slowly holds no
// worker. Longer bodies (an update file) go on from the handler.
inline constexpr std::size_t kBodyAheadBytes = (1 << 20) + 1;

// Bytes counted against the server's read-ahead budget, given back when
// the hold goes.
class BudgetHold {
 public:
  BudgetHold() = default;
  explicit BudgetHold(std::atomic<std::size_t>* counter) : counter_(counter) {}
  BudgetHold(BudgetHold&& o) noexcept : counter_(std::exchange(o.counter_, nullptr)), n_(std::exchange(o.n_, 0)) {}
  BudgetHold& operator=(BudgetHold&& o) noexcept {
    if (this != &o) {
      Reset();
      counter_ = std::exchange(o.counter_, nullptr);
      n_ = std::exchange(o.n_, 0);
    }
    return *this;
  }
  ~BudgetHold() { Reset(); }
  void Add(std::size_t n) { n_ += n; }
  void Reset() {
    if (counter_ && n_ > 0) counter_->fetch_sub(n_);
    n_ = 0;
  }

 private:
  std::atomic<std::size_t>* counter_ = nullptr;
  std::size_t n_ = 0;
};

// The result of one operation handed from a worker to a connection's strand.
struct OpState {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  boost::system::error_code ec;
  std::size_t bytes = 0;
  std::vector<char> data;

  void Finish(boost::system::error_code e, std::size_t n);
  // False when `ctx` ended first.
  bool Wait(const Context& ctx);
  // The same, also giving up at `deadline` (none: never); `timed_out` says which.
  bool WaitUntil(const Context& ctx, std::optional<SteadyClock::time_point> deadline, bool& timed_out);
};

// A piece of an answer on its way out: the bytes of `data` from `offset` on.
// The room before `offset` lets a chunk's size line go in front of its body
// without moving the body.
struct OutChunk {
  std::string data;
  std::size_t offset = 0;
  std::size_t size() const { return data.size() - offset; }
};

// A request's body as read on the I/O side: all of it, or the first
// kBodyAheadBytes with the rest still on the connection, or what came before
// the read failed (`error`: the deadline passed, the client left).
struct BodyAhead {
  std::string bytes;
  BudgetHold hold;  // what `bytes` counts against the budget
  bool complete = false;
  std::optional<Error> error;
  bool over_budget = false;  // the budget ran out before the body did
};

class Conn;

}  // namespace orvane::api::wire

namespace orvane::api {

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
  Impl(net::Runtime& r, std::shared_ptr<ssl_ctx_st> t, HttpHandler h, Options o);

  net::Runtime& runtime;
  std::shared_ptr<ssl_ctx_st> tls_settings;
  std::unique_ptr<boost::asio::ssl::context> tls;
  HttpHandler handler;
  Options options;
  std::function<void(std::string_view)> error_log;
  QuickHandler quick;
  std::function<Admission(const Request&, bool, bool)> admit;
  HttpPool pool;
  std::atomic<std::size_t> read_ahead{0};  // bytes held in BodyAhead, all connections
  std::atomic<bool> closing{false};  // shutting_down, read without the lock on every request

  std::mutex mu;  // guards the fields below
  std::condition_variable changed;
  std::map<std::uint64_t, std::weak_ptr<wire::Conn>> conns;
  std::uint64_t next_id = 1;
  int handlers_running = 0;
  net::Listener* listener = nullptr;
  CancelFunc cancel_accept;
  bool shutting_down = false;

  void ErrorLog(std::string message);
  void Start(int fd);
  void Remove(std::uint64_t id);
  // Runs `job` on a worker of `lane`, counted as a handler (Shutdown waits
  // for it); false, with nothing run, when a share's queue is full.
  bool Run(int lane, std::vector<LaneShare> shares, std::function<void()> job);
  void Run(int lane, std::function<void()> job) { (void)Run(lane, {}, std::move(job)); }
  // Counts `n` more bytes against the read-ahead budget; false when they
  // do not fit.
  bool Reserve(std::size_t n);
};

}  // namespace orvane::api

namespace orvane::api::wire {

// One connection: its coroutine runs on its strand; the handler of its
// current request runs on a worker and reaches the socket through the strand.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(std::shared_ptr<HttpServer::Impl> srv, Socket socket, std::uint64_t id, std::string remote);

  void Start();
  // From any thread: closes an idle connection now, or every connection when `force`.
  void Close(bool force);

  // ---- called from the worker running the handler

  // The rest of a body longer than kBodyAheadBytes.
  Result<std::size_t> ReadBody(std::span<char> buf);
  void SetReadDeadline(std::optional<SteadyClock::time_point> deadline);
  // Hands `chunk` over to be encrypted and written; returns once little
  // enough of the connection's answer waits (kQueueBytes), or with `all`
  // once everything handed over is on the socket. ErrClientGone when the
  // connection failed or the request's context ended first.
  Status Send(OutChunk chunk, bool all);
  // An empty buffer, with the capacity of a chunk already sent when there is
  // one: the next chunk is built in it.
  std::string TakeSpare();
  // Returns once `data` is on the socket (upgraded streams).
  Status WriteRaw(std::string data) { return Send({std::move(data)}, true); }
  // Limits of long-lived answers (ResponseWriter::SetWriteLimit, UpgradedStream::SetReadDeadline).
  void SetWriteLimit(std::chrono::nanoseconds limit) { write_limit_ns_ = limit.count(); }
  void SetRawReadDeadline(std::optional<SteadyClock::time_point> d) {
    raw_deadline_ns_ = d ? d->time_since_epoch().count() : 0;
  }
  // Hold: after the handler returns, the connection goes on with `answer`
  // (body bytes framed as chunks when `chunked`); its wake posts to the strand.
  void Hold(std::shared_ptr<HeldAnswer> answer, std::chrono::nanoseconds tick, bool chunked);
  // Stream: after the handler returns, the connection goes on with `answer`.
  void Pull(std::shared_ptr<PulledAnswer> answer, bool chunked);
  // Upgrade: stops watching the socket, so the raw bytes go to the handler.
  Status StopWatch();
  Result<std::size_t> ReadRaw(std::span<char> buf);
  HttpServer::Impl& Server() { return *srv_; }

 private:
  asio::awaitable<void> Run(std::shared_ptr<Conn> self);
  // http_request.cpp: one request; false: close the connection.
  asio::awaitable<bool> Serve1();
  // What to do with the request (HttpServer::Admit), asked on a worker too
  // when the I/O side cannot tell.
  asio::awaitable<Admission> AdmitRequest(const Request& req, bool has_body);
  // The body on the I/O side, until the body deadline (`limit` bytes at
  // most, within the server's read-ahead budget).
  asio::awaitable<BodyAhead> ReadBodyAhead(std::size_t limit);
  void ArmBodyTimer(std::optional<SteadyClock::time_point> deadline);
  // After an answer that leaves the request's body unread: the sending side
  // is shut, and what the client still sends is read and dropped (a bounded
  // time and amount), so its kernel does not reset the connection over the
  // answer before the client read it. The connection closes after.
  asio::awaitable<void> Linger();
  // http_dispatch.cpp: answers `req` (quick, or by the handler on a worker)
  // and goes on with a held or pulled answer; false: close the connection.
  asio::awaitable<bool> Answer(Request req, bool keep_alive);
  // The server's QuickHandler on this strand: the answer's bytes, or none
  // when it left the request to a worker; `failed`: close the connection.
  std::optional<OutChunk> TryQuick(Request& req, bool head, bool& keep_alive, bool& failed);
  void CloseNow();
  void StartWatch();
 public:
  // From the handler's worker: the request's body is all read (nothing of
  // it would be taken for the next request).
  bool BodyDone() const { return !parser_ || parser_->is_done(); }

 private:
  asio::awaitable<void> WaitWake();
  bool ClientLeft() const { return watch_done_ && watch_ec_ && watch_ec_ != asio::error::operation_aborted; }
  // http_streamed.cpp: runs the held answer until it ends, the connection
  // fails or the client leaves.
  asio::awaitable<void> RunHeld();
  // The same for a pulled answer: the next piece is made on a worker while
  // the one before is written.
  asio::awaitable<void> RunPulled();
  // Writes one piece of a held or pulled answer under the write limit.
  asio::awaitable<bool> WriteLimited(OutChunk& chunk);
  // RunHeld's and RunPulled's wait: resumed by ResumeHeld (a wake, a tick,
  // a piece made, the end). No timer is armed per wait: a busy stream waits
  // hundreds of times a second.
  asio::awaitable<void> WaitHeld();
  void ResumeHeld();
  void ArmTick(SteadyClock::time_point at);
  // The write limit of a held answer: one timer per limit period, not one
  // per write; when it fires during a write begun over the limit ago, the
  // connection closes and the write fails.
  void ArmWriteTimer(SteadyClock::time_point at);

  // ---- the way out, in the order handed over: chunks queue in out_, one
  // Drain at a time encrypts them and writes the records.

  // Queues `chunk`; true when the caller must start Drain. Any thread.
  bool Enqueue(OutChunk chunk);
  // On the strand: queues `chunk` (taken; may be empty) and waits until
  // everything queued is written; false when the connection failed. By
  // reference, and callers pass named objects: g++ 12 may destroy a
  // temporary argument of a co_await twice.
  asio::awaitable<bool> WriteNow(OutChunk& chunk);
  asio::awaitable<void> Drain(std::shared_ptr<Conn> self);
  asio::awaitable<boost::system::error_code> WriteRecords();
  // After the handshake: OpenSSL's records go to tls_out_.
  void GatherRecords();
  // At the end of a request: large buffers go back to the allocator.
  void ReleaseBuffers();

  std::shared_ptr<HttpServer::Impl> srv_;
  Strand strand_;
  // Before stream_: OpenSSL's record sink points at it until stream_ is gone.
  std::string tls_out_;  // strand-only: records not written yet
  std::string sending_;  // strand-only: records being written
  Stream stream_;
  beast::flat_buffer buffer_;
  asio::steady_timer body_timer_;  // the read deadline of the current body
  asio::steady_timer wake_;        // the coroutine waits on it while a worker runs the handler
  const std::uint64_t id_;
  const std::string remote_;
  Context ctx_;  // ends when the connection does
  CancelFunc cancel_;

  // Strand-only state.
  bool idle_ = true;
  bool closed_ = false;
  std::optional<http::request_parser<http::buffer_body>> parser_;
  bool body_timed_out_ = false;
  std::optional<SteadyClock::time_point> body_deadline_;
  Admission admission_;  // of the current request
  bool watching_ = false;  // a read that notices the client leaving is pending
  bool watch_done_ = false;
  boost::system::error_code watch_ec_;
  std::shared_ptr<OpState> unwatched_;  // an upgrade waiting for the watch to end
  bool handler_done_ = false;

  // A held answer, set by the handler's worker before it returns (so seen
  // on the strand once handler_done_ is), run by RunHeld.
  struct Held {
    std::shared_ptr<HeldAnswer> answer;
    std::chrono::nanoseconds tick{};
    bool chunked = false;
    // Set by a wake, cleared by the pull it leads to: wakes meanwhile post nothing.
    std::shared_ptr<std::atomic<bool>> woken = std::make_shared<std::atomic<bool>>(false);
  };
  std::optional<Held> held_;
  // A pulled answer, set like held_, run by RunPulled.
  struct Pulled {
    std::shared_ptr<PulledAnswer> answer;
    bool chunked = false;
  };
  std::optional<Pulled> pulled_;
  std::optional<asio::any_completion_handler<void()>> held_waiter_;
  asio::steady_timer tick_timer_;
  asio::steady_timer write_timer_;
  bool tick_due_ = false;
  bool held_writing_ = false;
  bool write_timer_armed_ = false;
  SteadyClock::time_point write_started_;

  Context req_ctx_;
  CancelFunc req_cancel_;

  std::mutex out_mu_;  // guards the fields below
  std::condition_variable out_cv_;  // a sender waits here for room or for the end
  std::deque<OutChunk> out_;        // handed over, not encrypted yet (the front may be in part)
  std::size_t out_bytes_ = 0;       // in out_
  bool draining_ = false;           // a Drain runs; it clears this when out_ is empty
  std::optional<std::string> out_failed_;  // why the way out closed; nothing more is taken
  std::string spare_;
  std::atomic<std::int64_t> write_limit_ns_{0};   // 0: none
  std::atomic<std::int64_t> raw_deadline_ns_{0};  // steady clock; 0: none
};

}  // namespace orvane::api::wire
