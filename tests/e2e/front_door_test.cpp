// The front door under slow clients, silent cameras and downloads nobody
// reads, against the running service: sign-ins that send their bodies a
// byte at a time, connection tests against a camera that never answers, and
// exports whose clients stop reading must leave the API served, and end by
// the service's own limits.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/mp4/init.hpp"
#include "internal/segment/writer.hpp"
#include "internal/tlsutil/peer_testing.hpp"
#include "tests/e2e/signed_in.hpp"

namespace orvane::e2e {
namespace {

using namespace std::chrono_literals;

using tlsutil::peer::RawClient;

// A field of /proc/<pid>/status ("Threads", "VmRSS"), as its first number.
long ProcStatus(pid_t pid, const std::string& field) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(field + ":")) return std::atol(line.c_str() + field.size() + 1);
  return -1;
}

// One request over TLS from the loopback address `from`; the answer until
// the service closes (the request asks it to).
std::string ExchangeFrom(int port, const std::string& from, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, from.c_str(), &a.sin_addr);
  std::string out;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(ctx);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && SSL_set_fd(ssl, fd) == 1 &&
        SSL_connect(ssl) == 1 && SSL_write(ssl, request.data(), static_cast<int>(request.size())) > 0) {
      char buf[4096];
      for (int n; (n = SSL_read(ssl, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    }
    SSL_free(ssl);
    SSL_CTX_free(ctx);
  }
  ::close(fd);
  return out;
}

// A loopback listener that accepts connections and never says a word.
struct SilentPeer {
  SilentPeer() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd, 256), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~SilentPeer() { ::close(fd); }
  // Connections in its accept queue.
  int Waiting() const {
    tcp_info info{};
    socklen_t n = sizeof info;
    ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &n);
    return static_cast<int>(info.tcpi_unacked);
  }
  int fd = -1;
  int port = 0;
};

// The sockets the process has open.
int OpenSockets(pid_t pid) {
  int n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid), ec)) {
    std::error_code lec;
    if (std::filesystem::read_symlink(e.path(), lec).string().starts_with("socket:")) ++n;
  }
  return n;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

class FrontDoor : public SignedInService {
 protected:
  void SetUp() override {
    std::signal(SIGPIPE, SIG_IGN);  // the service may close while a client still writes
    // Downloads nobody reads are cut after 3 s here, not the real 30 s.
    ::setenv("ORVANE_TEST_STREAM_WRITE_LIMIT_MS", "3000", 1);
    // Under the address sanitizer, freed memory waits in a quarantine (256
    // MiB) before it is used again: a small one keeps the service's resident
    // size telling what it holds.
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string before = asan ? asan : "";
    ::setenv("ASAN_OPTIONS", (before + (before.empty() ? "" : ":") + "quarantine_size_mb=8").c_str(), 1);
    SignedInService::SetUp();
    if (asan) ::setenv("ASAN_OPTIONS", before.c_str(), 1);
    else ::unsetenv("ASAN_OPTIONS");
    ::unsetenv("ORVANE_TEST_STREAM_WRITE_LIMIT_MS");
    port_ = std::atoi(base_.c_str() + base_.rfind(':') + 1);
  }

  // Seconds one signed-in GET took; past 5 s the call gives up (a starved
  // request waits 30 s).
  double TimedGet(const std::string& path) {
    auto r = RunProgram({"curl", "-sk", "-o", "/dev/null", "--max-time", "5", "-w", "%{http_code} %{time_total}", "-H",
                         "Authorization: Bearer " + admin_, base_ + path},
                        dir_.path());
    EXPECT_TRUE(r.out.starts_with("200 ")) << path << ": " << r.out;
    return r.out.starts_with("200 ") ? std::atof(r.out.c_str() + 4) : 5.0;
  }

  int port_ = 0;
};

