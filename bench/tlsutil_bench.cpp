// Costs of the served certificate: generating the self-signed pair at start
// and what every handshake pays to read the certificate in force.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "internal/tlsutil/certificate.hpp"
#include "internal/tlsutil/current.hpp"
#include "internal/tlsutil/fingerprint.hpp"

namespace orvane::tlsutil {
namespace {

std::string TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tlsutil-bench-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl;
}

void BM_Regenerate(benchmark::State& state) {
  const std::string dir = TempDir();
  for (auto _ : state) benchmark::DoNotOptimize(Regenerate(dir, {"nvr.example"}));
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_Regenerate)->Unit(benchmark::kMillisecond);

// A start with a fit pair: load and check, no generation.
void BM_LoadExisting(benchmark::State& state) {
  const std::string dir = TempDir();
  if (!Load("", "", dir, {"nvr.example"})) std::abort();
  for (auto _ : state) benchmark::DoNotOptimize(Load("", "", dir, {"nvr.example"}));
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_LoadExisting)->Unit(benchmark::kMicrosecond);

// Per handshake, on every server thread at once.
void BM_CurrentGet(benchmark::State& state) {
  static const std::string dir = TempDir();
  static Current current(*Load("", "", dir, {}));
  for (auto _ : state) benchmark::DoNotOptimize(current.Get());
}
BENCHMARK(BM_CurrentGet)->ThreadRange(1, 8);

void BM_NormalizeFingerprint(benchmark::State& state) {
  const std::string typed = "ab-01-cd-23-ef-45-67-89-ab-cd-ef-01-23-45-67-89-ab-cd-ef-01-23-45-67-89-ab-cd-ef-01-23-45-67-ff";
  for (auto _ : state) benchmark::DoNotOptimize(NormalizeFingerprint(typed));
}
BENCHMARK(BM_NormalizeFingerprint);

}  // namespace
}  // namespace orvane::tlsutil

BENCHMARK_MAIN();
