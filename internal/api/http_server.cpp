/*
 * Accepts TLS connections and moves their bytes, with one coroutine per connection on its own
 * strand and handlers on a worker pool. Serve passes each accepted descriptor to Impl::Start,
 * which registers a Conn whose Run does the handshake and then loops over requests. Answers from a
 * worker (Send) or from the coroutine (WriteNow) meet in one queue under out_mu_, which a single
 * Drain at a time seals into records and writes. Impl's mu guards the connection table and the
 * handler count, and its condition variable `changed` tells Shutdown when either moves. Shutdown
 * relies on that order: stop accepting, close connections, then wait for handlers.
 */
#include "internal/api/http_server.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "internal/api/http_conn.hpp"
#include "internal/base/log.hpp"
#include "internal/net/listener.hpp"
#include "internal/net/runtime.hpp"

namespace orvane::api {

using namespace wire;
namespace ssl = asio::ssl;
using asio::ip::tcp;

namespace {

// Where OpenSSL puts a connection's records once its handshake is done: the
// end of a string the connection owns, sent with one write for many
// records. Asio's stream hands OpenSSL a 17 KiB pipe instead, so each of its
// socket writes carried one record (bench/recordings_bench.cpp, BM_Export).
BIO_METHOD* AppendBioMethod() {
  // Built once, on first use, and shared by all connections; what differs per connection is the
  // string set with BIO_set_data.
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "orvane records");
    // Takes all n bytes every time, so OpenSSL never sees a short write or a request to retry.
    BIO_meth_set_write_ex(m, [](BIO* b, const char* data, std::size_t n, std::size_t* written) {
      static_cast<std::string*>(BIO_get_data(b))->append(data, n);
      *written = n;
      return 1;
    });
    // OpenSSL flushes its write BIO and treats 0 as failure, so the flush must report success
    // though there is nothing to do.
    BIO_meth_set_ctrl(m, [](BIO*, int cmd, long, void*) -> long { return cmd == BIO_CTRL_FLUSH ? 1 : 0; });
    return m;
  }();
  return method;
}

}  // namespace

// The order of the worker counts and patience values is the pool's lane numbering, which Busy
// relies on when it casts a Lane to an index.
HttpServer::Impl::Impl(net::Runtime& r, std::shared_ptr<ssl_ctx_st> t, HttpHandler h, Options o)
    : runtime(r), tls_settings(std::move(t)), handler(std::move(h)), options(o),
      pool({o.busy_workers, o.camera_workers, o.password_workers, o.piece_workers}, o.max_workers,
           {std::chrono::milliseconds(0), std::chrono::milliseconds(0), std::chrono::milliseconds(0),
            o.piece_patience}) {
  SSL_CTX_up_ref(tls_settings.get());  // Asio's context takes over one reference
  tls = std::make_unique<ssl::context>(tls_settings.get());
}

void HttpServer::Impl::ErrorLog(std::string message) {
  if (error_log) error_log(message);
  else LogLine(message);
}

void HttpServer::Impl::Remove(std::uint64_t id) {
  std::lock_guard lock(mu);
  conns.erase(id);
  changed.notify_all();
}

// Counts the handler before it is submitted, so Shutdown cannot see zero while a job is still
// queued. The job takes its count back when it ends; if the pool refuses it, Run does so itself
// and returns false.
bool HttpServer::Impl::Run(int lane, std::vector<LaneShare> shares, std::function<void()> job) {
  {
    std::lock_guard lock(mu);
    ++handlers_running;
  }
  const bool queued = pool.Submit(lane, std::move(shares), [this, job = std::move(job)] {
    job();
    std::lock_guard lock(mu);
    --handlers_running;
    changed.notify_all();
  });
  if (!queued) {
    std::lock_guard lock(mu);
    --handlers_running;
    changed.notify_all();
  }
  return queued;
}

// Claims n bytes of the shared budget, or nothing at all. With a budget of 1,048,576 and bodies of
// 300,000, three fit (900,000) and a fourth would make 1,200,000, so it gets false. A failed
// exchange reloads `held`, so the limit is checked again against the new total.
bool HttpServer::Impl::Reserve(std::size_t n) {
  std::size_t held = read_ahead.load();
  do {
    if (held + n > options.read_ahead_budget) return false;
  } while (!read_ahead.compare_exchange_weak(held, held + n));
  return true;
}