TEST_F(FrontDoor, SignInsTricklingTheirBodiesLeaveTheApiServedAndEndAtTheDeadline) {
  constexpr int kSlow = 64;
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < kSlow; ++i) {
    slow.push_back(std::make_unique<RawClient>(port_));
    ASSERT_TRUE(slow.back()->Send("POST /api/v1/login HTTP/1.1\r\nHost: nvr\r\nContent-Type: application/json\r\n"
                                  "Content-Length: 64\r\n\r\n{"));
  }
  // One more byte of each body every 5 s, until the service answers it.
  std::vector<std::string> answers(kSlow);
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  std::thread trickle([&] {
    std::vector<bool> done(kSlow, false);
    const auto give_up = std::chrono::steady_clock::now() + 120s;
    for (int left = kSlow; left > 0 && std::chrono::steady_clock::now() < give_up;) {
      for (int i = 0; i < kSlow; ++i) {
        if (done[i]) continue;
        if (slow[i]->Answered()) {
          answers[i] = slow[i]->ReadAll();
          done[i] = true;
          --left;
        } else {
          (void)slow[i]->Send(" ");
        }
      }
      std::unique_lock lock(mu);
      if (cv.wait_for(lock, left == kSlow ? 5s : 200ms, [&] { return stop; })) break;
    }
  });

  std::vector<double> took;
  for (int i = 0; i < 20; ++i) took.push_back(TimedGet("cameras"));
  EXPECT_LT(Median(took), 1.0) << "GET /api/v1/cameras, median of 20 calls (s)";
  // Served while every slow client still waited for its answer.
  for (int i = 0; i < kSlow; ++i) EXPECT_FALSE(slow[i]->Answered()) << i;

  trickle.join();
  for (int i = 0; i < kSlow; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(answers[i].starts_with("HTTP/1.1 503 ")) << answers[i];
    EXPECT_NE(answers[i].find("the NVR took too long to answer"), std::string::npos);
  }
}

TEST_F(FrontDoor, CameraTestsAgainstASilentCameraLeaveTheApiServed) {
  SilentPeer camera;
  const std::string url = fmt::format("rtsp://127.0.0.1:{}/stream", camera.port);
  const auto waiting = [&] { return camera.Waiting(); };

  constexpr int kTests = 32;
  std::atomic<int> finished{0};
  std::vector<std::future<Reply>> tests;
  for (int i = 0; i < kTests; ++i)
    tests.push_back(std::async(std::launch::async, [&] {
      auto r = Curl("POST", "cameras/test", admin_, nlohmann::json{{"url", url}}.dump());
      finished.fetch_add(1);
      return r;
    }));
  // All of them wait on the camera at once.
  EXPECT_TRUE(Until([&] { return waiting() == kTests; })) << waiting();
  std::vector<double> took;
  for (int i = 0; i < 10; ++i) took.push_back(TimedGet("info"));
  EXPECT_LT(Median(took), 1.0) << "GET /api/v1/info, median of 10 calls (s)";
  EXPECT_EQ(finished.load(), 0) << "served while every test still waited";
  for (auto& t : tests) {
    const Reply r = t.get();
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(nlohmann::json::parse(r.body, nullptr, false).value("ok", true), false) << r.body;
  }
}

