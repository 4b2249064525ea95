#include "internal/auth/password.hpp"

#include <argon2.h>

#include <atomic>
#include <charconv>
#include <cstddef>
#include <limits>
#include <semaphore>
#include <vector>

#include <fmt/core.h>

#include "internal/base/bytes.hpp"
#include "internal/base/crypto.hpp"
#include "internal/base/text.hpp"

namespace orvane::auth {
namespace {

constexpr std::uint32_t kVersion = ARGON2_VERSION_13;  // written as 19
constexpr std::uint32_t kMemoryKiB = 19456;
constexpr std::uint32_t kPasses = 2;
constexpr std::uint32_t kThreads = 1;
constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kHashBytes = 32;
// Upper bounds on what a stored hash text may ask for, so a damaged row
// cannot make a check allocate or run without limit.
constexpr std::uint32_t kMaxMemoryKiB = 4194304;
constexpr std::uint32_t kMaxPasses = 64;
constexpr std::size_t kMaxHashBytes = 64;

constexpr std::size_t kMinPasswordChars = 10;
constexpr std::size_t kMaxPasswordBytes = 256;

// With 19 MiB each, four derivations bound a burst of sign-ins to about
// 76 MiB; the rest queue here.
std::counting_semaphore<4> derivation_slots(4);
std::atomic<std::uint64_t> derivations{0};
std::atomic<int> running{0};

struct Params {
  std::uint32_t memory_kib;
  std::uint32_t passes;
  std::uint32_t threads;
};

// Derives into `out` (its size is the hash length). False when libargon2
// refuses the parameters.
bool Derive(const Params& p, std::string_view password, std::string_view salt, std::string& out) {
  derivation_slots.acquire();
  derivations.fetch_add(1, std::memory_order_relaxed);
  running.fetch_add(1);
  const int rc = argon2id_hash_raw(p.passes, p.memory_kib, p.threads, password.data(), password.size(),
                                   salt.data(), salt.size(), out.data(), out.size());
  running.fetch_sub(1);
  derivation_slots.release();
  return rc == ARGON2_OK;
}

template <class T>
bool ParseUnsigned(std::string_view s, T& out) {
  if (s.empty()) return false;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

// Reads "<key>=<value>" with `key` as given.
template <class T>
bool ParseField(std::string_view s, std::string_view key, T& out) {
  if (s.size() <= key.size() + 1 || s.substr(0, key.size()) != key || s[key.size()] != '=') return false;
  return ParseUnsigned(s.substr(key.size() + 1), out);
}

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

}  // namespace

Result<std::string> HashPassword(std::string_view password) {
  const std::string salt = crypto::RandomBytes(kSaltBytes);
  std::string hash(kHashBytes, '\0');
  if (!Derive({kMemoryKiB, kPasses, kThreads}, password, salt, hash)) return Fail("hash password: argon2 failed");
  return fmt::format("$argon2id$v={}$m={},t={},p={}${}${}", static_cast<unsigned>(kVersion), kMemoryKiB, kPasses,
                     kThreads, Base64Encode(salt, Base64::kRawStd), Base64Encode(hash, Base64::kRawStd));
}

bool VerifyPassword(std::string_view hash_text, std::string_view password) {
  // "" "argon2id" "v=19" "m=..,t=..,p=.." salt hash; the text before the
  // first "$" is not looked at.
  const auto parts = Split(hash_text, '$');
  if (parts.size() != 6 || parts[1] != "argon2id") return false;
  std::uint32_t version = 0;
  if (!ParseField(parts[2], "v", version) || version != kVersion) return false;

  const auto costs = Split(parts[3], ',');
  Params p{};
  std::uint8_t threads = 0;
  if (costs.size() != 3 || !ParseField(costs[0], "m", p.memory_kib) || !ParseField(costs[1], "t", p.passes) ||
      !ParseField(costs[2], "p", threads))
    return false;
  p.threads = threads;
  if (p.memory_kib == 0 || p.passes == 0 || p.threads == 0 || p.memory_kib > kMaxMemoryKiB ||
      p.passes > kMaxPasses)
    return false;

  auto salt = Base64Decode(parts[4], Base64::kRawStd);
  auto want = Base64Decode(parts[5], Base64::kRawStd);
  if (!salt || !want || want->empty() || want->size() > kMaxHashBytes) return false;

  std::string got(want->size(), '\0');
  if (!Derive(p, password, *salt, got)) return false;
  return crypto::ConstantTimeEqual(got, *want);
}

Status CheckPasswordPolicy(std::string_view password) {
  std::size_t chars = 0;
  for (std::string_view rest = password; !rest.empty(); ++chars) rest.remove_prefix(DecodeRune(rest).size);
  if (chars < kMinPasswordChars) return Fail(fmt::format("password must be at least {} characters", kMinPasswordChars));
  if (password.size() > kMaxPasswordBytes) return Fail("password is too long");
  for (std::string_view rest = password; !rest.empty();) {
    const Rune r = DecodeRune(rest);
    if (r.value < 32 || r.value == 127) return Fail("password contains control characters");
    rest.remove_prefix(r.size);
  }
  return {};
}

Result<std::string> GeneratePassword() { return Base64Encode(crypto::RandomBytes(15), Base64::kRawURL); }

std::uint64_t Derivations() { return derivations.load(std::memory_order_relaxed); }

int DerivationsRunning() { return running.load(); }

}  // namespace orvane::auth
