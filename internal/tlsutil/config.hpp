// TLS settings: for our HTTPS and RTSPS servers (the certificate read from a
// Current at every handshake), for HTTPS toward cameras (lax, for old
// firmware) and for rtsps:// cameras (pinned by fingerprint).
//
// Each call returns a new OpenSSL context owned by the caller; connections
// made from it hold their own reference. This is the TLS edge: OpenSSL's types
// appear as forward declarations only.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"

struct ssl_ctx_st;
struct ssl_st;

namespace orvane::tlsutil {

class Current;

struct SslCtxFree {
  void operator()(ssl_ctx_st* ctx) const;
};
using SslCtxPtr = std::unique_ptr<ssl_ctx_st, SslCtxFree>;

// What a handshake on a PinnedClientConfig connection fails with when the
// camera's certificate is not the pinned one.
inline const Error ErrPinMismatch = NewError("camera certificate does not match the pinned fingerprint");

// Our servers: TLS 1.2 at least; for TLS 1.2 only ECDHE with AES-GCM or
// ChaCha20-Poly1305, in our order of preference (TLS 1.3 with its standard
// suites). The certificate is what `current` holds when each handshake asks;
// `current` must outlive the context and every connection made from it.
[[nodiscard]] Result<SslCtxPtr> ServerConfig(const Current& current);

// HTTPS toward cameras: no certificate verification (cameras carry
// self-signed certificates), TLS 1.0 at least and every suite the library has
// (its default list first, then the legacy ones) except RC4 and suites
// without authentication or encryption.
[[nodiscard]] Result<SslCtxPtr> CameraHTTPS();

// rtsps:// toward a camera: TLS 1.2 at least, no chain or host name check;
// the camera's certificate must have the fingerprint `pin` (canonical form,
// compared exactly); an empty pin accepts any certificate.
[[nodiscard]] Result<SslCtxPtr> PinnedClientConfig(const std::string& pin);

// The pinned peer check itself, given the DER certificates the camera sent
// (leaf first): an empty pin accepts; else the leaf's fingerprint must equal
// the pin exactly; otherwise ErrPinMismatch. PinnedClientConfig runs it, and
// so does every other TLS stack that connects to a pinned camera.
[[nodiscard]] Status CheckPin(std::string_view pin, const std::vector<std::string>& der_chain);

// After a failed handshake on a connection of PinnedClientConfig: true when
// the failure was the pin refusing the camera's certificate, so the caller
// reports ErrPinMismatch rather than the TLS library's text.
bool PinRefused(const ssl_st* ssl);

}  // namespace orvane::tlsutil
