#include "internal/net/listener.hpp"
#include "internal/base/address.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "internal/base/scope_guard.hpp"
#include "internal/base/text.hpp"
#include "internal/net/conn.hpp"
#include "internal/net/runtime.hpp"

namespace orvane::net {

namespace asio = boost::asio;
using asio::ip::tcp;

// One listening socket. Closing shuts it down (which frees the port for a
// new bind and wakes a blocked Accept) but releases the descriptor only with
// the last reference, so an Accept still running never sees a reused number.
struct ListenSocket {
  int fd = -1;
  int wake_fd = -1;
  std::string addr;
  std::atomic<bool> closed{false};

  ~ListenSocket() {
    if (fd >= 0) ::close(fd);
    if (wake_fd >= 0) ::close(wake_fd);
  }
  void Close() {
    if (closed.exchange(true)) return;
    ::shutdown(fd, SHUT_RDWR);
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd, &one, sizeof one);
  }
};

std::string SockAddrText(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    return fmt::format("{}:{}", host, ntohs(a->sin_port));
  }
  const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
  // An IPv4 peer of a dual-stack socket reads as the IPv4 address it is.
  if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
    ::inet_ntop(AF_INET, &a->sin6_addr.s6_addr[12], host, sizeof host);
    return fmt::format("{}:{}", host, ntohs(a->sin6_port));
  }
  ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
  return fmt::format("[{}]:{}", host, ntohs(a->sin6_port));
}

namespace {


Error ListenError(std::string_view address, std::string_view op, int err) {
  return NewError(fmt::format("listen tcp {}: {}: {}", address, op, std::strerror(err)));
}

Result<std::shared_ptr<ListenSocket>> OpenSocket(std::string_view address) {
  auto split = SplitHostPort(address);
  if (!split) return Fail(NewError(fmt::format("listen tcp {}: {}", address, split.error().what())));
  auto [host, port_text] = *split;
  int port = -1;
  if (!port_text.empty() && port_text.size() <= 5 &&
      port_text.find_first_not_of("0123456789") == std::string::npos)
    port = std::stoi(port_text);
  if (port < 0 || port > 65535) return Fail(NewError(fmt::format("listen tcp {}: invalid port", address)));

  sockaddr_storage ss{};
  socklen_t len = 0;
  bool dual_stack = false;
  if (host.empty() || host == "0.0.0.0" || host == "::") {
    // Every address, IPv4 and IPv6 alike, on one socket.
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
    a6->sin6_family = AF_INET6;
    a6->sin6_addr = in6addr_any;
    a6->sin6_port = htons(static_cast<std::uint16_t>(port));
    len = sizeof(sockaddr_in6);
    dual_stack = true;
  } else if (auto* a4 = reinterpret_cast<sockaddr_in*>(&ss); ::inet_pton(AF_INET, host.c_str(), &a4->sin_addr) == 1) {
    a4->sin_family = AF_INET;
    a4->sin_port = htons(static_cast<std::uint16_t>(port));
    len = sizeof(sockaddr_in);
  } else if (auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
             ::inet_pton(AF_INET6, host.c_str(), &a6->sin6_addr) == 1) {
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(static_cast<std::uint16_t>(port));
    len = sizeof(sockaddr_in6);
  } else {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* res = nullptr;
    if (int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res); rc != 0 || res == nullptr)
      return Fail(NewError(fmt::format("listen tcp {}: lookup {}: {}", address, host, ::gai_strerror(rc))));
    std::memcpy(&ss, res->ai_addr, res->ai_addrlen);
    len = res->ai_addrlen;
    ::freeaddrinfo(res);
    if (ss.ss_family == AF_INET) reinterpret_cast<sockaddr_in*>(&ss)->sin_port = htons(static_cast<std::uint16_t>(port));
    else reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port = htons(static_cast<std::uint16_t>(port));
  }

  const int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Fail(ListenError(address, "socket", errno));
  auto sock = std::make_shared<ListenSocket>();
  sock->fd = fd;
  sock->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (sock->wake_fd < 0) return Fail(ListenError(address, "eventfd", errno));
  const int one = 1, zero = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (dual_stack) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) return Fail(ListenError(address, "bind", errno));
  if (::listen(fd, 1024) != 0) return Fail(ListenError(address, "listen", errno));
  sockaddr_storage bound{};
  socklen_t bound_len = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_len);
  sock->addr = SockAddrText(bound);
  return sock;
}

