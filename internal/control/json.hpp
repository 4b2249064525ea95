// The JSON forms of the control records, keys in the order the API serves
// them; decoding is strict by type and refuses unknown keys.
#pragma once

#include <vector>

#include "internal/base/error.hpp"
#include "internal/base/json_fwd.hpp"
#include "internal/control/control.hpp"

namespace orvane::control {

json::OrderedJson ToJSON(const Features& f);
json::OrderedJson ToJSON(const Preset& p);
json::OrderedJson ToJSON(const Lens& l);
json::OrderedJson ToJSON(const Setting& s);
json::OrderedJson ToJSON(const StreamMode& m);
json::OrderedJson ToJSON(const StreamVideo& s);

[[nodiscard]] Status FromJSON(const json::Json& j, Preset& out);
[[nodiscard]] Status FromJSON(const json::Json& j, Setting& out);
[[nodiscard]] Status FromJSON(const json::Json& j, StreamMode& out);
[[nodiscard]] Status FromJSON(const json::Json& j, StreamVideo& out);
[[nodiscard]] Status FromJSON(const json::Json& j, std::vector<StreamVideo>& out);

}  // namespace orvane::control
