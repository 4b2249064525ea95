// Making and checking the self-signed pair of the data folder. Internal to
// tlsutil (and its tests): the rest of the system goes through Load and
// Regenerate.
#pragma once

#include <string>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/base/time.hpp"

namespace orvane::tlsutil::detail {

// The machine's host name, "" when it cannot be read.
std::string HostName();

// The names a generated certificate carries, DNS names and IP addresses
// apart, in order and without repeats.
struct Names {
  std::vector<std::string> dns;
  std::vector<std::string> ips;  // as text
};
// "localhost", `host`, `wanted`, and `host` + ".local" for a host name without
// a dot; then 127.0.0.1, ::1 and `local_addresses`.
Names NamesFor(const std::string& host, const std::vector<std::string>& wanted,
               const std::vector<std::string>& local_addresses);

// The addresses of the machine's interfaces that are neither loopback nor
// link-local, in the order the system reports them.
std::vector<std::string> LocalAddresses();

// True when the pair must be made anew: it does not load, the leaf expires
// within 30 days of `now`, or a wanted name fails host name verification.
bool NeedsGeneration(const std::string& cert_path, const std::string& key_path,
                     const std::vector<std::string>& wanted, Time now);

// Writes a new key ("EC PRIVATE KEY", 0600) and then a new self-signed
// certificate (0644) for `names`, with the common name "Orvane-NVR " + `host`
// (cut to X.509's 64 characters), valid from `now` - 1 h for 365 days.
[[nodiscard]] Status Generate(const std::string& cert_path, const std::string& key_path, const std::string& host,
                              const Names& names, Time now);

}  // namespace orvane::tlsutil::detail
