// Records the database keeps as JSON, decoded over their defaults as the store
// reads them back (a database may be edited or come from an older version).
#include <cstdint>
#include <string_view>

#include "internal/base/json.hpp"
#include "internal/store/store.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvane;
  auto j = json::Parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!j) return 0;
  store::Settings s;
  if (store::DecodeSettings(*j, s)) (void)json::Dump(store::ToJSON(s));
  return 0;
}