TEST_F(FrontDoor, ExportsNobodyReadsHoldNoThreadAndEndByTheWriteLimit) {
  // Three files of 10 s of 64 KiB pictures (about 20 MiB each, past what
  // the socket buffers take), and their rows.
  const std::string folder = dir_.path() + "/data/recordings/door/main";
  const std::int64_t t0 = 1'790'000'000'000'000'000;
  std::string rows;
  for (int f = 0; f < 3; ++f) {
    const std::string rel = fmt::format("door/main/front-door-{}.mp4", f);
    auto w = segment::Writer::Create(dir_.path() + "/data/recordings/" + rel, {{1, 90000, mp4::MJPEG{640, 480}}});
    ASSERT_TRUE(w) << w.error().what();
    for (int k = 0; k < 300; ++k) {
      (*w)->WriteSample(0, k * 3000, 0, mp4::Bytes(64 * 1024, static_cast<std::uint8_t>(k)), k % 30 == 0);
      if (k > 0 && k % 30 == 0) ASSERT_TRUE((*w)->Flush());
    }
    (*w)->EndTrackAt(0, 300 * 3000);
    ASSERT_TRUE((*w)->Close());
    const std::int64_t start = t0 + f * 10'000'000'000LL;
    rows += fmt::format("{}('door', 'main', {}, {}, '{}', 0, 'mjpeg', 1)", rows.empty() ? "" : ", ", start,
                        start + 10'000'000'000LL, rel);
  }
  Sql("INSERT INTO segments (camera_id, stream, start_ns, end_ns, path, bytes, codec, complete) VALUES " + rows);
  const std::string request = fmt::format(
      "GET /api/v1/cameras/door/export?from={}&to={} HTTP/1.1\r\nHost: nvr\r\nAuthorization: Bearer {}\r\n\r\n",
      t0 / 1'000'000'000, t0 / 1'000'000'000 + 30, admin_);

  const pid_t pid = nvr_->pid();
  const int sockets_before = OpenSockets(pid);
  const long threads_before = ProcStatus(pid, "Threads"), rss_before = ProcStatus(pid, "VmRSS");
  constexpr int kExports = 200;
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < kExports; ++i) {
    clients.push_back(std::make_unique<RawClient>(port_, 4096));
    ASSERT_TRUE(clients.back()->Send(request)) << i;
  }
  // Every export has begun: its answer is on its way.
  ASSERT_TRUE(Until([&] {
    return std::all_of(clients.begin(), clients.end(), [](const auto& c) { return c->Answered(); });
  }));
  const long threads = ProcStatus(pid, "Threads"), rss = ProcStatus(pid, "VmRSS");
  std::cout << "[ figures  ] " << kExports << " stalled exports: threads " << threads_before << " -> " << threads
            << ", VmRSS " << rss_before / 1024 << " -> " << rss / 1024 << " MiB\n";
  EXPECT_LT(threads - threads_before, 40) << "a thread per export";
  std::vector<double> took;
  for (int i = 0; i < 5; ++i) took.push_back(TimedGet("info"));
  EXPECT_LT(Median(took), 1.0) << "GET /api/v1/info while the exports stall (s)";
  // The write limit closes each of them.
  EXPECT_TRUE(Until([&] { return OpenSockets(pid) <= sockets_before + 2; }))
      << OpenSockets(pid) - sockets_before << " connections still open";
  clients.clear();
  EXPECT_EQ(Curl("GET", "info", admin_).status, 200);
}

