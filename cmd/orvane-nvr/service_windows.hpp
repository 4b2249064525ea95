// The Windows service control manager behind `service` and `serve`:
// registration, control, status, the service run loop, the restart through
// PowerShell, and running a program for its output. Compiled only for
// Windows (MinGW-w64 in the tests, under wine); it uses neither OpenSSL nor
// Boost, which the Windows cross toolchain does not have.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/orvane-nvr/program.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"

namespace orvane::cli::windows {

inline const Error ErrNotInstalled = NewError("the service is not installed");

using cli::ServiceConfig;

// "install", "uninstall", "start", "stop" (waits until stopped) or
// "restart"; others give "Unknown action %s". Failures read
// "Failed to %s %s: %s" (action, display name, cause).
[[nodiscard]] Status Control(const ServiceConfig& config, std::string_view action);
// "running", "stopped" or "unknown"; ErrNotInstalled when not registered.
[[nodiscard]] Result<std::string> QueryStatus(const ServiceConfig& config);
// The command line registered for the service.
[[nodiscard]] Result<std::string> RegisteredCommandLine(const ServiceConfig& config);
// True unless this process was started by the service manager.
bool Interactive();
// Hands the process to the service manager: Start on its start request,
// Stop on a stop or shutdown (reported as stop-pending with wait hints while
// it runs). Returns once the service has stopped: Stop's result, or the
// dispatcher's failure.
[[nodiscard]] Status RunService(const ServiceConfig& config, Program& program);

// Starts a program detached: its full command line, the creation flags and
// whether its window is hidden; false when it could not be started.
using Starter = std::function<bool(const std::string& command_line, unsigned long flags, bool hidden)>;
// The service manager as `Program` and `Restarter` see it: a restart request
// starts "powershell.exe -NoProfile -NonInteractive -Command
// "Restart-Service -Name orvane-nvr -Force"" in a new process group without
// a console (0x208), hidden, not waited for.
class Manager final : public ServiceManager {
 public:
  explicit Manager(Starter starter = nullptr);  // null: CreateProcess
  bool Interactive() override;
  void RequestRestart() override;
  Status Control(const ServiceConfig& config, std::string_view action) override {
    return windows::Control(config, action);
  }
  Result<std::string> QueryStatus(const ServiceConfig& config) override { return windows::QueryStatus(config); }
  Status Run(const ServiceConfig& config, Program& program) override { return RunService(config, program); }

 private:
  Starter starter_;
};

// Runs `program` (any file name, also "orvane-nvr.exe.new") with `args`,
// killed when `ctx` ends. Gives standard output; a failure reads "%v: %s",
// the run's error ("exit status 3") and the trimmed standard error.
[[nodiscard]] Result<std::string> Output(const Context& ctx, const std::string& program,
                                         const std::vector<std::string>& args);

}  // namespace orvane::cli::windows
