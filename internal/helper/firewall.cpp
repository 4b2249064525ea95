/*
 * Turns a list of addresses and networks into an nftables table, puts it into force or removes it
 * through nft, and keeps the setting as JSON. Text entries go through CheckRanges, which yields
 * masked IPNet values; Ruleset renders those, and LoadRules passes the result to nft on standard
 * input. Apply checks the list before touching the host, then changes the rules, then saves; Load
 * sends the saved list through the same check. Containment and equality work on raw bytes, so they
 * depend on host bits being cleared.
 */
#include "internal/helper/firewall.hpp"

#include <arpa/inet.h>

#include <charconv>
#include <filesystem>

#include <fmt/format.h>

#include "internal/base/file.hpp"
#include "internal/base/json.hpp"
#include "internal/base/text.hpp"

namespace orvane::helper {
namespace {

constexpr std::array<std::uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

std::optional<int> ParseBits(std::string_view s) {
  // Digits only, no sign and no leading zero, as a prefix length is written.
  if (s.empty() || s.size() > 3 || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  int v = 0;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first character it cannot use, so the end check is what refuses "24x".
  // Three characters at most cannot overflow an int.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// An address as written, without making a mapped one IPv4 yet.
std::optional<IPNet> ParseRawIP(std::string_view text) {
  if (text.empty() || text.size() > 64) return std::nullopt;
  // inet_pton needs a null-terminated string, which a string_view does not promise.
  const std::string s(text);
  IPNet ip;
  // A colon settles the family: IPv6 text always has one, dotted IPv4 never does.
  if (s.find(':') == std::string::npos) {
    if (::inet_pton(AF_INET, s.c_str(), ip.Addr.data()) != 1) return std::nullopt;
    ip.V4 = true;
    ip.Bits = 32;
    return ip;
  }
  // inet_pton refuses a zone ("fe80::1%eth0"), as a firewall entry must.
  if (::inet_pton(AF_INET6, s.c_str(), ip.Addr.data()) != 1) return std::nullopt;
  ip.Bits = 128;
  return ip;
}

bool Mapped(const IPNet& ip) { return !ip.V4 && std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), ip.Addr.begin()); }

// Needs a mapped address with Bits of at least 96, or the length turns negative. ParseEntry
// refuses shorter ones first, and ParseIP passes 128, which becomes 32.
IPNet Unmap(IPNet ip) {
  IPNet v4;
  v4.V4 = true;
  std::copy(ip.Addr.begin() + 12, ip.Addr.end(), v4.Addr.begin());
  v4.Bits = ip.Bits - 96;
  return v4;
}

Error NotAnAddress(std::string_view entry) {
  return NewError(fmt::format("{} is not an address or a network such as 192.168.1.0/24", QuoteMax(entry, 40)));
}

Result<IPNet> ParseEntry(std::string_view entry) {
  std::optional<IPNet> ip;
  if (const auto slash = entry.find('/'); slash != std::string_view::npos) {
    ip = ParseRawIP(entry.substr(0, slash));
    const auto bits = ParseBits(entry.substr(slash + 1));
    if (!ip || !bits || *bits > ip->MaxBits()) return Fail(NotAnAddress(entry));
    ip->Bits = *bits;
  } else {
    ip = ParseRawIP(entry);
    if (!ip) return Fail(NotAnAddress(entry));
  }
  if (Mapped(*ip)) {
    // A mapped network shorter than 96 bits reaches beyond the mapped range, so no IPv4 network
    // equals it.
    if (ip->Bits < 96) return Fail(NotAnAddress(entry));
    ip = Unmap(*ip);
  }
  return Masked(*ip, ip->Bits);
}

Result<FirewallConfig> ReadSetting(const std::string& path) {
  auto text = ReadFile(path);
  if (!text) {
    // Just a missing file means "never set". Other read errors and damaged JSON are failures, so a
    // broken setting is not taken for a firewall that is off.
    if (Is(text.error(), ErrNotExist)) return FirewallConfig{};
    return Fail(text.error());
  }
  auto j = json::Parse(*text);
  if (!j) return Fail(j.error(), path);
  auto c = FirewallConfigFromJSON(*j);
  if (!c) return Fail(c.error(), path);
  return c;
}

}  // namespace

std::string IPNet::AddrString() const {
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(V4 ? AF_INET : AF_INET6, Addr.data(), buf, sizeof buf);
  return buf;
}

std::string IPNet::String() const { return fmt::format("{}/{}", AddrString(), Bits); }

bool IPNet::Contains(const IPNet& other) const {
  if (V4 != other.V4 || other.Bits < Bits) return false;
  return Masked(other, Bits).Addr == Addr;
}

std::optional<IPNet> ParseIP(std::string_view text) {
  auto ip = ParseRawIP(text);
  if (ip && Mapped(*ip)) ip = Unmap(*ip);
  return ip;
}

IPNet Masked(IPNet ip, int bits) {
  bits = std::clamp(bits, 0, ip.MaxBits());
  ip.Bits = bits;
  for (int i = 0; i < 16; ++i) {
    // How many leading bits of byte i belong to the prefix. For 20 bits, bytes 0 and 1 keep 8,
    // byte 2 keeps 4 and the rest keep 0; 0xff00 >> 4 is 0x0ff0, whose low byte 0xf0 is the mask.
    const int keep = std::clamp(bits - i * 8, 0, 8);
    ip.Addr[static_cast<std::size_t>(i)] &= static_cast<std::uint8_t>(0xff00 >> keep);
  }
  return ip;
}

Result<std::vector<IPNet>> CheckRanges(const std::vector<std::string>& entries) {
  std::vector<IPNet> out;
  for (const auto& raw : entries) {
    const std::string_view entry = TrimSpace(raw);
    if (entry.empty()) continue;
    auto net = ParseEntry(entry);
    if (!net) return Fail(net.error());
    out.push_back(*net);
  }
  // Repeats count towards the limit, blank entries do not.
  if (out.size() > kMaxFirewallEntries)
    return Fail(fmt::format("at most {} addresses or networks", kMaxFirewallEntries));
  return out;
}

std::string Ruleset(const std::vector<IPNet>& nets) {
  // One set may not hold overlapping intervals: keep the first of equal
  // networks and drop each one that a wider listed network covers.
  const auto kept = [&nets](bool v4) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < nets.size(); ++i) {
      const IPNet& n = nets[i];
      if (n.V4 != v4) continue;
      bool covered = false;
      for (std::size_t k = 0; k < nets.size() && !covered; ++k) {
        if (k == i || !nets[k].Contains(n)) continue;
        // The index test keeps one of two equal networks: with repeats at 0 and 1, entry 1 is
        // covered by entry 0 but not the other way round. Without it both would be dropped.
        covered = nets[k].Bits < n.Bits || k < i;  // wider, or an earlier repeat
      }
      if (!covered) out.push_back(n.String());
    }
    return out;
  };
  // Naming the table first creates it if needed, so the delete cannot fail on a host without one.
  // nft applies the whole input as one transaction, so a refused load leaves the old table
  // standing.
  std::string out = "table inet orvane_nvr\ndelete table inet orvane_nvr\ntable inet orvane_nvr {\n";
  const auto set = [&out](const char* name, const char* type, const std::vector<std::string>& elements) {
    out += fmt::format("\tset {} {{\n\t\ttype {}\n\t\tflags interval\n", name, type);
    // An empty set is still declared, because the chain below refers to both sets by name.
    if (!elements.empty()) out += fmt::format("\t\telements = {{ {} }}\n", fmt::join(elements, ", "));
    out += "\t}\n";
  };
  set("allowed4", "ipv4_addr", kept(true));
  set("allowed6", "ipv6_addr", kept(false));
  // The policy is accept, so the last rule is what closes the host, and every accept has to stand
  // before it. Connections already established stay open even when their source is not listed.
  out +=
      "\tchain input {\n"
      "\t\ttype filter hook input priority filter; policy accept;\n"
      "\t\tiif \"lo\" accept\n"
      "\t\tct state established,related accept\n"
      "\t\tmeta l4proto { icmp, ipv6-icmp } accept\n"
      "\t\tudp dport { 68, 546, 5353 } accept\n"
      "\t\tip saddr @allowed4 accept\n"
      "\t\tip6 saddr @allowed6 accept\n"
      "\t\tcounter drop\n"
      "\t}\n"
      "}\n";
  return out;
}

