// Listening sockets that can move and the HTTPS port's TLS-or-redirect layer.
//
//   auto ln = net::ListenSwap("[::]:8443");          // ":8443" listens on IPv4 and IPv6
//   net::TlsOrRedirect front(runtime, **ln);         // plain HTTP gets a 301 to https
//   https.Serve(front);                              // accepts only TLS connections
//   (*ln)->Swap("127.0.0.2:8443");                    // the server keeps accepting
//
// A Listener hands out accepted socket descriptors (the caller owns each);
// Accept blocks and may be called from one thread at a time, while Swap,
// Close and Addr may be called from any thread. No Asio here.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"

struct sockaddr_storage;

namespace orvane::net {

// "host:port" of a socket address, Go's way: "1.2.3.4:80", "[::1]:80"; an
// IPv4-mapped IPv6 address as its IPv4 form.
std::string SockAddrText(const sockaddr_storage& ss);

class Runtime;

// What Accept fails with once its listener is closed (also when a swap left
// no socket to accept on).
inline const Error ErrListenerClosed = NewError("use of closed network connection");

class Listener {
 public:
  virtual ~Listener() = default;
  // The next connection's socket descriptor (non-blocking, close-on-exec; the
  // caller owns it). ErrListenerClosed (wrapped) once closed; ErrCanceled
  // when `ctx` ends first; other errors are the system's and may pass.
  [[nodiscard]] virtual Result<int> Accept(const Context& ctx) = 0;
  // The address listened on as the socket reports it: "[::]:8443", "127.0.0.1:8443".
  virtual std::string Addr() const = 0;
  [[nodiscard]] virtual Status Close() = 0;
};

struct ListenSocket;  // one listening socket; defined in listener.cpp

// A listener whose socket can be replaced by one on another address while a
// server accepts on it. Owned by the NVR core for the life of the service.
class SwapListener final : public Listener {
 public:
  ~SwapListener() override;
  [[nodiscard]] Result<int> Accept(const Context& ctx) override;
  std::string Addr() const override;
  [[nodiscard]] Status Close() override;

  // Moves to `address`. Same port as now: the old socket is closed first,
  // and when the new address cannot be opened the old one is opened again
  // (or, failing that too, Accept fails from then on); the error of the new
  // address is returned. Another port: the new socket is opened first, and
  // on failure nothing changes. ErrListenerClosed after Close.
  [[nodiscard]] Status Swap(std::string_view address);

 private:
  friend Result<std::unique_ptr<SwapListener>> ListenSwap(std::string_view address);
  explicit SwapListener(std::shared_ptr<ListenSocket> socket);

  mutable std::mutex mu_;  // guards the two below; never held while blocked in accept
  std::shared_ptr<ListenSocket> ln_;
  bool closed_ = false;
};

// Opens a TCP listening socket on "host:port": an empty host, "0.0.0.0" or
// "::" listen on every IPv4 and IPv6 address; port 0 picks a free port.
[[nodiscard]] Result<std::unique_ptr<SwapListener>> ListenSwap(std::string_view address);

// Sits on the HTTPS port in front of the TLS server: a connection whose first
// byte starts a TLS handshake is handed to Accept untouched (the byte is only
// peeked); any other connection is read as one plain HTTP request head and
// answered with a 301 to the same host and path over https, or 400, then
// closed. Sniffing runs on the runtime's I/O threads, accepting on a thread of
// its own; `inner` and `runtime` are borrowed and must outlive this object.
class TlsOrRedirect final : public Listener {
 public:
  struct Options {
    std::chrono::milliseconds sniff_timeout{10'000};  // first byte; then the whole plain head
    std::size_t max_plain_head_bytes = 16384;
    std::size_t max_waiting = 1024;  // TLS connections waiting for Accept; sniffers wait beyond it
  };
  TlsOrRedirect(Runtime& runtime, Listener& inner) : TlsOrRedirect(runtime, inner, Options{}) {}
  TlsOrRedirect(Runtime& runtime, Listener& inner, Options options);
  ~TlsOrRedirect() override;  // Close, then waits for the accept thread and the sniffers

  [[nodiscard]] Result<int> Accept(const Context& ctx) override;
  std::string Addr() const override { return inner_.Addr(); }
  // Acts once: stops handing out connections and closes the inner listener
  // (its error); later calls return no error.
  [[nodiscard]] Status Close() override;

  struct State;  // shared with the sniffers; defined in listener.cpp

 private:
  Runtime& runtime_;
  Listener& inner_;
  std::shared_ptr<State> state_;
  std::jthread accept_thread_;
};

// The answer to a plain HTTP request head on the HTTPS port (the whole head,
// its first line to the empty line), as the bytes to write back. Exposed for
// tests and the fuzzer.
std::string PlainHttpAnswer(std::string_view head, bool complete);

}  // namespace orvane::net
