// Camera XML replies into the element tree, and the tree written back: what
// Marshal writes must read again.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/control/xml.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvane::control;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto root = ReadXml(in);
  if (!root) return 0;
  (void)Descendant(*root, "Body");
  (void)root->TrimmedText();
  const std::string out = Marshal(*root, "");
  if (!ReadXml(out)) std::abort();
  (void)XmlEscape(in);
  return 0;
}
