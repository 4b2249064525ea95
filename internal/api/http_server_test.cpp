// The HTTPS server on the wire: a real listener on loopback, the
// TLS-or-redirect front, our TLS settings, and curl and openssl as clients.
#include "internal/base/address.hpp"
#include "internal/api/http_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <future>
#include <thread>

#include "internal/api/server.hpp"
#include "internal/auth/authenticator.hpp"
#include "internal/auth/password.hpp"
#include "internal/base/file.hpp"
#include "internal/net/conn.hpp"
#include "internal/net/listener.hpp"
#include "internal/net/runtime.hpp"
#include "internal/tlsutil/certificate.hpp"
#include "internal/tlsutil/config.hpp"
#include "internal/tlsutil/current.hpp"
#include "internal/testing/hung_drive.hpp"
#include "internal/tlsutil/peer_testing.hpp"

namespace orvane::api {
namespace {

using namespace std::chrono_literals;
using tlsutil::peer::RunCommand;

// Waits until `cond` holds, at most `limit`.
template <class F>
bool Eventually(F cond, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A small blocking TLS client: one request, the answer until the server closes.
std::string TlsExchange(const std::string& host, int port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return "connect failed";
  }
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  std::string out;
  if (SSL_connect(ssl) == 1) {
    SSL_write(ssl, request.data(), static_cast<int>(request.size()));
    char buf[16384];
    for (;;) {
      const int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
  } else {
    out = "handshake failed";
  }
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ::close(fd);
  return out;
}

// The body of /big: pieces of these sizes, each flushed, of Pattern bytes.
// Around the thresholds of the way out: a first piece small enough to share
// the head's record, the 64 KiB at which Write flushes by itself, the 256 KiB
// of plaintext sealed at a time, and chunks past the 512 KiB queue.
constexpr std::size_t kBigPieces[] = {1, 100, 16 * 1024, 65'535, 70'000, 256 * 1024 + 1, 1 << 20, 3, 2 << 20};

char Pattern(std::size_t i) { return static_cast<char>((i * 2654435761u) >> 13); }

std::string BigBody() {
  std::string out;
  for (const std::size_t n : kBigPieces)
    for (std::size_t k = 0; k < n; ++k) out += Pattern(out.size());
  return out;
}

// A held answer the test feeds: pieces pushed by the test, at most 1 MiB of
// them a Pull, a "tick" line every tick, its end on cue.
class FedAnswer final : public HeldAnswer {
 public:
  void Start(std::function<void()> wake) override {
    {
      std::lock_guard lock(mu_);
      wake_ = std::move(wake);
    }
    Wake();  // for what the test pushed before the answer was held
  }
  bool Pull(std::string& out) override {
    std::lock_guard lock(mu_);
    while (!pieces_.empty() && out.size() < (1u << 20)) {
      out += pieces_.front();
      pieces_.pop_front();
    }
    pulled += out.size();
    return !(end_ && pieces_.empty());
  }
  bool Tick(const Context&, std::string& out) override {
    ticks.fetch_add(1);
    out += "tick\n";
    return true;
  }
  void Stop() override { stops.fetch_add(1); }

  void Push(std::string piece) {
    {
      std::lock_guard lock(mu_);
      pieces_.push_back(std::move(piece));
    }
    Wake();
  }
  void End() {
    {
      std::lock_guard lock(mu_);
      end_ = true;
    }
    Wake();
  }
  std::atomic<int> ticks{0}, stops{0};
  std::atomic<std::size_t> pulled{0};

 private:
  void Wake() {
    std::function<void()> wake;
    {
      std::lock_guard lock(mu_);
      wake = wake_;
    }
    if (wake) wake();
  }
  std::mutex mu_;
  std::function<void()> wake_;
  std::deque<std::string> pieces_;
  bool end_ = false;
};

// What a held answer sent without its tick lines.
std::string WithoutTicks(std::string body) {
  for (auto p = body.find("tick\n"); p != std::string::npos; p = body.find("tick\n", p)) body.erase(p, 5);
  return body;
}

// A pulled answer of `pieces` pieces of 1 MiB of Pattern bytes, failing
// instead of making the piece numbered `fail` (from 1; 0: never); counts the
// answers gone, so a test sees each one end.
class PatternAnswer final : public PulledAnswer {
 public:
  PatternAnswer(int pieces, int fail, std::atomic<int>& gone) : pieces_(pieces), fail_(fail), gone_(gone) {}
  ~PatternAnswer() override { gone_.fetch_add(1); }
  Result<bool> Next(const Context&, std::string& out) override {
    if (--fail_ == 0) return Fail("a damaged fragment");
    for (std::size_t i = 0; i < kPieceBytes; ++i) out += Pattern(at_++);
    return --pieces_ > 0;
  }
  static constexpr std::size_t kPieceBytes = 1 << 20;

 private:
  int pieces_;
  int fail_;
  std::size_t at_ = 0;
  std::atomic<int>& gone_;
};

// A pulled answer of a file, read in pieces of 256 KiB as an export reads its
// segments; counts the reads begun, so a test sees pieces wait on a drive.
class FileAnswer final : public PulledAnswer {
 public:
  FileAnswer(std::string path, std::atomic<int>& reads) : path_(std::move(path)), reads_(reads) {}
  ~FileAnswer() override {
    if (fd_ >= 0) ::close(fd_);
  }
  Result<bool> Next(const Context&, std::string& out) override {
    reads_.fetch_add(1);
    if (fd_ < 0 && (fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC)) < 0) return false;
    char buf[256 << 10];
    const ssize_t n = ::pread(fd_, buf, sizeof buf, at_);
    if (n <= 0) return false;
    out.append(buf, static_cast<std::size_t>(n));
    at_ += n;
    return true;
  }

 private:
  std::string path_;
  std::atomic<int>& reads_;
  int fd_ = -1;
  off_t at_ = 0;
};

// A client that sends a request (or its first part) and reads only when asked.
struct RawClient : tlsutil::peer::RawClient {
  RawClient(int port, const std::string& request) : tlsutil::peer::RawClient(port) { EXPECT_TRUE(Send(request)); }
};

class HttpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The server may answer and close while a test client still writes an
    // oversized head: that write must fail, not end the test process.
    std::signal(SIGPIPE, SIG_IGN);
    auto cert = tlsutil::Load("", "", dir_.path(), {"localhost"});
    ASSERT_TRUE(cert) << cert.error().what();
    current_ = std::make_unique<tlsutil::Current>(std::move(*cert));
    auto tls = tlsutil::ServerConfig(*current_);
    ASSERT_TRUE(tls);
    tls_ = std::shared_ptr<ssl_ctx_st>(tls->release(), tlsutil::SslCtxFree{});

