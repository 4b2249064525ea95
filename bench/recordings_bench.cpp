// Recordings through the HTTPS API, end to end on loopback with a TLS
// client in the same process:
//
//   BM_Playlist   the HLS playlist of one day of 60 s segments (1,440 rows)
//                 of one camera among 2,000,000 rows (target: under 20 ms)
//   BM_Export     one MP4 of a 1 GiB range, next to `cat` of the same files
//                 to /dev/null (target: over 80 % of cat's rate) and next to
//                 nginx sending the same files over TLS with the same
//                 certificate and suites to the same client (a TLS peer's
//                 rate: AES-GCM alone is about 4 GB/s a core, where cat
//                 moves 6-10 GB/s), with the growth of the process's peak
//                 memory during the export (target: under 16 MiB). nginx is
//                 left out when it is not installed (Debian's nginx-light).
//
//   recordings_bench [--benchmark_...] (BENCH_DIR: where the 1 GiB of files
//   goes; the system's temporary folder by default)
#include <fcntl.h>
#include <signal.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <openssl/ssl.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "internal/api/http_server.hpp"
#include "internal/api/server.hpp"
#include "internal/auth/authenticator.hpp"
#include "internal/auth/password.hpp"
#include "internal/base/address.hpp"
#include "internal/net/listener.hpp"
#include "internal/net/runtime.hpp"
#include "internal/segment/writer.hpp"
#include "internal/storage/storage.hpp"
#include "internal/store/store.hpp"
#include "internal/tlsutil/certificate.hpp"
#include "internal/tlsutil/config.hpp"
#include "internal/tlsutil/current.hpp"

using namespace orvane;

namespace {

constexpr std::int64_t kBase = 1'790'000'000'000'000'000;  // 2026-09-21T14:13:20Z
constexpr std::int64_t kMinute = 60'000'000'000;
constexpr int kCameras = 100;
constexpr int kRows = 2'000'000;
constexpr int kExportFiles = 18;          // of 60 MiB: just over 1 GiB
constexpr int kFragmentsPerFile = 60;     // one a second
constexpr int kSamplesPerFragment = 25;
constexpr std::size_t kSampleBytes = 40 * 1024;  // 25 × 40 KiB: 1 MiB a second

std::string Seconds(std::int64_t ns) { return fmt::format("{}.{:09}", ns / 1'000'000'000, ns % 1'000'000'000); }

// A keep-alive HTTPS client: GET, then the body to a sink, chunked or not.
class Client {
 public:
  explicit Client(int port) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    if (SSL_connect(ssl_) != 1) std::abort();
  }
  ~Client() {
    SSL_free(ssl_);
    ::close(fd_);
    SSL_CTX_free(ctx_);
  }

  // "TLSv1.3 TLS_AES_256_GCM_SHA384"
  std::string Cipher() const { return fmt::format("{} {}", SSL_get_version(ssl_), SSL_get_cipher_name(ssl_)); }

  // The status; the body goes to `sink` piece by piece.
  template <class Sink>
  int Get(const std::string& target, const std::string& token, Sink&& sink) {
    const std::string req =
        fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\n\r\n", target, token);
    if (SSL_write(ssl_, req.data(), static_cast<int>(req.size())) <= 0) std::abort();
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) Fill();
    const std::string head = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    const int status = std::atoi(head.c_str() + 9);
    if (head.find("Transfer-Encoding: chunked") != std::string::npos) {
      for (;;) {
        std::size_t eol;
        while ((eol = buf_.find("\r\n")) == std::string::npos) Fill();
        const std::size_t n = std::strtoull(buf_.c_str(), nullptr, 16);
        buf_.erase(0, eol + 2);
        if (n == 0) {
          while (buf_.size() < 2) Fill();
          buf_.erase(0, 2);
          return status;
        }
        Body(n, sink);
        while (buf_.size() < 2) Fill();
        buf_.erase(0, 2);
      }
    }
    const auto cl = head.find("Content-Length: ");
    Body(cl == std::string::npos ? 0 : std::strtoull(head.c_str() + cl + 16, nullptr, 10), sink);
    return status;
  }

 private:
  template <class Sink>
  void Body(std::size_t n, Sink& sink) {
    while (n > 0) {
      if (buf_.empty()) {
        // Large bodies pass straight from the TLS reads to the sink.
        char b[256 * 1024];
        const int got = SSL_read(ssl_, b, static_cast<int>(std::min(n, sizeof b)));
        if (got <= 0) std::abort();
        sink(std::string_view(b, static_cast<std::size_t>(got)));
        n -= static_cast<std::size_t>(got);
        continue;
      }
      const std::size_t take = std::min(n, buf_.size());
      sink(std::string_view(buf_).substr(0, take));
      buf_.erase(0, take);
      n -= take;
    }
  }
  void Fill() {
    char b[256 * 1024];
    const int n = SSL_read(ssl_, b, sizeof b);
    if (n <= 0) std::abort();
    buf_.append(b, static_cast<std::size_t>(n));
  }

  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  std::string buf_;
};

