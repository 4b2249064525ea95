// Small helpers over OpenSSL for the files of tlsutil: owning pointers, the
// error queue as text, and the passphrase callback that never prompts.
// Included by tlsutil's .cpp files only.
#pragma once

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>

namespace orvane::tlsutil::detail {

template <auto Free>
struct Deleter {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};
template <class T, auto Free>
using Owned = std::unique_ptr<T, Deleter<Free>>;

using BioPtr = Owned<BIO, BIO_free_all>;
using X509Ptr = Owned<X509, X509_free>;
using PkeyPtr = Owned<EVP_PKEY, EVP_PKEY_free>;

inline void FreeX509Stack(STACK_OF(X509) * s) { sk_X509_pop_free(s, X509_free); }

// The DER form of a certificate ("" when it cannot be encoded).
std::string Der(X509* x);

// The reason of the newest error on this thread's OpenSSL queue (or
// `fallback` when it is empty); empties the queue.
std::string TakeOpenSSLError(const char* fallback);

// A pem_password_cb that refuses: an encrypted key fails to load instead of
// OpenSSL asking for a passphrase on the terminal.
int RefusePassphrase(char* buf, int size, int rwflag, void* userdata);

}  // namespace orvane::tlsutil::detail
