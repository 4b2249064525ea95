// Test-only: run inside a network namespace to read that namespace's counters
// as the sampler does ("read": prints "rx tx"), or to send UDP traffic
// ("send ADDRESS PORT BYTES": 1400-byte datagrams, paced so a veth backlog
// never drops any).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "internal/sysstats/host.hpp"

int main(int argc, char** argv) {
  using namespace orvane::sysstats;
  if (argc == 2 && std::strcmp(argv[1], "read") == 0) {
    const Reading r = HostReaders().read();
    if (!r.netOK) return 2;
    std::printf("%llu %llu\n", static_cast<unsigned long long>(r.rx), static_cast<unsigned long long>(r.tx));
    return 0;
  }
  if (argc == 5 && std::strcmp(argv[1], "send") == 0) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[3])));
    if (fd < 0 || ::inet_pton(AF_INET, argv[2], &to.sin_addr) != 1) return 3;
    long long left = std::atoll(argv[4]);
    std::vector<char> buf(1400, 'x');
    for (int n = 0; left > 0; ++n) {
      const std::size_t len = static_cast<std::size_t>(std::min<long long>(left, 1400));
      if (::sendto(fd, buf.data(), len, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) return 4;
      left -= static_cast<long long>(len);
      if (n % 50 == 49) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ::close(fd);
    return 0;
  }
  std::fprintf(stderr, "usage: %s read | send ADDRESS PORT BYTES\n", argv[0]);
  return 1;
}