    auto s = store::Store::Open(dir_.File("orvane.db"));
    ASSERT_TRUE(s);
    store_ = std::move(*s);
    auth_ = std::make_unique<auth::Authenticator>(*store_, limiter_);
    api_.Store = store_.get();
    api_.Auth = auth_.get();
    api_.Info.Version = "2026.12.1";
    api_.Web = PlaceholderWeb();
    store::User u{.Username = "alice", .PasswordHash = *auth::HashPassword("correct horse battery"), .Role = "admin"};
    ASSERT_TRUE(store_->CreateUser(Context(), u));
    token_ = auth_->NewToken(Context(), u, "device", "wire")->Text;

    auto api = api_.Handler();
    handler_ = [this, api](ResponseWriter& w, Request& r) {
      if (r.path == "/hold") {
        // A long-lived answer: its headers go out at once, then it holds its
        // worker until the client leaves or the server force-closes.
        w.WriteHeader(200);
        (void)w.Flush();
        held_.fetch_add(1);
        r.ctx.WaitDone();
        held_.fetch_sub(1);
        released_.fetch_add(1);
        return;
      }
      if (r.path == "/held") {
        // "?limit=MS": the write limit.
        if (r.raw_query.starts_with("limit=")) w.SetWriteLimit(std::chrono::milliseconds(std::stoi(r.raw_query.substr(6))));
        auto answer = std::make_shared<FedAnswer>();
        w.Header().Set("Content-Type", "text/plain");
        (void)w.Write("start\n");
        {
          std::lock_guard lock(answers_mu_);
          answers_.push_back(answer);
        }
        (void)w.Hold(r.ctx, answer, 50ms);
        return;
      }
      if (r.path == "/echo") {
        w.Header().Set("Upgrade", "echo");
        w.Header().Set("Connection", "Upgrade");
        auto raw = w.Upgrade();
        if (!raw) return;
        std::string got;
        char buf[64];
        while (got.size() < 5) {
          auto n = (*raw)->Read(buf);
          if (!n) return;
          got.append(buf, *n);
        }
        (void)(*raw)->Write("echo:" + got);
        return;
      }
      if (r.path == "/stream") {
        w.Header().Set("Content-Type", "text/plain");
        for (int i = 0; i < 3; ++i) {
          (void)w.Write("part " + std::to_string(i) + "\n");
          (void)w.Flush();
        }
        return;
      }
      if (r.path == "/big") {
        // With "?length": a Content-Length, else chunked.
        const std::string body = BigBody();
        if (r.raw_query == "length") w.Header().Set("Content-Length", std::to_string(body.size()));
        std::size_t at = 0;
        for (const std::size_t n : kBigPieces) {
          if (!w.Write(std::string_view(body).substr(at, n)) || !w.Flush()) return;
          at += n;
        }
        return;
      }
      if (r.path == "/flood") {
        // Writes until the client is gone, 1 MiB a Flush.
        const std::string piece(1 << 20, 'f');
        while (flood_bytes_.load() < (128u << 20)) {
          if (!w.Write(piece) || !w.Flush()) {
            flood_failed_ = true;
            break;
          }
          flood_bytes_.fetch_add(piece.size());
        }
        flood_done_ = true;
        return;
      }
      if (r.path == "/camera" && r.share_full) {
        w.WriteHeader(409);
        (void)w.Write("busy\n");
        return;
      }
      if (r.path == "/twice") {
        // Reads "?n=" bytes (fewer than the client sent: a read of the
        // connection returns once its buffer is full), then, under a deadline
        // that passes before the next read, reads again.
        const std::size_t want = std::stoul(r.Query("n"));
        std::string buf(64 * 1024, '\0');
        for (std::size_t got = 0; got < want;) {
          auto n = r.body->Read(std::span(buf).first(std::min(buf.size(), want - got)));
          if (!n || *n == 0) return;
          got += *n;
        }
        const auto deadline = std::chrono::steady_clock::now() + 50ms;
        r.body->SetReadDeadline(deadline);
        EXPECT_TRUE(Eventually([&] { return std::chrono::steady_clock::now() > deadline; }));
        auto late = r.body->Read(buf);
        late_read_ = late ? "read " + std::to_string(*late) : late.error().what();
        late_done_ = true;
        return;
      }
      if (r.path == "/camera") {
        // A camera call: waits until the test lets the camera answer.
        camera_calls_.fetch_add(1);
        std::unique_lock lock(camera_mu_);
        camera_cv_.wait(lock, [&] { return camera_answers_ || r.ctx.Done(); });
        camera_calls_.fetch_sub(1);
        (void)w.Write("camera\n");
        return;
      }
      if (r.path == "/pulled") {
        // "?limit=MS&pieces=N&fail=K": the write limit, the pieces of 1 MiB,
        // and the piece that fails.
        const auto limit = r.Query("limit");
        if (!limit.empty()) w.SetWriteLimit(std::chrono::milliseconds(std::stoi(limit)));
        const auto fail = r.Query("fail");
        w.Header().Set("Content-Type", "application/octet-stream");
        (void)w.Stream(r.ctx, std::make_shared<PatternAnswer>(std::stoi(r.Query("pieces")),
                                                              fail.empty() ? 0 : std::stoi(fail), pulled_gone_));
        return;
      }
      if (r.path == "/file") {
        (void)w.Stream(r.ctx, std::make_shared<FileAnswer>(r.Query("path"), file_reads_));
        return;
      }
      if (r.path == "/api/v1/me") worker_me_.fetch_add(1);
      api(w, r);
    };
    quick_ = [this, api = api_.Quick()](ResponseWriter& w, Request& r) {
      if (r.path == "/quick") {
        // A Flush here only buffers: the answer still has a length.
        (void)w.Write("quick ");
        (void)w.Flush();
        (void)w.Write("answer\n");
        EXPECT_FALSE(w.Upgrade());
        return true;
      }
      const bool answered = api(w, r);
      if (answered && r.path == "/api/v1/me") quick_me_.fetch_add(1);
      return answered;
    };
    Start();
  }