TEST_F(FrontDoor, OutsidersPostingClosedSetupsAndUnknownSignInsLeaveTheApiServed) {
  // 32 outsiders: half post a closed setup from one address, half sign in
  // with unknown names from a new address every 5 tries. Only their answers
  // are checked (an exchange that ends without one is the client's affair).
  std::atomic<bool> stop{false};
  std::atomic<int> setups{0}, sign_ins{0};
  std::mutex mu;
  std::vector<std::string> unexpected;
  std::vector<std::thread> outsiders;
  for (int t = 0; t < 32; ++t)
    outsiders.emplace_back([&, t] {
      for (int i = 0; !stop.load(); ++i) {
        if (t % 2 == 0) {
          const std::string body = R"({"password":"wrong-password-123"})";
          const std::string answer = ExchangeFrom(
              port_, "127.0.0.2",
              fmt::format("POST /api/v1/setup HTTP/1.1\r\nHost: nvr\r\nContent-Type: application/json\r\n"
                          "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
                          body.size(), body));
          if (answer.starts_with("HTTP/1.1 403 ")) setups.fetch_add(1);
          else if (std::lock_guard lock(mu); !stop.load() && !answer.empty()) unexpected.push_back(answer.substr(0, 120));
        } else {
          const std::string body = fmt::format(R"({{"username":"nobody-{}-{}","password":"a wrong password"}})", t, i);
          const std::string from = fmt::format("127.{}.{}.{}", 10 + t, (i / 5) / 250 % 250, 1 + (i / 5) % 250);
          const std::string answer = ExchangeFrom(
              port_, from,
              fmt::format("POST /api/v1/login HTTP/1.1\r\nHost: nvr\r\nContent-Type: application/json\r\n"
                          "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
                          body.size(), body));
          // A sign-in may also meet the lock of an address used before (429).
          if (answer.starts_with("HTTP/1.1 401 ") || answer.starts_with("HTTP/1.1 429 ")) sign_ins.fetch_add(1);
          else if (std::lock_guard lock(mu); !stop.load() && !answer.empty()) unexpected.push_back(answer.substr(0, 120));
        }
      }
    });
  ASSERT_TRUE(Until([&] { return setups.load() > 32 && sign_ins.load() > 32; }));
  std::vector<double> took;
  for (int i = 0; i < 15; ++i) {
    took.push_back(TimedGet("cameras"));
    auto page = RunProgram({"curl", "-sk", "-o", "/dev/null", "--max-time", "5", "-w", "%{http_code} %{time_total}",
                            base_.substr(0, base_.find("/api/"))},
                           dir_.path());
    EXPECT_TRUE(page.out.starts_with("200 ")) << page.out;
    took.push_back(std::atof(page.out.c_str() + 4));
  }
  const int setups_during = setups.load(), sign_ins_during = sign_ins.load();
  stop = true;
  for (auto& t : outsiders) t.join();
  std::cout << "[ figures  ] 32 outsiders: slowest signed-in GET or page " << *std::max_element(took.begin(), took.end())
            << " s, median " << Median(took) << " s; " << setups_during << " closed setups and " << sign_ins_during
            << " unknown sign-ins answered meanwhile\n";
  EXPECT_LT(Median(took), 1.0) << "signed-in calls while outsiders post (s)";
  EXPECT_TRUE(unexpected.empty()) << unexpected.size() << " unexpected answers, the first: " << unexpected.front();
}

TEST_F(FrontDoor, OutsidersSendingLargeBodiesPinNoMemory) {
  const pid_t pid = nvr_->pid();
  const long rss_before = ProcStatus(pid, "VmRSS");
  // 600 connections, each 1,000,000 bytes of a body of 1,048,000 to routes
  // an outsider may not use or may not send that much to.
  constexpr int kClients = 600;
  const std::string piece(1'000'000, 'x');
  std::vector<std::unique_ptr<RawClient>> clients;
  long rss_most = rss_before;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<RawClient>(port_));
    const char* path = i % 2 == 0 ? "/api/v1/cameras" : "/api/v1/login";
    (void)clients.back()->Send(fmt::format(
        "POST {} HTTP/1.1\r\nHost: nvr\r\nContent-Type: application/json\r\nContent-Length: 1048000\r\n\r\n", path));
    (void)clients.back()->Send(piece);  // the service may have answered and closed meanwhile
    if (i % 50 == 49) rss_most = std::max(rss_most, ProcStatus(pid, "VmRSS"));
  }
  rss_most = std::max(rss_most, ProcStatus(pid, "VmRSS"));
  std::cout << "[ figures  ] " << kClients << " outsiders' bodies: VmRSS " << rss_before / 1024 << " -> at most "
            << rss_most / 1024 << " MiB\n";
  EXPECT_LT(rss_most - rss_before, 64 * 1024) << "KiB held for outsiders' bodies";
  // Each was refused on its head, and the service goes on answering.
  for (int i = 0; i < kClients; i += 60) {
    const std::string answer = clients[i]->ReadAll();
    EXPECT_TRUE(answer.starts_with(i % 2 == 0 ? "HTTP/1.1 401 " : "HTTP/1.1 400 ")) << i << ": " << answer.substr(0, 200);
  }
  clients.clear();
  EXPECT_EQ(Curl("GET", "info", admin_).status, 200);
  // An outsider asking to continue gets the refusal instead.
  RawClient ask(port_);
  ASSERT_TRUE(ask.Send("POST /api/v1/cameras HTTP/1.1\r\nHost: nvr\r\nContent-Type: application/json\r\n"
                       "Content-Length: 1048000\r\nExpect: 100-continue\r\n\r\n"));
  EXPECT_TRUE(ask.ReadAll().starts_with("HTTP/1.1 401 "));
}

