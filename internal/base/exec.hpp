// Running another program: an argument vector (never a shell), its output
// captured, stopped when the context ends. One runner with options for
// every caller (the service's, the system helper's tools, the installer's
// version checks), so that stopping, reaping and capping are written once.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"

namespace orvane {

struct RunOptions {
  // Written to standard input, which is then closed; empty: /dev/null.
  std::string_view input;
  // Standard error goes into `out` with standard output, in the order the
  // program wrote them (a tool's words read as it wrote them).
  bool merge_stderr = false;
  // Where a program named without a "/" is found.
  enum class Find {
    kExact,       // argv[0] as it is
    kPath,        // the PATH of this process
    kSystemDirs,  // /usr/bin, /bin, /usr/sbin, /sbin: a root helper trusts no PATH
  } find = Find::kExact;
  // Runs in a process group of its own, so that a stop reaches its children.
  bool own_group = false;
  // When the context ends: SIGTERM, then SIGKILL after this long (output is
  // still read meanwhile, so a tool cleaning up is not killed by SIGPIPE);
  // zero: SIGKILL at once.
  std::chrono::nanoseconds grace{0};
  // Per stream; the rest is read and dropped.
  std::size_t max_output = 1 << 20;
};

// How a run ended.
struct Exited {
  int spawn_errno = 0;  // not started: the errno of the pipe or the spawn
  std::string out;      // standard output (and error, when merged)
  std::string err;      // standard error, when not merged
  int code = -1;        // the exit status when it exited
  int signal = 0;       // the signal that ended it, 0 when it exited
  bool ok() const { return spawn_errno == 0 && signal == 0 && code == 0; }
};

// Runs argv[0] with `argv`; blocks until it has exited and is reaped. The
// caller words the outcome; a context that has ended is the caller's to
// check (the program has been stopped then).
[[nodiscard]] Exited RunProgram(const Context& ctx, const std::vector<std::string>& argv, const RunOptions& options = {});

// Runs argv[0] (a path; no PATH search) with `argv` and returns what it
// wrote to standard output. A program that exits with a status other than 0
// gives "exit status N" followed by ": " and its standard error, trimmed,
// when it wrote any; one killed by a signal "signal: N". When `ctx` ends the
// program is killed and the context's error is returned. Output beyond
// 1 MiB per stream is read and dropped. Blocks until the program has exited.
[[nodiscard]] Result<std::string> Output(const Context& ctx, const std::vector<std::string>& argv,
                                         RunOptions::Find find = RunOptions::Find::kExact);

}  // namespace orvane
