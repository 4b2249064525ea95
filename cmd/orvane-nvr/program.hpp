// Running `serve` under a service manager: what the manager starts and stops
// (`Program`), the restart request (`Restarter`), and the interface through
// which the program talks to the manager. Only the Windows service manager
// implements it; elsewhere `serve` runs in the foreground.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <string>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/queue.hpp"

namespace orvane::cli {

class Program;

// The registration: what `service install` writes and the others look up.
struct ServiceConfig {
  std::string name = "orvane-nvr";
  std::string display_name = "Orvane-NVR";
  std::string description = "Network video recorder for RTSP cameras";
  std::string program;                 // the program file; empty: this process's own
  std::vector<std::string> arguments;  // "serve" [-config ABSOLUTE-PATH]
};

// The service manager as the program sees it.
class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  // True when the process was not started by the manager.
  virtual bool Interactive() = 0;
  // Asks the manager to restart the service; not waited for.
  virtual void RequestRestart() = 0;
  // "install", "uninstall", "start", "stop" (waits until stopped) or
  // "restart"; others give "Unknown action %s". Failures read
  // "Failed to %s %s: %s" (action, display name, cause).
  [[nodiscard]] virtual Status Control(const ServiceConfig& config, std::string_view action) = 0;
  // "running", "stopped" or "unknown"; "the service is not installed" when
  // it is not registered.
  [[nodiscard]] virtual Result<std::string> QueryStatus(const ServiceConfig& config) = 0;
  // Hands the process to the manager, which calls the program's Start and
  // Stop; returns once the service has stopped: Stop's result, or the
  // manager's own failure.
  [[nodiscard]] virtual Status Run(const ServiceConfig& config, Program& program) = 0;
};

// What `serve` and `service` need of the host they run on; tests give
// their own.
struct Host {
  std::shared_ptr<ServiceManager> services;  // none: `serve` runs in the foreground only
  // The running program file, symbolic links resolved.
  std::function<Result<std::string>()> program_file;
  // Runs a program with arguments within a context; its standard output, or
  // "%v: %s" (the run's error and the trimmed standard error).
  std::function<Result<std::string>(const Context&, const std::string&, const std::vector<std::string>&)> output;
};
// This host's: the Windows service manager on Windows, none elsewhere (the
// appliance's systemd starts `serve` itself).
Host SystemHost();

// One flag that says a restart was asked for; set before the manager is asked.
class Restarter {
 public:
  explicit Restarter(ServiceManager& manager) : manager_(manager) {}
  void Restart() {
    requested_.store(true);
    manager_.RequestRestart();
  }
  bool Requested() const { return requested_.load(); }
  void AfterStop() { Restart(); }

 private:
  ServiceManager& manager_;
  std::atomic<bool> requested_{false};
};

// What the manager starts and stops: the service opened, run in a task and
// closed. The hooks are the NVR core (Open, then Run and Close of what it
// opened) and the self-updater's verdict on a failed start.
class Program {
 public:
  struct Hooks {
    // Opens the service; gives the function that runs it until its scope
    // ends and then closes it.
    std::function<Result<std::function<Status(const Context&)>>()> open;
    // True when the previous program file was put back because a freshly
    // installed one failed to start (no self-updater: always false).
    std::function<bool(const Error&)> failed_start = [](const Error&) { return false; };
  };
  Program(Hooks hooks, Restarter* restarter) : hooks_(std::move(hooks)), restarter_(restarter) {}
  ~Program();
  // Opens the service and starts it in a task; gives Open's failure.
  [[nodiscard]] Status Start();
  // Ends the running service and gives its result; no error before a
  // successful Start.
  [[nodiscard]] Status Stop();

 private:
  Hooks hooks_;
  Restarter* restarter_;
  CancelFunc cancel_;
  std::unique_ptr<Queue<Status>> done_;  // holds one result: the task never blocks
  std::jthread task_;
};

}  // namespace orvane::cli
