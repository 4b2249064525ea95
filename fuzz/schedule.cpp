// Recording schedules as the API and the database hand them over, checked and
// asked at a spread of moments and zone offsets.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/base/json.hpp"
#include "internal/schedule/schedule.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvane;
  auto s = schedule::Parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!s) return 0;
  const bool valid = s->Validate().has_value();
  for (std::int64_t minutes = 0; minutes < 8 * 24 * 60; minutes += 97) {
    const Time t{std::chrono::minutes(minutes) + std::chrono::hours(24 * 365 * 56)};
    for (int offset : {-12 * 3600, 0, 5 * 3600 + 1800, 14 * 3600}) (void)s->Active(t, offset);
  }
  if (valid) {
    auto again = schedule::Parse(json::Dump(schedule::ToJSON(*s)));
    if (!again || *again != *s) std::abort();
  }
  return 0;
}