namespace wire {

void OpState::Finish(boost::system::error_code e, std::size_t n) {
  std::lock_guard lock(mu);
  ec = e;
  bytes = n;
  done = true;
  cv.notify_all();
}

// True once the operation has finished, false when the context was cancelled first. The callback
// takes mu before notifying, so the wake cannot fall between the waiter's check and its sleep.
// `lock` is declared after `reg` and so is released before the registration goes.
bool OpState::Wait(const Context& ctx) {
  auto reg = ctx.OnCancel([this] {
    std::lock_guard lock(mu);
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return done || ctx.Done(); });
  return done;
}

// Tells three endings apart: true means finished; false with timed_out set means the deadline
// passed; false without it means the context was cancelled. Without a deadline it is a plain Wait.
bool OpState::WaitUntil(const Context& ctx, std::optional<SteadyClock::time_point> deadline, bool& timed_out) {
  timed_out = false;
  if (!deadline) return Wait(ctx);
  auto reg = ctx.OnCancel([this] {
    std::lock_guard lock(mu);
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  if (!cv.wait_until(lock, *deadline, [&] { return done || ctx.Done(); })) timed_out = true;
  return done;
}

Conn::Conn(std::shared_ptr<HttpServer::Impl> srv, Socket socket, std::uint64_t id, std::string remote)
    : srv_(std::move(srv)), strand_(socket.get_executor()),
      stream_(beast::basic_stream<tcp, Strand>(std::move(socket)), *srv_->tls), body_timer_(strand_), wake_(strand_),
      id_(id), remote_(std::move(remote)), tick_timer_(strand_), write_timer_(strand_) {
  std::tie(ctx_, cancel_) = WithCancel(Background());
}

void Conn::Start() { asio::co_spawn(strand_, Run(shared_from_this()), asio::detached); }

// May be called from any thread: idle_ and the stream belong to the strand, so the decision is
// posted there. Without `force`, a connection in the middle of a request is left to finish it.
void Conn::Close(bool force) {
  asio::post(strand_, [self = shared_from_this(), force] {
    if (force || self->idle_) self->CloseNow();
  });
}

// Runs on the strand. Several paths lead here (Close, a failed Drain, the end of Run), and closed_
// lets the first one do the work.
void Conn::CloseNow() {
  if (closed_) return;
  closed_ = true;
  cancel_();
  boost::system::error_code ignored;
  beast::get_lowest_layer(stream_).socket().shutdown(tcp::socket::shutdown_both, ignored);
  beast::get_lowest_layer(stream_).socket().cancel(ignored);
  body_timer_.cancel();
  tick_timer_.cancel();
  write_timer_.cancel();
  // A held answer waiting for its next wake or tick; posted, as CloseNow
  // may run inside the answer's own steps.
  asio::post(strand_, [self = shared_from_this()] { self->ResumeHeld(); });
}

asio::awaitable<void> Conn::Run(std::shared_ptr<Conn> self) {
  (void)self;  // keeps the connection alive while the coroutine runs
  auto& tcp_stream = beast::get_lowest_layer(stream_);
  tcp_stream.expires_after(srv_->options.header_timeout);
  auto [hec] = co_await stream_.async_handshake(ssl::stream_base::server, kTuple);
  if (hec) {
    if (hec != asio::error::eof && hec != asio::error::operation_aborted)
      srv_->ErrorLog(fmt::format("http: TLS handshake error from {}: {}", remote_, hec.message()));
  } else {
    // Only after the handshake, which still needs Asio's own pipe to get its messages to the
    // socket.
    GatherRecords();
    bool first = true;
    while (!closed_) {
      // Idle until the next request's first byte.
      idle_ = true;
      // idle_ is set before closing is read, while Shutdown sets closing before it posts
      // Close(false). So either that Close finds the connection idle and closes it, or this check
      // sees the flag on the next pass.
      if (srv_->closing.load()) break;
      // Bytes of a next request that came along with the last one are served without another read.
      if (buffer_.size() == 0) {
        tcp_stream.expires_after(first ? srv_->options.header_timeout : srv_->options.idle_timeout);
        auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(4096), kTuple);
        if (ec) break;
        buffer_.commit(n);
      }
      first = false;
      idle_ = false;
      if (!co_await Serve1()) break;
    }
  }
  // Ends the request context and the timers before Remove takes the entry out of the table, which
  // is what Shutdown waits for.
  CloseNow();
  // A close_notify is polite but not awaited: the peer may be gone.
  srv_->Remove(id_);
}

// The timer never expires by itself; cancelling wake_ ends the wait. A cancel reaches only a wait
// already begun, so callers test their condition on the strand just before and again after.
asio::awaitable<void> Conn::WaitWake() {
  wake_.expires_at(asio::steady_timer::time_point::max());
  co_await wake_.async_wait(kTuple);
}

void Conn::GatherRecords() {
  BIO* bio = BIO_new(AppendBioMethod());
  // The BIO only borrows tls_out_; the SSL object takes over the BIO itself below.
  BIO_set_data(bio, &tls_out_);
  BIO_set_init(bio, 1);
  // Reads keep Asio's pipe; every write from now on goes through Drain,
  // whole: a record never waits for room in a pipe.
  SSL_set0_wbio(stream_.native_handle(), bio);
  SSL_clear_mode(stream_.native_handle(), SSL_MODE_ENABLE_PARTIAL_WRITE);
}

// True means that the caller must now start Drain. Setting draining_ under the lock keeps it to
// one Drain at a time. False means that one is running, that there is nothing to send, or that the
// connection has failed, so callers check out_failed_ themselves.
bool Conn::Enqueue(OutChunk chunk) {
  std::lock_guard lock(out_mu_);
  if (out_failed_) return false;
  if (chunk.size() > 0) {
    out_bytes_ += chunk.size();
    out_.push_back(std::move(chunk));
  }
  if (draining_ || out_.empty()) return false;
  draining_ = true;
  return true;
}

// Blocks the calling thread until the queue has room or, with `all`, until Drain has ended. It
// must not run on the strand, which Drain needs to make progress.
Status Conn::Send(OutChunk chunk, bool all) {
  if (req_ctx_.Done()) return Fail(ErrClientGone);
  // A long-lived answer with a write limit waits until each write is on the
  // socket, so a client that stopped reading is found within the limit
  // rather than once a queue's worth of small notices piled up.
  const std::int64_t limit_ns = write_limit_ns_.load();
  if (limit_ns > 0) all = true;
  if (Enqueue(std::move(chunk))) asio::co_spawn(strand_, Drain(shared_from_this()), asio::detached);
  // One chunk of any size may stay queued, so a sender can prepare the next while it goes out;
  // beyond one, the total must fit in kQueueBytes.
  auto ready = [&] { return out_failed_ || (all ? !draining_ : out_.size() <= 1 || out_bytes_ <= kQueueBytes); };
  {
    std::unique_lock lock(out_mu_);
    if (!ready()) {
      // The cancel callback locks out_mu_, so it is registered with the mutex free. The wait tests
      // ready() again, so a change in between is not lost.
      lock.unlock();
      auto reg = req_ctx_.OnCancel([this] {
        std::lock_guard l(out_mu_);
        out_cv_.notify_all();
      });
      lock.lock();
      const auto done = [&] { return ready() || req_ctx_.Done(); };
      if (limit_ns <= 0) {
        out_cv_.wait(lock, done);
      } else if (!out_cv_.wait_for(lock, std::chrono::nanoseconds(limit_ns), done)) {
        lock.unlock();
        Close(true);  // the records still queued go with the socket
        return Fail(WrapAs(ErrClientGone, "write timed out"));
      }
      if (!ready()) {
        lock.unlock();
        return Fail(ErrClientGone);
      }
    }
    if (out_failed_) return Fail(WrapAs(ErrClientGone, *out_failed_));
  }
  return {};
}

std::string Conn::TakeSpare() {
  std::lock_guard lock(out_mu_);
  return std::move(spare_);
}

// The coroutine's counterpart of Send: it suspends instead of blocking. If Enqueue refused because
// the connection failed, the loop ends at once when no Drain runs, and the result is false.
asio::awaitable<bool> Conn::WriteNow(OutChunk& chunk) {
  if (Enqueue(std::move(chunk))) {
    const std::shared_ptr<Conn> self = shared_from_this();
    co_await Drain(self);
  } else {
    // A Drain a worker started: it wakes this coroutine when it ends.
    for (;;) {
      {
        std::lock_guard lock(out_mu_);
        if (!draining_) break;
      }
      co_await WaitWake();
    }
  }
  std::lock_guard lock(out_mu_);
  co_return !out_failed_;
}

// Seals queued plaintext into tls_out_ and writes it when a batch is full or the queue runs empty.
// Sealing happens outside out_mu_, so senders can queue more meanwhile.
asio::awaitable<void> Conn::Drain(std::shared_ptr<Conn> self) {
  (void)self;  // keeps the connection alive while it runs
  SSL* ssl = stream_.native_handle();
  boost::system::error_code ec;
  while (!ec) {
    OutChunk* chunk = nullptr;
    {
      std::lock_guard lock(out_mu_);
      // The front stays put, and is Drain's alone: senders push behind it.
      if (!out_.empty()) chunk = &out_.front();
    }
    if (!chunk) {
      if (!tls_out_.empty()) {
        ec = co_await WriteRecords();
        continue;  // more may have been handed over meanwhile
      }
      // A sender may have queued since the look above. Checking again and clearing draining_ under
      // one lock means that a chunk is either seen here or makes its sender start a new Drain.
      std::lock_guard lock(out_mu_);
      if (!out_.empty()) continue;
      draining_ = false;
      break;
    }
    while (chunk && tls_out_.size() < kTlsBatchBytes) {
      // At least 1, as Enqueue queues no empty chunk. The size is tested before sealing, so the
      // records can pass kTlsBatchBytes by about one more batch.
      const std::size_t n = std::min(chunk->size(), kTlsBatchBytes);
      std::size_t done = 0;
      if (SSL_write_ex(ssl, chunk->data.data() + chunk->offset, n, &done) != 1) {
        ERR_clear_error();  // the thread's queue is shared with every stream it serves
        ec = asio::error::broken_pipe;
        break;
      }
      chunk->offset += done;
      std::lock_guard lock(out_mu_);
      out_bytes_ -= done;
      if (chunk->size() == 0) {
        // Keeps the larger of the two buffers for TakeSpare to hand out again.
        if (chunk->data.capacity() > spare_.capacity()) {
          spare_ = std::move(chunk->data);
          spare_.clear();
        }
        out_.pop_front();
        chunk = nullptr;
      }
      out_cv_.notify_all();  // sealed plaintext makes room for the sender
    }
    if (!ec && tls_out_.size() >= kTlsBatchBytes) ec = co_await WriteRecords();
  }
  if (ec) {
    {
      std::lock_guard lock(out_mu_);
      // Stays set for good: later Enqueue calls refuse their chunks, and waiting senders get this
      // message in their error.
      out_failed_ = ec.message();
      out_.clear();
      out_bytes_ = 0;
      draining_ = false;
    }
    CloseNow();
  }
  {
    // draining_ is false by now: this wakes senders waiting for the whole queue, and the cancel
    // below wakes a WriteNow that was waiting for this Drain.
    std::lock_guard lock(out_mu_);
    out_cv_.notify_all();
  }
  wake_.cancel();
}

// Writes the records gathered so far; new ones (an alert while reading)
// gather in the other buffer meanwhile.
asio::awaitable<boost::system::error_code> Conn::WriteRecords() {
  // Swaps the contents, not the objects, so the BIO's pointer to tls_out_ stays valid and
  // `sending_` does not change under the write.
  std::swap(tls_out_, sending_);
  auto [ec, n] = co_await asio::async_write(beast::get_lowest_layer(stream_), asio::buffer(sending_), kTuple);
  sending_.clear();
  co_return ec;
}

// Assigns new strings because clear() would keep the memory. Not to be called during WriteRecords,
// whose write reads from sending_; tls_out_ is spared while it holds unsent records.
void Conn::ReleaseBuffers() {
  if (tls_out_.empty() && tls_out_.capacity() > kKeepBufferBytes) tls_out_ = std::string();
  if (sending_.capacity() > kKeepBufferBytes) sending_ = std::string();
  std::lock_guard lock(out_mu_);
  if (spare_.capacity() > kKeepBufferBytes) spare_ = std::string();
}

}  // namespace wire

// Takes over fd: it is closed here if the socket cannot adopt it, and by the socket afterwards.
void HttpServer::Impl::Start(int fd) {
  sockaddr_storage local{}, peer{};
  socklen_t llen = sizeof local, plen = sizeof peer;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &llen);
  ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen);
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  auto strand = asio::make_strand(runtime.Io());
  Socket socket(strand);
  boost::system::error_code ec;
  socket.assign(local.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  std::shared_ptr<Conn> conn;
  {
    // Shutdown sets shutting_down under the same lock, so no connection can join the table after
    // it has collected the ones to close.
    std::lock_guard lock(mu);
    if (shutting_down || conns.size() >= options.max_connections) return;  // the socket closes here
    const auto id = next_id++;
    conn = std::make_shared<Conn>(shared_from_this(), std::move(socket), id, net::SockAddrText(peer));
    // The table does not keep the connection alive; the running coroutine does, and Run removes
    // the entry by its id.
    conns[id] = conn;
  }
  conn->Start();
}

