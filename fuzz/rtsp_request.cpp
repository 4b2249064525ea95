// What a player sends the RTSPS server: the connection's input split into
// requests and interleaved frames, step by step as the connection reads it.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/rtsp/server_internal.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvane::rtsp;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  for (;;) {
    Parsed p = ParseInput(in);
    if (p.kind == Parsed::kNeedMore || p.kind == Parsed::kBad) break;
    if (p.consumed == 0 || p.consumed > in.size()) std::abort();  // no progress, or past the input
    if (p.kind == Parsed::kRequest) {
      (void)p.request.headers.Get("CSeq");
      if (auto t = p.request.headers.Get("Transport")) (void)ParseInterleaved(*t);
      (void)ParseRequestUrl(p.request.url);
    }
    in.remove_prefix(p.consumed);
  }
  return 0;
}
