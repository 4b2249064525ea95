#include "internal/net/http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "internal/testing/wait.hpp"

namespace orvane::net {
namespace {

using namespace std::chrono_literals;

// A loopback server that reads one request head per exchange and answers
// with whatever `answer` does on the raw socket.
class RawServer {
 public:
  using AnswerFunc = std::function<void(int fd, const std::string& head)>;
  explicit RawServer(AnswerFunc answer) : answer_(std::move(answer)) {
    ln_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(ln_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(ln_, 16), 0);
    socklen_t len = sizeof addr;
    ::getsockname(ln_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    accept_ = std::jthread([this] {
      for (;;) {
        const int fd = ::accept(ln_, nullptr, nullptr);
        if (fd < 0) return;
        std::lock_guard lock(mu_);
        ++accepted_;
        fds_.push_back(fd);
        conns_.emplace_back([this, fd] {
          std::string buf;
          for (;;) {
            char tmp[4096];
            const auto end = buf.find("\r\n\r\n");
            if (end != std::string::npos) {
              const std::string head = buf.substr(0, end + 4);
              buf.erase(0, end + 4);
              answer_(fd, head);
              continue;
            }
            const ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
            if (n <= 0) return;
            buf.append(tmp, static_cast<std::size_t>(n));
          }
        });
      }
    });
  }
  ~RawServer() {
    ::shutdown(ln_, SHUT_RDWR);
    ::close(ln_);
    accept_.join();
    std::lock_guard lock(mu_);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    for (auto& t : conns_) t.join();
    for (int fd : fds_) ::close(fd);
  }
  std::string URL(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(port_) + std::string(path); }
  int Accepted() {
    std::lock_guard lock(mu_);
    return accepted_;
  }

 private:
  AnswerFunc answer_;
  int ln_ = -1;
  int port_ = 0;
  std::mutex mu_;
  int accepted_ = 0;
  std::vector<int> fds_;
  std::vector<std::jthread> conns_;
  std::jthread accept_;
};

void Send(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

TEST(HttpClient, ReadsTheLooseAnswersCamerasSend) {
  struct Case {
    const char* name;
    std::string answer;
    int status;
    std::string body;
    bool close_after = false;
  };
  const std::string big(5 << 20, 'x');
  const Case cases[] = {
      {"bare LF and no reason phrase", "HTTP/1.1 200\nContent-Length: 2\n\nok", 200, "ok"},
      {"HTTP/1.0 without length, ends at close", "HTTP/1.0 200 OK\r\n\r\nuntil close", 200, "until close", true},
      {"chunked with extensions and bare LF", "HTTP/1.1 200 OK\nTransfer-Encoding: chunked\n\n3;x=1\nabc\n2\nde\n0\n\n",
       200, "abcde"},
      {"a redirect is returned as it came", "HTTP/1.1 302 Found\r\nLocation: /x\r\nContent-Length: 0\r\n\r\n", 302, ""},
      {"an interim 100 before the answer", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n", 204, ""},
      {"5 MiB with a length cut at 4 MiB", "HTTP/1.1 200 OK\r\nContent-Length: 5242880\r\n\r\n" + big, 200,
       big.substr(0, 4 << 20)},
      {"5 MiB until close cut at 4 MiB", "HTTP/1.1 200 OK\r\n\r\n" + big, 200, big.substr(0, 4 << 20), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server([&](int fd, const std::string&) {
      Send(fd, c.answer);
      if (c.close_after) ::shutdown(fd, SHUT_WR);
    });
    HttpClient client;
    auto res = client.Do(Background(), {.url = server.URL("/a")});
    ASSERT_TRUE(res) << res.error().what();
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->body.size(), c.body.size());
    EXPECT_TRUE(res->body == c.body);
  }
}

TEST(HttpClient, RefusesWhatIsNotHTTP) {
  const std::string answers[] = {"SSH-2.0-OpenSSH\r\n\r\n", "HTTP/1.1 abc\r\n\r\n",
                                 "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"};
  for (const auto& answer : answers) {
    SCOPED_TRACE(answer);
    RawServer server([&](int fd, const std::string&) {
      Send(fd, answer);
      ::shutdown(fd, SHUT_WR);
    });
    HttpClient client;
    auto res = client.Do(Background(), {.url = server.URL("/")});
    ASSERT_FALSE(res);
    EXPECT_TRUE(Is(res.error(), ErrBadResponse)) << res.error().what();
  }
}

TEST(HttpClient, LateHeadersTimeOutAndCancelReturnsAtOnce) {
  RawServer server([](int fd, const std::string& head) {
    if (head.find("/mid-body") != std::string::npos) Send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npart");
    // otherwise nothing: the headers never come
  });
  HttpClient client({.header_timeout = 300ms});
  auto start = std::chrono::steady_clock::now();
  auto res = client.Do(Background(), {.url = server.URL("/late")});
  ASSERT_FALSE(res);
  // The poll may wake at the deadline a moment before the context's timer fires.
  EXPECT_TRUE(Is(res.error(), ErrDeadlineExceeded) || Is(res.error(), ErrTimeout)) << res.error().what();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);

  auto [ctx, cancel] = WithCancel(Background());
  std::atomic<bool> done{false};
  std::jthread call([&, ctx = ctx] {
    auto r = client.Do(ctx, {.url = server.URL("/mid-body")});
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_TRUE(Is(r.error(), ErrCanceled)) << r.error().what();
    }
    done = true;
  });
  ASSERT_TRUE(testing::WaitUntil([&] { return server.Accepted() >= 2; }));
  cancel();
  EXPECT_TRUE(testing::WaitUntil([&] { return done.load(); }, 2s));
}

TEST(HttpClient, KeepsTwoIdleConnectionsAndNeverOneTheCameraClosed) {
  std::atomic<bool> close_next{false};
  RawServer server([&](int fd, const std::string&) {
    Send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    if (close_next.exchange(false)) ::shutdown(fd, SHUT_RDWR);
  });
  HttpClient client;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(client.Do(Background(), {.url = server.URL("/")}));
  EXPECT_EQ(server.Accepted(), 1);  // one connection, reused
  close_next = true;
  ASSERT_TRUE(client.Do(Background(), {.url = server.URL("/")}));
  // The camera closed it after answering: the next request takes a new one.
  ASSERT_TRUE(testing::WaitUntil([&] {
    auto r = client.Do(Background(), {.url = server.URL("/")});
    return r && server.Accepted() == 2;
  }));
}

TEST(HttpClient, AReusedConnectionClosedUnderTheRequestIsRetriedOnceOnANewOne) {
  std::mutex mu;
  std::map<int, int> heads;  // per connection
  RawServer server([&](int fd, const std::string&) {
    int n;
    {
      std::lock_guard lock(mu);
      n = ++heads[fd];
    }
    if (n == 2) {
      ::shutdown(fd, SHUT_RDWR);  // the camera dropped the idle connection just as the request came
      return;
    }
    Send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  });
  HttpClient client;
  ASSERT_TRUE(client.Do(Background(), {.url = server.URL("/")}));
  auto res = client.Do(Background(), {.url = server.URL("/")});
  ASSERT_TRUE(res) << res.error().what();
  EXPECT_EQ(res->body, "ok");
  EXPECT_EQ(server.Accepted(), 2);
}

TEST(HttpClient, ErrorTextsHoldNoQueryOrUserInformation) {
  HttpClient client({.timeout = 2s});
  // A port nobody listens on.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string url = "http://admin:hunter2@127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) +
                          "/cgi-bin/CGIProxy.fcgi?usr=admin&pwd=hunter2";
  ::close(fd);
  for (const std::string& u : {url, std::string("http://x/%zz?pwd=hunter2\x01")}) {
    auto res = client.Do(Background(), {.url = u});
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().what().find("hunter2"), std::string::npos) << res.error().what();
    EXPECT_EQ(res.error().what().find("pwd="), std::string::npos) << res.error().what();
  }
}

TEST(HttpClient, QueryEncodingSortsKeysAndEscapesAsCGIsExpect) {
  EXPECT_EQ(EncodeQuery({{"usr", "a b"}, {"cmd", "getDevInfo"}, {"pwd", "p&=/ü"}}),
            "cmd=getDevInfo&pwd=p%26%3D%2F%C3%BC&usr=a+b");
  EXPECT_EQ(QueryEscape("A-z_0.9~"), "A-z_0.9~");
}

TEST(URL, ParsesAnySchemeAndRedacts) {
  auto u = ParseURL("rtsp://user:p%40ss@[fe80::1]:8554/Streaming/101?token=x");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->host, "fe80::1");
  EXPECT_EQ(u->port, 8554);
  EXPECT_EQ(u->password, "p@ss");
  EXPECT_EQ(u->RequestURI(), "/Streaming/101?token=x");
  EXPECT_EQ(u->Redacted(), "rtsp://[fe80::1]:8554/Streaming/101");
  EXPECT_FALSE(ParseURL("192.168.1.2:554/x"));
  EXPECT_FALSE(ParseURL("http://host:99999/"));
  // One reading of hosts for every scheme: a zone is decoded inside the
  // brackets, and an IPv6 address without them is no host and port.
  auto zoned = ParseURL("http://user:@[fe80::1%25eth0]/");
  ASSERT_TRUE(zoned);
  EXPECT_EQ(zoned->host, "fe80::1%eth0");
  EXPECT_TRUE(zoned->has_password) << "\"user:\" has an empty password";
  for (const char* bad : {"http://fe80::1:80/", "http://[]/", "http://ho%41st/"}) {
    EXPECT_FALSE(ParseURL(bad)) << bad;
  }
}

}  // namespace
}  // namespace orvane::net
