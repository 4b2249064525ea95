// Fragments (moof + mdat) of segment files, read by the full parser and by the
// seeking parser that reads only the moof.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/mp4/box.hpp"
#include "internal/mp4/part.hpp"
#include "internal/segment/reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvane;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  for (mp4::BoxReader r(in); !r.Done();) {
    auto box = r.Next();
    if (!box) break;
    if (box->type == mp4::FourCC("moof")) {
      (void)segment::ParseMoofHead(in.substr(r.Offset() - box->size, box->size));
    }
  }
  auto parts = mp4::ParseParts(in, 1000);
  if (!parts) return 0;
  for (const auto& part : *parts) {
    std::string out;
    if (!mp4::MarshalPart(part, out)) continue;
    auto again = mp4::ParseParts(out);
    if (!again || again->size() != 1) std::abort();
  }
  return 0;
}
