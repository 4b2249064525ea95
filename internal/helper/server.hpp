// The privileged system helper: one short-lived root process per connection
// (socket activation starts it with the connection as standard input and
// output), one request, one answer. Changes to the host are serialised
// across processes by the helper lock; the four status operations never wait
// for it. Only root and the socket file's owner or group may be served.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/bufio.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/disks/worker.hpp"
#include "internal/helper/client.hpp"
#include "internal/helper/protocol.hpp"
#include "internal/update/format.hpp"

namespace orvane::helper {

// The host features the helper carries. Each is an interface so that a
// build without one answers its operations with an error saying so.
class FirewallControl {
 public:
  virtual ~FirewallControl() = default;
  // The setting as applied, with the normalised list; once the rules are in
  // force it comes back beside a failure to save it, which the answer shows.
  [[nodiscard]] virtual Partial<std::optional<FirewallConfig>> Apply(const Context& ctx, bool enabled,
                                                                     const std::vector<std::string>& allowed) = 0;
  [[nodiscard]] virtual Result<FirewallConfig> Status(const Context& ctx) = 0;
};

class SSHControl {
 public:
  virtual ~SSHControl() = default;
  [[nodiscard]] virtual orvane::Status Apply(const Context& ctx, const SSHConfig& want) = 0;
  [[nodiscard]] virtual Result<SSHConfig> Status(const Context& ctx) = 0;
};

class Hardener {
 public:
  virtual ~Hardener() = default;
  // The changes made, beside the first failure.
  [[nodiscard]] virtual Partial<std::vector<std::string>> Apply(const Context& ctx) = 0;
};

class AutoUpdatesControl {
 public:
  virtual ~AutoUpdatesControl() = default;
  // The status after the change, also beside a failure.
  [[nodiscard]] virtual Partial<AutoUpdatesConfig> Apply(const Context& ctx, bool on) = 0;
  [[nodiscard]] virtual Result<AutoUpdatesConfig> Status(const Context& ctx) = 0;
};

class RebootCheck {
 public:
  virtual ~RebootCheck() = default;
  virtual RebootStatus Status() = 0;  // cannot fail
};

// The program installer: prepare the next program, then (after the answer)
// activate it with a watched restart.
class ProgramInstaller {
 public:
  virtual ~ProgramInstaller() = default;
  [[nodiscard]] virtual Result<update::Manifest> Prepare(const Context& ctx, BufferedReader& r, bool allow_older) = 0;
  [[nodiscard]] virtual Result<update::Manifest> PrepareRollback(const Context& ctx) = 0;
  virtual void Unprepare(bool rollback) = 0;
  [[nodiscard]] virtual orvane::Status Activate(const Context& ctx, const update::Manifest& m) = 0;
};

// The largest request line; the SSH setting with several long keys needs
// more than the 4096 bytes a plain line reader gives.
inline constexpr std::size_t kMaxRequestBytes = 65536;
// How long a change waits for another to finish.
inline constexpr std::chrono::seconds kLockWait{540};

struct Server {
  disks::Helper Disks;
  std::shared_ptr<ProgramInstaller> Updates;      // may be absent
  std::shared_ptr<SSHControl> SSH;                // may be absent
  std::shared_ptr<Hardener> Harden;               // may be absent
  std::string LockFile = "/run/orvane-nvr-helper.lock";  // empty: no locking
  std::shared_ptr<FirewallControl> Firewall;      // may be absent
  std::shared_ptr<AutoUpdatesControl> AutoUpdates;  // may be absent
  std::shared_ptr<RebootCheck> Reboot;            // may be absent
  std::function<orvane::Status(const Context&, std::string_view input, const std::string& program,
                               const std::vector<std::string>& args)>
      Run = disks::RunCommand;
  // The connection, to notice a client that left while this one waited for
  // the lock; -1: not a socket (tests over pipes).
  int PeerFd = -1;
  std::chrono::milliseconds LockPoll{100};
  // The whole of an update's preparation, its upload included.
  std::chrono::milliseconds PrepareLimit{std::chrono::seconds(300)};

  // Handles exactly one request read from `in`, answered on `out`. Returns
  // the failure to write the answer, or for "update" and "rollback" that of
  // the activation after the answer; every other failure is in the answer.
  [[nodiscard]] orvane::Status Serve(const Context& ctx, BufferedReader& in, ByteSink& out);
};

// Whether the peer of a connected Unix socket may be served: root, or the
// socket file's owner or group. Other sockets (a pipe) are not checked here.
[[nodiscard]] orvane::Status CheckPeer(int fd, const std::string& socket_path);

// The `disk-helper` command: the real host's components on standard input
// and output.
[[nodiscard]] orvane::Status ServeStdio(const std::string& version);

}  // namespace orvane::helper
