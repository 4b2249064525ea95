// Test helpers: Ed25519 key pairs made with the openssl tool and update files
// signed with them (`openssl pkeyutl -sign -rawin`), so that the code under
// test checks signatures it did not make itself.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/update/format.hpp"

namespace orvane::update::testing {

struct TestKey {
  std::string private_pem;  // path of the PEM private key
  PublicKey public_key;     // 32 raw bytes
  std::string public_base64;
};

// The key pair this build folder trusts in place of the project's key, or
// nullopt in a build that carries the project's key.
std::optional<TestKey> BuildKey();
// A new key pair, its private key written into `dir`. Fails the running test
// when openssl does.
TestKey NewKey(const std::string& dir);
// The 64-byte signature of `message`.
std::string Sign(const TestKey& key, std::string_view message);

// The manifest line's fields; the defaults describe a valid update for this
// build's platform whose body is `body`.
struct ManifestFields {
  std::string version = "2026.12.900";
  std::string time = "2026-12-01T10:00:00Z";
  std::string os;    // empty: this build's
  std::string arch;  // empty: this build's
  std::optional<std::int64_t> size;  // nullopt: the body's
  std::optional<std::string> sha256;  // nullopt: the body's
};
// One JSON line without its line feed.
std::string ManifestLine(const ManifestFields& fields, std::string_view body);
// The whole file: the format line, `manifest_line`, the signature of both
// lines by `key` and `body`.
std::string SignedFile(const TestKey& key, std::string_view manifest_line, std::string_view body);
// The usual case: a valid update of `version` carrying `body`.
std::string SignedUpdate(const TestKey& key, std::string_view version, std::string_view body);

}  // namespace orvane::update::testing
