// Costs of authentication: the argon2 check every sign-in pays, what the
// 4-slot limit does to a burst of them, and the cheap paths (a remembered
// Basic login, a token check, the limiter) that run on most requests.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "internal/auth/authenticator.hpp"
#include "internal/auth/password.hpp"

namespace orvane::auth {
namespace {

void BM_HashPassword(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(HashPassword("correct horse battery"));
}
BENCHMARK(BM_HashPassword)->Unit(benchmark::kMillisecond)->UseRealTime();

// Threads beyond 4 wait for a slot: the time per check grows, memory does not.
void BM_VerifyPasswordConcurrent(benchmark::State& state) {
  static const std::string hash = *HashPassword("correct horse battery");
  for (auto _ : state) benchmark::DoNotOptimize(VerifyPassword(hash, "correct horse battery"));
}
BENCHMARK(BM_VerifyPasswordConcurrent)->ThreadRange(1, 8)->Unit(benchmark::kMillisecond)->UseRealTime();

struct Fixture {
  std::string dir;
  std::unique_ptr<store::Store> store;
  Limiter limiter;
  std::unique_ptr<Authenticator> authn;
  store::User user;
  Fixture() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "auth-bench-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir = tmpl;
    store = std::move(*store::Store::Open(dir + "/orvane.db"));
    user.Username = "viewer";
    user.PasswordHash = *HashPassword("viewer password");
    user.Role = "viewer";
    if (!store->CreateUser(Context(), user)) std::abort();
    authn = std::make_unique<Authenticator>(*store, limiter);
  }
  ~Fixture() {
    store.reset();
    std::filesystem::remove_all(dir);
  }
};

// An RTSP player repeating its login with every request.
void BM_VerifyBasicRemembered(benchmark::State& state) {
  Fixture f;
  Context ctx;
  if (!f.authn->VerifyBasic(ctx, "192.0.2.1", "viewer", "viewer password")) std::abort();
  for (auto _ : state) benchmark::DoNotOptimize(f.authn->VerifyBasic(ctx, "192.0.2.1", "viewer", "viewer password"));
}
BENCHMARK(BM_VerifyBasicRemembered)->Unit(benchmark::kMicrosecond);

// Every API request: one SHA-256, one token lookup and one user read.
void BM_VerifyToken(benchmark::State& state) {
  Fixture f;
  Context ctx;
  auto issued = f.authn->NewToken(ctx, f.user, "session", "");
  for (auto _ : state) benchmark::DoNotOptimize(f.authn->VerifyToken(ctx, issued->Text));
}
BENCHMARK(BM_VerifyToken)->Unit(benchmark::kMicrosecond);

// The same check answered from memory, as GET /api/v1/me on an I/O thread:
// one SHA-256 and the store's change version.
void BM_VerifyTokenCached(benchmark::State& state) {
  Fixture f;
  Context ctx;
  auto issued = f.authn->NewToken(ctx, f.user, "session", "");
  if (!f.authn->VerifyToken(ctx, issued->Text) || !f.authn->VerifyToken(ctx, issued->Text)) std::abort();
  for (auto _ : state) {
    auto id = f.authn->VerifyTokenCached(issued->Text);
    if (!id) std::abort();
    benchmark::DoNotOptimize(id);
  }
}
BENCHMARK(BM_VerifyTokenCached)->Unit(benchmark::kMicrosecond);

void BM_LimiterFailAndAllowed(benchmark::State& state) {
  Limiter limiter;
  int i = 0;
  for (auto _ : state) {
    const std::string key = "ip:192.0.2." + std::to_string(i++ % 250);
    limiter.Fail(key);
    benchmark::DoNotOptimize(limiter.Allowed(key));
  }
}
BENCHMARK(BM_LimiterFailAndAllowed);

}  // namespace
}  // namespace orvane::auth

BENCHMARK_MAIN();