// The service's side: a store of 2,000,000 rows, 1 GiB of segment files,
// the API behind the HTTPS server on a loopback port.
struct Service {
  std::string dir;
  std::unique_ptr<store::Store> store;
  std::unique_ptr<storage::Storage> storage;
  auth::Limiter limiter;
  std::unique_ptr<auth::Authenticator> authn;
  std::string token;
  api::Server api;
  std::unique_ptr<net::Runtime> runtime;
  std::unique_ptr<net::SwapListener> ln;
  std::unique_ptr<net::TlsOrRedirect> front;
  std::unique_ptr<api::HttpServer> https;
  std::future<Status> serving;
  int port = 0;
  std::vector<std::string> files;
  std::int64_t export_from = 0, export_to = 0;

  Service() {
    const char* base = std::getenv("BENCH_DIR");
    dir = (base ? std::string(base) : std::filesystem::temp_directory_path().string()) + "/recordings_bench";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir + "/rec");
    Rows();
    Files();
    auto s = store::Store::Open(dir + "/orvane.db");
    if (!s) std::abort();
    store = std::move(*s);
    storage = std::make_unique<storage::Storage>(dir + "/rec", "");
    authn = std::make_unique<auth::Authenticator>(*store, limiter);
    store::User u{.Username = "bench", .PasswordHash = *auth::HashPassword("bench password"), .Role = "admin"};
    if (!store->CreateUser(Context(), u)) std::abort();
    token = authn->NewToken(Context(), u, "device", "bench")->Text;
    for (int i = 0; i < kExportFiles; ++i) {
      store::Segment row{.CameraID = "export", .Stream = "main", .Start = FromUnixNanos(kBase + i * kMinute),
                         .End = FromUnixNanos(kBase + (i + 1) * kMinute), .Path = fmt::format("export/{}.mp4", i),
                         .Codec = "mjpeg,opus", .Complete = true};
      if (!store->CreateSegment(Context(), row) || !store->UpdateSegment(Context(), row)) std::abort();
    }
    export_from = kBase;
    export_to = kBase + kExportFiles * kMinute;

    auto cert = tlsutil::Load("", "", dir, {"localhost"});
    if (!cert) std::abort();
    static tlsutil::Current current(std::move(*cert));
    auto tls = tlsutil::ServerConfig(current);
    std::shared_ptr<ssl_ctx_st> tls_shared(tls->release(), tlsutil::SslCtxFree{});
    api.Store = store.get();
    api.Auth = authn.get();
    api.Storage = storage.get();
    api.Info.Version = "bench";
    runtime = std::make_unique<net::Runtime>(net::Runtime::Options{.threads = 2});
    ln = std::move(*net::ListenSwap("127.0.0.1:0"));
    front = std::make_unique<net::TlsOrRedirect>(*runtime, *ln);
    https = std::make_unique<api::HttpServer>(*runtime, tls_shared, api.Handler());
    https->ErrorLog = [](std::string_view) {};
    serving = std::async(std::launch::async, [this] { return https->Serve(*front); });
    port = std::stoi(SplitHostPort(ln->Addr())->port);
  }
  ~Service() {
    (void)https->Shutdown(std::chrono::seconds(5));
    (void)serving.get();
    runtime->Stop();
    std::filesystem::remove_all(dir);
  }

  // 2,000,000 rows: 100 cameras of 20,000 consecutive minutes each, written
  // in one statement straight into the schema the store made.
  void Rows() {
    { auto s = store::Store::Open(dir + "/orvane.db"); }
    sqlite3* db = nullptr;
    if (sqlite3_open((dir + "/orvane.db").c_str(), &db) != SQLITE_OK) std::abort();
    const std::string sql = fmt::format(
        "INSERT INTO segments (camera_id, stream, start_ns, end_ns, path, bytes, codec, complete) "
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
        "SELECT 'cam' || (i % {}), 'main', {} + (i / {}) * {}, {} + (i / {} + 1) * {}, "
        "'cam' || (i % {}) || '/' || i || '.mp4', 1000000, 'h264,aac', 1 FROM n",
        kRows - 1, kCameras, kBase, kCameras, kMinute, kBase, kCameras, kMinute, kCameras);
    char* err = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      std::fprintf(stderr, "%s\n", err);
      std::abort();
    }
    sqlite3_close(db);
  }

  // 18 files of 60 one-second fragments of 1 MiB.
  void Files() {
    const std::vector<mp4::InitTrack> tracks = {{1, 90000, mp4::MJPEG{640, 480}}};
    const mp4::Bytes payload(kSampleBytes, 0x5a);
    for (int f = 0; f < kExportFiles; ++f) {
      const std::string path = fmt::format("{}/rec/export/{}.mp4", dir, f);
      auto w = segment::Writer::Create(path, tracks);
      if (!w) std::abort();
      const int total = kFragmentsPerFile * kSamplesPerFragment;
      for (int k = 0; k < total; ++k) {
        (*w)->WriteSample(0, static_cast<std::int64_t>(k) * 3600, 0, payload, k % kSamplesPerFragment == 0);
        if (k > 0 && k % kSamplesPerFragment == 0 && !(*w)->Flush()) std::abort();
      }
      (*w)->EndTrackAt(0, static_cast<std::int64_t>(total) * 3600);
      if (!(*w)->Close()) std::abort();
      files.push_back(path);
    }
  }
};

