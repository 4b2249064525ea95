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

}  // namespace orvane::crypto
