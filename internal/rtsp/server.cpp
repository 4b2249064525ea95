// The server's connections: one coroutine reads requests, one writes answers
// and packets, one watches the deadlines, all on the connection's strand.
// Handler callbacks run on the handler pool and the reading coroutine awaits
// them, so requests of one connection are answered in order.
#include "internal/rtsp/server.hpp"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <map>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>

#include "internal/base/address.hpp"
#include "internal/base/bytes.hpp"
#include "internal/base/crypto.hpp"
#include "internal/base/file.hpp"
#include "internal/base/log.hpp"
#include "internal/base/memory.hpp"
#include "internal/base/text.hpp"
#include "internal/net/runtime.hpp"
#include "internal/rtsp/server_internal.hpp"

namespace orvane::rtsp {
namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kWriteBatchBytes = 256 * 1024;
constexpr std::size_t kWriteBatchPackets = 512;
constexpr std::string_view kPublic = "OPTIONS, DESCRIBE, SETUP, PLAY, PAUSE, TEARDOWN, GET_PARAMETER";
constexpr std::string_view kRealm = "Orvane-NVR";

std::string SockAddrText(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    return fmt::format("{}:{}", host, ntohs(a->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    return fmt::format("[{}]:{}", host, ntohs(a->sin6_port));
  }
  return "";
}

// The session id in a "Session" header ("id;timeout=60").
std::string_view SessionId(std::string_view value) {
  return TrimSpace(value.substr(0, value.find(';')));
}

// The player's transport choice: interleaved TCP with its channels, if asked.
struct TransportChoice {
  bool tcp = false;
  int rtp_channel = -1;
};
TransportChoice ParseTransport(std::string_view header) {
  TransportChoice out;
  while (!header.empty()) {
    const auto comma = header.find(',');
    std::string_view spec = header.substr(0, comma);
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    bool tcp = false;
    int channel = -1;
    std::string_view rest = spec;
    while (!rest.empty()) {
      const auto semi = rest.find(';');
      std::string_view part = TrimSpace(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      if (EqualFold(part, "RTP/AVP/TCP")) tcp = true;
      if (part.starts_with("interleaved=")) {
        part.remove_prefix(12);
        int n = -1;
        auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
        if (ec == std::errc() && n >= 0 && n <= 254) channel = n;
        (void)p;
      }
    }
    if (tcp) {
      out.tcp = true;
      out.rtp_channel = channel;
      return out;
    }
  }
  return out;
}

class TcpListener final : public Listener {
 public:
  TcpListener(int fd, std::string addr) : fd_(fd), addr_(std::move(addr)) {}
  ~TcpListener() override { ::close(fd_); }
  Result<int> Accept(const Context& ctx) override {
    for (;;) {
      if (ctx.Done()) return std::unexpected(ErrCanceled);
      pollfd p{fd_, POLLIN, 0};
      const int r = ::poll(&p, 1, 200);  // the accept thread checks for its end 5 times a second
      if (r < 0 && errno != EINTR) return std::unexpected(ErrnoError("poll", addr_, errno));
      if (r <= 0) continue;
      const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) return fd;
      if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) continue;
      return std::unexpected(ErrnoError("accept", addr_, errno));
    }
  }
  std::string Addr() const override { return addr_; }

 private:
  int fd_;
  std::string addr_;
};

// A completion handler marked as the continuation of the handler that
// started its operation: a socket write that completes at once then queues
// its completion on this I/O thread instead of waking another one.
template <class Handler>
struct AsContinuation {
  Handler handler;
  using executor_type = asio::associated_executor_t<Handler>;
  executor_type get_executor() const noexcept { return asio::get_associated_executor(handler); }
  template <class... Args>
  void operator()(Args&&... args) {
    std::move(handler)(std::forward<Args>(args)...);
  }
  friend bool asio_handler_is_continuation(AsContinuation*) { return true; }
};

}  // namespace

void Wakeup::Fire() {
  std::vector<std::pair<std::uint64_t, std::function<void()>>> waiters;
  {
    std::lock_guard lock(mu_);
    if (fired_) return;
    fired_ = true;
    waiters.swap(waiters_);
  }
  for (auto& [id, fn] : waiters) fn();
}

