#include "internal/api/http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <fmt/format.h>

#include "internal/base/log.hpp"
#include "internal/base/text.hpp"
#include "internal/net/listener.hpp"
#include "internal/net/runtime.hpp"

namespace orvane::api {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using Strand = asio::strand<asio::io_context::executor_type>;
using Socket = asio::basic_stream_socket<tcp, Strand>;
using Stream = beast::ssl_stream<beast::basic_stream<tcp, Strand>>;
using SteadyClock = std::chrono::steady_clock;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

namespace {

// The handler workers. At most `busy` ordinary handlers run at once (they
// share the store, argon2 and the CPU); a handler that turns into a
// long-lived answer (its first Flush) gives its slot back and keeps its
// thread, and the pool starts another thread for the next request. Idle
// threads beyond `busy` end after a minute.
class Pool {
 public:
  Pool(int busy, int max) : busy_max_(std::max(1, busy)), max_(std::max(busy_max_, max)) {}
  ~Pool() { Stop(); }

  void Submit(std::function<void()> job) {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
    MaybeSpawnLocked();
    cv_.notify_one();
  }

  // From a job: it will hold its thread for long; its slot goes to others.
  void Detach() {
    if (current_ != this || !holding_slot_) return;
    holding_slot_ = false;
    std::lock_guard lock(mu_);
    --busy_;
    MaybeSpawnLocked();
    cv_.notify_one();
  }

  void Stop() {
    std::list<Entry> threads;
    {
      std::lock_guard lock(mu_);
      stop_ = true;
      cv_.notify_all();
      threads.splice(threads.end(), threads_);
    }
    for (auto& e : threads)
      if (e.thread.joinable()) e.thread.join();
  }

 private:
  struct Entry {
    std::thread thread;
    bool finished = false;
  };
  void MaybeSpawnLocked() {
    if (stop_ || jobs_.empty() || busy_ >= busy_max_ || idle_ > 0 || running_ >= max_) return;
    for (auto it = threads_.begin(); it != threads_.end();) {
      if (it->finished) {
        it->thread.join();
        it = threads_.erase(it);
      } else {
        ++it;
      }
    }
    ++running_;
    auto& entry = threads_.emplace_back();
    entry.thread = std::thread([this, &entry] { Work(entry); });
  }
  void Work(Entry& entry) {
    current_ = this;
    std::unique_lock lock(mu_);
    for (;;) {
      ++idle_;
      const bool got = cv_.wait_for(lock, std::chrono::seconds(60),
                                    [&] { return stop_ || (!jobs_.empty() && busy_ < busy_max_); });
      --idle_;
      if (stop_) break;
      if (got) {
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        ++busy_;
        holding_slot_ = true;
        lock.unlock();
        job();
        lock.lock();
        if (holding_slot_) --busy_;
        holding_slot_ = false;
        if (!jobs_.empty()) cv_.notify_one();
        continue;
      }
      if (running_ > busy_max_) break;
    }
    --running_;
    entry.finished = true;
  }

  static thread_local Pool* current_;
  static thread_local bool holding_slot_;
  const int busy_max_, max_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::list<Entry> threads_;
  int idle_ = 0, running_ = 0, busy_ = 0;
  bool stop_ = false;
};
thread_local Pool* Pool::current_ = nullptr;
thread_local bool Pool::holding_slot_ = false;

// The result of one operation handed from a worker to a connection's strand.
struct OpState {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  boost::system::error_code ec;
  std::size_t bytes = 0;
  std::vector<char> data;

  void Finish(boost::system::error_code e, std::size_t n) {
    std::lock_guard lock(mu);
    ec = e;
    bytes = n;
    done = true;
    cv.notify_all();
  }
  // False when `ctx` ended first.
  bool Wait(const Context& ctx) {
    auto reg = ctx.OnCancel([this] {
      std::lock_guard lock(mu);
      cv.notify_all();
    });
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return done || ctx.Done(); });
    return done;
  }
  // The same, also giving up at `deadline` (none: never); `timed_out` says which.
  bool WaitUntil(const Context& ctx, std::optional<SteadyClock::time_point> deadline, bool& timed_out) {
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
};

// A piece of an answer on its way out: the bytes of `data` from `offset` on.
// The room before `offset` lets a chunk's size line go in front of its body
// without moving the body.
struct OutChunk {
  std::string data;
  std::size_t offset = 0;
  std::size_t size() const { return data.size() - offset; }
};

// Plaintext given to SSL_write at a time, and the most ciphertext gathered
// before a socket write: 16 records of 16 KiB, one send for a quarter MiB.
constexpr std::size_t kTlsBatchBytes = 256 * 1024;
// A worker that hands over a chunk goes on while at most this much of the
// other chunks of its connection waits (one chunk of any size may always be
// in flight, so the next is prepared while this one is encrypted and sent).
constexpr std::size_t kQueueBytes = 512 * 1024;
// Buffers larger than this are given back when a request ends, so idle
// keep-alive connections hold little.
constexpr std::size_t kKeepBufferBytes = 64 * 1024;

// Where OpenSSL puts a connection's records once its handshake is done: the
// end of a string the connection owns, sent with one write for many
// records. Asio's stream hands OpenSSL a 17 KiB pipe instead, so each of its
// socket writes carried one record (bench/recordings_bench.cpp, BM_Export).
BIO_METHOD* AppendBioMethod() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "orvane records");
    BIO_meth_set_write_ex(m, [](BIO* b, const char* data, std::size_t n, std::size_t* written) {
      static_cast<std::string*>(BIO_get_data(b))->append(data, n);
      *written = n;
      return 1;
    });
    BIO_meth_set_ctrl(m, [](BIO*, int cmd, long, void*) -> long { return cmd == BIO_CTRL_FLUSH ? 1 : 0; });
    return m;
  }();
  return method;
}

}  // namespace

