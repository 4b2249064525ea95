// The zones of the build machine, compiled into the program (generated at
// configure time from its zone folder).
#pragma once

#include <optional>
#include <string_view>

namespace orvane::tz {

// The TZif image of a compiled-in zone, or nullopt.
std::optional<std::string_view> EmbeddedTZif(std::string_view name);

}  // namespace orvane::tz
