/*
 * Cuts an address at its last colon and puts the two halves together again, with each refusal
 * naming the whole address.
 */
#include "internal/base/address.hpp"

#include <fmt/format.h>

namespace orvane {

Result<HostPort> SplitHostPort(std::string_view a) {
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  const auto bad = [&](std::string_view why) { return Fail(fmt::format("address {}: {}", a, why)); };
  const auto i = a.rfind(':');
  if (i == std::string_view::npos) return bad(kMissingPort);
  std::size_t j = 0, k = 0;
  HostPort out;
  // Reading a[0] needs no length check because a colon was found. In "[::1]:0" the bracket closes
  // at 4 and the last colon is at 5, so the host is "::1".
  if (a[0] == '[') {
    const auto end = a.find(']');
    if (end == std::string_view::npos) return bad("missing ']' in address");
    if (end + 1 == a.size()) return bad(kMissingPort);
    if (end + 1 != i) return bad(a[end + 1] == ':' ? kTooManyColons : kMissingPort);
    out.host = std::string(a.substr(1, end - 1));
    j = 1;
    k = end + 1;
  } else {
    out.host = std::string(a.substr(0, i));
    if (out.host.find(':') != std::string::npos) return bad(kTooManyColons);
  }
  // j and k step past the one legal bracket pair; without brackets both stay 0 and the whole
  // address is searched.
  if (a.substr(j).find('[') != std::string_view::npos) return bad("unexpected '[' in address");
  if (a.substr(k).find(']') != std::string_view::npos) return bad("unexpected ']' in address");
  out.port = std::string(a.substr(i + 1));
  return out;
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

}  // namespace orvane