class Conn;

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
  Impl(net::Runtime& r, std::shared_ptr<ssl_ctx_st> t, HttpHandler h, Options o)
      : runtime(r), tls_settings(std::move(t)), handler(std::move(h)), options(o),
        pool(o.busy_workers, o.max_workers) {
    SSL_CTX_up_ref(tls_settings.get());  // Asio's context takes over one reference
    tls = std::make_unique<ssl::context>(tls_settings.get());
  }

  net::Runtime& runtime;
  std::shared_ptr<ssl_ctx_st> tls_settings;
  std::unique_ptr<ssl::context> tls;
  HttpHandler handler;
  Options options;
  std::function<void(std::string_view)> error_log;
  QuickHandler quick;
  Pool pool;
  std::atomic<bool> closing{false};  // shutting_down, read without the lock on every request

  std::mutex mu;  // guards the fields below
  std::condition_variable changed;
  std::map<std::uint64_t, std::weak_ptr<Conn>> conns;
  std::uint64_t next_id = 1;
  int handlers_running = 0;
  net::Listener* listener = nullptr;
  CancelFunc cancel_accept;
  bool shutting_down = false;

  void ErrorLog(std::string message) {
    if (error_log) error_log(message);
    else LogLine(message);
  }
  void Start(int fd);
  void Remove(std::uint64_t id) {
    std::lock_guard lock(mu);
    conns.erase(id);
    changed.notify_all();
  }
};