std::uint64_t Wakeup::OnFire(std::function<void()> fn) {
  std::unique_lock lock(mu_);
  const std::uint64_t id = ++next_id_;
  if (fired_) {
    lock.unlock();
    fn();
    return id;
  }
  waiters_.emplace_back(id, std::move(fn));
  return id;
}

void Wakeup::Forget(std::uint64_t id) {
  std::lock_guard lock(mu_);
  std::erase_if(waiters_, [id](const auto& w) { return w.first == id; });
}

Result<std::unique_ptr<Listener>> ListenTcp(const std::string& address) {
  auto split = SplitHostPort(address);
  if (!split) return Fail(split.error(), fmt::format("listen {}", Quote(address)));
  std::string host = std::move(split->host);
  int port = -1;
  const std::string& port_text = split->port;
  auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || p != port_text.data() + port_text.size() || port < 0 || port > 65535)
    return Fail(fmt::format("listen {}: bad port", Quote(address)));
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (host.empty()) host = "0.0.0.0";
  if (auto* a4 = reinterpret_cast<sockaddr_in*>(&ss); inet_pton(AF_INET, host.c_str(), &a4->sin_addr) == 1) {
    a4->sin_family = AF_INET;
    a4->sin_port = htons(static_cast<std::uint16_t>(port));
    len = sizeof(sockaddr_in);
  } else if (auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss); inet_pton(AF_INET6, host.c_str(), &a6->sin6_addr) == 1) {
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(static_cast<std::uint16_t>(port));
    len = sizeof(sockaddr_in6);
  } else {
    return Fail(fmt::format("listen {}: host is not an IP address", Quote(address)));
  }
  const int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(ErrnoError("listen", address, errno));
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 128) != 0) {
    Error err = ErrnoError("listen", address, errno);
    ::close(fd);
    return std::unexpected(err);
  }
  sockaddr_storage bound{};
  socklen_t bound_len = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_len);
  return std::unique_ptr<Listener>(new TcpListener(fd, SockAddrText(bound)));
}

class Conn;

// Wakes of sleeping connection writers asked for by stream writers (a camera's
// reading task, a playback), gathered into one hand-off to an I/O thread per
// burst: a packet reaching 20 readers wakes one thread, which then runs the 20
// writers one after the other, instead of waking a thread for each of them.
struct WriterWakes : std::enable_shared_from_this<WriterWakes> {
  explicit WriterWakes(asio::io_context& io) : io(io) {}
  void Add(std::weak_ptr<Conn> conn);
  void Run();

  asio::io_context& io;
  std::mutex mu;  // guards the two below
  std::vector<std::weak_ptr<Conn>> pending;
  bool posted = false;
};

struct Server::Impl {
  Impl(Handler& h, Options o) : handler(h), options(std::move(o)) {}
  Handler& handler;
  Options options;
  Listener* listener = nullptr;
  asio::io_context own_io;
  // The connections' context: the shared runtime's, or own_io run by io_threads.
  asio::io_context& io = options.runtime ? options.runtime->Io() : own_io;
  std::unique_ptr<asio::thread_pool> pool;
  std::unique_ptr<ssl::context> tls;
  std::vector<std::jthread> io_threads;
  CancelFunc cancel_accept;
  std::jthread accept_thread;
  std::atomic<std::uint64_t> next_conn_id{1};
  std::shared_ptr<WriterWakes> writer_wakes = std::make_shared<WriterWakes>(io);
  // Held by every connection too: the last may end after the server.
  std::shared_ptr<MemoryTrimmer> trimmer = std::make_shared<MemoryTrimmer>(options.release_memory);

  std::mutex mu;  // guards the fields below
  std::condition_variable conns_gone;
  std::map<std::uint64_t, std::weak_ptr<Conn>> conns;
  bool started = false;
  bool closed = false;

  void AcceptLoop(const Context& ctx);
  void StartConn(int fd);
  void ConnEnded(std::uint64_t id) {
    std::lock_guard lock(mu);
    conns.erase(id);
    conns_gone.notify_all();
  }
};

