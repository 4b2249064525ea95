// The TLS certificate the service presents on its HTTPS and RTSPS ports:
// loaded from given files, from a parsed upload, or generated self-signed as
// "server.crt" and "server.key" in the data folder.
//
//   auto cert = tlsutil::Load("", "", data_dir, {"nvr.example"});
//   if (!cert) return Wrap(cert.error(), "certificate");
//   tlsutil::Current current(std::move(*cert));
//
// A Certificate is immutable once built and cheap to copy; its TLS part is
// shared. This is the crypto edge: OpenSSL's types appear here only as
// forward declarations.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/base/time.hpp"

struct x509_st;
struct evp_pkey_st;
struct stack_st_X509;

namespace orvane::tlsutil {

// A key pair as the TLS stack uses it. Never changed after it is built, so
// handshakes on any thread read it without a lock.
struct KeyPair {
  std::vector<std::string> chain_der;    // the certificates as loaded, DER, leaf first
  std::shared_ptr<x509_st> leaf;         // the parsed first certificate
  std::shared_ptr<stack_st_X509> chain;  // the certificates after the leaf
  std::shared_ptr<evp_pkey_st> key;      // the leaf's private key

  // The leaf's subject common name ("" without one).
  std::string CommonName() const;
};

struct Certificate {
  std::shared_ptr<const KeyPair> TLS;
  std::string Fingerprint;  // Fingerprint of the leaf
  bool Generated = false;   // the generated pair of the data folder
  Time NotAfter{};          // the leaf's expiry
  // The leaf's DNS names in order, then its IP addresses as text.
  std::vector<std::string> Names;
};

// With `cert_path`: that pair (not generated). Without: "server.crt" and
// "server.key" in `data_dir`, first generated for `hosts` when missing,
// unusable, expiring within 30 days or not valid for one of `hosts`; the
// result is marked generated. Failures: "load TLS certificate: %w", or a
// generation failure unchanged. Blocks on file I/O.
[[nodiscard]] Result<Certificate> Load(const std::string& cert_path, const std::string& key_path,
                                       const std::string& data_dir, const std::vector<std::string>& hosts);

// Always generates a new pair for `hosts` over the data folder's
// "server.crt" and "server.key", then loads it.
[[nodiscard]] Result<Certificate> Regenerate(const std::string& data_dir, const std::vector<std::string>& hosts);

// A certificate (PEM, leaf first) with its PEM private key, as uploaded:
// "certificate and key: %w" when they do not parse or do not belong together,
// "the certificate expired on YYYY-MM-DD" (UTC) when the leaf has expired.
// Encrypted keys are refused, never prompted for.
[[nodiscard]] Result<Certificate> Parse(std::string_view cert_pem, std::string_view key_pem);

}  // namespace orvane::tlsutil
