// Slash-separated paths in the lexical form the stored roots and relative
// paths use (std::filesystem's normal form differs: it keeps a trailing slash
// and treats "" differently).
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"

namespace orvane::path {

// The shortest equivalent path: one slash, no ".", ".." resolved where it can
// be; "/.." is "/"; "" is ".".
std::string Clean(std::string_view p);
// The non-empty elements joined by "/" and cleaned; "" when all are empty.
std::string Join(std::initializer_list<std::string_view> elems);
bool IsAbs(std::string_view p);
// Absolute and clean, against the working folder.
Result<std::string> Abs(std::string_view p);
// Everything but the last element, cleaned ("." for a bare name).
std::string Dir(std::string_view p);
// The last element ("." for "", "/" for "/").
std::string Base(std::string_view p);
// The extension of the last element with its dot, or "".
std::string Ext(std::string_view p);
// True when `p` is `root` or lies under it, lexically, after cleaning both.
bool IsWithin(std::string_view root, std::string_view p);

}  // namespace orvane::path
