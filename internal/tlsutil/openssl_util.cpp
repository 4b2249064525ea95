/*
 * Turns OpenSSL's certificates and errors into plain strings, and refuses passphrases.
 */
#include "internal/tlsutil/openssl_util.hpp"

namespace orvane::tlsutil::detail {

std::string Der(X509* x) {
  unsigned char* out = nullptr;
  // With a null `out`, i2d_X509 allocates the buffer itself, hence the OPENSSL_free after copying.
  const int n = i2d_X509(x, &out);
  if (n <= 0) return "";
  std::string der(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
  OPENSSL_free(out);
  return der;
}

std::string TakeOpenSSLError(const char* fallback) {
  unsigned long last = 0;
  // ERR_get_error removes the oldest entry first, so the last one read is the newest.
  for (unsigned long e; (e = ERR_get_error()) != 0;) last = e;
  if (last == 0) return fallback;
  const char* reason = ERR_reason_error_string(last);
  return reason != nullptr ? reason : fallback;
}

int RefusePassphrase(char*, int, int, void*) { return -1; }

}  // namespace orvane::tlsutil::detail
