// The bootstrap configuration: a small JSON file that names the data folder,
// the recordings folder, the two listen addresses, an optional TLS
// certificate, the first-administrator mode and the update feed. Read once
// at start by the command line; read-only afterwards. Everything else lives
// in the database.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"

namespace orvane::config {

struct TLS {
  std::string Certificate;  // path of a PEM certificate file; given together with Key or not at all
  std::string Key;          // path of its PEM private key
  std::vector<std::string> Hostnames;  // host names for the generated certificate
};

struct Config {
  std::string DataDir;        // "data_dir"; absolute after Validate
  std::string RecordingsDir;  // "recordings_dir"; absolute; the data folder's "recordings" by default
  bool RecordingsDirDefault = false;  // not in the file: RecordingsDir holds the default
  std::string HTTPSAddress;  // "https_address", ":8443" by default
  std::string RTSPSAddress;  // "rtsps_address", ":8322" by default
  config::TLS TLS;           // "tls"
  bool WebSetup = false;     // "web_setup": a local-network client may choose the first administrator's password
  std::string UpdateURL;     // "update_url"; "off" gives "" (no update checks)

  // Fills defaults and makes paths absolute against `base` (the file's
  // folder), then checks the addresses and the certificate pair.
  [[nodiscard]] Status Validate(std::string_view base);
};

// Every key the file may hold, in the order Load reads them; a key inside
// "tls" as "tls.certificate".
std::vector<std::string> Keys();

// The maker's update file for this operating system and processor.
std::string DefaultUpdateURL();

// Reads and validates the file at `path`; an empty path validates the
// all-default record against the working folder. Keys it does not know are
// ignored and named in one warning line of the log.
[[nodiscard]] Result<Config> Load(const std::string& path);

// A listen address: host (empty, an IP address or "localhost") and a port
// from 0 to 65535, joined by ":" (IPv6 hosts in brackets).
[[nodiscard]] Status CheckAddress(std::string_view address);
// Whether the two addresses listen on the same port (0 never counts).
bool SamePort(std::string_view a, std::string_view b);

}  // namespace orvane::config