Service& TheService() {
  static Service s;
  return s;
}

void BM_Playlist(benchmark::State& state) {
  Service& s = TheService();
  Client client(s.port);
  // Day 5 of camera 42: 1,440 rows.
  const std::int64_t from = kBase + 5 * 1440 * kMinute;
  const std::string target = fmt::format("/api/v1/cameras/cam42/hls/main/index.m3u8?from={}&to={}", Seconds(from),
                                         Seconds(from + 1440 * kMinute));
  std::size_t bytes = 0;
  for (auto _ : state) {
    bytes = 0;
    if (client.Get(target, s.token, [&](std::string_view b) { bytes += b.size(); }) != 200) std::abort();
  }
  state.counters["playlist_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Playlist)->Unit(benchmark::kMillisecond)->UseRealTime();

std::int64_t PeakKiB() {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);)
    if (line.starts_with("VmHWM:")) return std::atoll(line.c_str() + 6);
  return 0;
}
std::int64_t RssKiB() {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);)
    if (line.starts_with("VmRSS:")) return std::atoll(line.c_str() + 6);
  return 0;
}

// `cat` of the export's files to /dev/null, the page cache warm.
double CatSeconds(const std::vector<std::string>& files) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>("cat"));
  for (const auto& f : files) argv.push_back(const_cast<char*>(f.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid;
  if (posix_spawnp(&pid, "cat", &fa, nullptr, argv.data(), environ) != 0) std::abort();
  int status = 0;
  ::waitpid(pid, &status, 0);
  posix_spawn_file_actions_destroy(&fa);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// nginx on a loopback port serving the segment folder over TLS, as the
// service does: its certificate, TLS 1.2 and 1.3, the same suites in order.
// One worker, as one connection is encrypted by one core.
class Nginx {
 public:
  explicit Nginx(const std::string& dir) {
    {
      // A port the kernel picks, closed again for nginx to take.
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof a;
      ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
      port = ntohs(a.sin_port);
      ::close(fd);
    }
    std::ofstream(dir + "/nginx.conf") << fmt::format(
        "user root;\nworker_processes 1;\npid {0}/nginx.pid;\nerror_log {0}/nginx.err;\n"
        "events {{ worker_connections 64; }}\n"
        "http {{\n  access_log off;\n  server {{\n    listen 127.0.0.1:{1} ssl;\n"
        "    ssl_certificate {0}/server.crt;\n    ssl_certificate_key {0}/server.key;\n"
        "    ssl_protocols TLSv1.2 TLSv1.3;\n"
        "    ssl_ciphers ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
        "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305;\n"
        "    ssl_prefer_server_ciphers on;\n    keepalive_requests 1000000;\n"
        "    location / {{ root {0}/rec; }}\n  }}\n}}\n",
        dir, port);
    const std::string conf = dir + "/nginx.conf", prefix = dir + "/";
    const char* argv[] = {"nginx", "-c", conf.c_str(), "-p", prefix.c_str(), "-g", "daemon off;", nullptr};
    if (posix_spawnp(&pid_, "nginx", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
      pid_ = 0;
      return;
    }
    // Up when it accepts, within 10 s.
    for (int i = 0; i < 1000; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<std::uint16_t>(port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      ::close(fd);
      if (up) return;
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Stop();
  }
  ~Nginx() { Stop(); }
  bool Running() const { return pid_ > 0; }
  int port = 0;

 private:
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);  // its worker ends with it
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = 0;
  }
  pid_t pid_ = 0;
};

void BM_Export(benchmark::State& state) {
  Service& s = TheService();
  Nginx nginx(s.dir);
  if (!nginx.Running()) std::fprintf(stderr, "nginx did not start: no TLS peer to compare with\n");
  std::uint64_t file_bytes = 0;
  for (const auto& f : s.files) file_bytes += std::filesystem::file_size(f);
  (void)CatSeconds(s.files);  // warms the page cache
  double cat_best = 1e9;
  for (int i = 0; i < 3; ++i) cat_best = std::min(cat_best, CatSeconds(s.files));

  Client client(s.port);
  const std::string target =
      fmt::format("/api/v1/cameras/export/export?from={}&to={}", Seconds(s.export_from), Seconds(s.export_to));
  std::uint64_t bytes = 0;
  std::int64_t growth_kib = 0;
  double best = 1e9, nginx_best = 1e9;
  std::string nginx_cipher;
  for (auto _ : state) {
    if (nginx.Running()) {
      // The same files, one after another on one keep-alive connection; not
      // in the benchmark's own time.
      state.PauseTiming();
      {
        Client peer(nginx.port);
        std::uint64_t got = 0;
        const auto start = std::chrono::steady_clock::now();
        for (int f = 0; f < kExportFiles; ++f)
          if (peer.Get(fmt::format("/export/{}.mp4", f), s.token, [&](std::string_view b) { got += b.size(); }) != 200)
            std::abort();
        nginx_best = std::min(nginx_best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        if (got != file_bytes) std::abort();
        nginx_cipher = peer.Cipher();
      }
      state.ResumeTiming();
    }
    // The peak is measured from here (writing 5 resets VmHWM to the current RSS).
    std::ofstream("/proc/self/clear_refs") << "5";
    const std::int64_t before = RssKiB();
    bytes = 0;
    const auto start = std::chrono::steady_clock::now();
    if (client.Get(target, s.token, [&](std::string_view b) { bytes += b.size(); }) != 200) std::abort();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    growth_kib = std::max(growth_kib, PeakKiB() - before);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes * state.iterations()));
  state.counters["export_MiB"] = static_cast<double>(bytes) / (1 << 20);
  state.counters["export_MiB/s"] = static_cast<double>(bytes) / (1 << 20) / best;
  state.counters["cat_MiB/s"] = static_cast<double>(file_bytes) / (1 << 20) / cat_best;
  state.counters["vs_cat_%"] = 100.0 * (static_cast<double>(bytes) / best) / (static_cast<double>(file_bytes) / cat_best);
  state.counters["peak_growth_MiB"] = static_cast<double>(growth_kib) / 1024;
  std::string label = "ours " + client.Cipher();
  if (nginx.Running()) {
    state.counters["nginx_MiB/s"] = static_cast<double>(file_bytes) / (1 << 20) / nginx_best;
    state.counters["vs_nginx_%"] = 100.0 * (static_cast<double>(bytes) / best) / (static_cast<double>(file_bytes) / nginx_best);
    label += ", nginx " + nginx_cipher;
  }
  state.SetLabel(label);
}
BENCHMARK(BM_Export)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// A response that counts and drops what it is given.
class Discard final : public api::ResponseWriter {
 public:
  api::Headers& Header() override { return h_; }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  Status Write(std::string_view data) override {
    if (status_ == 0) status_ = 200;
    bytes += data.size();
    return {};
  }
  Status Flush() override { return {}; }
  std::uint64_t bytes = 0;
  int status_ = 0;

 private:
  api::Headers h_;
};

// The export's own work, without TLS or sockets: the handler writes into a
// response that drops the bytes.
void BM_ExportHandler(benchmark::State& state) {
  Service& s = TheService();
  std::uint64_t file_bytes = 0;
  for (const auto& f : s.files) file_bytes += std::filesystem::file_size(f);
  double cat_best = 1e9;
  for (int i = 0; i < 3; ++i) cat_best = std::min(cat_best, CatSeconds(s.files));
  static const api::HttpHandler handler = s.api.Handler();
  const std::string target =
      fmt::format("/api/v1/cameras/export/export?from={}&to={}", Seconds(s.export_from), Seconds(s.export_to));
  double best = 1e9;
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    api::Request r = api::NewRequest("GET", target);
    r.headers.Add("Authorization", "Bearer " + s.token);
    Discard w;
    const auto start = std::chrono::steady_clock::now();
    handler(w, r);
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (w.status_ != 200) std::abort();
    bytes = w.bytes;
  }
  state.counters["export_MiB/s"] = static_cast<double>(bytes) / (1 << 20) / best;
  state.counters["cat_MiB/s"] = static_cast<double>(file_bytes) / (1 << 20) / cat_best;
  state.counters["vs_cat_%"] = 100.0 * (static_cast<double>(bytes) / best) / (static_cast<double>(file_bytes) / cat_best);
}
BENCHMARK(BM_ExportHandler)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
