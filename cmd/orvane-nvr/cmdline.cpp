#include "cmd/orvane-nvr/cmdline.hpp"

namespace orvane::cli {

std::string QuoteWindowsArg(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(arg);
  std::string out = "\"";
  for (std::size_t i = 0;; ++i) {
    std::size_t backslashes = 0;
    while (i < arg.size() && arg[i] == '\\') ++i, ++backslashes;
    if (i == arg.size()) {
      // Doubled: the closing quote must not be escaped by them.
      out.append(backslashes * 2, '\\');
      break;
    }
    if (arg[i] == '"') {
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    out.push_back(arg[i]);
  }
  out.push_back('"');
  return out;
}

std::string WindowsCommandLine(std::string_view program, const std::vector<std::string>& args) {
  // Appended piece by piece: GCC 12 warns (-Wrestrict) falsely about "\"" + string.
  std::string line;
  line.push_back('"');
  line.append(program);
  line.push_back('"');
  for (const auto& a : args) {
    line.push_back(' ');
    line.append(QuoteWindowsArg(a));
  }
  return line;
}

}  // namespace orvane::cli
