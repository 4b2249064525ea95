/*
 * Keeps the listen addresses and the served certificate in step with the store, at the start and
 * while the service runs. ImportNetwork fills an empty store from the configuration,
 * LoadCertificate picks the certificate, and NVR::Listen opens an address with the configured one
 * to fall back on. Later changes go through SetNetwork and SetCertificate, which act on the live
 * listeners and certificate. Both hold net_mu_ from start to end, as the methods that report this
 * state do, so a report never shows a half-made change.
 */
#include "internal/nvr/network.hpp"

#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>

#include "internal/base/file.hpp"
#include "internal/base/log.hpp"
#include "internal/base/path.hpp"
#include "internal/base/text.hpp"
#include "internal/net/listener.hpp"
#include "internal/nvr/nvr.hpp"
#include "internal/tlsutil/fingerprint.hpp"

namespace orvane::nvr {

Error Rejected(const Error& err) { return WrapAs(ErrRejected, err.what()); }

api::CertificateInfo InfoOf(const tlsutil::Certificate& cert) {
  api::CertificateInfo info;
  info.Fingerprint = cert.Fingerprint;
  info.Uploaded = !cert.Generated;
  // Without a TLS object the subject stays empty.
  if (cert.TLS) info.Subject = cert.TLS->CommonName();
  info.Names = cert.Names;
  info.NotAfter = cert.NotAfter;
  return info;
}

Result<store::Network> ImportNetwork(const Context& ctx, store::Store& store, const secrets::Box& box,
                                     const config::Config& cfg) {
  ORVANE_TRY_ASSIGN(auto stored, store.Network(ctx));
  // A stored record wins, so later edits of these settings in the config file have no effect.
  if (stored) return *stored;
  store::Network n{.HTTPSAddress = cfg.HTTPSAddress, .RTSPSAddress = cfg.RTSPSAddress,
                   .TLSHostnames = cfg.TLS.Hostnames};
  if (!cfg.TLS.Certificate.empty()) {
    auto cert = ReadFile(cfg.TLS.Certificate);
    if (!cert) return Fail(cert.error(), "tls.certificate");
    auto key = ReadFile(cfg.TLS.Key);
    if (!key) return Fail(key.error(), "tls.key");
    // The parsed result is used only as a check: a certificate and key that don't parse stop the
    // import before anything is stored.
    if (auto parsed = tlsutil::Parse(*cert, *key); !parsed) return Fail(parsed.error(), "tls.certificate");
    // The private key goes to the store only in sealed form; LoadCertificate needs the same box to
    // open it again.
    ORVANE_TRY_ASSIGN(std::string sealed, box.Seal(*key));
    // The certificate goes first: a failure before the network record is
    // stored repeats the whole import at the next start.
    ORVANE_TRY(store.SaveCertificate(ctx, {.CertificatePEM = *cert, .SealedKey = sealed}));
  }
  ORVANE_TRY(store.SaveNetwork(ctx, n));
  Log("imported the listen addresses and TLS settings from the config file; change them under Settings → Network "
      "from now on");
  return n;
}

Result<std::pair<tlsutil::Certificate, std::string>> LoadCertificate(const Context& ctx, store::Store& store,
                                                                     const secrets::Box& box,
                                                                     const std::string& data_dir,
                                                                     const store::Network& network) {
  ORVANE_TRY_ASSIGN(auto stored, store.Certificate(ctx));
  std::string note;
  if (stored) {
    // A key that can't be opened and a pair that can't be parsed end the same way: the reason goes
    // into the note and the generated certificate is served, so neither stops the start. A failure
    // to read the store does.
    auto key = box.Open(stored->SealedKey);
    Result<tlsutil::Certificate> parsed =
        key ? tlsutil::Parse(stored->CertificatePEM, *key) : Result<tlsutil::Certificate>(std::unexpected(key.error()));
    if (parsed) return std::pair{std::move(*parsed), std::string()};
    note = "uploaded certificate: " + parsed.error().what() + "; serving the generated one";
    LogLine(note);
  }
  ORVANE_TRY_ASSIGN(auto generated, tlsutil::Load("", "", data_dir, network.TLSHostnames));
  return std::pair{std::move(generated), std::move(note)};
}

// Looks for the system's permission text in the message, ignoring case, and adds the hint only
// when it is found; every other error comes back unchanged.
Error ListenError(const Error& err) {
  // The platform's listen errors carry the system's text for EACCES.
  if (ToLower(err.what()).find(ToLower(std::strerror(EACCES))) == std::string::npos) return err;
  return WrapAs(err, err.what() +
                         " (ports below 1024 need permission: on the Raspberry Pi image, restart the NVR once after "
                         "updating to a version that has it, under Settings → System; elsewhere run the service as "
                         "root or give it CAP_NET_BIND_SERVICE)");
}

}  // namespace orvane::nvr

