// The self-updater: the update backend of a service that must replace its
// own program file (under the Windows service manager, where no system
// helper exists). It swaps the program files by renaming them (a running
// program file can be renamed but not overwritten), has the service manager
// restart the service, and carries the attempt across the restart in a
// pending record: the new program confirms it after 30 s of running
// (Started), or puts the previous program back when it fails to start
// (FailedStart).
//
// The NVR core builds one for the life of the process. Update and Rollback
// run one at a time under the update manager's busy mark; Started and
// FailedStart run on the core's own tasks.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/bufio.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/update/format.hpp"
#include "internal/update/installer.hpp"
#include "internal/update/manager.hpp"

namespace orvane::update {

inline constexpr std::string_view kPendingFile = "update-pending.json";
inline constexpr std::string_view kResultFile = "update-result.json";

class Self final : public update::Helper {
 public:
  std::string Binary;  // the running program file, symbolic links resolved
  Build Current;
  std::vector<PublicKey> Keys;
  std::function<void()> Restart;  // asks the service manager to restart the service
  std::string Dir;                // the data folder
  OutputFunc Output;  // runs the new program for its version
  // Makes the preparation for this program file; unset, the Linux
  // installer's (Binary, Current, Keys, Output; no unit and no result file).
  std::function<std::unique_ptr<Preparer>(const Self&)> NewPreparer;
  // How long after a successful activation the restart is asked for, so
  // that the API can answer first.
  Duration RestartAfter = std::chrono::seconds(1);

  Self() = default;
  ~Self() override;  // waits for a restart that is due
  Self(const Self&) = delete;
  Self& operator=(const Self&) = delete;

  // Restart set, a program file, and a file can be made beside it (one probe
  // file is created and deleted at every call).
  bool Available() override;
  orvane::Result<std::string> Update(const Context& ctx, ByteSource& file, bool allow_older) override;
  orvane::Result<std::string> Rollback(const Context& ctx) override;
  // 30 s after a successful start: "installed", or for a rollback no record
  // at all, or "failed" when another version runs than the one pending.
  void Started();
  // After Open or Run failed under the service manager: true when the
  // previous program file is back and the service should be restarted.
  bool FailedStart(const Error& start_failure);

  std::string ResultFile() const;
  std::string PendingFile() const;

 private:
  orvane::Status Activate(const std::string& version, bool rollback);
  void WriteResult(const std::string& state, const std::string& version, const std::string& error);
  // Writes the result record and deletes the pending one.
  void Finish(const std::string& state, const std::string& version, const std::string& error);

  std::mutex mu_;  // guards restart_task_
  std::jthread restart_task_;
};

}  // namespace orvane::update
