/*
 * Runs an external tool and folds its outcome into a Status whose error text holds the program,
 * the reason and the trimmed output. RunCommand is the graceful form with no grace. An already
 * ended context stops the call before anything is spawned; afterwards the first matching case
 * wins: spawn error, success, signal, ended context, exit code.
 */
#include <signal.h>

#include <cstring>

#include <fmt/format.h>

#include "internal/base/exec.hpp"
#include "internal/base/text.hpp"
#include "internal/disks/disk.hpp"

namespace orvane::disks {
namespace {

// Enough of a failing tool's words for the error; the rest is read and dropped.
constexpr std::size_t kMaxOutput = 64 * 1024;

}  // namespace

Status RunCommand(const Context& ctx, std::string_view input, const std::string& program,
                  const std::vector<std::string>& args) {
  return RunCommandGraceful(ctx, std::chrono::nanoseconds(0), input, program, args);
}

Status RunCommandGraceful(const Context& ctx, std::chrono::nanoseconds grace, std::string_view input,
                          const std::string& program, const std::vector<std::string>& args) {
  const auto failed = [&program](std::string_view why, std::string_view output) {
    return Fail(fmt::format("{}: {}: {}", program, why, TrimSpace(output)));
  };
  if (!ctx.Err()) return failed(ctx.Err().error().what(), "");
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  const Exited e = RunProgram(ctx, argv,
                       {.input = input,
                        .merge_stderr = true,
                        .find = RunOptions::Find::kPath,
                        .own_group = true,  // a stop reaches the tool's children
                        .grace = grace,
                        .max_output = kMaxOutput});
  if (e.spawn_errno != 0) return failed(std::strerror(e.spawn_errno), "");
  // A successful exit after the context ended is still a failure and falls through to the
  // context's own error.
  if (e.ok() && !ctx.Done()) return {};
  // Tested before the context, so a tool killed at the deadline reads "signal: killed".
  if (e.signal != 0) return failed(fmt::format("signal: {}", e.signal == SIGKILL ? "killed" : ::strsignal(e.signal)), e.out);
  if (ctx.Done()) return failed(ctx.Err().error().what(), e.out);
  return failed(fmt::format("exit status {}", e.code), e.out);
}

}  // namespace orvane::disks
