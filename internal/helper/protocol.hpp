// The exchange with the privileged system helper: one connection carries one
// request line (a JSON object and a newline; for "update" the update file's
// bytes follow) and one answer line, over the Unix stream socket kSocket.
// The setting records pass unchanged between the helper, its client and the API.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/base/json_fwd.hpp"
#include "internal/base/time.hpp"
#include "internal/disks/disk.hpp"

namespace orvane::helper {

inline constexpr const char* kSocket = "/run/orvane-nvr-disks.sock";

// The firewall setting. Both keys always written.
struct FirewallConfig {
  bool Enabled = false;              // "enabled"
  std::vector<std::string> Allowed;  // "allowed": networks in canonical prefix form
  bool operator==(const FirewallConfig&) const = default;
};

// Maintenance access over SSH.
struct SSHConfig {
  bool Enabled = false;           // "enabled"
  std::vector<std::string> Keys;  // "keys": one normalised authorized-keys line each
  std::string User;               // "user", left out when empty
  bool Running = false;           // "running": ssh.service is active
  bool operator==(const SSHConfig&) const = default;
};

// Unattended OS updates.
struct AutoUpdatesConfig {
  bool Enabled = false;    // "enabled"
  bool Installed = false;  // "installed"
  std::string Changing;    // "changing": "on" or "off" while a change runs; left out when empty
  Time LastRun{};          // "last_run": UTC, left out when zero
  bool operator==(const AutoUpdatesConfig&) const = default;
};

struct RebootStatus {
  bool Required = false;             // "required"
  std::vector<std::string> Reasons;  // "reasons", left out when empty
  bool operator==(const RebootStatus&) const = default;
};

// One request. The drive keys sit at the top level and are always written;
// an empty Op means: format the drive.
struct Request {
  std::string Op;                         // "op", left out when empty
  bool AllowOlder = false;                // "allow_older", written when true
  std::optional<SSHConfig> SSH;           // "ssh"
  std::optional<FirewallConfig> Firewall;  // "firewall"
  std::optional<bool> AutoUpdates;        // "auto_updates", also when false
  disks::FormatRequest Drive;             // "name", "serial", "size_bytes", "label"
  bool operator==(const Request&) const = default;
};

// One answer; every key left out when empty. A non-empty Error is a failed
// operation whatever else the answer carries.
struct Response {
  std::string Path;                               // "path"
  std::vector<std::string> Paths;                 // "paths"
  std::string Version;                            // "version"
  std::optional<SSHConfig> SSH;                   // "ssh"
  std::vector<std::string> Changes;               // "changes"
  std::optional<FirewallConfig> Firewall;         // "firewall"
  std::optional<AutoUpdatesConfig> AutoUpdates;  // "auto_updates"
  std::optional<RebootStatus> Reboot;             // "reboot"
  std::string Error;                              // "error"
  bool operator==(const Response&) const = default;
};

json::OrderedJson ToJSON(const FirewallConfig& c);
json::OrderedJson ToJSON(const SSHConfig& c);
json::OrderedJson ToJSON(const AutoUpdatesConfig& c);
json::OrderedJson ToJSON(const RebootStatus& r);
json::OrderedJson ToJSON(const Request& r);
json::OrderedJson ToJSON(const Response& r);

// Decoding ignores unknown keys; a key of the wrong type is an error naming it.
[[nodiscard]] Result<FirewallConfig> FirewallConfigFromJSON(const json::Json& j);
[[nodiscard]] Result<SSHConfig> SSHConfigFromJSON(const json::Json& j);
[[nodiscard]] Result<AutoUpdatesConfig> AutoUpdatesConfigFromJSON(const json::Json& j);
[[nodiscard]] Result<RebootStatus> RebootStatusFromJSON(const json::Json& j);
[[nodiscard]] Result<Request> RequestFromJSON(const json::Json& j);
[[nodiscard]] Result<Response> ResponseFromJSON(const json::Json& j);

// The line as written on the connection, newline included.
std::string Line(const Request& r);
std::string Line(const Response& r);

}  // namespace orvane::helper
