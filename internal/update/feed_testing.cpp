/*
 * Creates short-lived certificates with the openssl tool and starts real TLS servers as child
 * processes for the feed tests. A TestCA comes first, since both servers take their certificate
 * paths from it, and Trust makes the client accept them. Setup problems are recorded as test
 * failures instead of being returned, so a test asks ok() before using a server. Each server's
 * files or working folder come from the folders the test passes in.
 */
#include "internal/update/feed_testing.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/base/file.hpp"
#include "internal/testing/wait.hpp"
#include "internal/tlsutil/peer_testing.hpp"

namespace orvane::update::testing {
namespace {

using orvane::testing::Run;
using tlsutil::peer::FreePort;

// Reports a failed command and carries on, so later steps may fail as well; the first failure is
// the one to read. argv needs at least two entries, because the message prints the first two.
void MustRun(const std::vector<std::string>& argv) {
  auto r = Run(argv, {.merge_stderr = true});
  if (r.exit_code != 0) ADD_FAILURE() << argv[0] << " " << argv[1] << ": " << r.out << r.err;
}

// Opens a connection and drops it at once: success means that something is listening on the port.
bool Accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Leaves name.key, name.csr, name.ext and name.pem in `dir`. The CA's certificate and key must
// already exist there or at the given paths.
void Leaf(const std::string& dir, const std::string& name, const std::string& san, const std::string& ca,
          const std::string& ca_key) {
  // -nodes leaves the key unencrypted, so a server can load it without asking for a passphrase.
  MustRun({"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
           "-keyout", dir + "/" + name + ".key", "-out", dir + "/" + name + ".csr", "-subj", "/CN=" + name});
  // The host names go into an extension file because `openssl x509 -req` does not copy them from
  // the request by default.
  if (auto s = WriteFile(dir + "/" + name + ".ext", "subjectAltName=" + san + "\n", 0600); !s)
    ADD_FAILURE() << s.error().what();
  MustRun({"openssl", "x509", "-req", "-in", dir + "/" + name + ".csr", "-CA", ca, "-CAkey", ca_key,
           "-CAcreateserial", "-days", "2", "-extfile", dir + "/" + name + ".ext", "-out", dir + "/" + name + ".pem"});
}

}  // namespace

TestCA::TestCA(const std::string& dir) {
  ca_pem = dir + "/ca.pem";
  MustRun({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
           "-keyout", dir + "/ca.key", "-out", ca_pem, "-subj", "/CN=Orvane test CA", "-days", "2", "-addext",
           "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
  Leaf(dir, "localhost", "DNS:localhost,IP:127.0.0.1", ca_pem, dir + "/ca.key");
  Leaf(dir, "other.example", "DNS:other.example", ca_pem, dir + "/ca.key");
  cert_pem = dir + "/localhost.pem";
  key_pem = dir + "/localhost.key";
  other_cert_pem = dir + "/other.example.pem";
  other_key_pem = dir + "/other.example.key";
}

// OpenSSL reads these variables when it loads its default trust locations, so this belongs before
// the client does that.
void TestCA::Trust() {
  ::setenv("SSL_CERT_FILE", ca_pem.c_str(), 1);
  ::setenv("SSL_CERT_DIR", "/nonexistent", 1);  // the system's authorities out of the way
  trusted_ = true;
}

TestCA::~TestCA() {
  // A TestCA that was never trusted leaves the environment alone.
  if (trusted_) {
    ::unsetenv("SSL_CERT_FILE");
    ::unsetenv("SSL_CERT_DIR");
  }
}

Nginx::Nginx(const std::string& dir, const std::string& root, const TestCA& ca) : dir_(dir) {
  port_ = FreePort();
  other_port_ = FreePort();
  // Doubled braces are fmt's escape for one brace; {0} is the folder and {7} the served root. With
  // the daemon and the master process off, nginx stays a single direct child that PeerProcess can
  // manage. The log and temporary paths all lie in the test's folder, so no system folder has to
  // be writable. The "ranges" format records the Range header, which lets a test see what the
  // client asked for.
  const std::string conf = fmt::format(R"(daemon off;
master_process off;
worker_processes 1;
pid {0}/nginx.pid;
error_log {0}/error.log;
events {{ worker_connections 64; }}
http {{
  access_log {0}/access.log;
  client_body_temp_path {0}/body;
  proxy_temp_path {0}/proxy;
  fastcgi_temp_path {0}/fastcgi;
  uwsgi_temp_path {0}/uwsgi;
  scgi_temp_path {0}/scgi;
  default_type application/octet-stream;
  log_format ranges '$status $request_uri $http_range';
  server {{
    listen 127.0.0.1:{1} ssl;
    ssl_certificate {3};
    ssl_certificate_key {4};
    root {7};
    access_log {0}/access.log ranges;
    location = /moved.bin {{ return 302 /latest.bin; }}
    location = /partial.bin {{ return 206 "part of a file"; }}
  }}
  server {{
    listen 127.0.0.1:{2} ssl;
    ssl_certificate {5};
    ssl_certificate_key {6};
    root {7};
  }}
}}
)",
                                       dir, port_, other_port_, ca.cert_pem, ca.key_pem, ca.other_cert_pem,
                                       ca.other_key_pem, root);
  // Returning early leaves ok_ false and process_ empty.
  if (auto s = WriteFile(dir + "/nginx.conf", conf, 0600); !s) {
    ADD_FAILURE() << s.error().what();
    return;
  }
  // -e names the error log for the time before nginx has read its configuration, so early failures
  // end up in the same file.
  auto p = orvane::testing::PeerProcess::Start({"nginx", "-p", dir, "-e", dir + "/error.log", "-c",
                                                dir + "/nginx.conf"});
  if (!p) {
    ADD_FAILURE() << p.error().what();
    return;
  }
  process_ = std::make_unique<orvane::testing::PeerProcess>(std::move(*p));
  // Both ports must answer, because a test may use either server right after construction.
  ok_ = orvane::testing::WaitUntil([&] { return Accepts(port_) && Accepts(other_port_); });
  if (!ok_) ADD_FAILURE() << "nginx did not start: " << ReadFile(dir + "/error.log").value_or("");
}

Nginx::~Nginx() = default;

// `file` comes without a leading slash, and the address is that of the localhost certificate's
// server.
std::string Nginx::URL(const std::string& file) const { return fmt::format("https://127.0.0.1:{}/{}", port_, file); }

// A log that cannot be read gives an empty string, the same as no requests yet.
std::string Nginx::AccessLog() const { return ReadFile(dir_ + "/access.log").value_or(""); }

SServer::SServer(const std::string& root, const TestCA& ca) {
  port_ = FreePort();
  // s_server -WWW serves files relative to its working directory, hence the cd. exec replaces the
  // shell, so the process being managed is openssl itself.
  const std::string cmd = fmt::format("cd '{}' && exec openssl s_server -accept 127.0.0.1:{} -cert '{}' -key '{}' -WWW "
                                      "</dev/null",
                                      root, port_, ca.cert_pem, ca.key_pem);
  auto p = orvane::testing::PeerProcess::Start({"sh", "-c", cmd});
  if (!p) {
    ADD_FAILURE() << p.error().what();
    return;
  }
  process_ = std::make_unique<orvane::testing::PeerProcess>(std::move(*p));
  // s_server prints ACCEPT once it is ready for connections.
  ok_ = process_->WaitForLine("ACCEPT", std::chrono::seconds(20)).has_value();
  if (!ok_) ADD_FAILURE() << "openssl s_server did not start";
}

std::string SServer::URL(const std::string& file) const { return fmt::format("https://127.0.0.1:{}/{}", port_, file); }

}  // namespace orvane::update::testing