Partial<std::optional<FirewallConfig>> Firewall::Apply(const Context& ctx, bool enabled,
                                                       const std::vector<std::string>& allowed) {
  using Out = Partial<std::optional<FirewallConfig>>;
  auto nets = CheckRanges(allowed);
  if (!nets) return Out{{}, Fail(nets.error())};
  // With no entry, the final drop rule would shut out new connections from every address, so this
  // is refused before anything changes.
  if (enabled && nets->empty()) return Out{{}, Fail("add the addresses or networks to allow first")};
  FirewallConfig applied{.Enabled = enabled};
  for (const auto& n : *nets) applied.Allowed.push_back(n.String());
  if (enabled) {
    if (auto s = LoadRules(ctx, *nets); !s) return Out{{}, Fail(s.error())};
  } else {
    RemoveRules(ctx);
  }
  // Replaced atomically: a torn setting would leave the host open after the
  // next reboot, when hardening loads it again.
  // A fresh image has no settings folder until something saves into it.
  if (auto s = MkdirAll(std::filesystem::path(State).parent_path().string(), 0755); !s)
    return Out{applied, Fail(s.error())};
  if (auto s = WriteFileAtomic(State, json::Dump(ToJSON(applied)), 0644); !s) return Out{applied, Fail(s.error())};
  return Out{applied, {}};
}

Result<FirewallConfig> Firewall::Status(const Context&) { return ReadSetting(State); }

orvane::Status Firewall::Load(const Context& ctx) {
  auto saved = ReadSetting(State);
  if (!saved) return Fail(saved.error());
  auto nets = CheckRanges(saved->Allowed);
  if (!nets) return Fail(nets.error());
  // A saved "on" with no usable entry removes the table instead of loading one that admits nobody.
  // A setting that cannot be read or checked returns above, leaving the current rules alone.
  if (saved->Enabled && !nets->empty()) return LoadRules(ctx, *nets);
  RemoveRules(ctx);
  return {};
}

orvane::Status Firewall::LoadRules(const Context& ctx, const std::vector<IPNet>& nets) {
  return Run(ctx, Ruleset(nets), "nft", {"-f", "-"});
}

void Firewall::RemoveRules(const Context& ctx) {
  // The table may not exist; nothing else can fail here that matters.
  (void)Run(ctx, "", "nft", {"delete", "table", "inet", kFirewallTable});
}

}  // namespace orvane::helper