class Conn : public std::enable_shared_from_this<Conn> {
  // First member, so last to go: once everything the connection and its
  // sessions held is freed, the freed pages go back to the system, soon and
  // on the trimmer's thread: a trim stalls every thread that allocates.
  struct ReleaseAtEnd {
    std::shared_ptr<MemoryTrimmer> trimmer;
    ~ReleaseAtEnd() { trimmer->Request(); }
  } release_at_end_;

 public:
  Conn(Server::Impl& srv, tcp::socket socket, ConnInfo info)
      : release_at_end_{srv.trimmer},
        srv_(srv),
        strand_(asio::make_strand(srv.io)),
        stream_(std::move(socket), *srv.tls),
        info_(std::move(info)),
        written_timer_(strand_),
        watchdog_(strand_) {}

  void Start() {
    auto self = shared_from_this();
    std::weak_ptr<Conn> weak = self;
    outbox_ = std::make_shared<Outbox>(srv_.options.write_queue_packets,
                                       [weak, wakes = srv_.writer_wakes] { wakes->Add(weak); });
    asio::co_spawn(strand_, Run(self), asio::detached);
  }

  // From an I/O thread (WriterWakes): its writer runs here unless the
  // connection's strand is busy on another thread, which then runs it.
  void WakeFromIo() {
    asio::dispatch(strand_, [self = shared_from_this()] { self->WakeWriter(); });
  }

  // Ends the connection from any thread; never waits.
  void Shutdown() {
    asio::post(strand_, [self = shared_from_this()] { self->ShutdownOnStrand(); });
  }

 private:
  using Clock = SteadyClock;

  // On the strand: the sleeping writer resumes here, at once. A timer's
  // cancel would take two more hand-offs (the cancel's completion, then the
  // wait's), each a wake of another I/O thread, per reader and packet burst.
  void WakeWriter() {
    if (!writer_asleep_) return;
    auto resume = std::move(*writer_asleep_);
    writer_asleep_.reset();
    asio::dispatch(strand_, std::move(resume));
  }

  void ShutdownOnStrand() {
    if (closing_) return;
    closing_ = true;
    boost::system::error_code ec;
    stream_.lowest_layer().shutdown(tcp::socket::shutdown_both, ec);
    stream_.lowest_layer().close(ec);
    WakeWriter();
    written_timer_.cancel();
    if (wait_timer_) wait_timer_->cancel();
    watchdog_.cancel();
    outbox_->Close();
  }

  template <class F>
  asio::awaitable<std::invoke_result_t<F>> OnPool(F fn) {
    using R = std::invoke_result_t<F>;
    if constexpr (std::is_void_v<R>) {
      co_await asio::co_spawn(srv_.pool->get_executor(), [&]() -> asio::awaitable<void> { fn(); co_return; },
                              asio::use_awaitable);
    } else {
      co_return co_await asio::co_spawn(
          srv_.pool->get_executor(), [&]() -> asio::awaitable<R> { co_return fn(); }, asio::use_awaitable);
    }
  }

  static asio::awaitable<void> Run(std::shared_ptr<Conn> self) {
    try {
      co_await self->Serve();
    } catch (const std::exception& e) {
      Log("rtsp: connection {}: {}", self->info_.remote_address, e.what());
    }
    self->ShutdownOnStrand();
    co_await self->Cleanup();
    self->srv_.ConnEnded(self->info_.id);
  }

  asio::awaitable<void> Serve() {
    auto self = shared_from_this();
    deadline_ = Clock::now() + srv_.options.read_timeout;
    asio::co_spawn(strand_, Watchdog(self), asio::detached);
    auto [hec] = co_await stream_.async_handshake(ssl::stream_base::server, kUseTuple);
    if (hec || closing_) co_return;
    asio::co_spawn(strand_, Writer(self), asio::detached);
    co_await ReadLoop();
  }

  asio::awaitable<void> Watchdog(std::shared_ptr<Conn> /*keeps the connection alive*/) {
    while (!closing_) {
      watchdog_.expires_after(std::chrono::seconds(1));
      co_await watchdog_.async_wait(kUseTuple);  // cancelled at shutdown
      if (closing_) break;
      const auto now = Clock::now();
      if (now > deadline_ || now > write_deadline_) ShutdownOnStrand();
      WakeWriter();  // packets buffered without a flush go out within a second
    }
  }

