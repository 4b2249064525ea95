// Test helpers: running the openssl command-line tool as a real peer, and a
// small TLS server and client over loopback sockets for our contexts.
#pragma once

#include <atomic>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/testing/process.hpp"
#include "internal/testing/temp_dir.hpp"

struct ssl_ctx_st;
struct ssl_st;

namespace orvane::tlsutil::peer {

using orvane::testing::TempDir;

// Exit status and the merged standard output and error of a command run to
// its end with `input` on its standard input. A program missing from PATH
// gives status 127 and says so in `output`.
struct RunResult {
  int status = -1;
  std::string output;
};
RunResult RunCommand(const std::vector<std::string>& argv, std::string_view input = "");

// A loopback port that was free a moment ago.
int FreePort();
// A loopback port that refuses connections for the rest of the process: it
// stays bound without listening, so no later bind to port 0 (a fake peer's
// own) can be handed the same number, as can happen with FreePort.
int HeldClosedPort();

// `openssl s_server` with `args`, in the background until the result goes;
// ready (it printed "ACCEPT"), or an error with its output.
Result<orvane::testing::PeerProcess> StartSServer(const std::vector<std::string>& args);

// One TLS handshake from `ctx` to 127.0.0.1:`port`.
struct Handshake {
  bool ok = false;
  std::string error;         // OpenSSL's reason when not ok
  bool pin_refused = false;  // PinRefused after a failure
  std::string version;       // "TLSv1", "TLSv1.2", ...
  std::string peer_fingerprint;
};
Handshake Connect(ssl_ctx_st* ctx, int port);

// Accepts TLS connections on 127.0.0.1 with `ctx` on its own thread,
// handshakes, says "hello\n" and closes, until destroyed.
class Server {
 public:
  explicit Server(ssl_ctx_st* ctx);
  ~Server();
  int port() const { return port_; }

 private:
  ssl_ctx_st* ctx_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A TLS client on 127.0.0.1:`port` that sends what a test says and reads
// only when asked, to play a client that is slow or stops reading.
class RawClient {
 public:
  // `receive_buffer`: a small one keeps the server's writes from draining.
  explicit RawClient(int port, int receive_buffer = 0);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;
  bool ok() const { return ok_; }
  // Writes all of `bytes`; false once the server is gone.
  bool Send(std::string_view bytes);
  // Whether an answer byte has come, or the end, without waiting (TLS 1.3
  // session tickets alone make the socket readable, with no answer).
  bool Answered() const;
  // Everything until the server closes (or 60 s pass without a byte).
  std::string ReadAll();

 private:
  int fd_ = -1;
  ssl_ctx_st* ctx_ = nullptr;
  ssl_st* ssl_ = nullptr;
  bool ok_ = false;
};

}  // namespace orvane::tlsutil::peer
