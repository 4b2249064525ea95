// Test peers for the update feed: a certificate authority of the test's own
// (made with the openssl tool and trusted through SSL_CERT_FILE), nginx
// serving a folder over TLS, and `openssl s_server -WWW`.
#pragma once

#include <memory>
#include <string>

#include "internal/testing/process.hpp"

namespace orvane::update::testing {

// A CA in `dir` with two server certificates: one for "localhost" and
// 127.0.0.1, one for "other.example" only.
struct TestCA {
  explicit TestCA(const std::string& dir);
  std::string ca_pem;
  std::string cert_pem, key_pem;              // localhost, 127.0.0.1
  std::string other_cert_pem, other_key_pem;  // other.example
  // Makes this CA the only one OpenSSL trusts in this process (and in the
  // programs it starts), until the object goes.
  void Trust();
  ~TestCA();

 private:
  bool trusted_ = false;
};

// nginx serving `root` over HTTPS on 127.0.0.1:port() with the localhost
// certificate, where "/moved.bin" answers 302 to "/latest.bin" and
// "/partial.bin" 206 whatever was asked, and on
// other_port() with the other.example certificate. Stopped at destruction.
class Nginx {
 public:
  Nginx(const std::string& dir, const std::string& root, const TestCA& ca);
  ~Nginx();
  bool ok() const { return ok_; }
  int port() const { return port_; }
  int other_port() const { return other_port_; }
  std::string URL(const std::string& file) const;
  // The access log's lines so far (status and range of each request).
  std::string AccessLog() const;

 private:
  std::string dir_;
  int port_ = 0, other_port_ = 0;
  bool ok_ = false;
  std::unique_ptr<orvane::testing::PeerProcess> process_;
};

// `openssl s_server -WWW` serving `root`: HTTP/1.0 answers, the whole file
// whatever the Range header says, the end of the body at the connection's end.
class SServer {
 public:
  SServer(const std::string& root, const TestCA& ca);
  bool ok() const { return ok_; }
  std::string URL(const std::string& file) const;

 private:
  int port_ = 0;
  bool ok_ = false;
  std::unique_ptr<orvane::testing::PeerProcess> process_;
};

}  // namespace orvane::update::testing