HttpServer::HttpServer(net::Runtime& runtime, std::shared_ptr<ssl_ctx_st> tls, HttpHandler handler, Options options)
    : impl_(std::make_shared<Impl>(runtime, std::move(tls), std::move(handler), options)) {}

// Handlers must have returned before the pool stops. A grace of 0 forces whatever is still open
// right away.
HttpServer::~HttpServer() {
  (void)Shutdown(std::chrono::nanoseconds(0));
  impl_->pool.Stop();
}

Status HttpServer::Serve(net::Listener& listener) {
  Impl& s = *impl_;
  auto [ctx, cancel] = WithCancel(Background());
  {
    std::lock_guard lock(s.mu);
    if (s.shutting_down) return Fail(ErrServerClosed);
    // The hooks are copied here, so changing the public members later has no effect on this run.
    s.error_log = ErrorLog;
    s.quick = Quick;
    s.admit = Admit;
    s.listener = &listener;
    s.cancel_accept = cancel;
  }
  for (;;) {
    auto fd = listener.Accept(ctx);
    if (!fd) {
      {
        std::lock_guard lock(s.mu);
        if (s.shutting_down) {
          s.listener = nullptr;
          s.changed.notify_all();
          return Fail(ErrServerClosed);
        }
      }
      if (Is(fd.error(), net::ErrListenerClosed)) {
        std::lock_guard lock(s.mu);
        s.listener = nullptr;
        s.changed.notify_all();
        return Fail(fd.error());
      }
      // Waits on the context, so that Shutdown's cancel can cut the pause short.
      ctx.Wait(std::chrono::milliseconds(10));
      continue;
    }
    s.Start(*fd);
  }
}

