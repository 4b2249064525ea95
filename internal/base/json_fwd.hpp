// The JSON types by name only, for headers that declare conversions
// (`json::OrderedJson ToJSON(const Settings&)`) without making every file
// that includes them parse nlohmann's full header. Files that build, read or
// dump JSON include "internal/base/json.hpp".
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace orvane::json {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

}  // namespace orvane::json
