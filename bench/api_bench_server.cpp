// The HTTPS server with the API in front of a real store, for the load
// script bench/api_https.sh: prints its port, a device token and the
// certificate files, then serves until its standard input closes.
//
//   api_bench_server <data dir> <I/O threads> [<busy workers>]
#include <unistd.h>

#include <cstdio>
#include <future>
#include <iostream>
#include <string>

#include "internal/base/address.hpp"
#include "internal/api/http_server.hpp"
#include "internal/api/server.hpp"
#include "internal/auth/authenticator.hpp"
#include "internal/auth/password.hpp"
#include "internal/net/conn.hpp"
#include "internal/net/listener.hpp"
#include "internal/net/runtime.hpp"
#include "internal/store/store.hpp"
#include "internal/tlsutil/certificate.hpp"
#include "internal/tlsutil/config.hpp"
#include "internal/tlsutil/current.hpp"

using namespace orvane;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: api_bench_server <data dir> <I/O threads>\n");
    return 2;
  }
  const std::string dir = argv[1];
  const int threads = std::stoi(argv[2]);
  const int busy = argc > 3 ? std::stoi(argv[3]) : api::HttpServer::Options{}.busy_workers;
  auto cert = tlsutil::Load("", "", dir, {"localhost"});
  if (!cert) return std::fprintf(stderr, "%s\n", cert.error().what().c_str()), 1;
  tlsutil::Current current(std::move(*cert));
  auto tls = tlsutil::ServerConfig(current);
  if (!tls) return 1;
  std::shared_ptr<ssl_ctx_st> tls_shared(tls->release(), tlsutil::SslCtxFree{});

  auto store = store::Store::Open(dir + "/orvane.db");
  if (!store) return std::fprintf(stderr, "%s\n", store.error().what().c_str()), 1;
  auth::Limiter limiter;
  auth::Authenticator authn(**store, limiter);
  store::User u{.Username = "bench", .PasswordHash = *auth::HashPassword("bench password"), .Role = "admin"};
  if (!(*store)->CreateUser(Context(), u)) return 1;
  auto token = authn.NewToken(Context(), u, "device", "bench");
  if (!token) return 1;

  api::Server api;
  api.Store = store->get();
  api.Auth = &authn;
  api.Info.Version = "bench";
  net::Runtime runtime({.threads = threads});
  auto ln = net::ListenSwap("127.0.0.1:0");
  if (!ln) return 1;
  net::TlsOrRedirect front(runtime, **ln);
  api::HttpServer https(runtime, tls_shared, api.Handler(), {.busy_workers = busy});
  https.ErrorLog = [](std::string_view) {};
  https.Quick = api.Quick();
  auto serving = std::async(std::launch::async, [&] { return https.Serve(front); });

  std::cout << "PORT " << SplitHostPort((*ln)->Addr())->port << "\n"
            << "TOKEN " << token->Text << "\n"
            << "CERT " << dir << "/server.crt\n"
            << "KEY " << dir << "/server.key\n"
            << std::flush;
  char buf[256];
  while (::read(0, buf, sizeof buf) > 0) {
  }
  (void)https.Shutdown(std::chrono::seconds(5));
  (void)serving.get();
  runtime.Stop();
  return 0;
}
