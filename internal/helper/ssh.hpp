// SSH maintenance access: a local account "orvane" that signs in with the
// listed public keys only and may use sudo without a password. Turning it
// off removes the keys and the sudo rule, and stops the SSH server only when
// this component started it (the marker file says so).
//
// One helper process uses an SSH value at a time under the helper lock;
// Status only reads.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/disks/worker.hpp"
#include "internal/helper/protocol.hpp"
#include "internal/helper/server.hpp"

namespace orvane::helper {

using Runner = decltype(disks::Helper::Run);

inline constexpr const char* kSSHUser = "orvane";
inline constexpr std::size_t kMaxSSHKeys = 20;

// Checks and normalises authorized-keys lines: each entry one key of a known
// type with no options and nothing after its line, written as the type, the
// base64 key data and the comment with its blanks collapsed. Blank and "#"
// entries are dropped. The first bad entry is reported before the count.
[[nodiscard]] Result<std::vector<std::string>> CheckKeys(const std::vector<std::string>& entries);

// An account of the host, as the SSH access needs it.
struct Account {
  uid_t UID = 0;
  gid_t GID = 0;
  std::string Home;
};
// nullopt: no such account.
using AccountLookup = std::function<Result<std::optional<Account>>(const std::string& name)>;
// The host's account database.
[[nodiscard]] Result<std::optional<Account>> LookupAccount(const std::string& name);

class SSH final : public SSHControl {
 public:
  std::string State = "/etc/orvane-nvr/ssh.json";
  std::string Marker = "/etc/orvane-nvr/ssh-started-by-nvr";
  std::string Sudoers = "/etc/sudoers.d/010-orvane-nvr-ssh";
  Runner Run = disks::RunCommand;
  AccountLookup Lookup = LookupAccount;

  // Only "enabled" and "keys" of `want` are used. The setting is saved
  // before the host is touched; steps done before a failure stay done.
  [[nodiscard]] orvane::Status Apply(const Context& ctx, const SSHConfig& want) override;
  [[nodiscard]] Result<SSHConfig> Status(const Context& ctx) override;

 private:
  [[nodiscard]] orvane::Status Enable(const Context& ctx, const std::vector<std::string>& keys);
  [[nodiscard]] orvane::Status Disable(const Context& ctx);
  bool Running(const Context& ctx);
};

}  // namespace orvane::helper
