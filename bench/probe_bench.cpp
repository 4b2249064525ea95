// The camera-probe report's redaction over the largest body the camera HTTP
// client reads (4 MiB), in the shapes that make its patterns work hardest: an
// XML reply full of elements, key=value lines, and one line of word
// characters that every pattern backtracks over.
#include <string>

#include <benchmark/benchmark.h>

#include "internal/control/probe.hpp"

namespace {

constexpr std::size_t kBody = 4 << 20;

std::string Repeat(const std::string& piece) {
  std::string s;
  while (s.size() < kBody) s += piece;
  s.resize(kBody);
  return s;
}

void Redact(benchmark::State& state, const std::string& body) {
  for (auto _ : state) {
    std::string out = orvane::control::Redact(body, "s3cret-pw", "10.1.2.3");
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(body.size()));
}

void RedactXml(benchmark::State& state) {
  Redact(state, Repeat("<tt:Profile token=\"p\"><tt:SerialNumber>X1</tt:SerialNumber><tt:Uri>rtsp://10.1.2.3/a"
                       "</tt:Uri><tt:Mac>aa:bb:cc:dd:ee:ff</tt:Mac></tt:Profile>\n"));
}
void RedactLines(benchmark::State& state) {
  Redact(state, Repeat("table.Network.eth0.PhysicalAddress=aa:bb:cc:dd:ee:ff\ntable.General.Name=cam\n"));
}
void RedactOneWord(benchmark::State& state) { Redact(state, "<" + std::string(kBody, 'a')); }

BENCHMARK(RedactXml)->Unit(benchmark::kMillisecond);
BENCHMARK(RedactLines)->Unit(benchmark::kMillisecond);
BENCHMARK(RedactOneWord)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
