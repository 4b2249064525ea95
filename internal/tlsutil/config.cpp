#include "internal/tlsutil/config.hpp"

#include <string_view>

#include "internal/tlsutil/current.hpp"
#include "internal/tlsutil/fingerprint.hpp"
#include "internal/tlsutil/openssl_util.hpp"

namespace orvane::tlsutil {
namespace {

using detail::TakeOpenSSLError;

// For TLS 1.2: forward secrecy and AEAD only, ECDSA before RSA and AES-128
// first, as the servers prefer them.
constexpr const char* kServerCiphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// Old cameras speak TLS 1.0 with CBC suites and SHA-1 signatures, which
// OpenSSL's default security level refuses: level 0 lets them in. The
// library's default list comes first, then everything else it has; never RC4,
// never suites without authentication (aNULL) or encryption (eNULL), and no
// pre-shared-key suites, which need secrets a camera login does not have.
constexpr const char* kCameraCiphers = "DEFAULT:ALL:!aNULL:!eNULL:!RC4:!PSK:!SRP:@SECLEVEL=0";

std::unexpected<Error> OpenSSLFailure(std::string_view what) {
  return Fail(std::string(what) + ": " + TakeOpenSSLError("unknown error"));
}

Result<SslCtxPtr> NewContext(const SSL_METHOD* method, int min_version) {
  SslCtxPtr ctx(SSL_CTX_new(method));
  if (!ctx) return OpenSSLFailure("new TLS context");
  if (SSL_CTX_set_min_proto_version(ctx.get(), min_version) != 1) return OpenSSLFailure("set TLS version");
  return ctx;
}

// Runs for every handshake on a server thread: the pair in force right now.
int CertFromCurrent(SSL* ssl, void* arg) {
  const auto pair = static_cast<const Current*>(arg)->Get();
  if (!pair || !pair->leaf || !pair->key) return 0;
  // The SSL takes its own references: a Set during the handshake frees nothing it uses.
  return SSL_use_cert_and_key(ssl, pair->leaf.get(), pair->key.get(), pair->chain.get(), 1) == 1 ? 1 : 0;
}

// The pin lives in the context's extra data, freed with the context.
void FreePin(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<std::string*>(ptr); }

int PinIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, FreePin);
  return index;
}

// Replaces chain verification on pinned connections: only the camera's own
// certificate and the pin count.
int VerifyPinned(X509_STORE_CTX* store, void* arg) {
  const std::string& pin = *static_cast<const std::string*>(arg);
  std::vector<std::string> chain;
  if (X509* leaf = X509_STORE_CTX_get0_cert(store); leaf != nullptr) chain.push_back(detail::Der(leaf));
  if (CheckPin(pin, chain)) return 1;
  X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

}  // namespace

void SslCtxFree::operator()(ssl_ctx_st* ctx) const { SSL_CTX_free(ctx); }

Result<SslCtxPtr> ServerConfig(const Current& current) {
  ORVANE_TRY_ASSIGN(SslCtxPtr ctx, NewContext(TLS_server_method(), TLS1_2_VERSION));
  if (SSL_CTX_set_cipher_list(ctx.get(), kServerCiphers) != 1) return OpenSSLFailure("set cipher suites");
  // Our order, not the client's; no renegotiation, which only opens a
  // way to make the server work.
  SSL_CTX_set_options(ctx.get(), SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_cert_cb(ctx.get(), CertFromCurrent, const_cast<Current*>(&current));
  return ctx;
}

Result<SslCtxPtr> CameraHTTPS() {
  ORVANE_TRY_ASSIGN(SslCtxPtr ctx, NewContext(TLS_client_method(), TLS1_VERSION));
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  if (SSL_CTX_set_cipher_list(ctx.get(), kCameraCiphers) != 1) return OpenSSLFailure("set cipher suites");
  // Firmware older than RFC 5746 does not send the renegotiation extension;
  // OpenSSL 3 refuses such servers unless told otherwise. We never
  // renegotiate, so the attack the extension guards against does not apply.
  SSL_CTX_set_options(ctx.get(), SSL_OP_LEGACY_SERVER_CONNECT);
  return ctx;
}

Result<SslCtxPtr> PinnedClientConfig(const std::string& pin) {
  ORVANE_TRY_ASSIGN(SslCtxPtr ctx, NewContext(TLS_client_method(), TLS1_2_VERSION));
  const int index = PinIndex();
  if (index < 0) return OpenSSLFailure("register pin");
  auto* kept = new std::string(pin);
  if (SSL_CTX_set_ex_data(ctx.get(), index, kept) != 1) {
    delete kept;
    return OpenSSLFailure("keep pin");
  }
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx.get(), VerifyPinned, kept);
  return ctx;
}

Status CheckPin(std::string_view pin, const std::vector<std::string>& der_chain) {
  if (pin.empty()) return {};
  if (!der_chain.empty() && Fingerprint(der_chain.front()) == pin) return {};
  return std::unexpected(ErrPinMismatch);
}

bool PinRefused(const ssl_st* ssl) {
  if (ssl == nullptr || SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), PinIndex()) == nullptr) return false;
  return SSL_get_verify_result(ssl) == X509_V_ERR_APPLICATION_VERIFICATION;
}

}  // namespace orvane::tlsutil
