// The HTTPS API serving GET /api/v1/status over a real store and recordings
// folder, with the live status of 64 cameras (two streams each, recording)
// from a fixed ingest list, for bench/api_status.sh. Optionally fills the
// store with a day of one-minute segment rows per stream, so the
// administrator's storage figures and estimate read a realistic table.
// Prints its port, an administrator's and a viewer's device token and the
// certificate files, then serves until its standard input closes.
//
//   api_status_server <data dir> <I/O threads> [<segment rows per stream>]
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <future>
#include <iostream>
#include <string>

#include "internal/api/http_server.hpp"
#include "internal/api/server.hpp"
#include "internal/auth/authenticator.hpp"
#include "internal/auth/password.hpp"
#include "internal/base/address.hpp"
#include "internal/ingest/manager.hpp"
#include "internal/net/listener.hpp"
#include "internal/net/runtime.hpp"
#include "internal/secrets/secrets.hpp"
#include "internal/storage/storage.hpp"
#include "internal/store/store.hpp"
#include "internal/tlsutil/certificate.hpp"
#include "internal/tlsutil/config.hpp"
#include "internal/tlsutil/current.hpp"
#include "bench/api_status_fixture.hpp"

using namespace orvane;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: api_status_server <data dir> <I/O threads> [<segment rows per stream>]\n");
    return 2;
  }
  const std::string dir = argv[1];
  const int threads = std::stoi(argv[2]);
  const int rows = argc > 3 ? std::stoi(argv[3]) : 0;
  auto cert = tlsutil::Load("", "", dir, {"localhost"});
  if (!cert) return std::fprintf(stderr, "%s\n", cert.error().what().c_str()), 1;
  tlsutil::Current current(std::move(*cert));
  auto tls = tlsutil::ServerConfig(current);
  if (!tls) return 1;
  std::shared_ptr<ssl_ctx_st> tls_shared(tls->release(), tlsutil::SslCtxFree{});

  auto store = store::Store::Open(dir + "/orvane.db");
  if (!store) return std::fprintf(stderr, "%s\n", store.error().what().c_str()), 1;
  const Context ctx;
  const std::string recordings = dir + "/recordings";
  std::filesystem::create_directories(recordings);
  if (!storage::Prepare(recordings)) return 1;
  storage::Storage storage(recordings, "");
  auth::Limiter limiter;
  auth::Authenticator authn(**store, limiter);
  const std::string hash = *auth::HashPassword("bench password");
  store::User admin{.Username = "bench", .PasswordHash = hash, .Role = "admin"};
  store::User viewer{.Username = "watch", .PasswordHash = hash, .Role = "viewer"};
  if (!(*store)->CreateUser(ctx, admin) || !(*store)->CreateUser(ctx, viewer)) return 1;
  auto admin_token = authn.NewToken(ctx, admin, "device", "bench");
  auto viewer_token = authn.NewToken(ctx, viewer, "device", "bench");
  if (!admin_token || !viewer_token) return 1;

  // A day of one-minute segments per stream, the last one still open.
  if (!bench::FillStore(**store, rows, dir + "/orvane.db")) return 1;

  auto box = secrets::Box::New(std::string(32, 'k'));
  bench::FixedIngest ingest;
  api::Server api;
  api.Store = store->get();
  api.Auth = &authn;
  api.Box = &*box;
  api.Ingest = &ingest;
  api.Storage = &storage;
  api.Info.Version = "bench";
  net::Runtime runtime({.threads = threads});
  auto ln = net::ListenSwap("127.0.0.1:0");
  if (!ln) return 1;
  net::TlsOrRedirect front(runtime, **ln);
  api::HttpServer https(runtime, tls_shared, api.Handler());
  https.ErrorLog = [](std::string_view) {};
  auto serving = std::async(std::launch::async, [&] { return https.Serve(front); });

  std::cout << "PORT " << SplitHostPort((*ln)->Addr())->port << "\n"
            << "ADMIN " << admin_token->Text << "\n"
            << "VIEWER " << viewer_token->Text << "\n"
            << "CERT " << dir << "/server.crt\n"
            << std::flush;
  char buf[256];
  while (::read(0, buf, sizeof buf) > 0) {
  }
  (void)https.Shutdown(std::chrono::seconds(5));
  (void)serving.get();
  runtime.Stop();
  api.Close();
  return 0;
}
