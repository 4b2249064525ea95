// The host's SSH maintenance access, firewall and automatic OS updates, as
// administrators change them. The API touches nothing on the host: it checks
// what it can, keeps an administrator from locking themselves out, asks for
// the password again before access widens, and hands the change to the
// system helper.
#include <algorithm>

#include <fmt/format.h>

#include "internal/api/server_internal.hpp"
#include "internal/helper/client.hpp"
#include "internal/helper/firewall.hpp"
#include "internal/helper/ssh.hpp"

namespace orvane::api {
namespace {

// Runs after the helper has answered, so a record that cannot be written is only logged and the
// response goes out unchanged. Without an identity the user name is empty.
void Audit(Server& s, const Context& ctx, Request& r, std::string_view action, std::string_view detail) {
  const auth::Identity* id = IdentityOf(r);
  if (auto st = s.Store->Audit(ctx, id ? id->User.Username : "", RemoteIP(r), action, detail); !st)
    Log("audit: {}", st.error().what());
}

// The keys of `record` after "available", at the same level.
json::OrderedJson WithAvailable(bool available, const json::OrderedJson& record) {
  json::OrderedJson out;
  out["available"] = available;
  for (const auto& [k, v] : record.items()) out[k] = v;
  return out;
}

// Used by the GET handlers: a busy helper gives 503 with its own text, any other failure goes to
// InternalError. The PUT handlers send the helper's text instead.
void HelperError(ResponseWriter& w, const Error& err) {
  if (Is(err, helper::ErrHelperBusy)) return WriteError(w, 503, helper::ErrHelperBusy.what());
  InternalError(w, err);
}

struct ClientPrefix {
  std::optional<helper::IPNet> address;  // full length; IPv4 for a mapped address
  std::string text;                      // the address, or empty
  std::string suggested;                 // its /24 or /64, or empty
};

ClientPrefix ClientPrefixOf(const Request& r) {
  std::string host = RemoteIP(r);
  if (const auto zone = host.find('%'); zone != std::string::npos) host.resize(zone);  // fe80::1%eth0
  ClientPrefix out;
  out.address = helper::ParseIP(host);
  if (!out.address) return out;
  out.text = out.address->AddrString();
  out.suggested = helper::Masked(*out.address, out.address->V4 ? 24 : 64).String();
  return out;
}

bool Loopback(const helper::IPNet& ip) {
  if (ip.V4) return ip.Addr[0] == 127;
  return *helper::ParseIP("::1") == ip;
}

// Serves the six host routes. The PUT handlers keep one order: decode the body, check that the
// helper is there (501), check the values, ask for the password where one is needed, call the
// helper, then audit and answer. With the password last, a body refused for its values costs no
// password attempt.
class HostSecurity {
 public:
  explicit HostSecurity(Server& s) : s_(s) {}

  // Asked on every request, so a helper that comes or goes is noticed without a restart. A null
  // pointer counts as unavailable.
  bool SSHAvailable() { return s_.SSH != nullptr && s_.SSH->Available(); }
  bool SecurityAvailable() { return s_.Security != nullptr && s_.Security->Available(); }

  void GetSSH(ResponseWriter& w, Request& r) {
    // A missing helper is no error for a read: the answer is 200 with "available" false and the
    // default settings.
    if (!SSHAvailable()) return WriteJSON(w, 200, WithAvailable(false, helper::ToJSON(helper::SSHConfig{})));
    auto st = s_.SSH->SSHStatus(r.ctx);
    if (!st) return HelperError(w, st.error());
    WriteJSON(w, 200, WithAvailable(true, helper::ToJSON(*st)));
  }

  void PutSSH(ResponseWriter& w, Request& r) {
    bool enabled = false;
    std::vector<std::string> keys;
    std::string password;
    // Decode has already written the error response when it returns false.
    if (!Decode(w, r, [&](const json::Json& j) {
          return json::ObjectDecoder(j, true)
              .Field("enabled", enabled)
              .Field("keys", keys)
              .Field("password", password)
              .Finish();
        }))
      return;
    if (!SSHAvailable()) return WriteError(w, 501, "SSH can only be set up here on the Raspberry Pi image");
    // The checked list is the one used from here on: comment lines and blanks are gone and spacing
    // is normalized.
    auto normal = helper::CheckKeys(keys);
    if (!normal) return WriteError(w, 400, normal.error().what());
    // Tests the checked list, so keys holding just "# laptop" count as none.
    if (enabled && normal->empty()) return WriteError(w, 400, "add a public key first: the account has no password");
    // Asked for switching off too. PasswordAgain writes its own refusal, so nothing may be written
    // after it fails.
    if (!PasswordAgain(s_, w, r, password)) return;
    auto got = s_.SSH->SetSSH(r.ctx, {.Enabled = enabled, .Keys = *normal});
    // Built before the outcome is looked at, because the success and failure records share it.
    const std::string detail = enabled ? fmt::format("on for {}, {} keys", helper::kSSHUser, normal->size())
                                       : fmt::format("off, {} keys", normal->size());
    if (!got) {
      Audit(s_, r.ctx, r, "ssh.update.failed", fmt::format("{}: {}", detail, got.error().what()));
      return WriteError(w, 500, got.error().what());
    }
    Audit(s_, r.ctx, r, "ssh.update", detail);
    WriteJSON(w, 200, WithAvailable(true, helper::ToJSON(*got)));
  }

  json::OrderedJson FirewallJSON(bool available, const helper::FirewallConfig& c, const Request& r) {
    json::OrderedJson out = WithAvailable(available, helper::ToJSON(c));
    // "client_address" is present even when empty; "suggested" is left out when the peer has no
    // readable address.
    const ClientPrefix client = ClientPrefixOf(r);
    out["client_address"] = client.text;
    if (!client.suggested.empty()) out["suggested"] = client.suggested;
    return out;
  }

