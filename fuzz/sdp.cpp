// Session descriptions from DESCRIBE answers; what parses must render to a
// description that parses again with the same medias and formats.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/media/sdp.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvane::media;
  auto s = ParseSdp(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!s) return 0;
  for (const Media& m : s->medias)
    for (const Format& f : m.formats) (void)CodecName(f);
  auto again = ParseSdp(s->Render());
  if (!again || again->medias.size() != s->medias.size()) std::abort();
  for (std::size_t i = 0; i < s->medias.size(); ++i)
    if (again->medias[i].formats.size() != s->medias[i].formats.size()) std::abort();
  return 0;
}
