// The host firewall: when on, only the listed addresses and networks may open
// connections (loopback, replies, ICMP and the address-configuration and
// multicast-DNS UDP ports stay open). The setting is a small JSON file; the
// rules are an nftables table of our own, replaced whole by one "nft -f -".
//
// A Firewall is a plain value used by one helper process at a time (the
// helper lock serialises changes; Status only reads).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/disks/worker.hpp"
#include "internal/helper/protocol.hpp"
#include "internal/helper/server.hpp"

namespace orvane::helper {

// The command runner of the drives component: (ctx, standard input, program, arguments).
using Runner = decltype(disks::Helper::Run);

// An IPv4 or IPv6 network: the address with its host bits cleared and the
// prefix length in bits. IPv4-mapped IPv6 forms are kept as IPv4.
struct IPNet {
  std::array<std::uint8_t, 16> Addr{};  // IPv4 in the first four bytes
  bool V4 = false;
  int Bits = 0;

  int MaxBits() const { return V4 ? 32 : 128; }
  // Canonical prefix form: "192.168.1.0/24", "2001:db8::/32".
  std::string String() const;
  // The address alone, in its canonical text form.
  std::string AddrString() const;
  // Whether `other` (an address or a network) lies wholly inside this network.
  bool Contains(const IPNet& other) const;
  bool operator==(const IPNet&) const = default;
};

// A single IPv4 or IPv6 address (no zone) as a full-length network; an
// IPv4-mapped address becomes IPv4.
std::optional<IPNet> ParseIP(std::string_view text);
// `ip`'s network of `bits` (clamped to its length), host bits cleared.
IPNet Masked(IPNet ip, int bits);

inline constexpr std::size_t kMaxFirewallEntries = 64;
inline constexpr const char* kFirewallTable = "orvane_nvr";

// Validates and normalises a list of addresses and networks, in order,
// repeats kept; blank entries are skipped. The first bad entry is reported
// before the count.
[[nodiscard]] Result<std::vector<IPNet>> CheckRanges(const std::vector<std::string>& entries);

// The complete nft input that replaces our table with one allowing `nets`.
// A network inside a wider one of the list, and a repeat, is left out of
// its set: nft refuses overlapping intervals in one set.
std::string Ruleset(const std::vector<IPNet>& nets);

class Firewall final : public FirewallControl {
 public:
  std::string State = "/etc/orvane-nvr/firewall.json";
  Runner Run = disks::RunCommand;

  // Checks, loads (on) or removes (off) the rules, then saves the setting.
  // A failed load saves nothing; the previous table stays in force. A failed
  // save comes back beside the setting now in force.
  [[nodiscard]] Partial<std::optional<FirewallConfig>> Apply(const Context& ctx, bool enabled,
                                                             const std::vector<std::string>& allowed) override;
  // The saved setting; off and empty when never saved.
  [[nodiscard]] Result<FirewallConfig> Status(const Context& ctx) override;
  // Puts the saved setting into force (after a reboot).
  [[nodiscard]] orvane::Status Load(const Context& ctx);

 private:
  [[nodiscard]] orvane::Status LoadRules(const Context& ctx, const std::vector<IPNet>& nets);
  void RemoveRules(const Context& ctx);
};

}  // namespace orvane::helper
