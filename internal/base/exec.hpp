// Running another program: an argument vector (never a shell), standard
// output captured, stopped when the context ends.
#pragma once

#include <string>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"

namespace orvane {

// Runs argv[0] (a path; no PATH search) with `argv` and returns what it
// wrote to standard output. A program that exits with a status other than 0
// gives "exit status N" followed by ": " and its standard error, trimmed,
// when it wrote any; one killed by a signal "signal: N". When `ctx` ends the
// program is killed and the context's error is returned. Output beyond
// 1 MiB per stream is read and dropped. Blocks until the program has exited.
[[nodiscard]] Result<std::string> Output(const Context& ctx, const std::vector<std::string>& argv);

}  // namespace orvane
