/*
 * Fills in a Host from what a system with /proc offers, and leaves services empty so that serve
 * runs in the foreground.
 */
#include <filesystem>
#include <system_error>

#include "cmd/orvane-nvr/program.hpp"
#include "internal/base/exec.hpp"

namespace orvane::cli {

Host SystemHost() {
  Host host;
  host.program_file = []() -> Result<std::string> {
    std::error_code ec;
    auto path = std::filesystem::canonical("/proc/self/exe", ec);
    if (ec) return Fail("finding the program file: " + ec.message());
    return path.string();
  };
  host.output = [](const Context& ctx, const std::string& program, const std::vector<std::string>& args) {
    // Output takes a single list, so the program goes in front of its arguments.
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    return orvane::Output(ctx, argv);
  };
  return host;
}

}  // namespace orvane::cli
