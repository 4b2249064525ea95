// Command lines for Windows programs, quoted so that CommandLineToArgvW (and
// the C runtime of the program started) gives back exactly the arguments.
// Plain code, so that it is tested on every host.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvane::cli {

// One argument: unchanged when it has no blank, tab, line feed, vertical tab
// or quote and is not empty; otherwise in quotes, with quotes and the
// backslashes before them (or before the closing quote) escaped.
std::string QuoteWindowsArg(std::string_view arg);

// The program in quotes (a program path cannot hold a quote, and Windows
// reads the first token without escapes), then each argument quoted. An
// unquoted "C:\Program Files\..." would let "C:\Program.exe" run instead.
std::string WindowsCommandLine(std::string_view program, const std::vector<std::string>& args);

}  // namespace orvane::cli
