// The service's only way to the privileged system helper: one connection per
// operation, one request line, one answer line. A connection the host drops
// (the helper restarting for an update, say) becomes ErrHelperBusy, and the
// operations that change nothing, or may be repeated, are tried again.
//
// A Client is a plain value: copies are interchangeable and any number of
// calls may run at once from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "internal/base/bufio.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/disks/disk.hpp"
#include "internal/helper/protocol.hpp"
#include "internal/update/manager.hpp"

namespace orvane::helper {

// Only a dropped connection gives this value; an answer's "error" never does,
// whatever its words. Compare with Is.
inline const Error ErrHelperBusy =
    NewError("the system helper is busy with another task, such as finishing an update; try again in a minute");

// The largest answer read, newline included.
inline constexpr std::size_t kMaxAnswerBytes = 65536;

// A result with what a failed answer still carried beside the failure.
template <class T>
struct Partial {
  T value{};
  Status status;
};

class Client {
 public:
  std::string Socket = kSocket;
  // Waits between tries; false when the context ended first. Tests shorten it.
  std::function<bool(const Context&, std::chrono::nanoseconds)> Sleep = [](const Context& ctx,
                                                                            std::chrono::nanoseconds d) {
    return ctx.Wait(d);
  };

  // The socket path exists and is a socket; nothing is connected.
  bool Available() const;

  [[nodiscard]] Partial<std::string> Format(const Context& ctx, const disks::FormatRequest& drive) const;
  [[nodiscard]] Partial<std::vector<std::string>> Mount(const Context& ctx) const;
  [[nodiscard]] Result<std::string> MountOne(const Context& ctx, const std::string& name,
                                             const std::string& serial) const;
  [[nodiscard]] Status Unmount(const Context& ctx, const std::string& name, const std::string& serial) const;
  [[nodiscard]] Partial<std::vector<std::string>> Trim(const Context& ctx) const;
  [[nodiscard]] Partial<std::vector<std::string>> Harden(const Context& ctx) const;
  [[nodiscard]] Status Restart(const Context& ctx) const;
  [[nodiscard]] Status Reboot(const Context& ctx) const;
  [[nodiscard]] Status PowerOff(const Context& ctx) const;
  [[nodiscard]] Result<helper::RebootStatus> RebootStatus(const Context& ctx) const;
  [[nodiscard]] Partial<std::string> Update(const Context& ctx, ByteSource& upload, bool allow_older) const;
  [[nodiscard]] Partial<std::string> Rollback(const Context& ctx) const;
  [[nodiscard]] Result<SSHConfig> SSHStatus(const Context& ctx) const;
  [[nodiscard]] Result<SSHConfig> SetSSH(const Context& ctx, const SSHConfig& want) const;
  [[nodiscard]] Result<FirewallConfig> FirewallStatus(const Context& ctx) const;
  [[nodiscard]] Result<FirewallConfig> SetFirewall(const Context& ctx, const FirewallConfig& want) const;
  [[nodiscard]] Result<AutoUpdatesConfig> AutoUpdatesStatus(const Context& ctx) const;
  [[nodiscard]] Result<AutoUpdatesConfig> SetAutoUpdates(const Context& ctx, bool on) const;

  // One operation with its retries: the answer of the last try beside its
  // failure (an answer's "error" is a failure).
  [[nodiscard]] Partial<Response> Call(const Context& ctx, const Request& request, std::chrono::seconds deadline,
                                       ByteSource* upload = nullptr) const;
};

// The update manager's way to install: through the helper, which swaps the
// program and restarts the service under its own watch.
class UpdateBackend final : public update::Helper {
 public:
  explicit UpdateBackend(Client client) : client_(std::move(client)) {}
  bool Available() override { return client_.Available(); }
  Result<std::string> Rollback(const Context& ctx) override;
  Result<std::string> Update(const Context& ctx, ByteSource& file, bool allow_older) override;

 private:
  Client client_;
};

}  // namespace orvane::helper