TEST_F(FrontDoor, AViewerLoopingControlCallsOnASilentCameraLeavesOtherCallsServed) {
  SilentPeer camera;
  // "door" (the viewer's) answers ONVIF on a port that never says a word;
  // "gate" has its controls switched off, so its calls answer at once.
  Sql(fmt::format("INSERT INTO cameras (id, name, main_url, vendor, control_port, record_main, created_at, updated_at) "
                  "VALUES ('door', 'Door', 'rtsp://127.0.0.1:{0}/live', 'onvif', {0}, 0, 0, 0), "
                  "('gate', 'Gate', 'rtsp://127.0.0.1:1/live', 'none', 0, 0, 0, 0);",
                  camera.port));
  constexpr int kLoop = 64;
  std::atomic<int> busy{0}, waited{0};
  std::vector<std::future<Reply>> loop;
  for (int i = 0; i < kLoop; ++i)
    loop.push_back(std::async(std::launch::async, [&] {
      auto r = Curl("POST", "cameras/door/controls/start", viewer_, R"({"action":"zoomIn"})");
      (r.status == 409 && r.body.find("the camera is busy") != std::string::npos ? busy : waited).fetch_add(1);
      return r;
    }));
  // The camera holds its few places; the rest of the loop is told it is busy.
  ASSERT_TRUE(Until([&] { return camera.Waiting() >= 1 && busy.load() + waited.load() >= kLoop - 8; }));
  EXPECT_EQ(waited.load(), 0);
  const auto t0 = std::chrono::steady_clock::now();
  const Reply gate = Curl("POST", "cameras/gate/controls/start", admin_, R"({"action":"zoomIn"})");
  const double gate_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(gate.status, 409) << gate.body;
  EXPECT_NE(gate.body.find("no control protocol"), std::string::npos) << gate.body;
  const auto t1 = std::chrono::steady_clock::now();
  const Reply test = Curl("POST", "cameras/test", admin_, R"({"url":"rtsp://127.0.0.1:1/live"})");
  const double test_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count();
  EXPECT_EQ(test.status, 200) << test.body;
  // Both answered while every call on the silent camera still waited.
  EXPECT_EQ(waited.load(), 0);
  std::cout << "[ figures  ] beside " << kLoop << " calls on a silent camera: another camera's call " << gate_s
            << " s, a connection test " << test_s << " s\n";
  // The others end as the camera's own silence or verdict says.
  for (auto& f : loop) {
    const Reply r = f.get();
    EXPECT_TRUE(r.status == 409 || r.status == 502) << r.status << " " << r.body;
  }
  EXPECT_GE(busy.load(), kLoop - 8);
}

TEST_F(FrontDoor, ALargeUploadRefusedShowsItsAnswerToCurl) {
  const std::string file = dir_.path() + "/upload.bin";
  {
    std::ofstream out(file, std::ios::binary);
    const std::string mib(1 << 20, 'u');
    for (int i = 0; i < 300; ++i) out << mib;
  }
  struct Case {
    const char* name;
    std::string token;
    const char* status;
  };
  for (const Case& c : {Case{"viewer", viewer_, "403"}, Case{"administrator", admin_, "400"}}) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < 3; ++i) {
      auto r = RunProgram({"curl", "-sk", "-o", "/dev/null", "-w", "%{http_code}", "-H",
                           "Authorization: Bearer " + c.token, "-H", "Content-Type: application/octet-stream",
                           "--data-binary", "@" + file, base_ + "system/update/upload"},
                          dir_.path());
      EXPECT_EQ(r.out, c.status) << r.err;
    }
  }
  std::filesystem::remove(file);
}

}  // namespace
}  // namespace orvane::e2e