// ---- the NVR's side: listeners and changes while the service runs

namespace orvane::nvr {

// Tries the stored address first, then the configured one, and fails only when neither opens. The
// result names the address really used. For example, with stored :8443 taken and configured :443
// free, it holds :443 and a note that says why.
Result<NVR::Listening> NVR::Listen(std::string_view name, const std::string& stored, const std::string& configured) {
  auto ln = net::ListenSwap(stored);
  if (ln) return Listening{std::move(*ln), stored, ""};
  // Equal addresses leave nothing to fall back to.
  if (configured == stored) return Fail(ln.error(), fmt::format("listen {} on {}", name, stored));
  auto fallback = net::ListenSwap(configured);
  if (!fallback) {
    return Fail(WrapAs(ln.error(), fmt::format("listen {} on {}: {} (and on the config file's {}: {})", name, stored,
                                               ln.error().what(), configured, fallback.error().what())));
  }
  std::string note = fmt::format("{}: {} can't be opened ({}); using the config file's {}", name, stored,
                                 ln.error().what(), configured);
  LogLine(note);
  return Listening{std::move(*fallback), configured, std::move(note)};
}

std::string NVR::HTTPSAddr() const {
  std::lock_guard lock(net_mu_);
  return http_ln_ ? http_ln_->Addr() : "";
}

std::string NVR::RTSPSAddr() const {
  std::lock_guard lock(net_mu_);
  return rtsps_ln_ ? rtsps_ln_->Addr() : "";
}

// The record holds the addresses asked for and the listening fields those really open, so the two
// can differ after a fallback. The listeners may be absent, which leaves their fields empty, but
// cert_ must be set.
api::NetworkState NVR::NetworkState() {
  std::lock_guard lock(net_mu_);
  api::NetworkState state;
  state.Network = network_;
  if (http_ln_) state.HTTPSListening = http_ln_->Addr();
  if (rtsps_ln_) state.RTSPSListening = rtsps_ln_->Addr();
  for (const std::string* note : {&https_note_, &rtsps_note_, &cert_note_}) {
    if (!note->empty()) state.Fallback.push_back(*note);
  }
  state.Certificate = InfoOf(*cert_->Load());
  return state;
}

// Changes the running service first and stores the record last. Each step that succeeds adds its
// reverse to undo, so a later failure moves the listeners back and serves the earlier certificate
// again.
Status NVR::SetNetwork(const Context& ctx, const store::Network& wanted) {
  std::lock_guard lock(net_mu_);
  if (!http_ln_ || !rtsps_ln_) return Fail(Rejected(NewError("the service is not running")));
  std::vector<std::function<void()>> undo;  // at most three, run last first
  auto roll_back = [&] {
    for (auto it = undo.rbegin(); it != undo.rend(); ++it) (*it)();
  };
  // Compared with the address in use, not the stored one. After a fallback from :8443 to :443,
  // saving :8443 unchanged therefore tries to open it again.
  const bool move_https = wanted.HTTPSAddress != https_using_;
  const bool move_rtsps = wanted.RTSPSAddress != rtsps_using_;
  if (move_https) {
    // Read before the swap, because the undo step needs the address to go back to.
    const std::string old = http_ln_->Addr();
    if (auto s = http_ln_->Swap(wanted.HTTPSAddress); !s) {
      return Fail(Rejected(Wrap(ListenError(s.error()), fmt::format("https_address {}", wanted.HTTPSAddress))));
    }
    undo.push_back([this, old] { (void)http_ln_->Swap(old); });
  }
  if (move_rtsps) {
    const std::string old = rtsps_ln_->Addr();
    if (auto s = rtsps_ln_->Swap(wanted.RTSPSAddress); !s) {
      // The HTTPS listener may have moved already and must go back too.
      roll_back();
      return Fail(Rejected(Wrap(ListenError(s.error()), fmt::format("rtsps_address {}", wanted.RTSPSAddress))));
    }
    undo.push_back([this, old] { (void)rtsps_ln_->Swap(old); });
  }
  const auto served = cert_->Load();
  // An uploaded certificate stays as it is when the host names change; the new names are just
  // stored, for the next time a generated one is loaded.
  if (served->Generated && wanted.TLSHostnames != network_.TLSHostnames) {
    auto fresh = tlsutil::Regenerate(Config.DataDir, wanted.TLSHostnames);
    if (!fresh) {
      roll_back();
      return std::unexpected(fresh.error());
    }
    cert_->Set(std::move(*fresh));
    undo.push_back([this, served] { cert_->Set(*served); });
  }
  // Saved only once the addresses have opened, so a refused address never replaces the stored one.
  // The fields below change only after the save.
  if (auto s = store_->SaveNetwork(ctx, wanted); !s) {
    roll_back();
    return s;
  }
  // The note told of a fallback that ends with the move; a listener that did not move keeps its
  // note.
  if (move_https) {
    https_using_ = wanted.HTTPSAddress;
    https_note_.clear();
  }
  if (move_rtsps) {
    rtsps_using_ = wanted.RTSPSAddress;
    rtsps_note_.clear();
  }
  network_ = wanted;
  Log("network: HTTPS on {}, RTSPS on {}, certificate {}", http_ln_->Addr(), rtsps_ln_->Addr(),
      cert_->Load()->Fingerprint);
  return {};
}

// With cert_pem it stores and serves the uploaded certificate; without, it returns to the
// generated one and key_pem is not looked at. A missing key is passed on as an empty one, for
// Parse to judge.
Status NVR::SetCertificate(const Context& ctx, std::optional<std::string> cert_pem, std::optional<std::string> key_pem) {
  std::lock_guard lock(net_mu_);
  if (cert_pem) {
    auto parsed = tlsutil::Parse(*cert_pem, key_pem.value_or(""));
    if (!parsed) return Fail(Rejected(parsed.error()));
    ORVANE_TRY_ASSIGN(std::string sealed, box_->Seal(key_pem.value_or("")));
    // Stored before it is served: if sealing or saving fails, the present certificate stays in
    // use.
    ORVANE_TRY(store_->SaveCertificate(ctx, {.CertificatePEM = *cert_pem, .SealedKey = sealed}));
    // Copied out for the log, since parsed is moved from below.
    const std::string fingerprint = parsed->Fingerprint;
    const std::string subject = parsed->TLS ? parsed->TLS->CommonName() : "";
    cert_->Set(std::move(*parsed));
    cert_note_.clear();
    Log("serving the uploaded certificate {} ({})", fingerprint, subject);
    return {};
  }
  // Loaded before the uploaded one is deleted, so a failure here leaves the stored and the served
  // certificate as they were.
  ORVANE_TRY_ASSIGN(auto generated, tlsutil::Load("", "", Config.DataDir, network_.TLSHostnames));
  ORVANE_TRY(store_->DeleteCertificate(ctx));
  const std::string fingerprint = generated.Fingerprint;
  cert_->Set(std::move(generated));
  cert_note_.clear();
  Log("serving the generated certificate {}", fingerprint);
  return {};
}

}  // namespace orvane::nvr