  void GetFirewall(ResponseWriter& w, Request& r) {
    if (!SecurityAvailable()) return WriteJSON(w, 200, FirewallJSON(false, {}, r));
    auto st = s_.Security->FirewallStatus(r.ctx);
    if (!st) return HelperError(w, st.error());
    WriteJSON(w, 200, FirewallJSON(true, *st, r));
  }

  void PutFirewall(ResponseWriter& w, Request& r) {
    bool enabled = false;
    std::vector<std::string> allowed;
    std::string password;
    if (!Decode(w, r, [&](const json::Json& j) {
          return json::ObjectDecoder(j, true)
              .Field("enabled", enabled)
              .Field("allowed", allowed)
              .Field("password", password)
              .Finish();
        }))
      return;
    if (!SecurityAvailable()) return WriteError(w, 501, "the firewall can only be set up here on the Raspberry Pi image");
    // Runs for a switch-off too, so a bad entry is refused even when the firewall is going off.
    auto nets = helper::CheckRanges(allowed);
    if (!nets) return WriteError(w, 400, nets.error().what());
    // Only switching on can shut the caller out, so only then must the list be non-empty and hold
    // the caller's address. A peer without a readable address counts as outside.
    if (enabled) {
      if (nets->empty()) return WriteError(w, 400, "add the addresses or networks to allow first");
      const ClientPrefix client = ClientPrefixOf(r);
      const bool inside = client.address && (Loopback(*client.address) ||
                                             std::any_of(nets->begin(), nets->end(), [&](const helper::IPNet& n) {
                                               return n.Contains(*client.address);
                                             }));
      if (!inside)
        return WriteError(w, 409,
                          fmt::format("your address {} is not in the list, so this page would stop working for you; "
                                      "add it (or {}) first",
                                      client.text, client.suggested));
    }
    if (!PasswordAgain(s_, w, r, password)) return;
    // Sends the entries as received; the parsed ranges serve only the checks above. The audit
    // detail for a successful change is taken from the helper's answer, not from the request.
    auto got = s_.Security->SetFirewall(r.ctx, {.Enabled = enabled, .Allowed = allowed});
    const std::string detail =
        !enabled ? "off" : fmt::format("on for {}", fmt::join(got ? got->Allowed : std::vector<std::string>{}, ", "));
    if (!got) {
      Audit(s_, r.ctx, r, "firewall.update.failed", fmt::format("{}: {}", detail, got.error().what()));
      return WriteError(w, 500, got.error().what());
    }
    Audit(s_, r.ctx, r, "firewall.update", detail);
    WriteJSON(w, 200, FirewallJSON(true, *got, r));
  }

  void GetAutoUpdates(ResponseWriter& w, Request& r) {
    if (!SecurityAvailable()) return WriteJSON(w, 200, WithAvailable(false, helper::ToJSON(helper::AutoUpdatesConfig{})));
    auto st = s_.Security->AutoUpdatesStatus(r.ctx);
    if (!st) return HelperError(w, st.error());
    WriteJSON(w, 200, WithAvailable(true, helper::ToJSON(*st)));
  }

  // Asks for no password, unlike the SSH and firewall changes.
  void PutAutoUpdates(ResponseWriter& w, Request& r) {
    bool enabled = false;
    if (!Decode(w, r, [&](const json::Json& j) { return json::ObjectDecoder(j, true).Field("enabled", enabled).Finish(); }))
      return;
    if (!SecurityAvailable())
      return WriteError(w, 501, "automatic system updates can only be set up here on the Raspberry Pi image");
    // An install takes minutes: a client that goes away does not cut it
    // short, the service's shutdown does. The record of what happened is
    // written whoever went away.
    auto got = s_.Security->SetAutoUpdates(s_.Lifetime, enabled);
    const Context ctx = Background();
    const std::string detail = enabled ? "on" : "off";
    if (!got) {
      Audit(s_, ctx, r, "auto_updates.update.failed", fmt::format("{}: {}", detail, got.error().what()));
      // A busy helper gives 503 here, where the SSH and firewall changes answer 500 for it.
      return WriteError(w, Is(got.error(), helper::ErrHelperBusy) ? 503 : 500, got.error().what());
    }
    Audit(s_, ctx, r, "auto_updates.update", detail);
    WriteJSON(w, 200, WithAvailable(true, helper::ToJSON(*got)));
  }

 private:
  Server& s_;
};

}  // namespace

// Each handler holds a shared_ptr to the one HostSecurity, which therefore lives as long as the
// router keeps any of them. HostSecurity refers to the Server without owning it, so the Server
// must outlive the router.
void RegisterSecurityRoutes(Server& s, Router& router, const std::function<HttpHandler(Access, HttpHandler)>& wrap) {
  auto h = std::make_shared<HostSecurity>(s);
  const auto add = [&](const char* method, const char* path, void (HostSecurity::*fn)(ResponseWriter&, Request&)) {
    // Every route goes through wrap with admin access, reads included. No quick handler or lane is
    // given, so the defaults of Handle apply.
    router.Handle(method, path, wrap(Access::kAdmin, [h, fn](ResponseWriter& w, Request& r) { ((*h).*fn)(w, r); }));
  };
  add("GET", "system/ssh", &HostSecurity::GetSSH);
  add("PUT", "system/ssh", &HostSecurity::PutSSH);
  add("GET", "system/firewall", &HostSecurity::GetFirewall);
  add("PUT", "system/firewall", &HostSecurity::PutFirewall);
  add("GET", "system/auto-updates", &HostSecurity::GetAutoUpdates);
  add("PUT", "system/auto-updates", &HostSecurity::PutAutoUpdates);
}

}  // namespace orvane::api