  bool AnyPlaying() const {
    for (const auto& [id, s] : sessions_) {
      std::lock_guard lock(s->mu);
      if (s->playing) return true;
    }
    return false;
  }

  // The deadline for the next input: a request under way must arrive whole
  // within the read timeout; between requests a connection may stay quiet for
  // the idle timeout, and forever while one of its sessions plays (TCP players
  // need not send keep-alives).
  void SetReadDeadline(bool partial) {
    const auto now = Clock::now();
    if (partial)
      deadline_ = std::min(deadline_, now + srv_.options.read_timeout);
    else if (AnyPlaying())
      deadline_ = Clock::time_point::max();
    else
      deadline_ = now + srv_.options.idle_timeout;
  }

  asio::awaitable<void> ReadLoop() {
    char chunk[16 * 1024];
    SetReadDeadline(false);
    while (!closing_) {
      Parsed step = ParseInput(in_);
      if (step.kind == Parsed::kNeedMore) {
        if (in_.empty()) SetReadDeadline(false);
        else if (!partial_) {
          partial_ = true;
          deadline_ = Clock::now() + srv_.options.read_timeout;
        }
        auto [ec, n] = co_await stream_.async_read_some(asio::buffer(chunk), kUseTuple);
        if (ec) co_return;
        in_.append(chunk, n);
        continue;
      }
      partial_ = false;
      if (step.kind == Parsed::kBad) {
        Queue(FormatResponse(WithStatus(400), "", ""), true);
        co_return;
      }
      in_.erase(0, step.consumed);
      if (step.kind == Parsed::kFrame) continue;
      SetReadDeadline(false);
      co_await Handle(std::move(step.request));
      // The next request is read only once this answer is written: a player
      // that sends requests without reading the answers stops being read,
      // instead of piling answers up here without end.
      co_await AnswersWritten();
    }
  }

  asio::awaitable<void> AnswersWritten() {
    while (!closing_ && (!replies_.empty() || replies_in_flight_)) {
      written_timer_.expires_after(std::chrono::seconds(1));  // the writer wakes us; this is a safety net
      co_await written_timer_.async_wait(kUseTuple);
    }
  }

  void Queue(std::string reply, bool close_after) {
    replies_.push_back({std::move(reply), close_after});
    WakeWriter();
  }

