// What the two halves of the Reolink driver share (reolink.cpp: the session,
// presets and lens; reolink_settings.cpp: settings, streams, events, clock).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/base/error.hpp"

namespace orvane::control::reolink {

// A JSON number as a whole number, the fraction dropped and held to int64;
// 0 for anything that is not a number.
std::int64_t WholeNumber(const nlohmann::json& v);
// A JSON integer that fits an int64; none for any other value.
std::optional<std::int64_t> Int(const nlohmann::json& v);
// The member of an object, or null (also when `object` is not one).
const nlohmann::json* Member(const nlohmann::json& object, std::string_view key);
// "reolink CMD: unexpected answer: WHY".
Error Undecodable(const std::string& command, const Error& why);
// A reply's raw value; an absent one is null.
Result<nlohmann::json> ParseValue(const std::string& command, const std::string& raw);

}  // namespace orvane::control::reolink
