// Update files: uploaded by an administrator or fetched from the feed. The
// header reader runs before any signature holds, the manifest decoder after
// it; both get the input here.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/bufio.hpp"
#include "internal/update/format.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvane;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  static const std::vector<update::PublicKey> keys = {std::string(32, '\x01')};
  StringSource src(input, 97);
  BufferedReader r(src);
  (void)update::ReadHeader(r, keys);
  if (auto m = update::DecodeManifest(input); m) {
    StringSource body(input);
    BufferedReader br(body);
    (void)update::CheckBody(br, *m);
    (void)m->Installable(update::Current("2026.12.1"), false);
  }
  return 0;
}
