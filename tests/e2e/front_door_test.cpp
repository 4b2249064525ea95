// The front door under slow clients, silent cameras and downloads nobody
// reads, against the running service: sign-ins that send their bodies a
// byte at a time, connection tests against a camera that never answers, and
// exports whose clients stop reading must leave the API served, and end by
// the service's own limits.
#include <arpa/inet.h>
#include <netinet/in.h>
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
    SignedInService::SetUp();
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
  // A camera that accepts connections and never says a word.
  const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(silent, 256), 0);
  socklen_t len = sizeof a;
  ::getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string url = fmt::format("rtsp://127.0.0.1:{}/stream", ntohs(a.sin_port));
  const auto waiting = [&] {  // connections in the camera's accept queue
    tcp_info info{};
    socklen_t n = sizeof info;
    ::getsockopt(silent, IPPROTO_TCP, TCP_INFO, &info, &n);
    return static_cast<int>(info.tcpi_unacked);
  };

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
  ::close(silent);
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

}  // namespace
}  // namespace orvane::e2e
