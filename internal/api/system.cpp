// Where the service listens, which certificate it serves, and restarting,
// rebooting or turning off the machine. The API validates and hands the
// change on: the NVR core owns the listeners and the certificate, the system
// helper the machine.
#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "internal/api/server_internal.hpp"
#include "internal/base/text.hpp"
#include "internal/config/config.hpp"
#include "internal/helper/firewall.hpp"

namespace orvane::api {
namespace {

// Serves the administrator endpoints for the listen addresses, the served certificate and the
// machine's power. Each handler checks its request, calls the Network or Power interface held by
// the Server and answers with JSON; changes also leave an audit entry. After a network or
// certificate change the answer is built from the state read again, so the client sees what the
// core reports and not just what it asked for. Either interface may be null: the network handlers
// then answer 404, a power change answers 501 and the power status reports unavailable.
constexpr std::size_t kMaxHostnames = 20;

void Audit(Server& s, Request& r, std::string_view action, std::string_view detail) {
  // A request without an identity is recorded under an empty user name. A failed write is only
  // logged, so the audit trail never decides whether a request succeeds.
  const auth::Identity* id = IdentityOf(r);
  if (auto st = s.Store->Audit(r.ctx, id ? id->User.Username : "", RemoteIP(r), action, detail); !st)
    Log("audit: {}", st.error().what());
}

json::OrderedJson Texts(const std::vector<std::string>& list) {
  // Starts as an array so that an empty list is written as [] and not as null.
  json::OrderedJson out = json::OrderedJson::array();
  for (const auto& s : list) out.push_back(s);
  return out;
}

json::OrderedJson NetworkStateJSON(const NetworkState& st) {
  json::OrderedJson out;
  out["https_address"] = st.Network.HTTPSAddress;
  out["rtsps_address"] = st.Network.RTSPSAddress;
  out["tls_hostnames"] = Texts(st.Network.TLSHostnames);
  out["https_listening"] = st.HTTPSListening;
  out["rtsps_listening"] = st.RTSPSListening;
  // Present only when there is something to report, so a client must treat a missing "fallback" as
  // none.
  if (!st.Fallback.empty()) out["fallback"] = Texts(st.Fallback);
  json::OrderedJson cert;
  cert["fingerprint"] = st.Certificate.Fingerprint;
  cert["uploaded"] = st.Certificate.Uploaded;
  cert["subject"] = st.Certificate.Subject;
  cert["names"] = Texts(st.Certificate.Names);
  cert["not_after"] = FormatRFC3339Nano(st.Certificate.NotAfter, 0);
  out["certificate"] = std::move(cert);
  return out;
}

// The caller's mistake (400 with the whole text), or ours.
void NetworkError(ResponseWriter& w, const Error& err) {
  if (Is(err, ErrRejected)) return WriteError(w, 400, err.what());
  InternalError(w, err);
}

// Dot-separated labels of 1 to 63 letters, digits and inner hyphens, under 254 characters.
bool ValidHostname(std::string_view name) {
  // The length is checked over the whole name, dots included: 253 characters pass, 254 do not.
  if (name.empty() || name.size() >= 254) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = name.find('.', start);
    const std::string_view label = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // The empty check also refuses leading, trailing and doubled dots: "nvr." leaves an empty
    // label after its dot. It must come first, because front() and back() need at least one
    // character.
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
    // No further dot means the label just checked was the last. For "nvr.local" the first pass
    // checks "nvr" and moves start to 4; the second checks "local" and ends here.
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

class System {
 public:
  explicit System(Server& s) : s_(s) {}

  void GetNetwork(ResponseWriter& w, Request&) {
    if (s_.Network == nullptr) return WriteError(w, 404, "not available");
    WriteJSON(w, 200, NetworkStateJSON(s_.Network->NetworkState()));
  }

  void PutNetwork(ResponseWriter& w, Request& r) {
    if (s_.Network == nullptr) return WriteError(w, 404, "not available");
    // Serves twice: as the starting values for the decoded fields and, further down, as the old
    // side of the audit text.
    const NetworkState before = s_.Network->NetworkState();
    store::Network n = before.Network;
    std::optional<std::vector<std::string>> names = n.TLSHostnames;
    if (!Decode(w, r, [&](const json::Json& j) {
          return json::ObjectDecoder(j, true)
              .Field("https_address", n.HTTPSAddress)
              .Field("rtsps_address", n.RTSPSAddress)
              .Field("tls_hostnames", names)  // null empties the list
              .Finish();
        }))
      return;
    // Trimmed before any check, so that the checks, the comparison with the old values and the
    // stored setting all see the same text.
    n.HTTPSAddress = std::string(TrimSpace(n.HTTPSAddress));
    n.RTSPSAddress = std::string(TrimSpace(n.RTSPSAddress));
    n.TLSHostnames.clear();
    for (const auto& raw : names.value_or(std::vector<std::string>{})) {
      std::string name(TrimSpace(raw));
      // Blank entries and repeats are dropped without an error and the first occurrence keeps its
      // place. The comparison is exact, so "NVR" and "nvr" both stay.
      if (name.empty() || std::find(n.TLSHostnames.begin(), n.TLSHostnames.end(), name) != n.TLSHostnames.end())
        continue;
      n.TLSHostnames.push_back(std::move(name));
    }
    // The key travels with its address so that the error names the field at fault. Both addresses
    // must pass here before their ports are compared.
    for (const auto& [key, address] : {std::pair{"https_address", &n.HTTPSAddress}, {"rtsps_address", &n.RTSPSAddress}})
      if (auto st = config::CheckAddress(*address); !st)
        return WriteError(w, 400, fmt::format("{}: {}", key, st.error().what()));
    if (config::SamePort(n.HTTPSAddress, n.RTSPSAddress))
      return WriteError(w, 400, "https_address and rtsps_address use the same port");
    // Counted after blanks and repeats are gone: 21 entries with one repeat make 20 names and
    // pass.
    if (n.TLSHostnames.size() > kMaxHostnames)
      return WriteError(w, 400, fmt::format("at most {} tls_hostnames", kMaxHostnames));
    // An IP address is tried first because the host name rule has no place for the colons of an
    // IPv6 address.
    for (const auto& name : n.TLSHostnames)
      if (!helper::ParseIP(name) && !ValidHostname(name))
        return WriteError(w, 400, fmt::format("tls_hostnames: {} is not a host name or IP address", Quote(name)));
    // Nothing has been changed up to this point, so every refusal above leaves the settings as
    // they were. A rejection by the core becomes a 400, any other failure an internal error.
    if (auto st = s_.Network->SetNetwork(r.ctx, n); !st) return NetworkError(w, st.error());

    // Lists just the fields that differ, for example "HTTPS :443 → :8443; certificate names
    // nvr.local".
    std::vector<std::string> parts;
    const store::Network& old = before.Network;
    if (old.HTTPSAddress != n.HTTPSAddress) parts.push_back(fmt::format("HTTPS {} → {}", old.HTTPSAddress, n.HTTPSAddress));
    if (old.RTSPSAddress != n.RTSPSAddress) parts.push_back(fmt::format("RTSPS {} → {}", old.RTSPSAddress, n.RTSPSAddress));
    if (old.TLSHostnames != n.TLSHostnames)
      parts.push_back(fmt::format("certificate names {}", fmt::join(n.TLSHostnames, ", ")));
    Audit(s_, r, "settings.network", fmt::format("{}", fmt::join(parts, "; ")));
    WriteJSON(w, 200, NetworkStateJSON(s_.Network->NetworkState()));
  }

  void PutCertificate(ResponseWriter& w, Request& r) {
    if (s_.Network == nullptr) return WriteError(w, 404, "not available");
    std::string cert, key;
    if (!Decode(w, r, [&](const json::Json& j) {
          return json::ObjectDecoder(j, true).Field("certificate", cert).Field("key", key).Finish();
        }))
      return;
    // Trimming serves this check alone; the texts are handed on as they came. Whether they form a
    // usable pair is for SetCertificate to decide, and its rejection reaches the client as a 400.
    if (TrimSpace(cert).empty() || TrimSpace(key).empty())
      return WriteError(w, 400, "certificate and key are required (PEM)");
    if (auto st = s_.Network->SetCertificate(r.ctx, cert, key); !st) return NetworkError(w, st.error());
    // Read once, so that the audit entry and the answer carry the same fingerprint.
    const NetworkState now = s_.Network->NetworkState();
    Audit(s_, r, "settings.certificate", "uploaded " + now.Certificate.Fingerprint);
    WriteJSON(w, 200, NetworkStateJSON(now));
  }

  void DeleteCertificate(ResponseWriter& w, Request& r) {
    if (s_.Network == nullptr) return WriteError(w, 404, "not available");
    // Two empty optionals stand for "no uploaded certificate". The fingerprint audited below is
    // therefore read after the call, when the replacement is in place.
    if (auto st = s_.Network->SetCertificate(r.ctx, std::nullopt, std::nullopt); !st) return NetworkError(w, st.error());
    const NetworkState now = s_.Network->NetworkState();
    Audit(s_, r, "settings.certificate", "generated " + now.Certificate.Fingerprint);
    WriteJSON(w, 200, NetworkStateJSON(now));
  }

  // The null test must come first; the handlers below rely on this check before they use the
  // pointer.
  bool PowerAvailable() { return s_.Power != nullptr && s_.Power->Available(); }

  void GetPower(ResponseWriter& w, Request& r) {
    json::OrderedJson out;
    out["available"] = PowerAvailable();
    if (PowerAvailable()) {
      // A failed status query is not an error for the client: both reboot fields are left out and
      // the answer stays 200.
      if (auto st = s_.Power->RebootStatus(r.ctx)) {
        out["reboot_required"] = st->Required;
        // No reasons are written as null, unlike the other text lists here, which become [].
        out["reboot_reasons"] = st->Reasons.empty() ? json::OrderedJson(nullptr) : Texts(st->Reasons);
      }
    }
    WriteJSON(w, 200, out);
  }

  void PostPower(ResponseWriter& w, Request& r) {
    std::string action;
    if (!Decode(w, r, [&](const json::Json& j) { return json::ObjectDecoder(j, true).Field("action", action).Finish(); }))
      return;
    if (!PowerAvailable())
      return WriteError(w, 501, "restarting and turning off can only be done here on the Raspberry Pi image");
    // The action is mapped to a method before anything is recorded or run, so an unknown word ends
    // in a 400 without an audit entry. A new action needs its branch here and its word in the
    // error text.
    Status (Power::*op)(const Context&) = nullptr;
    if (action == "restart") op = &Power::Restart;
    else if (action == "reboot") op = &Power::Reboot;
    else if (action == "poweroff") op = &Power::PowerOff;
    else return WriteError(w, 400, "action must be \"restart\", \"reboot\" or \"poweroff\"");
    // Recorded first: a reboot may end this process before anything after it.
    Audit(s_, r, "system." + action, "");
    if (auto st = (s_.Power->*op)(r.ctx); !st) {
      // The first entry stays, so a failed reboot leaves two: "system.reboot" and
      // "system.reboot.failed" with the reason.
      Audit(s_, r, "system." + action + ".failed", st.error().what());
      return WriteError(w, 500, st.error().what());
    }
    json::OrderedJson out;
    out["action"] = action;
    WriteJSON(w, 202, out);
  }

 private:
  // Held by reference: the Server must outlive the registered routes.
  Server& s_;
};

}  // namespace

void RegisterSystemRoutes(Server& s, Router& router, const std::function<HttpHandler(Access, HttpHandler)>& wrap) {
  // Each registered handler holds a copy of this pointer, which keeps the object alive after this
  // function returns.
  auto h = std::make_shared<System>(s);
  const auto add = [&](const char* method, const char* path, void (System::*fn)(ResponseWriter&, Request&)) {
    router.Handle(method, path, wrap(Access::kAdmin, [h, fn](ResponseWriter& w, Request& r) { ((*h).*fn)(w, r); }));
  };
  add("GET", "settings/network", &System::GetNetwork);
  add("PUT", "settings/network", &System::PutNetwork);
  add("PUT", "settings/certificate", &System::PutCertificate);
  add("DELETE", "settings/certificate", &System::DeleteCertificate);
  add("GET", "system/power", &System::GetPower);
  add("POST", "system/power", &System::PostPower);
}

}  // namespace orvane::api
