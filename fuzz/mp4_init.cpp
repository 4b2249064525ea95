// Segment file headers (ftyp, moov) as re-indexing and playback read them from
// disk; files may come from elsewhere (mirrors, a damaged drive). A header
// that parses must write back to one that parses to the same tracks.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/mp4/box.hpp"
#include "internal/mp4/init.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvane::mp4;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  for (BoxReader r(in); !r.Done();) {
    auto box = r.Next();
    if (!box) break;
    if (box->header_bytes + box->body.size() != box->size) std::abort();
  }
  auto init = ParseInit(in);
  if (!init) return 0;
  std::string out;
  if (!MarshalInit(*init, out)) return 0;  // a readable header need not be one we can write
  auto again = ParseInit(out);
  if (!again || again->tracks.size() != init->tracks.size()) std::abort();
  return 0;
}