  void Start(HttpServer::Options options = {.request_timeout = 1500ms, .busy_workers = 2}) {
    auto ln = net::ListenSwap("127.0.0.1:0");
    ASSERT_TRUE(ln);
    ln_ = std::move(*ln);
    front_ = std::make_unique<net::TlsOrRedirect>(runtime_, *ln_);
    https_ = std::make_unique<HttpServer>(runtime_, tls_, handler_, options);
    https_->ErrorLog = [](std::string_view) {};
    https_->Quick = quick_;
    https_->Admit = [admit = api_.Admit()](const Request& r, bool has_body, bool may_block) {
      if (r.path.starts_with("/api/")) return admit(r, has_body, may_block);
      // The test's own paths take any body; "/camera?cam=" calls share their camera.
      Admission a{.lane = r.path == "/camera" ? Lane::kCamera : Lane::kOrdinary,
                  .body_ahead = (1 << 20) + 1,
                  .body_rest = true};
      if (const auto cam = r.Query("cam"); !cam.empty()) a.shares.push_back({"camera:" + cam, 2, 2});
      return a;
    };
    serving_ = std::async(std::launch::async, [this] { return https_->Serve(*front_); });
  }

  void Restart(HttpServer::Options options) {
    (void)https_->Shutdown(2s);
    (void)serving_.get();
    https_.reset();
    front_.reset();
    Start(options);
  }
  std::vector<std::shared_ptr<FedAnswer>> Answers() {
    std::lock_guard lock(answers_mu_);
    return answers_;
  }

  void LetCamerasAnswer() {
    {
      std::lock_guard lock(camera_mu_);
      camera_answers_ = true;
    }
    camera_cv_.notify_all();
  }

  void TearDown() override {
    LetCamerasAnswer();
    if (https_) (void)https_->Shutdown(2s);
    if (serving_.valid()) (void)serving_.get();
    https_.reset();
    front_.reset();
    runtime_.Stop();
  }

  int Port() const { return std::stoi(SplitHostPort(ln_->Addr())->port); }
  std::string Url(std::string_view path) const { return "https://127.0.0.1:" + std::to_string(Port()) + std::string(path); }

  tlsutil::peer::TempDir dir_;
  std::unique_ptr<tlsutil::Current> current_;
  std::shared_ptr<ssl_ctx_st> tls_;
  auth::Limiter limiter_;
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<auth::Authenticator> auth_;
  Server api_;
  std::string token_;
  HttpHandler handler_;
  QuickHandler quick_;
  std::atomic<int> held_{0}, released_{0};
  std::atomic<int> worker_me_{0}, quick_me_{0};
  std::atomic<std::size_t> flood_bytes_{0};
  std::atomic<bool> flood_done_{false}, flood_failed_{false};
  std::atomic<int> camera_calls_{0}, pulled_gone_{0}, file_reads_{0};
  std::string late_read_;  // what /twice's read after its deadline gave, once late_done_
  std::atomic<bool> late_done_{false};
  std::mutex camera_mu_;
  std::condition_variable camera_cv_;
  bool camera_answers_ = false;
  std::mutex answers_mu_;
  std::vector<std::shared_ptr<FedAnswer>> answers_;  // of /held, in the order they began

  net::Runtime runtime_;
  std::unique_ptr<net::SwapListener> ln_;
  std::unique_ptr<net::TlsOrRedirect> front_;
  std::unique_ptr<HttpServer> https_;
  std::future<Status> serving_;
};

TEST_F(HttpsTest, TlsVersionsSuitesAndTheCurrentCertificate) {
  const std::string connect = "127.0.0.1:" + std::to_string(Port());
  auto r = RunCommand({"openssl", "s_client", "-connect", connect, "-tls1_1", "-cipher", "DEFAULT:@SECLEVEL=0"});
  EXPECT_NE(r.status, 0) << r.output;
  EXPECT_EQ(r.output.find("Cipher is ECDHE"), std::string::npos) << r.output;

  // The server's order decides, whatever the client prefers.
  struct Case {
    const char* offered;
    const char* chosen;  // empty: refused
  };
  const Case cases[] = {
      {"ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256",
       "ECDHE-ECDSA-AES128-GCM-SHA256"},
      {"ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES256-GCM-SHA384", "ECDHE-ECDSA-AES256-GCM-SHA384"},
      {"ECDHE-ECDSA-CHACHA20-POLY1305", "ECDHE-ECDSA-CHACHA20-POLY1305"},
      {"ECDHE-ECDSA-AES128-SHA256:ECDHE-ECDSA-AES128-SHA", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offered);
    r = RunCommand({"openssl", "s_client", "-connect", connect, "-tls1_2", "-cipher", c.offered});
    if (*c.chosen) {
      EXPECT_NE(r.output.find(std::string("Cipher is ") + c.chosen), std::string::npos) << r.output;
    } else {
      EXPECT_NE(r.status, 0) << r.output;
    }
  }

  // A certificate set in Current is served from the next handshake on.
  const auto fingerprint = [&] {
    auto got = RunCommand({"sh", "-c",
                           "openssl s_client -connect " + connect +
                               " </dev/null 2>/dev/null | openssl x509 -noout -fingerprint -sha256"});
    return got.output;
  };
  const std::string before = fingerprint();
  EXPECT_NE(before.find("Fingerprint="), std::string::npos) << before;
  tlsutil::peer::TempDir other;
  auto fresh = tlsutil::Regenerate(other.path(), {"nvr.example"});
  ASSERT_TRUE(fresh);
  current_->Set(std::move(*fresh));
  const std::string after = fingerprint();
  EXPECT_NE(after.find("Fingerprint="), std::string::npos);
  EXPECT_NE(before, after);
}