  asio::awaitable<void> Writer(std::shared_ptr<Conn> /*keeps the connection alive*/) {
    std::string buf;
    std::vector<OutPacket> packets;
    while (!closing_) {
      buf.clear();
      bool close_after = false;
      replies_in_flight_ = !replies_.empty();
      while (!replies_.empty()) {
        buf += replies_.front().text;
        close_after = close_after || replies_.front().close_after;
        replies_.pop_front();
      }
      packets.clear();
      if (!close_after && buf.size() < kWriteBatchBytes && outbox_->TakeOrSleep(packets, kWriteBatchPackets)) {
        for (const auto& p : packets) {
          const std::size_t n = p.bytes->size();
          const char head[4] = {'$', static_cast<char>(p.channel), static_cast<char>(n >> 8), static_cast<char>(n)};
          buf.append(head, 4);
          buf.append(reinterpret_cast<const char*>(p.bytes->data()), n);
        }
      }
      if (buf.empty()) {
        // Asleep until a reply or a packet wakes us (the watchdog's second is only a safety net).
        co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
            [this](auto handler) { writer_asleep_.emplace(std::move(handler)); }, asio::use_awaitable);
        continue;
      }
      write_deadline_ = Clock::now() + srv_.options.write_timeout;
      auto [ec, n] = co_await asio::async_initiate<decltype(kUseTuple), void(boost::system::error_code, std::size_t)>(
          [this, &buf](auto handler) {
            asio::async_write(stream_, asio::buffer(buf), AsContinuation<decltype(handler)>{std::move(handler)});
          },
          kUseTuple);
      write_deadline_ = Clock::time_point::max();
      if (ec || close_after) {
        ShutdownOnStrand();
        co_return;
      }
      if (replies_in_flight_) {
        replies_in_flight_ = false;
        written_timer_.cancel();
      }
    }
  }

  std::shared_ptr<SessionCore> FindSession(const Request& req, bool& given) {
    auto header = req.headers.Get("Session");
    given = header.has_value();
    if (!header) return nullptr;
    auto it = sessions_.find(std::string(SessionId(*header)));
    return it == sessions_.end() ? nullptr : it->second;
  }

  std::shared_ptr<SessionCore> NewSession() {
    auto core = std::make_shared<SessionCore>();
    core->id = HexEncode(crypto::RandomBytes(8));
    core->remote_address = info_.remote_address;
    core->handler = &srv_.handler;
    core->outbox = outbox_;
    std::weak_ptr<Conn> weak = shared_from_this();
    core->close = [weak] {
      if (auto c = weak.lock()) c->Shutdown();
    };
    return core;
  }

  std::string SessionHeader(const SessionCore& s) const {
    return fmt::format("{};timeout={}", s.id, srv_.options.idle_timeout.count());
  }

  asio::awaitable<void> Handle(Request req) {
    const std::string cseq(req.headers.Get("CSeq").value_or(""));
    Response resp;
    std::string body;
    const bool had_credentials = req.headers.Get("Authorization").has_value();
    std::function<void()> after_reply;  // runs once the answer is queued

    if (req.method == "OPTIONS") {
      resp.headers.Add("Public", std::string(kPublic));
    } else if (req.method == "GET_PARAMETER") {
      if (auto s = req.headers.Get("Session")) resp.headers.Add("Session", std::string(*s));
    } else if (req.method == "DESCRIBE") {
      auto ans = co_await OnPool([&] { return srv_.handler.OnDescribe(info_, req); });
      while (ans.wait) {
        const auto wait = std::move(ans.wait);
        co_await WaitFor(*wait);
        const bool closing = closing_;
        ans = co_await OnPool([&] { return wait->resume(closing); });
        if (closing) ans.wait.reset();
      }
      resp = std::move(ans.response);
      if (resp.status == 200) {
        if (!ans.stream) {
          resp.status = 500;
        } else {
          body = ans.stream->Sdp();
          resp.headers.Add("Content-Type", "application/sdp");
          std::string base = req.url;
          if (!base.ends_with('/')) base += '/';
          resp.headers.Add("Content-Base", base);
        }
      }
    } else if (req.method == "SETUP") {
      co_await HandleSetup(req, resp);
    } else if (req.method == "PLAY" || req.method == "PAUSE" || req.method == "TEARDOWN") {
      bool given = false;
      auto core = FindSession(req, given);
      if (!core) {
        resp.status = 454;
      } else if (req.method == "TEARDOWN") {
        sessions_.erase(core->id);
        co_await CloseSession(core);
      } else {
        std::shared_ptr<ServerStream> stream;
        {
          std::lock_guard lock(core->mu);
          stream = core->stream;
        }
        Session session(core);
        if (!stream) {
          resp.status = 455;
        } else if (req.method == "PLAY") {
          // Packets wait in the queue until the answer is queued before them.
          outbox_->Hold();
          stream->StartReading(core);
          resp = co_await OnPool([&] { return srv_.handler.OnPlay(info_, session, req); });
          if (resp.status == 200) {
            std::lock_guard lock(core->mu);
            core->playing = true;
          } else {
            bool playing;
            {
              std::lock_guard lock(core->mu);
              playing = core->playing;
            }
            if (!playing) {
              stream->StopReading(core.get());
              outbox_->Clear();
            }
          }
          after_reply = [this] { outbox_->Release(); };
        } else {
          resp = co_await OnPool([&] { return srv_.handler.OnPause(info_, session, req); });
          if (resp.status == 200) {
            stream->StopReading(core.get());
            std::lock_guard lock(core->mu);
            core->playing = false;
          }
        }
        if (resp.status == 200) resp.SetHeader("Session", SessionHeader(*core));
      }
    } else {
      resp.status = 501;
    }

    bool close_after = false;
    if (resp.status == 401) {
      resp.SetHeader("WWW-Authenticate", fmt::format("Basic realm=\"{}\"", kRealm));
      close_after = had_credentials;  // no credentials: the player may retry on this connection
    } else if (resp.status == 403) {
      close_after = true;
    }
    if (closing_) co_return;
    Queue(FormatResponse(resp, cseq, body), close_after);
    if (after_reply) after_reply();
  }

  // Until the handler's wake-up fires, its time passes or the connection
  // closes; no handler thread is held meanwhile.
  asio::awaitable<void> WaitFor(const Handler::Wait& wait) {
    if (closing_) co_return;
    auto timer = std::make_shared<asio::steady_timer>(strand_);
    timer->expires_at(wait.until);
    wait_timer_ = timer;
    std::uint64_t id = 0;
    if (wait.wake) {
      std::weak_ptr<Conn> weak = shared_from_this();
      // Runs on the firing thread: the cancel goes through the strand, where the timer lives.
      id = wait.wake->OnFire([weak, timer] {
        if (auto c = weak.lock()) asio::post(c->strand_, [timer] { timer->cancel(); });
      });
    }
    co_await timer->async_wait(kUseTuple);
    if (wait.wake) wait.wake->Forget(id);
    wait_timer_.reset();
  }

  asio::awaitable<void> HandleSetup(const Request& req, Response& resp) {
    bool given = false;
    auto core = FindSession(req, given);
    if (given && !core) {
      resp.status = 454;
      co_return;
    }
    const bool is_new = !core;
    if (is_new) core = NewSession();
    const TransportChoice transport = ParseTransport(req.headers.Get("Transport").value_or(""));
    Session session(core);
    auto ans = co_await OnPool([&] { return srv_.handler.OnSetup(info_, session, req, transport.tcp); });
    resp = std::move(ans.response);
    if (resp.status != 200) co_return;
    const std::size_t track = static_cast<std::size_t>(req.track.value_or(0));
    const int channel = transport.rtp_channel >= 0 ? transport.rtp_channel : static_cast<int>(2 * track);
    // The handler accepted; what we still refuse must give back what it took for a new session.
    int refused = 0;
    if (!transport.tcp) refused = 461;
    else if (!ans.stream || track >= ans.stream->MediaCount()) refused = 404;
    if (!refused) {
      std::lock_guard lock(core->mu);
      if (core->stream && core->stream != ans.stream) {
        refused = 400;
      } else {
        if (!core->stream) {
          core->stream = ans.stream;
          core->channels.assign(ans.stream->MediaCount(), -1);
        }
        core->channels[track] = channel;
      }
    }
    if (!refused && is_new && !ans.stream->Attach(core)) refused = 404;  // closed meanwhile
    if (refused) {
      resp = WithStatus(refused);
      if (is_new) co_await CloseSession(core);
      co_return;
    }
    if (is_new) sessions_[core->id] = core;
    resp.SetHeader("Transport", fmt::format("RTP/AVP/TCP;unicast;interleaved={}-{}", channel, channel + 1));
    resp.SetHeader("Session", SessionHeader(*core));
  }

  asio::awaitable<void> CloseSession(std::shared_ptr<SessionCore> core) {
    std::shared_ptr<ServerStream> stream;
    {
      std::lock_guard lock(core->mu);
      stream = core->stream;
      core->playing = false;
    }
    if (stream) stream->Detach(core.get());
    core->StopReports();  // a drop reported after the close would outlive the session
    Session session(core);
    co_await OnPool([&] { srv_.handler.OnSessionClose(session); });
  }

  asio::awaitable<void> Cleanup() {
    auto sessions = std::move(sessions_);
    sessions_.clear();
    for (auto& [id, core] : sessions) co_await CloseSession(core);
    co_await OnPool([&] { srv_.handler.OnConnClose(info_); });
  }

  struct Reply {
    std::string text;
    bool close_after = false;
  };

  Server::Impl& srv_;
  asio::strand<asio::io_context::executor_type> strand_;
  ssl::stream<tcp::socket> stream_;
  const ConnInfo info_;
  std::shared_ptr<Outbox> outbox_;
  asio::steady_timer written_timer_;  // wakes the reader once the answers are written
  // The writer's continuation while it sleeps (nothing to write).
  std::optional<asio::any_completion_handler<void()>> writer_asleep_;
  std::shared_ptr<asio::steady_timer> wait_timer_;  // a DESCRIBE waiting for its answer
  asio::steady_timer watchdog_;
  // Everything below belongs to the strand.
  std::string in_;
  bool partial_ = false;
  std::deque<Reply> replies_;
  bool replies_in_flight_ = false;  // the writer's current write holds answers
  std::map<std::string, std::shared_ptr<SessionCore>> sessions_;
  Clock::time_point deadline_ = Clock::time_point::max();
  Clock::time_point write_deadline_ = Clock::time_point::max();
  bool closing_ = false;
};