Status HttpServer::Shutdown(std::chrono::nanoseconds grace) {
  Impl& s = *impl_;
  std::vector<std::shared_ptr<Conn>> conns;
  {
    std::unique_lock lock(s.mu);
    if (!s.shutting_down) {
      s.shutting_down = true;
      s.closing = true;
      if (s.listener) (void)s.listener->Close();
      if (s.cancel_accept) s.cancel_accept();
    }
    // Serve returns before Shutdown does.
    s.changed.wait(lock, [&] { return s.listener == nullptr; });
    // Takes owning references under the lock so that Close can be called without it.
    for (auto& [id, weak] : s.conns)
      if (auto c = weak.lock()) conns.push_back(c);
  }
  for (auto& c : conns) c->Close(false);
  conns.clear();
  std::unique_lock lock(s.mu);
  // Decides the result: connections that had to be forced give ErrDeadlineExceeded even if they
  // are all gone by the end.
  const bool all_done = s.changed.wait_for(lock, grace, [&] { return s.conns.empty(); });
  if (!all_done) {
    for (auto& [id, weak] : s.conns)
      if (auto c = weak.lock()) conns.push_back(c);
    lock.unlock();
    for (auto& c : conns) c->Close(true);
    conns.clear();
    lock.lock();
  }
  // Handlers of forced connections see their context cancelled; they return soon.
  s.changed.wait(lock, [&] { return s.handlers_running == 0; });
  // Handlers are waited for without limit, as they use this object; the connections' own last
  // steps get at most 5 s.
  s.changed.wait_for(lock, std::chrono::seconds(5), [&] { return s.conns.empty(); });
  if (!all_done) return Fail(ErrDeadlineExceeded);
  return {};
}

std::size_t HttpServer::ConnectionCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->conns.size();
}

std::size_t HttpServer::ReadAheadBytes() const { return impl_->read_ahead.load(); }

int HttpServer::Busy(Lane lane) const { return impl_->pool.Busy(static_cast<int>(lane)); }

}  // namespace orvane::api
