// Passwords as the system keeps them: argon2id hashes in the "$argon2id$..."
// text form, the policy for passwords users choose, and generated one-time
// passwords. Thread-safe.
//
// Each derivation takes about 19 MiB and tens of milliseconds of one core:
// call HashPassword and VerifyPassword from worker threads, never from a
// network I/O thread. At most 4 derivations run at once in the process, on
// threads of their own at a lower CPU priority; more callers wait their turn.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"

namespace orvane::auth {

// argon2id with a new 16-byte salt, 2 passes, 19456 KiB, 1 thread and a
// 32-byte result: "$argon2id$v=19$m=19456,t=2,p=1$<salt>$<hash>" with salt and
// hash in standard base64 without padding.
[[nodiscard]] Result<std::string> HashPassword(std::string_view password);

// True when `password` derives the hash that `hash_text` holds, under the
// parameters written in it. Any malformed hash text is simply false.
bool VerifyPassword(std::string_view hash_text, std::string_view password);

// The rules for a password a user chooses: at least 10 characters, at most
// 256 bytes, no control characters; the failure text is shown to the user.
[[nodiscard]] Status CheckPasswordPolicy(std::string_view password);

// 20 characters: 15 random bytes in URL-safe base64 without padding.
[[nodiscard]] Result<std::string> GeneratePassword();

// Argon2 derivations run by this process so far (hashes and checks alike),
// so tests and statistics can see what a sign-in cost.
std::uint64_t Derivations();
// Derivations running at this moment (never more than 4).
int DerivationsRunning();

}  // namespace orvane::auth
