// The status handler alone, in process: what one GET /api/v1/status costs
// an administrator and a viewer with 64 cameras (128 streams) of live
// status, without TLS and HTTP around it (bench/api_status.sh measures those
// too). Arg: segment rows per stream in the store.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/api_status_fixture.hpp"
#include "internal/api/http.hpp"
#include "internal/auth/authenticator.hpp"
#include "internal/auth/password.hpp"
#include "internal/secrets/secrets.hpp"
#include "internal/storage/storage.hpp"

namespace orvane::bench {
namespace {

struct World {
  std::string dir;
  std::unique_ptr<store::Store> store;
  std::unique_ptr<storage::Storage> storage;
  auth::Limiter limiter;
  std::unique_ptr<auth::Authenticator> authn;
  secrets::Box box = *secrets::Box::New(std::string(32, 'k'));
  FixedIngest ingest;
  api::Server api;
  api::HttpHandler handler;
  std::string admin, viewer;

  explicit World(int rows) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "api-status-bench-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir = tmpl;
    store = std::move(*store::Store::Open(dir + "/orvane.db"));
    std::filesystem::create_directories(dir + "/recordings");
    if (!storage::Prepare(dir + "/recordings")) std::abort();
    storage = std::make_unique<storage::Storage>(dir + "/recordings", "");
    authn = std::make_unique<auth::Authenticator>(*store, limiter);
    const std::string hash = *auth::HashPassword("bench password");
    store::User a{.Username = "bench", .PasswordHash = hash, .Role = "admin"};
    store::User v{.Username = "watch", .PasswordHash = hash, .Role = "viewer"};
    if (!store->CreateUser(Context(), a) || !store->CreateUser(Context(), v) || !FillStore(*store, rows, dir + "/orvane.db")) std::abort();
    admin = authn->NewToken(Context(), a, "device", "bench")->Text;
    viewer = authn->NewToken(Context(), v, "device", "bench")->Text;
    api.Store = store.get();
    api.Auth = authn.get();
    api.Box = &box;
    api.Ingest = &ingest;
    api.Storage = storage.get();
    handler = api.Handler();
  }
  ~World() {
    api.Close();
    store.reset();
    std::filesystem::remove_all(dir);
  }
};

int Get(World& w, const std::string& path, const std::string& token, std::size_t* bytes) {
  api::Request r = api::NewRequest("GET", path);
  r.remote_address = "127.0.0.1:5000";
  r.headers.Add("Authorization", "Bearer " + token);
  api::RecordedResponse out;
  w.handler(out, r);
  *bytes = out.body().size();
  return out.status();
}

// Steady state: the first call (not timed) computes the retention figures,
// which the status then serves for a minute; BM_StoragePage shows what
// computing them costs.
void Status(benchmark::State& state, bool admin) {
  World w(static_cast<int>(state.range(0)));
  std::size_t bytes = 0;
  const std::string& token = admin ? w.admin : w.viewer;
  if (Get(w, "/api/v1/status", token, &bytes) != 200) state.SkipWithError("status not 200");
  for (auto _ : state) {
    if (Get(w, "/api/v1/status", token, &bytes) != 200) state.SkipWithError("status not 200");
  }
  state.counters["answer_bytes"] = static_cast<double>(bytes);
}

void BM_StatusAdministrator(benchmark::State& state) { Status(state, true); }
void BM_StatusViewer(benchmark::State& state) { Status(state, false); }

// The storage page: the retention estimate (a day of rows, the bytes per
// root), the folders outside the pool and the volumes, on every call.
void BM_StoragePage(benchmark::State& state) {
  World w(static_cast<int>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    if (Get(w, "/api/v1/storage", w.admin, &bytes) != 200) state.SkipWithError("storage not 200");
  }
  state.counters["answer_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_StoragePage)->Arg(1440)->Arg(43200)->Unit(benchmark::kMillisecond);
// A day and a month of rows: the storage figures must not grow with them.
BENCHMARK(BM_StatusAdministrator)->Arg(0)->Arg(1440)->Arg(43200)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StatusViewer)->Arg(0)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace orvane::bench