// One accept on `s`: a descriptor, ErrListenerClosed, ErrCanceled, or the system's error.
Result<int> AcceptOn(ListenSocket& s, const Context& ctx) {
  // A cancelled context wakes the wait through a descriptor of this call's
  // own (the socket's is shared by every acceptor and stays set once
  // closed), so an idle listener sleeps until a client or a cancel comes.
  int cancel_fd = -1;
  ScopeGuard close_cancel_fd([&cancel_fd] {
    if (cancel_fd >= 0) ::close(cancel_fd);
  });
  CancelRegistration on_cancel;
  for (;;) {
    if (s.closed.load()) return Fail(Wrap(ErrListenerClosed, "accept tcp " + s.addr));
    if (ctx.Done()) return Fail(ErrCanceled);
    const int fd = ::accept4(s.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) return fd;
    const int err = errno;
    if (err == EINTR || err == ECONNABORTED) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) {
      if (s.closed.load()) return Fail(Wrap(ErrListenerClosed, "accept tcp " + s.addr));
      return Fail(NewError(fmt::format("accept tcp {}: {}", s.addr, std::strerror(err))));
    }
    if (cancel_fd < 0) {
      cancel_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      if (cancel_fd < 0) return Fail(NewError(fmt::format("accept tcp {}: eventfd: {}", s.addr, std::strerror(errno))));
      on_cancel = ctx.OnCancel([fd = cancel_fd] {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
      });
      continue;  // the context may have ended before the callback was in place
    }
    pollfd p[3] = {{s.fd, POLLIN, 0}, {s.wake_fd, POLLIN, 0}, {cancel_fd, POLLIN, 0}};
    ::poll(p, 3, -1);
  }
}

}  // namespace

// ---- SwapListener

SwapListener::SwapListener(std::shared_ptr<ListenSocket> socket) : ln_(std::move(socket)) {}
SwapListener::~SwapListener() { (void)Close(); }

Result<std::unique_ptr<SwapListener>> ListenSwap(std::string_view address) {
  auto sock = OpenSocket(address);
  if (!sock) return Fail(sock.error());
  return std::unique_ptr<SwapListener>(new SwapListener(std::move(*sock)));
}

Result<int> SwapListener::Accept(const Context& ctx) {
  for (;;) {
    std::shared_ptr<ListenSocket> ln;
    {
      std::lock_guard lock(mu_);
      if (closed_) return Fail(Wrap(ErrListenerClosed, "accept tcp " + ln_->addr));
      ln = ln_;
    }
    auto fd = AcceptOn(*ln, ctx);
    if (fd) return fd;
    std::lock_guard lock(mu_);
    // A swap closed the socket we waited on: go on with the new one.
    if (ln_ != ln && !closed_ && !ctx.Done()) continue;
    return fd;
  }
}

std::string SwapListener::Addr() const {
  std::lock_guard lock(mu_);
  return ln_->addr;
}

Status SwapListener::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return {};
  closed_ = true;
  ln_->Close();
  return {};
}

Status SwapListener::Swap(std::string_view address) {
  std::lock_guard lock(mu_);
  if (closed_) return Fail(Wrap(ErrListenerClosed, "swap"));
  const std::string old_addr = ln_->addr;
  const auto port_of = [](std::string_view a) -> std::string {
    auto s = SplitHostPort(a);
    return s ? s->port : std::string();
  };
  const std::string old_port = port_of(old_addr), new_port = port_of(address);
  if (!new_port.empty() && new_port == old_port && new_port != "0") {
    // The port has to be free before the new socket can have it.
    ln_->Close();
    auto fresh = OpenSocket(address);
    if (fresh) {
      ln_ = std::move(*fresh);
      return {};
    }
    if (auto again = OpenSocket(old_addr)) {
      ln_ = std::move(*again);
    }
    // Otherwise ln_ stays the closed socket: every Accept fails with ErrListenerClosed.
    return Fail(fresh.error());
  }
  auto fresh = OpenSocket(address);
  if (!fresh) return Fail(fresh.error());
  ln_->Close();
  ln_ = std::move(*fresh);
  return {};
}

// ---- the plain HTTP answer

