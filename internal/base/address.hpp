// "host:port" addresses as dialers, listeners and settings write them:
// "192.168.1.20:554", "[fe80::1]:554", ":80" (any host).
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.hpp"

namespace orvane {

struct HostPort {
  std::string host;  // brackets of an IPv6 literal removed; empty for ":80"
  std::string port;  // as written: a number or a service name, unchecked
};

// Splits "host:port", refusing a missing port, an IPv6 literal without
// brackets and stray brackets ("address X: missing port in address").
[[nodiscard]] Result<HostPort> SplitHostPort(std::string_view address);
// The reverse: brackets around a host that contains ":".
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace orvane