void WriterWakes::Add(std::weak_ptr<Conn> conn) {
  std::lock_guard lock(mu);
  pending.push_back(std::move(conn));
  if (posted) return;
  posted = true;
  asio::post(io, [self = shared_from_this()] { self->Run(); });
}

void WriterWakes::Run() {
  std::vector<std::weak_ptr<Conn>> conns;
  {
    std::lock_guard lock(mu);
    conns.swap(pending);
    posted = false;
  }
  for (const auto& weak : conns)
    if (auto c = weak.lock()) c->WakeFromIo();
}

void Server::Impl::AcceptLoop(const Context& ctx) {
  while (!ctx.Done()) {
    auto fd = listener->Accept(ctx);
    if (!fd) {
      if (ctx.Done()) return;
      Log("rtsp: accept: {}", fd.error().what());
      ctx.Wait(std::chrono::milliseconds(100));  // e.g. out of descriptors: do not spin
      continue;
    }
    StartConn(*fd);
  }
}

void Server::Impl::StartConn(int fd) {
  sockaddr_storage local{}, peer{};
  socklen_t local_len = sizeof local, peer_len = sizeof peer;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len);
  ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len);
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  boost::system::error_code ec;
  tcp::socket socket(io);
  socket.assign(local.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  ConnInfo info{.id = next_conn_id++, .remote_address = SockAddrText(peer)};
  auto conn = std::make_shared<Conn>(*this, std::move(socket), info);
  {
    std::lock_guard lock(mu);
    if (closed) return;  // the socket closes with conn
    conns[info.id] = conn;
  }
  conn->Start();
}