// One connection: its coroutine runs on its strand; the handler of its
// current request runs on a worker and reaches the socket through the strand.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(std::shared_ptr<HttpServer::Impl> srv, Socket socket, std::uint64_t id, std::string remote)
      : srv_(std::move(srv)), strand_(socket.get_executor()),
        stream_(beast::basic_stream<tcp, Strand>(std::move(socket)), *srv_->tls), body_timer_(strand_), wake_(strand_),
        id_(id), remote_(std::move(remote)), tick_timer_(strand_), write_timer_(strand_) {
    std::tie(ctx_, cancel_) = WithCancel(Background());
  }

  void Start() {
    asio::co_spawn(strand_, Run(shared_from_this()), asio::detached);
  }

  // From any thread: closes an idle connection now, or every connection when `force`.
  void Close(bool force) {
    asio::post(strand_, [self = shared_from_this(), force] {
      if (force || self->idle_) self->CloseNow();
    });
  }

  // ---- called from the worker running the handler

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
  // Upgrade: stops watching the socket, so the raw bytes go to the handler.
  Status StopWatch();
  Result<std::size_t> ReadRaw(std::span<char> buf);
  const Context& RequestContext() const { return req_ctx_; }

 private:
  asio::awaitable<void> Run(std::shared_ptr<Conn> self);
  asio::awaitable<bool> Serve1();  // one request; false: close the connection
  // The server's QuickHandler on this strand: the answer's bytes, or none
  // when it left the request to a worker; `failed`: close the connection.
  std::optional<OutChunk> TryQuick(Request& req, bool head, bool& keep_alive, bool& failed);
  void CloseNow() {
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
  void StartWatch();
  asio::awaitable<void> WaitWake();
  // Runs the held answer until it ends, the connection fails or the client leaves.
  asio::awaitable<void> RunHeld();
  // RunHeld's wait: resumed by ResumeHeld (a wake, its tick, the end). No
  // timer is armed per wait: a busy stream waits hundreds of times a second.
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
  bool continue_pending_ = false;  // "Expect: 100-continue" not answered yet
  bool watching_ = false;          // a read that notices the client leaving is pending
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

namespace {

// The body of the current request, read by the handler from its worker.
class ConnBody final : public BodySource {
 public:
  explicit ConnBody(std::shared_ptr<Conn> conn) : conn_(std::move(conn)) {}
  Result<std::size_t> Read(std::span<char> buf) override { return conn_->ReadBody(buf); }
  void SetReadDeadline(std::optional<SteadyClock::time_point> d) override { conn_->SetReadDeadline(d); }

 private:
  std::shared_ptr<Conn> conn_;
};

bool NoBodyStatus(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

// A field that would break the head's framing (a line break, or a colon in
// the name) is left out. One pass over each text: find_first_of with a set
// calls memchr once per character, about 500 calls for a dozen headers.
bool UnsafeField(std::string_view name, std::string_view value) {
  for (const char c : name)
    if (c == '\r' || c == '\n' || c == ':') return true;
  for (const char c : value)
    if (c == '\r' || c == '\n') return true;
  return false;
}

// The handler's answer: buffered until the handler returns, Flush, or 64 KiB.
// A flushed buffer is handed to the connection as it is (no copy): the body
// is gathered after kRoom spare bytes, where the chunk's size line goes.
class ConnWriter final : public ResponseWriter {
 public:
  // `quick`: for a QuickHandler on the connection's own strand, where
  // nothing may wait for the connection: Flush only buffers, Upgrade fails.
  ConnWriter(Conn& conn, Pool& pool, bool head, int version, bool& keep_alive, bool quick = false)
      : conn_(conn), pool_(pool), head_(head), version_(version), keep_alive_(keep_alive), quick_(quick) {}

  Headers& Header() override { return header_; }
  void WriteHeader(int status) override {
    if (status_ != 0) return;
    status_ = status < 100 || status > 999 ? 500 : status;
    sent_header_ = header_;
  }
  Status Write(std::string_view data) override {
    if (status_ == 0) WriteHeader(200);
    if (failed_) return Fail(*failed_);
    if (NoBodyStatus(status_)) return {};
    written_ += data.size();
    if (head_) return {};
    if (body_.empty()) body_.assign(kRoom, ' ');
    body_.append(data);
    if (body_.size() - kRoom >= 64 * 1024) return Flush();
    return {};
  }
  Status Flush() override { return FlushOut(true); }
  Status Hold(const Context& ctx, std::shared_ptr<HeldAnswer> answer, std::chrono::nanoseconds tick) override {
    (void)ctx;  // the connection's own context governs the held answer
    if (quick_ || upgraded_ || held_) return Fail(ErrNotUpgradable);
    // The handler returns right after: its slot is not given away.
    if (auto s = FlushOut(false); !s) return s;
    if (head_ || NoBodyStatus(status_)) return {};  // no body to go on with
    held_ = true;
    conn_.Hold(std::move(answer), tick, chunked_);
    return {};
  }
  Status FlushOut(bool detach) {
    if (status_ == 0) WriteHeader(200);
    if (failed_) return Fail(*failed_);
    if (quick_) return {};
    if (!streaming_) {
      streaming_ = true;
      if (detach) pool_.Detach();  // a long-lived answer: its worker slot goes to other requests
      const bool has_length = sent_header_.Has("Content-Length");
      chunked_ = !has_length && !head_ && !NoBodyStatus(status_) && version_ >= 11;
      if (!has_length && !chunked_ && !head_ && !NoBodyStatus(status_)) keep_alive_ = false;  // ends at close
      std::string head = Head(chunked_ ? "Transfer-Encoding: chunked\r\n" : "");
      if (BodySize() < 16 * 1024) {
        // One record for a small first piece, as the events' first answer.
        OutChunk body = TakeBody(false);
        head.append(body.data, body.offset);
        return Send({std::move(head)});
      }
      if (auto s = Send({std::move(head)}); !s) return s;
    }
    if (BodySize() == 0) return {};
    return Send(TakeBody(false));
  }
  // After the handler returned: the bytes not sent yet, which the
  // connection writes itself (the worker does not wait for them).
  Result<OutChunk> Finish() {
    if (status_ == 0) WriteHeader(200);
    if (failed_) return Fail(*failed_);
    if (upgraded_ || held_) return OutChunk{};  // a held answer ends its own chunks
    if (!streaming_) {
      std::string length;
      if (!NoBodyStatus(status_) && !sent_header_.Has("Content-Length"))
        length = fmt::format("Content-Length: {}\r\n", written_);
      std::string out = Head(length);
      if (!body_.empty()) out.append(body_, kRoom);
      body_.clear();
      return OutChunk{std::move(out)};
    }
    return TakeBody(true);
  }
  Result<UpgradedStream*> Upgrade() override {
    if (quick_ || status_ != 0 || streaming_) return Fail(ErrNotUpgradable);
    status_ = 101;
    sent_header_ = header_;
    streaming_ = true;
    keep_alive_ = false;  // after the handler, the connection is done
    pool_.Detach();
    if (auto s = conn_.StopWatch(); !s) return Fail(s.error());
    std::string head = fmt::format("HTTP/1.1 101 {}\r\n", StatusText(101));
    for (const auto& [k, v] : sent_header_.All()) {
      if (UnsafeField(k, v)) continue;
      head += k + ": " + v + "\r\n";
    }
    head += "\r\n";
    if (auto s = conn_.Send({std::move(head)}, true); !s) {
      failed_ = s.error();
      return Fail(s.error());
    }
    upgraded_ = std::make_unique<Raw>(conn_);
    return upgraded_.get();
  }
  void SetWriteLimit(std::chrono::nanoseconds limit) override { conn_.SetWriteLimit(limit); }
  int status() const { return status_; }

 private:
  // Room for the longest size line ("ffffffffffffffff\r\n").
  static constexpr std::size_t kRoom = 18;

  class Raw final : public UpgradedStream {
   public:
    explicit Raw(Conn& c) : c_(c) {}
    Result<std::size_t> Read(std::span<char> buf) override { return c_.ReadRaw(buf); }
    Status Write(std::string_view data) override { return c_.WriteRaw(std::string(data)); }
    void SetReadDeadline(std::optional<SteadyClock::time_point> d) override { c_.SetRawReadDeadline(d); }

   private:
    Conn& c_;
  };

  std::size_t BodySize() const { return body_.empty() ? 0 : body_.size() - kRoom; }
  // The body gathered so far as one piece of a streamed answer (framed when
  // chunked; with `last`, followed by the end of the chunks); body_ starts
  // over in a buffer the connection gives back.
  OutChunk TakeBody(bool last) {
    OutChunk out;
    const std::size_t n = BodySize();
    if (n > 0) {
      out.offset = kRoom;
      if (chunked_) {
        char line[kRoom];
        const auto end = fmt::format_to(line, "{:x}\r\n", n);
        const auto len = static_cast<std::size_t>(end - line);
        out.offset = kRoom - len;
        body_.replace(out.offset, len, line, len);
        body_ += "\r\n";
      }
      out.data = std::move(body_);
      body_ = quick_ ? std::string() : conn_.TakeSpare();
    } else {
      body_.clear();
    }
    if (last && chunked_) out.data += "0\r\n\r\n";
    return out;
  }

  std::string Head(std::string_view framing) {
    if (!sent_header_.Get("Connection").empty() && EqualFold(sent_header_.Get("Connection"), "close"))
      keep_alive_ = false;
    std::string out = fmt::format("HTTP/1.1 {} {}\r\n", status_, StatusText(status_));
    for (const auto& [k, v] : sent_header_.All()) {
      if (EqualFold(k, "Connection") || EqualFold(k, "Transfer-Encoding")) continue;
      if (UnsafeField(k, v)) continue;
      out += k;
      out += ": ";
      out += v;
      out += "\r\n";
    }
    if (!NoBodyStatus(status_) && !sent_header_.Has("Content-Type") && written_ > 0)
      out += "Content-Type: text/plain; charset=utf-8\r\n";
    out += framing;
    if (!keep_alive_) out += "Connection: close\r\n";
    out += "\r\n";
    return out;
  }
  Status Send(OutChunk chunk) {
    auto s = conn_.Send(std::move(chunk), false);
    if (!s) failed_ = s.error();
    return s;
  }

  Conn& conn_;
  Pool& pool_;
  const bool head_;
  const int version_;
  bool& keep_alive_;
  const bool quick_;
  Headers header_, sent_header_;
  int status_ = 0;
  bool streaming_ = false, chunked_ = false, held_ = false;
  std::string body_;  // empty, or kRoom spare bytes and then the body gathered so far
  std::size_t written_ = 0;
  std::optional<Error> failed_;
  std::unique_ptr<Raw> upgraded_;
};

std::string SimpleAnswer(int status, std::string_view text) {
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: {}\r\n\r\n{}",
      status, StatusText(status), text.size(), text);
}

}  // namespace

asio::awaitable<void> Conn::Run(std::shared_ptr<Conn> self) {
  (void)self;  // keeps the connection alive while the coroutine runs
  auto& tcp_stream = beast::get_lowest_layer(stream_);
  tcp_stream.expires_after(srv_->options.header_timeout);
  auto [hec] = co_await stream_.async_handshake(ssl::stream_base::server, kTuple);
  if (hec) {
    if (hec != asio::error::eof && hec != asio::error::operation_aborted)
      srv_->ErrorLog(fmt::format("http: TLS handshake error from {}: {}", remote_, hec.message()));
  } else {
    GatherRecords();
    bool first = true;
    while (!closed_) {
      // Idle until the next request's first byte.
      idle_ = true;
      if (srv_->closing.load()) break;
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
  CloseNow();
  // A close_notify is polite but not awaited: the peer may be gone.
  srv_->Remove(id_);
}

asio::awaitable<bool> Conn::Serve1() {
  auto& tcp_stream = beast::get_lowest_layer(stream_);
  const auto start = SteadyClock::now();
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(srv_->options.max_header_bytes));
  parser_->body_limit(boost::none);
  tcp_stream.expires_after(srv_->options.header_timeout);
  auto [ec, n] = co_await http::async_read_header(stream_, buffer_, *parser_, kTuple);
  tcp_stream.expires_never();
  if (ec) {
    std::string answer;
    if (ec == http::error::header_limit) answer = SimpleAnswer(431, "431 Request Header Fields Too Large");
    else if (ec.category() == http::make_error_code(http::error::bad_method).category() && ec != http::error::end_of_stream &&
             ec != http::error::partial_message)
      answer = SimpleAnswer(400, "400 Bad Request");
    if (!answer.empty()) {
      tcp_stream.expires_after(srv_->options.header_timeout);
      OutChunk out{std::move(answer)};
      co_await WriteNow(out);
    }
    co_return false;
  }

  auto& msg = parser_->get();
  Request req;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  req.version = msg.version();
  for (const auto& f : msg) req.headers.Add(std::string(f.name_string()), std::string(f.value()));
  if (const auto q = req.target.find('?'); q != std::string::npos) {
    req.path = req.target.substr(0, q);
    req.raw_query = req.target.substr(q + 1);
  } else {
    req.path = req.target;
  }
  if (!req.path.starts_with('/')) {
    // Absolute form: only its path counts.
    if (const auto s = req.path.find("://"); s != std::string::npos) {
      const auto slash = req.path.find('/', s + 3);
      req.path = slash == std::string::npos ? "/" : req.path.substr(slash);
    }
  }
  req.remote_address = remote_;
  const bool has_body = !parser_->is_done();
  bool keep_alive = msg.keep_alive();
  const bool head = req.method == "HEAD";

  // A quick answer on this strand: no worker, no watch, no body deadline.
  // The handler finishes before the next read, so the client leaving shows
  // at that read, and the connection's context is the request's.
  if (!has_body && srv_->quick) {
    req.ctx = ctx_;
    bool failed = false;
    std::optional<OutChunk> out = TryQuick(req, head, keep_alive, failed);
    if (failed) co_return false;
    if (out) {
      if (!co_await WriteNow(*out)) co_return false;
      ReleaseBuffers();
      co_return keep_alive;
    }
    // Not answered: the worker starts from the request as it came.
    keep_alive = msg.keep_alive();
    req.params.clear();
    req.identity.reset();
  }

  std::tie(req_ctx_, req_cancel_) = WithCancel(ctx_);
  req.ctx = req_ctx_;
  continue_pending_ = has_body && msg.version() >= 11 && EqualFold(req.headers.Get("Expect"), "100-continue");
  if (has_body) req.body = std::make_shared<ConnBody>(shared_from_this());
  body_timed_out_ = false;
  SetReadDeadline(start + srv_->options.request_timeout);

  // The handler on a worker; this coroutine waits on wake_ meanwhile, and
  // notices a client that leaves once the body is read.
  handler_done_ = false;
  watching_ = false;
  watch_done_ = false;
  if (!has_body) StartWatch();
  auto self = shared_from_this();
  std::optional<Error> finish_error;
  int status = 0;
  {
    std::lock_guard lock(srv_->mu);
    ++srv_->handlers_running;
  }
  OutChunk tail;
  srv_->pool.Submit([self, req = std::move(req), &keep_alive, head, &finish_error, &status, &tail]() mutable {
    ConnWriter w(*self, self->srv_->pool, head, req.version, keep_alive);
    try {
      self->srv_->handler(w, req);
    } catch (const std::exception& e) {
      self->srv_->ErrorLog(fmt::format("http: panic serving {}: {}", self->remote_, e.what()));
      keep_alive = false;
    }
    if (auto rest = w.Finish(); rest) tail = std::move(*rest);
    else finish_error = rest.error();
    status = w.status();
    req.body.reset();
    {
      std::lock_guard lock(self->srv_->mu);
      --self->srv_->handlers_running;
      self->srv_->changed.notify_all();
    }
    asio::post(self->strand_, [self] {
      self->handler_done_ = true;
      self->wake_.cancel();
    });
  });
  while (!handler_done_) co_await WaitWake();
  body_timer_.cancel();
  if (finish_error || closed_) {
    req_cancel_();
    if (held_) {
      held_->answer->Stop();
      held_.reset();
    }
    co_return false;
  }
  // Also when nothing is left: what the handler handed over must be on the
  // socket before the connection closes or the watch below is cancelled.
  const bool tail_written = co_await WriteNow(tail);
  if (held_) {
    if (tail_written) co_await RunHeld();
    else held_->answer->Stop();
    held_.reset();
  }
  // A held answer's ticks use the request's context until here.
  req_cancel_();
  if (!tail_written || closed_) co_return false;
  ReleaseBuffers();
  // A body the handler left unread would be taken for the next request.
  if (!parser_->is_done()) co_return false;
  if (watching_) {
    // Stop watching; what it read belongs to the next request.
    boost::system::error_code ignored;
    tcp_stream.socket().cancel(ignored);
    while (!watch_done_) co_await WaitWake();
  }
  if (watch_ec_ && watch_ec_ != asio::error::operation_aborted) co_return false;
  (void)status;
  co_return keep_alive;
}

std::optional<OutChunk> Conn::TryQuick(Request& req, bool head, bool& keep_alive, bool& failed) {
  ConnWriter w(*this, srv_->pool, head, req.version, keep_alive, true);
  try {
    if (!srv_->quick(w, req)) return std::nullopt;
  } catch (const std::exception& e) {
    srv_->ErrorLog(fmt::format("http: panic serving {}: {}", remote_, e.what()));
    failed = true;
    return std::nullopt;
  }
  auto rest = w.Finish();
  if (!rest) {
    failed = true;
    return std::nullopt;
  }
  return std::move(*rest);
}

void Conn::Hold(std::shared_ptr<HeldAnswer> answer, std::chrono::nanoseconds tick, bool chunked) {
  held_.emplace(Held{.answer = std::move(answer), .tick = tick, .chunked = chunked});
  // Wakes from a publisher post one strand job, not one per notice: the flag
  // stays set until RunHeld pulls. Weak: a wake may come after the end.
  held_->answer->Start([woken = held_->woken, weak = weak_from_this()] {
    if (woken->exchange(true)) return;
    if (auto self = weak.lock()) asio::post(self->strand_, [self] { self->ResumeHeld(); });
  });
}

asio::awaitable<void> Conn::WaitHeld() {
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [this](auto handler) { held_waiter_.emplace(std::move(handler)); }, asio::use_awaitable);
}

void Conn::ResumeHeld() {
  if (!held_waiter_) return;
  auto resume = std::move(*held_waiter_);
  held_waiter_.reset();
  std::move(resume)();  // on the strand already: RunHeld goes on from here
}

void Conn::ArmTick(SteadyClock::time_point at) {
  tick_timer_.expires_at(at);
  tick_timer_.async_wait(asio::bind_executor(strand_, [self = shared_from_this()](boost::system::error_code ec) {
    if (ec || self->closed_) return;
    self->tick_due_ = true;
    self->ResumeHeld();
  }));
}

void Conn::ArmWriteTimer(SteadyClock::time_point at) {
  write_timer_armed_ = true;
  write_timer_.expires_at(at);
  write_timer_.async_wait(asio::bind_executor(strand_, [self = shared_from_this()](boost::system::error_code ec) {
    self->write_timer_armed_ = false;
    if (ec || self->closed_ || !self->held_writing_) return;
    const auto due = self->write_started_ + std::chrono::nanoseconds(self->write_limit_ns_.load());
    if (SteadyClock::now() >= due) self->CloseNow();  // the write on its way fails with the socket
    else self->ArmWriteTimer(due);
  }));
}

asio::awaitable<void> Conn::RunHeld() {
  HeldAnswer& answer = *held_->answer;
  const auto tick = held_->tick;
  const auto client_left = [&] { return watch_done_ && watch_ec_ && watch_ec_ != asio::error::operation_aborted; };
  auto next_tick = SteadyClock::now() + tick;
  ArmTick(next_tick);
  bool more = true;
  std::string body;
  while (more && !closed_ && !client_left()) {
    body.clear();
    if (tick_due_) {
      // Ticks may block (the store): on a worker, counted as a handler so
      // that Shutdown waits for it; pulls wait meanwhile.
      tick_due_ = false;
      struct TickResult {
        bool done = false, more = true;
        std::string out;
      };
      auto result = std::make_shared<TickResult>();
      {
        std::lock_guard lock(srv_->mu);
        ++srv_->handlers_running;
      }
      srv_->pool.Submit([self = shared_from_this(), answer = held_->answer, result, ctx = req_ctx_] {
        std::string out;
        const bool more = answer->Tick(ctx, out);
        {
          std::lock_guard lock(self->srv_->mu);
          --self->srv_->handlers_running;
          self->srv_->changed.notify_all();
        }
        asio::post(self->strand_, [self, result, more, out = std::move(out)]() mutable {
          result->more = more;
          result->out = std::move(out);
          result->done = true;
          self->ResumeHeld();
        });
      });
      while (!result->done) co_await WaitHeld();
      more = result->more;
      body = std::move(result->out);
      next_tick = std::max(next_tick + tick, SteadyClock::now());
      if (more && !closed_) ArmTick(next_tick);
    } else if (held_->woken->exchange(false)) {
      more = answer.Pull(body);
    } else {
      co_await WaitHeld();
      continue;
    }
    if (closed_ || client_left()) break;
    // The last chunk carries the end of the chunks.
    if (body.empty() && (more || !held_->chunked)) continue;
    OutChunk chunk;
    if (held_->chunked) {
      if (!body.empty()) chunk.data = fmt::format("{:x}\r\n{}\r\n", body.size(), body);
      if (!more) chunk.data += "0\r\n\r\n";
    } else {
      chunk.data = std::move(body);
      body = std::string();
    }
    const auto limit_ns = write_limit_ns_.load();
    if (limit_ns > 0) {
      write_started_ = SteadyClock::now();
      if (!write_timer_armed_) ArmWriteTimer(write_started_ + std::chrono::nanoseconds(limit_ns));
    }
    held_writing_ = true;
    const bool ok = co_await WriteNow(chunk);
    held_writing_ = false;
    if (!ok) break;
  }
  tick_timer_.cancel();
  write_timer_.cancel();
  answer.Stop();
}

asio::awaitable<void> Conn::WaitWake() {
  wake_.expires_at(asio::steady_timer::time_point::max());
  co_await wake_.async_wait(kTuple);
}

// A read of the next bytes while the handler runs: an error means the
// client left (its context is cancelled); data is kept for the next request.
void Conn::StartWatch() {
  if (watching_ || closed_) return;
  watching_ = true;
  stream_.async_read_some(buffer_.prepare(4096),
                          asio::bind_executor(strand_, [self = shared_from_this()](boost::system::error_code ec,
                                                                                   std::size_t n) {
                            self->buffer_.commit(n);
                            self->watch_ec_ = ec;
                            self->watch_done_ = true;
                            if (ec && ec != asio::error::operation_aborted) self->req_cancel_();
                            if (auto op = std::move(self->unwatched_)) op->Finish({}, 0);
                            self->wake_.cancel();
                            self->ResumeHeld();
                          }));
}

Result<std::size_t> Conn::ReadBody(std::span<char> buf) {
  auto op = std::make_shared<OpState>();
  op->data.resize(buf.size());
  asio::post(strand_, [self = shared_from_this(), op] {
    if (self->closed_ || self->handler_done_) return op->Finish(asio::error::operation_aborted, 0);
    if (!self->parser_ || self->parser_->is_done()) return op->Finish({}, 0);
    auto read = [self, op] {
      auto& body = self->parser_->get().body();
      body.data = op->data.data();
      body.size = op->data.size();
      body.more = true;
      http::async_read(self->stream_, self->buffer_, *self->parser_,
                       asio::bind_executor(self->strand_, [self, op](boost::system::error_code ec, std::size_t) {
                         const std::size_t n = op->data.size() - self->parser_->get().body().size;
                         if (ec == http::error::need_buffer) ec = {};
                         if (ec && self->body_timed_out_) ec = asio::error::timed_out;
                         if (!ec && self->parser_->is_done()) self->StartWatch();
                         op->Finish(ec, n);
                       }));
    };
    if (self->continue_pending_) {
      // Reading need not wait for it to be written.
      self->continue_pending_ = false;
      if (self->Enqueue({"HTTP/1.1 100 Continue\r\n\r\n"}))
        asio::co_spawn(self->strand_, self->Drain(self), asio::detached);
    }
    read();
  });
  if (!op->Wait(req_ctx_)) return Fail(ErrClientGone);
  if (op->ec == asio::error::timed_out) return Fail(ErrBodyTimeout);
  if (op->ec) return Fail(WrapAs(ErrClientGone, op->ec.message()));
  std::copy_n(op->data.data(), op->bytes, buf.data());
  return op->bytes;
}

void Conn::SetReadDeadline(std::optional<SteadyClock::time_point> deadline) {
  asio::post(strand_, [self = shared_from_this(), deadline] {
    self->body_timer_.cancel();
    if (!deadline || self->closed_) return;
    self->body_timer_.expires_at(*deadline);
    self->body_timer_.async_wait([self](boost::system::error_code ec) {
      if (ec || self->closed_) return;
      // Only the read gives up: the handler may still answer (503).
      self->body_timed_out_ = true;
      if (self->parser_ && !self->parser_->is_done()) {
        boost::system::error_code ignored;
        beast::get_lowest_layer(self->stream_).socket().cancel(ignored);
      }
    });
  });
}

Status Conn::StopWatch() {
  auto op = std::make_shared<OpState>();
  asio::post(strand_, [self = shared_from_this(), op] {
    if (self->closed_) return op->Finish(asio::error::operation_aborted, 0);
    if (!self->watching_ || self->watch_done_) return op->Finish({}, 0);
    // What the watch read so far stays in the buffer for ReadRaw.
    self->unwatched_ = op;
    boost::system::error_code ignored;
    beast::get_lowest_layer(self->stream_).socket().cancel(ignored);
  });
  if (!op->Wait(req_ctx_) || op->ec) return Fail(ErrClientGone);
  return {};
}

Result<std::size_t> Conn::ReadRaw(std::span<char> buf) {
  auto op = std::make_shared<OpState>();
  op->data.resize(buf.size());
  asio::post(strand_, [self = shared_from_this(), op] {
    if (self->closed_ || self->handler_done_) return op->Finish(asio::error::operation_aborted, 0);
    if (self->buffer_.size() > 0) {
      const std::size_t n = asio::buffer_copy(asio::buffer(op->data), self->buffer_.data());
      self->buffer_.consume(n);
      return op->Finish({}, n);
    }
    self->stream_.async_read_some(asio::buffer(op->data),
                                  asio::bind_executor(self->strand_, [op](boost::system::error_code ec, std::size_t n) {
                                    op->Finish(ec, n);
                                  }));
  });
  std::optional<SteadyClock::time_point> deadline;
  if (const auto ns = raw_deadline_ns_.load(); ns != 0)
    deadline = SteadyClock::time_point(SteadyClock::duration(ns));
  bool timed_out = false;
  if (!op->WaitUntil(req_ctx_, deadline, timed_out)) {
    if (!timed_out) return Fail(ErrClientGone);
    Close(true);  // the pending read ends with the connection
    return Fail(ErrBodyTimeout);
  }
  if (op->ec) return Fail(WrapAs(ErrClientGone, op->ec.message()));
  std::copy_n(op->data.data(), op->bytes, buf.data());
  return op->bytes;
}

void Conn::GatherRecords() {
  BIO* bio = BIO_new(AppendBioMethod());
  BIO_set_data(bio, &tls_out_);
  BIO_set_init(bio, 1);
  // Reads keep Asio's pipe; every write from now on goes through Drain,
  // whole: a record never waits for room in a pipe.
  SSL_set0_wbio(stream_.native_handle(), bio);
  SSL_clear_mode(stream_.native_handle(), SSL_MODE_ENABLE_PARTIAL_WRITE);
}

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

Status Conn::Send(OutChunk chunk, bool all) {
  if (req_ctx_.Done()) return Fail(ErrClientGone);
  // A long-lived answer with a write limit waits until each write is on the
  // socket, so a client that stopped reading is found within the limit
  // rather than once a queue's worth of small notices piled up.
  const std::int64_t limit_ns = write_limit_ns_.load();
  if (limit_ns > 0) all = true;
  if (Enqueue(std::move(chunk))) asio::co_spawn(strand_, Drain(shared_from_this()), asio::detached);
  auto ready = [&] { return out_failed_ || (all ? !draining_ : out_.size() <= 1 || out_bytes_ <= kQueueBytes); };
  {
    std::unique_lock lock(out_mu_);
    if (!ready()) {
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
      std::lock_guard lock(out_mu_);
      if (!out_.empty()) continue;
      draining_ = false;
      break;
    }
    while (chunk && tls_out_.size() < kTlsBatchBytes) {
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
      out_failed_ = ec.message();
      out_.clear();
      out_bytes_ = 0;
      draining_ = false;
    }
    CloseNow();
  }
  {
    std::lock_guard lock(out_mu_);
    out_cv_.notify_all();
  }
  wake_.cancel();
}

// Writes the records gathered so far; new ones (an alert while reading)
// gather in the other buffer meanwhile.
asio::awaitable<boost::system::error_code> Conn::WriteRecords() {
  std::swap(tls_out_, sending_);
  auto [ec, n] = co_await asio::async_write(beast::get_lowest_layer(stream_), asio::buffer(sending_), kTuple);
  sending_.clear();
  co_return ec;
}

void Conn::ReleaseBuffers() {
  if (tls_out_.empty() && tls_out_.capacity() > kKeepBufferBytes) tls_out_ = std::string();
  if (sending_.capacity() > kKeepBufferBytes) sending_ = std::string();
  std::lock_guard lock(out_mu_);
  if (spare_.capacity() > kKeepBufferBytes) spare_ = std::string();
}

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
    std::lock_guard lock(mu);
    if (shutting_down || conns.size() >= options.max_connections) return;  // the socket closes here
    const auto id = next_id++;
    conn = std::make_shared<Conn>(shared_from_this(), std::move(socket), id, net::SockAddrText(peer));
    conns[id] = conn;
  }
  conn->Start();
}

HttpServer::HttpServer(net::Runtime& runtime, std::shared_ptr<ssl_ctx_st> tls, HttpHandler handler, Options options)
    : impl_(std::make_shared<Impl>(runtime, std::move(tls), std::move(handler), options)) {}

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
    s.error_log = ErrorLog;
    s.quick = Quick;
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
    for (auto& [id, weak] : s.conns)
      if (auto c = weak.lock()) conns.push_back(c);
  }
  for (auto& c : conns) c->Close(false);
  conns.clear();
  std::unique_lock lock(s.mu);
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
  s.changed.wait_for(lock, std::chrono::seconds(5), [&] { return s.conns.empty(); });
  if (!all_done) return Fail(ErrDeadlineExceeded);
  return {};
}

std::size_t HttpServer::ConnectionCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->conns.size();
}

}  // namespace orvane::api
