// The RTSP client against a camera that sends the input: every connection the
// client opens is answered with the whole input (answers to OPTIONS, DESCRIBE,
// SETUP and PLAY, then interleaved frames and server requests) and closed for
// writing, while the client runs its session to the end of it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "internal/base/context.hpp"
#include "internal/rtsp/client.hpp"

namespace {

int Listener(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    std::abort();
  port = ntohs(addr.sin_port);
  return fd;
}

// Serves connections until `done`; each gets the whole input, then its write
// side closed, then is drained until the client hangs up (so nothing the
// client wrote is left unread, which would turn the close into a reset).
void Serve(int listen_fd, std::string_view input, const std::atomic<bool>& done) {
  while (!done.load()) {
    const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::size_t sent = 0;
    while (sent < input.size()) {
      const ssize_t n = ::send(fd, input.data() + sent, input.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    char sink[4096];
    while (::recv(fd, sink, sizeof sink, 0) > 0) {
    }
    ::close(fd);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvane;
  using namespace std::chrono_literals;
  static int port = 0;
  static const int listen_fd = Listener(port);
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::atomic<bool> done{false};
  std::thread server([&] { Serve(listen_fd, input, done); });
  {
    // A deadline only for inputs that leave the client waiting for an answer
    // (a CSeq that never matches on a connection kept open).
    rtsp::Client client({.read_timeout = 200ms, .write_timeout = 200ms});
    auto url = rtsp::ParseUrl("rtsp://admin:secret@127.0.0.1:" + std::to_string(port) + "/stream");
    const Context& ctx = Background();
    if (client.Start(ctx, *url)) {
      if (auto desc = client.Describe(ctx, *url)) {
        bool ok = true;
        for (std::size_t i = 0; ok && i < desc->session.medias.size() && i < 4; ++i)
          ok = client.Setup(ctx, desc->base, desc->session.medias[i]).has_value();
        if (ok) {
          client.SetPacketHandler([](const rtsp::Packet& p) {
            if (p.rtp == nullptr || p.media_info == nullptr || p.format_info == nullptr) std::abort();
          });
          if (client.Play(ctx)) (void)client.Wait();
        }
      }
    }
    done.store(true);
    client.Close();
  }
  // Wake the server's accept with a connection of our own, then let it end.
  const int wake = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  (void)::connect(wake, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::close(wake);
  server.join();
  return 0;
}
