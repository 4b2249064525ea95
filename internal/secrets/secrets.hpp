// The master key and the Box that seals the secrets stored in the database
// (camera passwords, the private key of an uploaded certificate).
//
// A sealed value is nonce (12 bytes) || ciphertext || tag (16 bytes) under
// AES-256-GCM with the 32-byte master key and no additional data. The empty
// text seals to no bytes and no bytes open to the empty text.
//
// A Box is a small value, cheap to copy; any number of threads may use one
// at once (each call builds its own cipher context and draws its own nonce).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"

namespace orvane::secrets {

inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;

class Box {
 public:
  // "master key must be 32 bytes, got N" for any other length.
  [[nodiscard]] static Result<Box> New(std::string_view key);

  [[nodiscard]] Result<std::string> Seal(std::string_view text) const;
  // "sealed value too short" below a nonce's length; "cannot decrypt value
  // (wrong master key?)" when authentication fails.
  [[nodiscard]] Result<std::string> Open(std::string_view sealed) const;

 private:
  struct Key;  // wiped when the last copy goes
  explicit Box(std::shared_ptr<const Key> key) : key_(std::move(key)) {}
  std::shared_ptr<const Key> key_;
};

// Reads the master key file, or creates it with 32 random bytes (owner-only,
// on disk before it is used) when it does not exist.
[[nodiscard]] Result<Box> LoadOrCreate(const std::string& path);

}  // namespace orvane::secrets