namespace {

constexpr std::string_view kBadRequest = "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";

bool HostByteOK(unsigned char c) {
  if (std::isalnum(c)) return true;
  return std::string_view("!$%&'()*+,-.:;=[]_~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Path or query bytes as they go into the Location: valid escapes kept,
// anything outside printable ASCII escaped; none for a malformed escape.
std::optional<std::string> CleanURIPart(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) return std::nullopt;
      out.append(s.substr(i, 3));
      i += 2;
    } else if (c <= 0x20 || c >= 0x7f) {
      out += fmt::format("%{:02X}", c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

}  // namespace

std::string PlainHttpAnswer(std::string_view head, bool complete) {
  if (!complete) return std::string(kBadRequest);
  // The request line.
  const auto eol = head.find('\n');
  if (eol == std::string_view::npos) return std::string(kBadRequest);
  std::string_view line = head.substr(0, eol);
  if (line.ends_with('\r')) line.remove_suffix(1);
  const auto sp1 = line.find(' ');
  const auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp1 == std::string_view::npos || sp2 == std::string_view::npos || sp1 == 0) return std::string(kBadRequest);
  const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view proto = line.substr(sp2 + 1);
  if (target.empty() || !proto.starts_with("HTTP/1.") || proto.size() != 8) return std::string(kBadRequest);

  // The header fields: exactly one Host.
  std::optional<std::string_view> host;
  std::string_view rest = head.substr(eol + 1);
  for (;;) {
    const auto e = rest.find('\n');
    if (e == std::string_view::npos) return std::string(kBadRequest);
    std::string_view field = rest.substr(0, e);
    rest = rest.substr(e + 1);
    if (field.ends_with('\r')) field.remove_suffix(1);
    if (field.empty()) break;
    const auto colon = field.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::string(kBadRequest);
    const std::string_view name = field.substr(0, colon);
    if (name.find_first_of(" \t") != std::string_view::npos) return std::string(kBadRequest);
    std::string_view value = field.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    if (name.size() == 4 && EqualFold(name, "host")) {
      if (host) return std::string(kBadRequest);  // two Host fields
      host = value;
    }
  }
  if (!host || host->empty()) return std::string(kBadRequest);
  for (unsigned char c : *host)
    if (!HostByteOK(c)) return std::string(kBadRequest);

  // Only the path and query of the target go into the Location: an
  // absolute-form target ("http://other/x") gives "/x", and "*" gives "/".
  std::string_view path_query = target;
  if (target == "*") {
    path_query = "";
  } else if (!target.starts_with('/')) {
    const auto scheme_end = target.find("://");
    if (scheme_end == std::string_view::npos) return std::string(kBadRequest);
    const auto slash = target.find_first_of("/?", scheme_end + 3);
    path_query = slash == std::string_view::npos ? std::string_view() : target.substr(slash);
  }
  std::string_view path = path_query, query;
  bool has_query = false;
  if (const auto q = path_query.find('?'); q != std::string_view::npos) {
    path = path_query.substr(0, q);
    query = path_query.substr(q + 1);
    has_query = true;
  }
  auto clean_path = CleanURIPart(path);
  auto clean_query = CleanURIPart(query);
  if (!clean_path || !clean_query) return std::string(kBadRequest);
  if (clean_path->empty()) *clean_path = "/";

  std::string url = "https://" + std::string(*host) + *clean_path;
  if (has_query) url += "?" + *clean_query;
  const std::string body = "Use HTTPS: " + url + "\n";
  return fmt::format(
      "HTTP/1.1 301 Moved Permanently\r\nLocation: {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: "
      "{}\r\nConnection: close\r\n\r\n{}",
      url, body.size(), body);
}

// ---- TlsOrRedirect

struct TlsOrRedirect::State {
  Options options;
  std::mutex mu;
  std::condition_variable changed;
  std::deque<int> ready;  // TLS connections waiting for Accept
  bool done = false;
  int sniffers = 0;

  ~State() {
    for (int fd : ready) ::close(fd);
  }
};

namespace {

asio::awaitable<void> Sniff(std::shared_ptr<TlsOrRedirect::State> st, std::shared_ptr<tcp::socket> sock_ptr) {
  tcp::socket& sock = *sock_ptr;
  struct SnifferCount {
    std::shared_ptr<TlsOrRedirect::State> st;
    ~SnifferCount() {
      std::lock_guard lock(st->mu);
      --st->sniffers;
      st->changed.notify_all();
    }
  } count{st};
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer deadline(ex);
  deadline.expires_after(st->options.sniff_timeout);
  // The deadline closes the socket, which ends whatever we wait on.
  // The handler may run after this coroutine ended, so it holds the socket.
  deadline.async_wait([sock_ptr](const boost::system::error_code& ec) {
    if (!ec) {
      boost::system::error_code ignored;
      sock_ptr->cancel(ignored);
      sock_ptr->shutdown(tcp::socket::shutdown_both, ignored);
    }
  });

  auto [wec] = co_await sock.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
  unsigned char first = 0;
  ssize_t n = -1;
  if (!wec) {
    // Peek only: the TLS server reads the handshake from the first byte on.
    n = ::recv(sock.native_handle(), &first, 1, MSG_PEEK);
  }
  if (n != 1) {
    deadline.cancel();
    co_return;  // silent, closed or failed: closed without an answer
  }
  if (first == 0x16) {
    deadline.cancel();
    boost::system::error_code ec;
    const int fd = sock.release(ec);
    if (ec) co_return;
    // Wait for room in the hand-over queue, or for the listener to close.
    for (;;) {
      {
        std::lock_guard lock(st->mu);
        if (st->done) {
          ::close(fd);
          co_return;
        }
        if (st->ready.size() < st->options.max_waiting) {
          st->ready.push_back(fd);
          st->changed.notify_all();
          co_return;
        }
      }
      asio::steady_timer pause(ex, std::chrono::milliseconds(10));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }
  // Plain HTTP: one request head within the limit, then the answer. The
  // deadline set above covers reading and writing both.
  std::string head;
  auto [rec, len] = co_await asio::async_read_until(
      sock, asio::dynamic_buffer(head, st->options.max_plain_head_bytes), "\r\n\r\n",
      asio::as_tuple(asio::use_awaitable));
  const bool complete = !rec;
  if (complete) head.resize(len);
  const std::string answer = PlainHttpAnswer(head, complete);
  co_await asio::async_write(sock, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
  boost::system::error_code ignored;
  sock.shutdown(tcp::socket::shutdown_send, ignored);
  deadline.cancel();
}

int SocketFamily(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return AF_INET;
  return ss.ss_family;
}

}  // namespace

TlsOrRedirect::TlsOrRedirect(Runtime& runtime, Listener& inner, Options options)
    : runtime_(runtime), inner_(inner), state_(std::make_shared<State>()) {
  state_->options = options;
  accept_thread_ = std::jthread([this](std::stop_token stop) {
    auto [ctx, cancel] = WithCancel(Background());
    std::stop_callback on_stop(stop, cancel);
    while (!stop.stop_requested()) {
      auto fd = inner_.Accept(ctx);
      if (!fd) {
        if (Is(fd.error(), ErrListenerClosed)) {
          (void)Close();
          return;
        }
        if (ctx.Done()) return;
        ctx.Wait(std::chrono::milliseconds(10));
        continue;
      }
      {
        std::lock_guard lock(state_->mu);
        if (state_->done) {
          ::close(*fd);
          return;
        }
        ++state_->sniffers;
      }
      boost::system::error_code ec;
      // One strand per connection: the deadline's handler and the sniffer never overlap.
      auto strand = asio::make_strand(runtime_.Io());
      auto sock = std::make_shared<tcp::socket>(strand);
      sock->assign(SocketFamily(*fd) == AF_INET6 ? tcp::v6() : tcp::v4(), *fd, ec);
      if (ec) {
        ::close(*fd);
        std::lock_guard lock(state_->mu);
        --state_->sniffers;
        continue;
      }
      asio::co_spawn(strand, Sniff(state_, std::move(sock)), asio::detached);
    }
  });
}

TlsOrRedirect::~TlsOrRedirect() {
  (void)Close();
  accept_thread_.request_stop();
  if (accept_thread_.joinable()) accept_thread_.join();
  // Sniffers finish within their deadline (or at once: they see `done`).
  std::unique_lock lock(state_->mu);
  state_->changed.wait(lock, [&] { return state_->sniffers == 0; });
}

Result<int> TlsOrRedirect::Accept(const Context& ctx) {
  auto reg = ctx.OnCancel([st = state_] {
    std::lock_guard lock(st->mu);
    st->changed.notify_all();
  });
  std::unique_lock lock(state_->mu);
  state_->changed.wait(lock, [&] { return !state_->ready.empty() || state_->done || ctx.Done(); });
  if (!state_->ready.empty() && !state_->done) {
    const int fd = state_->ready.front();
    state_->ready.pop_front();
    return fd;
  }
  if (state_->done) return Fail(Wrap(ErrListenerClosed, "accept"));
  return Fail(ErrCanceled);
}

Status TlsOrRedirect::Close() {
  {
    std::lock_guard lock(state_->mu);
    if (state_->done) return {};
    state_->done = true;
    for (int fd : state_->ready) ::close(fd);
    state_->ready.clear();
    state_->changed.notify_all();
  }
  return inner_.Close();
}

}  // namespace orvane::net
