// Zone files read from the host's zone folder (TZif versions 1 to 4), asked
// the way schedules and the API ask them.
#include <cstdint>
#include <string_view>

#include "internal/tz/zone.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvane;
  auto zone = tz::Zone::FromTZif("Fuzz/Zone", std::string_view(reinterpret_cast<const char*>(data), size));
  if (!zone) return 0;
  // From before the first transition to past the last (and past 2038), well inside what Time holds.
  for (std::int64_t s : {-4000000000LL, -2000000000LL, -1LL, 0LL, 1700000000LL, 2200000000LL, 4000000000LL}) {
    const Time t{std::chrono::seconds(s)};
    (void)zone->Lookup(t);
    const tz::Civil c = zone->ToLocal(t);
    (void)zone->FromLocal(c);
  }
  return 0;
}
