// The HTTPS server with the API in front of a real store and recordings
// folder, for the load scripts: bench/api_https.sh (wrk against it and
// nginx) and bench/api_status.sh (GET /api/v1/status with the live status
// of 64 cameras, two streams each, recording, from a fixed ingest list).
// Prints its port, an administrator's (TOKEN and ADMIN) and a viewer's
// device token and the certificate files, then serves until its standard
// input closes. For bench/update_upload.sh it also takes update uploads:
// the real update manager, trusting the given release key, over a backend
// that reads each file through and drops it.
//
//   api_bench_server <data dir> <I/O threads> [busy=N] [rows=N] [quick=0|1] [update_key=BASE64]
//
// busy: the HTTP server's busy workers (its default when left out); rows:
// one-minute segment rows per stream put in the store first, so the
// administrator's storage figures and estimate read a realistic table (0);
// quick: the quick handler answers what it can on the I/O threads (1);
// update_key: POST system/update/upload installs files signed with it.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <future>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "bench/api_status_fixture.hpp"
#include "bench/update_discard.hpp"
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
#include "internal/update/manager.hpp"

using namespace orvane;

namespace {

constexpr const char* kUsage =
    "usage: api_bench_server <data dir> <I/O threads> [busy=N] [rows=N] [quick=0|1] [update_key=BASE64]\n";

struct Options {
  int busy = api::HttpServer::Options{}.busy_workers;
  int rows = 0;
  bool quick = true;
  std::string update_key;  // empty: no updates
};

bool ParseOption(std::string_view arg, Options& o) {
  const auto eq = arg.find('=');
  if (eq == std::string_view::npos) return false;
  const std::string_view key = arg.substr(0, eq);
  if (key == "update_key") {
    o.update_key = std::string(arg.substr(eq + 1));
    return true;
  }
  const int value = std::stoi(std::string(arg.substr(eq + 1)));
  if (key == "busy") o.busy = value;
  else if (key == "rows") o.rows = value;
  else if (key == "quick") o.quick = value != 0;
  else return false;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return std::fputs(kUsage, stderr), 2;
  const std::string dir = argv[1];
  const int threads = std::stoi(argv[2]);
  Options opt;
  for (int i = 3; i < argc; ++i)
    if (!ParseOption(argv[i], opt)) return std::fputs(kUsage, stderr), 2;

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
  if (!bench::FillStore(**store, opt.rows, dir + "/orvane.db")) return 1;

  auto box = secrets::Box::New(std::string(32, 'k'));
  bench::FixedIngest ingest;
  api::Server api;
  api.Store = store->get();
  api.Auth = &authn;
  api.Box = &*box;
  api.Ingest = &ingest;
  api.Storage = &storage;
  api.Info.Version = "bench";
  bench::DiscardUpdate discard;
  update::Manager updates;
  if (!opt.update_key.empty()) {
    auto keys = update::ParseKeys(std::vector<std::string>{opt.update_key});
    if (!keys) return std::fprintf(stderr, "%s\n", keys.error().what().c_str()), 2;
    updates.Current = {.Version = "2026.12.1"};
    updates.Keys = *keys;
    updates.Helper = &discard;
    api.Updates = &updates;
  }
  net::Runtime runtime({.threads = threads});
  auto ln = net::ListenSwap("127.0.0.1:0");
  if (!ln) return 1;
  net::TlsOrRedirect front(runtime, **ln);
  api::HttpServer https(runtime, tls_shared, api.Handler(), {.busy_workers = opt.busy});
  https.ErrorLog = [](std::string_view) {};
  if (opt.quick) https.Quick = api.Quick();
  auto serving = std::async(std::launch::async, [&] { return https.Serve(front); });

  std::cout << "PORT " << SplitHostPort((*ln)->Addr())->port << "\n"
            << "TOKEN " << admin_token->Text << "\n"
            << "ADMIN " << admin_token->Text << "\n"
            << "VIEWER " << viewer_token->Text << "\n"
            << "CERT " << dir << "/server.crt\n"
            << "KEY " << dir << "/server.key\n"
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
