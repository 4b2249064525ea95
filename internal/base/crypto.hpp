// The few cryptographic primitives many components share, behind plain
// functions so that OpenSSL's headers stay in one file. Digests are returned
// as raw bytes in a std::string.
#pragma once

#include <string>
#include <string_view>

namespace orvane::crypto {

std::string Sha256(std::string_view data);  // 32 bytes
std::string Sha1(std::string_view data);    // 20 bytes
std::string Md5(std::string_view data);     // 16 bytes
// Bytes from the operating system's cryptographic random source. Aborts if it
// fails: nothing the system does is safe without it.
std::string RandomBytes(std::size_t n);
// Compares in time that depends only on the lengths.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// Plain Ed25519 (RFC 8032: no pre-hashing, no context): whether `signature`
// (64 bytes) over `message` verifies with `public_key` (32 raw bytes).
// Wrong lengths never verify.
bool Ed25519Verify(std::string_view public_key, std::string_view message, std::string_view signature);

// SHA-256 over data that arrives in pieces (a file too large for memory).
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  void Update(std::string_view data);
  std::string Final();  // 32 bytes; the stream starts over afterwards

 private:
  void* ctx_;  // EVP_MD_CTX
};

}  // namespace orvane::crypto
