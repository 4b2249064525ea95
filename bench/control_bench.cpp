// Camera XML replies into the element tree: a 30 KB reply (a typical ONVIF
// GetProfiles) and a 4 MiB one (the most the camera HTTP client reads).
// Target: 4 MiB in under 50 ms on one core. Peak memory is printed as the
// process's maximum resident set after the runs (getrusage).
#include <sys/resource.h>

#include <cstdio>
#include <string>

#include <benchmark/benchmark.h>

#include "internal/control/xml.hpp"

namespace {

// An ONVIF-like reply of about `bytes`: profiles with nested encoder settings.
std::string Reply(std::size_t bytes) {
  std::string s =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><env:Envelope xmlns:env=\"http://www.w3.org/2003/05/soap-envelope\" "
      "xmlns:tr2=\"http://www.onvif.org/ver20/media/wsdl\" xmlns:tt=\"http://www.onvif.org/ver10/schema\"><env:Body>"
      "<tr2:GetProfilesResponse>";
  for (int i = 0; s.size() < bytes; ++i) {
    s += "<tr2:Profiles token=\"Profile_" + std::to_string(i) + "\" fixed=\"true\"><tr2:Name>stream " +
         std::to_string(i) +
         "</tr2:Name><tr2:Configurations><tr2:VideoEncoder token=\"VE\" GovLength=\"50\" Profile=\"Main\">"
         "<tt:Name>VE</tt:Name><tt:UseCount>1</tt:UseCount><tt:Encoding>H264</tt:Encoding>"
         "<tt:Resolution><tt:Width>1920</tt:Width><tt:Height>1080</tt:Height></tt:Resolution>"
         "<tt:RateControl ConstantBitRate=\"false\"><tt:FrameRateLimit>25</tt:FrameRateLimit>"
         "<tt:BitrateLimit>4096</tt:BitrateLimit></tt:RateControl><tt:Quality>4</tt:Quality>"
         "</tr2:VideoEncoder></tr2:Configurations></tr2:Profiles>";
  }
  return s + "</tr2:GetProfilesResponse></env:Body></env:Envelope>";
}

void ReadXml(benchmark::State& state) {
  const std::string doc = Reply(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto root = orvane::control::ReadXml(doc);
    if (!root) state.SkipWithError("does not parse");
    benchmark::DoNotOptimize(root);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(ReadXml)->Arg(30 << 10)->Arg(4 << 20)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("peak resident memory: %ld KiB\n", usage.ru_maxrss);
  benchmark::Shutdown();
}
