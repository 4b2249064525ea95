// The program's version text ("2026.12.1") and build time, fixed by the build.
#pragma once

#include <string_view>

#include "internal/base/time.hpp"

namespace orvane {

std::string_view Version();
Time BuildTime();

}  // namespace orvane
