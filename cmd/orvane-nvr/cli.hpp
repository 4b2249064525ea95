// The command-line dispatcher: the first argument names a command, the rest
// are its arguments. Results go to `out`, prompts, progress and usage to `err`.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "internal/base/error.hpp"

namespace orvane::cli {

extern const char* const kUsage;

Status Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// One function per command; each gets the arguments after its name.
Status Version(const std::vector<std::string>& args, std::ostream& out);

}  // namespace orvane::cli
