// A private copy of the host for tests that change it as root: a holder
// process in new mount (and, when asked, network) namespaces, with
// writable overlays over host folders and empty tmpfs folders, so that the
// system helper and the tools it runs change only what the test can see.
// The real /etc, /usr, /run, firewall and mounts stay as they were.
//
// Files inside are reached from the test through /proc/<holder>/root, and
// programs run inside through nsenter. One test thread uses it; destroying it
// kills what it started, and the namespaces end with their last process.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/helper/client.hpp"
#include "internal/testing/process.hpp"
#include "internal/testing/temp_dir.hpp"

namespace orvane::e2e {

struct HostOptions {
  bool network = false;  // a network namespace of its own, with only loopback (up)
  // Host folders seen through an overlay: readable as they are, writes kept in the namespace.
  std::vector<std::string> overlays = {"/etc", "/usr/bin"};
  // Host folders replaced by an empty tmpfs.
  std::vector<std::string> tmpfs = {"/run"};
  // Shell lines run once the folders are in place (device nodes for a tmpfs /dev, say).
  std::string setup;
};

// Why this machine cannot run the privileged tests ("" when it can): not
// root, no namespaces, no overlays, a tool missing. Tests skip with it.
std::string PrivilegeGap(const HostOptions& options = {});

class HostNamespace {
 public:
  // `scratch` holds the overlays' upper folders (on a tmpfs of the namespace).
  HostNamespace(const std::string& scratch, HostOptions options = {});
  HostNamespace(const HostNamespace&) = delete;
  HostNamespace& operator=(const HostNamespace&) = delete;
  ~HostNamespace();

  // Empty when the namespace is up; otherwise what went wrong.
  const std::string& error() const { return error_; }
  pid_t pid() const;
  // `inside` (an absolute path in the namespace) as the test reaches it.
  std::string Outside(const std::string& inside) const;
  // `argv` prefixed so that it runs in the namespace, in `cwd` (a folder
  // seen alike inside and out) or else in the namespace's root: entering a
  // mount namespace leaves the old working folder behind.
  std::vector<std::string> Inside(const std::vector<std::string>& argv, const std::string& cwd = "/") const;
  testing::RunResult Run(const std::vector<std::string>& argv, const testing::RunOptions& options = {}) const;
  // Copies a file of the host (`from`) into the namespace.
  [[nodiscard]] Status Install(const std::string& from, const std::string& to, mode_t mode) const;

 private:
  HostOptions options_;
  std::optional<testing::PeerProcess> holder_;
  std::string error_;
};

// The system helper as the host runs it: socket-activated at its fixed path
// ("/run/orvane-nvr-disks.sock"), one built program per connection, as
// /usr/bin/orvane-nvr, with the stub systemctl beside it.
class HelperHost {
 public:
  // `program` is the built orvane-nvr, `systemctl` the stub script.
  HelperHost(HostNamespace& ns, const std::string& program, const std::string& systemctl);
  HelperHost(const HelperHost&) = delete;
  HelperHost& operator=(const HelperHost&) = delete;
  ~HelperHost();

  const std::string& error() const { return error_; }
  // The service's client, connecting through the namespace's /run.
  helper::Client Client() const;
  // What the helpers wrote to standard error so far.
  std::string Log() const;
  // The stub systemctl's calls so far, one per line.
  std::string SystemctlCalls() const;
  // Creates (or with empty `text` removes) a file steering the stub.
  void SetSystemctl(const std::string& name, const std::string& text, mode_t mode = 0644) const;
  // Waits until no helper process runs any more; false when `limit` passed first.
  bool WaitIdle(std::chrono::milliseconds limit) const;

 private:
  HostNamespace& ns_;
  std::optional<testing::PeerProcess> activator_;
  std::string error_;
};

}  // namespace orvane::e2e