Server::Server(Handler& handler, Options options) : impl_(std::make_unique<Impl>(handler, std::move(options))) {}

Server::~Server() { Close(); }

void Server::UseListener(Listener& listener) { impl_->listener = &listener; }

Status Server::Start() {
  Impl& s = *impl_;
  if (!s.listener) return Fail("no listener");
  if (!s.options.tls) return Fail("no TLS settings");
  {
    std::lock_guard lock(s.mu);
    if (s.started || s.closed) return Fail("server already started");
    s.started = true;
  }
  // Asio's context takes over one reference of the caller's settings.
  SSL_CTX_up_ref(s.options.tls.get());
  s.tls = std::make_unique<ssl::context>(s.options.tls.get());
  s.pool = std::make_unique<asio::thread_pool>(std::max(1, s.options.handler_threads));
  for (int i = 0; !s.options.runtime && i < std::max(1, s.options.io_threads); ++i)
    s.io_threads.emplace_back([&s] {
      auto work = asio::make_work_guard(s.io);
      s.io.run();
    });
  auto [ctx, cancel] = WithCancel(Background());
  s.cancel_accept = cancel;
  s.accept_thread = std::jthread([&s, ctx] { s.AcceptLoop(ctx); });
  return {};
}

std::optional<std::string> Server::Addr() const {
  std::lock_guard lock(impl_->mu);
  if (!impl_->started || impl_->closed || !impl_->listener) return std::nullopt;
  return impl_->listener->Addr();
}

void Server::Close() {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    if (s.closed) return;
    s.closed = true;
    if (!s.started) return;
  }
  if (s.cancel_accept) s.cancel_accept();
  if (s.accept_thread.joinable()) s.accept_thread.join();
  {
    std::unique_lock lock(s.mu);
    for (auto& [id, weak] : s.conns)
      if (auto c = weak.lock()) c->Shutdown();
    s.conns_gone.wait(lock, [&] { return s.conns.empty(); });
  }
  s.own_io.stop();  // the shared runtime runs on for the other servers
  for (auto& t : s.io_threads) t.join();
  s.io_threads.clear();
  s.pool->join();
}

}  // namespace orvane::rtsp