TEST_F(HttpsTest, PlainHttpOnTheHttpsPort) {
  auto r = RunCommand({"curl", "-sS", "-i", "http://127.0.0.1:" + std::to_string(Port()) + "/a/b?c=1"});
  EXPECT_NE(r.output.find("HTTP/1.1 301 Moved Permanently"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("Location: https://127.0.0.1:" + std::to_string(Port()) + "/a/b?c=1\r\n"), std::string::npos);
  r = RunCommand({"curl", "-sS", "-i", "-H", "Host: a b", "http://127.0.0.1:" + std::to_string(Port()) + "/"});
  EXPECT_NE(r.output.find("HTTP/1.1 400 Bad Request"), std::string::npos) << r.output;
  r = RunCommand({"curl", "-sS", "-i", "-H", "X-Big: " + std::string(17000, 'a'), "http://127.0.0.1:" + std::to_string(Port()) + "/"});
  EXPECT_NE(r.output.find("HTTP/1.1 400 Bad Request"), std::string::npos) << r.output;
}

TEST_F(HttpsTest, CurlSignsInAndSeesHeadersEverywhere) {
  // Sign in with the password, then use the session cookie.
  auto r = RunCommand({"curl", "-sk", "-i", "-H", "Content-Type: application/json", "--data",
                       R"({"username":"alice","password":"correct horse battery"})", Url("/api/v1/login")});
  EXPECT_NE(r.output.find("HTTP/1.1 200 OK"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("Set-Cookie: onvr_session=onvr_"), std::string::npos);

  r = RunCommand({"curl", "-sk", "-i", "-H", "Authorization: Bearer " + token_, Url("/api/v1/me")});
  EXPECT_NE(r.output.find("HTTP/1.1 200 OK"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("\"username\":\"alice\""), std::string::npos);
  EXPECT_NE(r.output.find("X-Orvane-Version: 2026.12.1"), std::string::npos);
  const auto length_of = [](const std::string& out) {
    const auto at = out.find("Content-Length: ");
    return at == std::string::npos ? std::string() : out.substr(at, out.find("\r\n", at) - at);
  };
  const std::string get_length = length_of(r.output);
  r = RunCommand({"curl", "-sk", "-I", "-H", "Authorization: Bearer " + token_, Url("/api/v1/me")});
  EXPECT_NE(r.output.find("HTTP/1.1 200 OK"), std::string::npos) << r.output;
  EXPECT_EQ(length_of(r.output), get_length);
  EXPECT_EQ(r.output.find("{"), std::string::npos);  // no body

  for (const char* path : {"/api/v1/nope", "/", "/missing.js"}) {
    SCOPED_TRACE(path);
    r = RunCommand({"curl", "-sk", "-i", "-X", "DELETE", Url(path)});
    EXPECT_NE(r.output.find("Strict-Transport-Security: max-age=31536000"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("Content-Security-Policy: default-src 'self'"), std::string::npos);
  }
  r = RunCommand({"curl", "-sk", "-i", "-X", "DELETE", Url("/api/v1/login")});
  EXPECT_NE(r.output.find("HTTP/1.1 404 Not Found"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find(R"({"error":"no such endpoint"})"), std::string::npos);

  // Flushed parts arrive chunked; keep-alive serves a second request on one connection.
  r = RunCommand({"curl", "-sk", "-i", Url("/stream"), Url("/api/v1/nope")});
  EXPECT_NE(r.output.find("Transfer-Encoding: chunked"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("part 0\npart 1\npart 2\n"), std::string::npos);
  EXPECT_NE(r.output.find("no such endpoint"), std::string::npos);
}

// On one keep-alive connection: a quick answer, GET me first from a worker
// (the token is not known yet) and then on the I/O thread, a streamed answer
// from a worker, and a quick HEAD without a body.
TEST_F(HttpsTest, QuickAnswersOnTheIoThreadAndLeavesTheRestToWorkers) {
  const std::string bearer = "Authorization: Bearer " + token_;
  auto r = RunCommand({"curl", "-sk", "-i", "-H", bearer, Url("/quick"), Url("/api/v1/me"), Url("/api/v1/me"),
                       Url("/stream"), Url("/api/v1/me")});
  EXPECT_NE(r.output.find("Content-Length: 13\r\n"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("quick answer\n"), std::string::npos);
  EXPECT_NE(r.output.find("part 0\npart 1\npart 2\n"), std::string::npos);
  std::size_t users = 0;
  for (auto at = r.output.find("\"username\":\"alice\""); at != std::string::npos;
       at = r.output.find("\"username\":\"alice\"", at + 1))
    ++users;
  EXPECT_EQ(users, 3u);
  EXPECT_EQ(worker_me_.load(), 1);
  EXPECT_EQ(quick_me_.load(), 2);
  EXPECT_EQ(r.output.find("Connection: close"), std::string::npos) << "one connection for all";

  r = RunCommand({"curl", "-sk", "-I", "-H", bearer, Url("/api/v1/me")});
  EXPECT_NE(r.output.find("HTTP/1.1 200 OK"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("{"), std::string::npos);
  EXPECT_EQ(quick_me_.load(), 3);
}

TEST_F(HttpsTest, BadHeadsAndLateBodies) {
  const std::string big = "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n";
  EXPECT_TRUE(TlsExchange("127.0.0.1", Port(), big).starts_with("HTTP/1.1 431 ")) ;
  EXPECT_TRUE(TlsExchange("127.0.0.1", Port(), "NOT HTTP\r\n\r\n").starts_with("HTTP/1.1 400 Bad Request"));
  // Half a body: the read deadline ends the wait and the handler answers 503.
  const std::string late = "POST /api/v1/tokens HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token_ +
                           "\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"name\":";
  const std::string answer = TlsExchange("127.0.0.1", Port(), late);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 503 Service Unavailable")) << answer;
  EXPECT_NE(answer.find("the NVR took too long to answer"), std::string::npos);
}

TEST_F(HttpsTest, HeldStreamsLeaveWorkersForOthersAndEndWithTheClient) {
  // Far more held requests than the pool's two idle workers.
  std::vector<std::future<std::string>> holders;
  for (int i = 0; i < 40; ++i) {
    holders.push_back(std::async(std::launch::async, [this] {
      auto r = RunCommand({"openssl", "s_client", "-quiet", "-ign_eof", "-connect", "127.0.0.1:" + std::to_string(Port())},
                          "GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
      return r.output;
    }));
  }
  ASSERT_TRUE(Eventually([&] { return held_.load() == 40; }));
  auto r = RunCommand({"curl", "-sk", "-H", "Authorization: Bearer " + token_, Url("/api/v1/me")});
  EXPECT_NE(r.output.find("\"username\":\"alice\""), std::string::npos) << r.output;

  // A client that leaves cancels its request's context.
  const int before = released_.load();
  auto leaver = RunCommand({"openssl", "s_client", "-quiet", "-no_ign_eof", "-connect", "127.0.0.1:" + std::to_string(Port())},
                           "GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(Eventually([&] { return released_.load() == before + 1; }));

  // Shutdown: the held ones are forced after the grace period, their handlers released.
  EXPECT_TRUE(Is(https_->Shutdown(100ms).error(), ErrDeadlineExceeded));
  EXPECT_EQ(held_.load(), 0);
  for (auto& h : holders) h.get();
  auto served = serving_.get();
  EXPECT_TRUE(Is(served.error(), ErrServerClosed));
  EXPECT_EQ(https_->ConnectionCount(), 0u);
}

TEST_F(HttpsTest, HeldAnswersGoOnWithoutWorkersInOrderUntilTheyEnd) {
  // Two worker threads in all: twenty held answers must not need one each.
  Restart({.request_timeout = 1500ms, .busy_workers = 1, .max_workers = 2});
  constexpr int kStreams = 20, kPieces = 200;
  std::vector<std::future<tlsutil::peer::RunResult>> clients;
  for (int i = 0; i < kStreams; ++i)
    clients.push_back(std::async(std::launch::async, [this] { return RunCommand({"curl", "-sSkN", "--http1.1", Url("/held")}); }));
  ASSERT_TRUE(Eventually([&] { return Answers().size() == kStreams; }));
  auto ordinary = RunCommand({"curl", "-sSk", "--http1.1", Url("/stream")});
  EXPECT_EQ(ordinary.output, "part 0\npart 1\npart 2\n");

  std::string expected = "start\n";
  for (int n = 0; n < kPieces; ++n) {
    const std::string piece = fmt::format("piece {}\n", n);
    expected += piece;
    for (auto& a : Answers()) a->Push(piece);
  }
  // Ticks run meanwhile, on a worker each time.
  ASSERT_TRUE(Eventually([&] {
    for (auto& a : Answers())
      if (a->ticks.load() < 2) return false;
    return true;
  }));
  for (auto& a : Answers()) a->End();
  for (auto& c : clients) {
    auto r = c.get();
    EXPECT_EQ(r.status, 0) << r.output.substr(0, 200);  // the chunks ended properly
    EXPECT_EQ(WithoutTicks(r.output), expected);
    EXPECT_NE(r.output.find("tick\n"), std::string::npos);
  }
  for (auto& a : Answers()) EXPECT_TRUE(Eventually([&] { return a->stops.load() == 1; }));
}

TEST_F(HttpsTest, AStalledHeldAnswerHoldsUpNoOtherAndEndsByItsWriteLimitOrTheClientLeaving) {
  // A client that asks and never reads; the answer gives it far more than
  // the socket buffers take.
  struct Stalled {
    int fd = -1;
    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;
    ~Stalled() {
      if (ssl) SSL_free(ssl);
      if (ctx) SSL_CTX_free(ctx);
      if (fd >= 0) ::close(fd);
    }
  };
  auto stall = [&](const std::string& query) {
    auto s = std::make_unique<Stalled>();
    s->fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(Port()));
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    EXPECT_EQ(::connect(s->fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    s->ctx = SSL_CTX_new(TLS_client_method());
    s->ssl = SSL_new(s->ctx);
    SSL_set_fd(s->ssl, s->fd);
    EXPECT_EQ(SSL_connect(s->ssl), 1);
    const std::string req = "GET /held" + query + " HTTP/1.1\r\nHost: x\r\n\r\n";
    EXPECT_GT(SSL_write(s->ssl, req.data(), static_cast<int>(req.size())), 0);
    return s;
  };
  const std::string mib(1 << 20, 'm');
  auto flood = [&](FedAnswer& a) {
    for (int i = 0; i < 64; ++i) a.Push(mib);
  };

  // Stalled with the 30 s limit: its write stays on its way meanwhile.
  auto leaving = stall("?limit=30000");
  ASSERT_TRUE(Eventually([&] { return Answers().size() == 1; }));
  auto leaving_answer = Answers()[0];
  flood(*leaving_answer);
  ASSERT_TRUE(Eventually([&] { return leaving_answer->pulled.load() > 0; }));

  // Another stream on the same I/O threads is served at once.
  auto healthy = std::async(std::launch::async, [this] { return RunCommand({"curl", "-sSkN", "--http1.1", Url("/held")}); });
  ASSERT_TRUE(Eventually([&] { return Answers().size() == 2; }));
  Answers()[1]->Push("hello\n");
  Answers()[1]->End();
  auto r = healthy.get();
  EXPECT_EQ(WithoutTicks(r.output), "start\nhello\n");
  EXPECT_EQ(leaving_answer->stops.load(), 0) << "the stalled one is still on its way";
  EXPECT_LT(leaving_answer->pulled.load(), 64u << 20);

  // The client leaving ends it.
  leaving.reset();
  EXPECT_TRUE(Eventually([&] { return leaving_answer->stops.load() == 1; }));

  // A short write limit ends one whose client stays but reads nothing.
  auto stuck = stall("?limit=200");
  ASSERT_TRUE(Eventually([&] { return Answers().size() == 3; }));
  auto stuck_answer = Answers()[2];
  flood(*stuck_answer);
  EXPECT_TRUE(Eventually([&] { return stuck_answer->stops.load() == 1; }));
  EXPECT_LT(stuck_answer->pulled.load(), 64u << 20);
  EXPECT_TRUE(Eventually([&] { return https_->ConnectionCount() == 0; }));
}

TEST_F(HttpsTest, ShutdownForceClosesHeldAnswers) {
  std::vector<std::future<tlsutil::peer::RunResult>> clients;
  for (int i = 0; i < 3; ++i)
    clients.push_back(std::async(std::launch::async, [this] { return RunCommand({"curl", "-sSkN", "--http1.1", Url("/held")}); }));
  ASSERT_TRUE(Eventually([&] { return Answers().size() == 3; }));
  EXPECT_TRUE(Is(https_->Shutdown(100ms).error(), ErrDeadlineExceeded));
  for (auto& a : Answers()) EXPECT_TRUE(Eventually([&] { return a->stops.load() == 1; }));
  for (auto& c : clients) EXPECT_TRUE(c.get().output.starts_with("start\n"));
  EXPECT_EQ(https_->ConnectionCount(), 0u);
}

TEST_F(HttpsTest, LargeStreamedAnswersArriveWholeAndFramed) {
  // Both framings, twice each on one connection: the end of each answer
  // must be exactly where the next one starts.
  const std::string body = BigBody();
  for (const std::string path : {"/big", "/big?length"}) {
    SCOPED_TRACE(path);
    auto r = RunCommand({"curl", "-sSk", "--http1.1", "-w", "|%{num_connects}|%{http_code}\n", Url(path), Url(path)});
    ASSERT_EQ(r.status, 0) << r.output.substr(0, 200);
    // Each transfer: the body, then "|connects|status".
    const std::string first = body + "|1|200\n", second = body + "|0|200\n";
    ASSERT_EQ(r.output.size(), first.size() + second.size());
    EXPECT_TRUE(r.output == first + second) << "the bytes differ";
  }
}

TEST_F(HttpsTest, AnAnswerToAClientThatReadsNothingIsHeldBackThenToldTheClientLeft) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(Port()));
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  ASSERT_EQ(SSL_connect(ssl), 1);
  const std::string req = "GET /flood HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_GT(SSL_write(ssl, req.data(), static_cast<int>(req.size())), 0);

  // The handler gets going, then the unread answer holds it back: the
  // socket buffers and a bounded queue fill, never the 128 MiB it wants.
  ASSERT_TRUE(Eventually([&] { return flood_bytes_.load() >= (2u << 20); }));
  // A window for what must never happen: on a slow machine it only catches
  // less, it never fails a sound server.
  EXPECT_FALSE(Eventually([&] { return flood_done_.load() || flood_bytes_.load() >= (32u << 20); }, 2s))
      << flood_bytes_.load() << " bytes taken from the handler";
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ::close(fd);
  // Its next Flush, or the one it waits in, fails.
  ASSERT_TRUE(Eventually([&] { return flood_done_.load(); }));
  EXPECT_TRUE(flood_failed_.load());
  EXPECT_LT(flood_bytes_.load(), 32u << 20);
}

TEST_F(HttpsTest, ClientsSendingTheirBodiesSlowlyHoldNoWorker) {
  Restart({.request_timeout = 5s, .busy_workers = 2});
  // Three times as many sign-ins as workers, each with a byte of its body.
  const std::string login =
      "POST /api/v1/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{";
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < 6; ++i) slow.push_back(std::make_unique<RawClient>(Port(), login));
  // A request that needs a worker is served while every one of them waits.
  auto r = RunCommand({"curl", "-sSk", "--http1.1", Url("/stream")});
  EXPECT_EQ(r.output, "part 0\npart 1\npart 2\n");
  for (auto& c : slow) EXPECT_FALSE(c->Answered()) << "answered before its body deadline";
  // At the deadline each is told so, and closed.
  for (auto& c : slow) {
    const std::string answer = c->ReadAll();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 503 ")) << answer;
    EXPECT_NE(answer.find("the NVR took too long to answer"), std::string::npos);
  }
  // A whole body still arrives as one, also one past the largest that is
  // read ahead (the rest comes from the handler).
  for (const std::size_t n : {std::size_t{7}, std::size_t{(1 << 20) + 100}}) {
    SCOPED_TRACE(n);
    RawClient big(Port(), fmt::format("POST /api/v1/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                                      "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
                                      n, std::string(n, ' ')));
    const std::string answer = big.ReadAll();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 ")) << answer.substr(0, 300);
    EXPECT_NE(answer.find(n > (1 << 20) ? "too large" : "invalid JSON: EOF"), std::string::npos) << answer;
  }
}

TEST_F(HttpsTest, CameraCallsWaitInSlotsOfTheirOwn) {
  Restart({.request_timeout = 5s, .busy_workers = 2, .camera_workers = 4});
  std::vector<std::unique_ptr<RawClient>> calls;
  for (int i = 0; i < 5; ++i) calls.push_back(std::make_unique<RawClient>(Port(), "GET /camera HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Four at once, more than the ordinary slots; the fifth waits its turn.
  ASSERT_TRUE(Eventually([&] { return camera_calls_.load() == 4; }));
  // Ordinary requests are served meanwhile.
  auto r = RunCommand({"curl", "-sSk", "--http1.1", Url("/stream")});
  EXPECT_EQ(r.output, "part 0\npart 1\npart 2\n");
  EXPECT_EQ(camera_calls_.load(), 4);
  LetCamerasAnswer();
  for (auto& c : calls) {
    // Each answer ends its connection's wait; the test closes it after.
    ASSERT_TRUE(Eventually([&] { return c->Answered(); }));
  }
}

TEST_F(HttpsTest, PulledAnswersHoldNoThreadAndEndByTheirWriteLimit) {
  // Three threads in all; one piece made at a time.
  Restart({.request_timeout = 5s, .busy_workers = 1, .piece_workers = 1, .max_workers = 3});
  // Whole and framed, to a client that reads.
  std::string expected;
  for (std::size_t i = 0; i < 3 * PatternAnswer::kPieceBytes; ++i) expected += Pattern(i);
  auto whole = RunCommand({"curl", "-sSk", "--http1.1", Url("/pulled?pieces=3")});
  ASSERT_EQ(whole.status, 0) << whole.output.substr(0, 200);
  EXPECT_TRUE(whole.output == expected) << "the bytes differ: " << whole.output.size();
  ASSERT_TRUE(Eventually([&] { return pulled_gone_.load() == 1; }));

  // One that fails halfway is cut off without the chunks' end: the client
  // sees a broken transfer after what came before, not a shorter whole file.
  auto cut = RunCommand({"curl", "-sSk", "--http1.1", Url("/pulled?pieces=3&fail=2")});
  // curl: 18 "transfer closed with outstanding read data", or 56 for the
  // TLS stream ending without its close.
  EXPECT_TRUE(cut.status == 18 || cut.status == 56)
      << cut.status << cut.output.substr(cut.output.size() > 200 ? cut.output.size() - 200 : 0);
  ASSERT_TRUE(Eventually([&] { return pulled_gone_.load() == 2; }));

  // Ten clients that ask for 64 MiB and read nothing: none keeps a thread,
  // so others are served, and each is cut by its write limit.
  std::vector<std::unique_ptr<RawClient>> stalled;
  for (int i = 0; i < 10; ++i)
    stalled.push_back(std::make_unique<RawClient>(Port(), "GET /pulled?pieces=64&limit=1000 HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(Eventually([&] {
    for (auto& c : stalled)
      if (!c->Answered()) return false;
    return true;
  }));
  auto r = RunCommand({"curl", "-sSk", "--http1.1", Url("/stream")});
  EXPECT_EQ(r.output, "part 0\npart 1\npart 2\n");
  EXPECT_TRUE(Eventually([&] { return pulled_gone_.load() == 12; }));
  EXPECT_TRUE(Eventually([&] { return https_->ConnectionCount() == 0; }));
}

// Players of files on a drive that stopped answering keep the threads their
// pieces wait on, never the places: a download from a healthy drive goes on.
TEST_F(HttpsTest, PiecesWaitingOnAHungDriveLeaveTheirPlacesToOthers) {
  auto drive = orvane::testing::HungDrive::Mount(dir_.path() + "/backing", dir_.path() + "/mount");
  if (!drive) GTEST_SKIP() << drive.error().what();
  Restart({.request_timeout = 5s, .busy_workers = 2, .piece_workers = 4, .piece_patience = 500ms});
  std::string data;
  for (std::size_t i = 0; i < (1u << 20); ++i) data += Pattern(i);
  const std::string stuck = (*drive)->path() + "/stuck.bin", healthy = dir_.path() + "/healthy.bin";
  ASSERT_TRUE(WriteFile(stuck, data, 0644));
  ASSERT_TRUE(WriteFile(healthy, data, 0644));

  (*drive)->Hang();
  std::vector<std::unique_ptr<RawClient>> players;
  for (int i = 0; i < 6; ++i)
    players.push_back(std::make_unique<RawClient>(Port(), "GET /file?path=" + stuck + " HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(Eventually([&] { return file_reads_.load() >= 4; })) << "as many pieces as places wait on the drive";
  auto r = RunCommand({"curl", "-sSk", "-m", "20", "--http1.1", Url("/file?path=" + healthy)});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.output == data) << "the healthy download got " << r.output.size() << " bytes";
  (*drive)->Resume();
  for (auto& p : players) EXPECT_TRUE(Eventually([&] { return p->Answered(); }));
}

TEST_F(HttpsTest, UpgradeHandsTheConnectionOver) {
  const std::string answer =
      TlsExchange("127.0.0.1", Port(), "GET /echo HTTP/1.1\r\nHost: x\r\nUpgrade: echo\r\nConnection: Upgrade\r\n\r\nhello");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 101 Switching Protocols\r\n")) << answer;
  EXPECT_NE(answer.find("Upgrade: echo\r\n"), std::string::npos);
  EXPECT_TRUE(answer.ends_with("\r\n\r\necho:hello")) << answer;
}

TEST_F(HttpsTest, ListenerSwapKeepsServing) {
  const std::string port = std::to_string(Port());
  ASSERT_TRUE(ln_->Swap("127.0.0.2:" + port));
  auto r = RunCommand({"curl", "-sk", "-H", "Authorization: Bearer " + token_, "https://127.0.0.2:" + port + "/api/v1/me"});
  EXPECT_NE(r.output.find("\"username\":\"alice\""), std::string::npos) << r.output;
  EXPECT_FALSE(ln_->Swap("192.0.2.10:" + port));
  r = RunCommand({"curl", "-sk", "-H", "Authorization: Bearer " + token_, "https://127.0.0.2:" + port + "/api/v1/me"});
  EXPECT_NE(r.output.find("\"username\":\"alice\""), std::string::npos) << r.output;
}

// A viewer's device token for the admission tests.
std::string ViewerToken(store::Store& store, auth::Authenticator& authn) {
  store::User v{.Username = "victor", .PasswordHash = "x", .Role = "viewer"};
  EXPECT_TRUE(store.CreateUser(Context(), v));
  return authn.NewToken(Context(), v, "device", "wire")->Text;
}

TEST_F(HttpsTest, PasswordHashesWaitInALaneOfTheirOwn) {
  // A closed setup costs no hash, whatever the password.
  const auto before = auth::Derivations();
  auto r = RunCommand({"curl", "-sk", "-H", "Content-Type: application/json", "-d", R"({"password":"wrong-password-123"})",
                       Url("/api/v1/setup")});
  EXPECT_NE(r.output.find("setup is closed: sign in instead"), std::string::npos) << r.output;
  EXPECT_EQ(auth::Derivations(), before);

  // Many hashes from one address: they queue behind each other, one at a
  // time (the address's share), while ordinary requests go on.
  constexpr int kCreates = 24;
  std::atomic<int> answered{0};
  std::vector<std::future<std::string>> creates;
  for (int i = 0; i < kCreates; ++i)
    creates.push_back(std::async(std::launch::async, [&, i] {
      auto out = RunCommand({"curl", "-sk", "-o", "/dev/null", "-w", "%{http_code}", "-H",
                             "Authorization: Bearer " + token_, "-H", "Content-Type: application/json", "-d",
                             fmt::format(R"({{"username":"u{}","password":"a long password {}","role":"viewer"}})", i, i),
                             Url("/api/v1/users")})
                     .output;
      answered.fetch_add(1);
      return out;
    }));
  ASSERT_TRUE(Eventually([&] { return https_->Busy(Lane::kPassword) > 0; }));
  r = RunCommand({"curl", "-sk", "-H", "Authorization: Bearer " + token_, Url("/api/v1/users")});
  EXPECT_NE(r.output.find("\"alice\""), std::string::npos) << r.output;
  EXPECT_LT(answered.load(), kCreates / 2) << "the ordinary request waited behind the hashes";
  int most = 0;
  while (answered.load() < kCreates) {
    most = std::max(most, https_->Busy(Lane::kPassword));
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(most, 1);
  for (auto& c : creates) EXPECT_EQ(c.get(), "201");
}

TEST_F(HttpsTest, BodiesAreReadOnlyAsFarAsTheCallerMaySend) {
  const std::string viewer = ViewerToken(*store_, *auth_);
  struct Case {
    const char* name;
    std::string head;
    const char* answer;  // how the answer starts
  };
  const std::string big = "Content-Type: application/json\r\nContent-Length: 1000000\r\nExpect: 100-continue\r\n\r\n";
  const Case cases[] = {
      {"outsider", "POST /api/v1/users HTTP/1.1\r\nHost: x\r\n" + big, "HTTP/1.1 401 "},
      {"bad token", "POST /api/v1/users HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer onvr_nothing\r\n" + big,
       "HTTP/1.1 401 "},
      {"viewer on an admin route",
       "POST /api/v1/users HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + viewer + "\r\n" + big, "HTTP/1.1 403 "},
      {"sign-in past what it takes", "POST /api/v1/login HTTP/1.1\r\nHost: x\r\n" + big, "HTTP/1.1 400 "},
      {"signed in", "POST /api/v1/tokens HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token_ + "\r\n" + big,
       "HTTP/1.1 100 Continue\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(Port(), c.head + std::string(64 * 1024, ' '));
    const std::string answer = client.ReadAll();
    EXPECT_TRUE(answer.starts_with(c.answer)) << answer.substr(0, 200);
    if (std::string_view(c.answer) != "HTTP/1.1 100 Continue\r\n") {
      EXPECT_EQ(answer.find("100 Continue"), std::string::npos);
      EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer.substr(0, 400);
    }
  }
  EXPECT_EQ(https_->ReadAheadBytes(), 0u);
}

TEST_F(HttpsTest, BodiesReadAheadStayWithinTheBudget) {
  Restart({.request_timeout = 20s, .busy_workers = 2, .camera_workers = 1, .read_ahead_budget = 1u << 20});
  // The first call holds the only camera slot; the others' bodies wait read
  // ahead, until the budget is spent: then they are turned away.
  const std::string head = "POST /camera HTTP/1.1\r\nHost: x\r\nContent-Length: 300000\r\n\r\n";
  std::vector<std::unique_ptr<RawClient>> calls;
  calls.push_back(std::make_unique<RawClient>(Port(), head + std::string(300000, 'b')));
  ASSERT_TRUE(Eventually([&] { return camera_calls_.load() == 1; }));
  for (int i = 0; i < 8; ++i) calls.push_back(std::make_unique<RawClient>(Port(), head + std::string(300000, 'b')));
  ASSERT_TRUE(Eventually([&] {
    return std::count_if(calls.begin(), calls.end(), [](auto& c) { return c->Answered(); }) >= 6;
  }));
  EXPECT_LE(https_->ReadAheadBytes(), 1u << 20);
  int refused = 0;
  for (auto& c : calls)
    if (c->Answered()) {
      const std::string answer = c->ReadAll();
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 503 ")) << answer.substr(0, 200);
      ++refused;
    }
  EXPECT_GE(refused, 6);
  LetCamerasAnswer();
  ASSERT_TRUE(Eventually([&] { return https_->ReadAheadBytes() == 0; }));
}

TEST_F(HttpsTest, CameraCallsShareTheLanePerCamera) {
  Restart({.request_timeout = 20s, .busy_workers = 2, .camera_workers = 8});
  // Camera "a" never answers: two calls run, two wait, the rest are busy.
  std::vector<std::unique_ptr<RawClient>> stuck;
  for (int i = 0; i < 6; ++i)
    stuck.push_back(
        std::make_unique<RawClient>(Port(), "GET /camera?cam=a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  ASSERT_TRUE(Eventually([&] { return camera_calls_.load() == 2; }));
  ASSERT_TRUE(Eventually([&] {
    return std::count_if(stuck.begin(), stuck.end(), [](auto& c) { return c->Answered(); }) == 2;
  }));
  for (auto& c : stuck)
    if (c->Answered()) {
      EXPECT_TRUE(c->ReadAll().starts_with("HTTP/1.1 409 "));
    }
  // Another camera's call runs at once beside them.
  RawClient other(Port(), "GET /camera?cam=b HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(Eventually([&] { return camera_calls_.load() == 3; }));
  EXPECT_EQ(https_->Busy(Lane::kCamera), 3);
  LetCamerasAnswer();
  ASSERT_TRUE(Eventually([&] { return other.Answered(); }));
}

TEST_F(HttpsTest, TransferCodingsOtherThanChunkedAndMissingHostsAreRefused) {
  struct Case {
    const char* request;
    bool refused;
  };
  const Case cases[] = {
      {"POST /api/v1/login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\n\r\nGET /x HTTP/1.1\r\n\r\n", true},
      {"POST /api/v1/login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\n\r\n{}", true},
      {"POST /api/v1/login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n{}", true},
      {"POST /api/v1/login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, identity\r\n\r\n{}", true},
      {"POST /api/v1/login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
       true},
      {"GET /api/v1/setup HTTP/1.1\r\nConnection: close\r\n\r\n", true},
      {"GET /api/v1/setup HTTP/1.1\r\nHost: x\r\nHost: y\r\nConnection: close\r\n\r\n", true},
      {"GET /api/v1/setup HTTP/1.0\r\n\r\n", false},
      {"POST /api/v1/login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\nConnection: close\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    const std::string answer = TlsExchange("127.0.0.1", Port(), c.request);
    EXPECT_EQ(answer.starts_with("HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain"), c.refused) << answer;
    // Nothing after the refusal is taken for another request.
    if (c.refused) {
      EXPECT_EQ(answer.find("HTTP/1.1", 1), std::string::npos) << answer;
    }
  }
}

TEST_F(HttpsTest, RefusalsOfLargeUploadsReachTheClient) {
  const std::string viewer = ViewerToken(*store_, *auth_);
  const std::string file = dir_.File("upload.bin");
  ASSERT_TRUE(WriteFile(file, std::string(48u << 20, 'u'), 0600));
  struct Case {
    const char* name;
    std::string token;
    const char* status;
  };
  for (const Case& c : {Case{"viewer", viewer, "403"}, Case{"outsider", "", "401"}}) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> cmd = {"curl", "-sk", "-o", "/dev/null", "-w", "%{http_code}", "-H",
                                    "Content-Type: application/json", "--data-binary", "@" + file};
    if (!c.token.empty()) cmd.insert(cmd.end(), {"-H", "Authorization: Bearer " + c.token});
    cmd.push_back(Url("/api/v1/users"));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(RunCommand(cmd).output, c.status);
  }
}

TEST_F(HttpsTest, ABodyDeadlinePassingBetweenReadsEndsTheNextRead) {
  Restart({.request_timeout = 20s, .busy_workers = 2});
  // Past what is read ahead, the handler reads 1000 bytes from the connection.
  const std::size_t read = (1 << 20) + 1 + 1000, sent = read + 500;
  RawClient client(Port(), fmt::format("POST /twice?n={} HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n{}", read,
                                       2 << 20, std::string(sent, 't')));
  ASSERT_TRUE(Eventually([&] { return late_done_.load(); }));
  EXPECT_EQ(late_read_, ErrBodyTimeout.what());
}

}  // namespace
}  // namespace orvane::api
