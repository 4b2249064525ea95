#include "internal/auth/password.hpp"

#include <argon2.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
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
// 76 MiB; the rest queue.
constexpr int kMaxDerivers = 4;
// A deriver keeps its memory this long after its last derivation.
constexpr auto kDeriverIdleEnds = std::chrono::seconds(10);
// How much nicer than the process a derivation runs. Anyone who can reach
// the sign-in page can ask for derivations; on a busy machine they take what
// recording and signed-in users leave, never the other way round. With the
// CPU free they run at full speed all the same.
constexpr int kDerivationNice = 10;

std::atomic<std::uint64_t> derivations{0};
std::atomic<int> running{0};

struct Params {
  std::uint32_t memory_kib;
  std::uint32_t passes;
  std::uint32_t threads;
};

// The memory of the calling deriver, kept from one derivation to the next:
// mapping 19 MiB afresh for each one faults in every page and unmaps them
// again, and the unmapping interrupts every core the process runs on, so a
// stream of sign-ins slowed all other requests far beyond its own CPU time.
struct Kept {
  std::unique_ptr<std::uint8_t[]> memory;
  std::size_t size = 0;
};
thread_local Kept* kept = nullptr;

int Allocate(std::uint8_t** memory, std::size_t bytes) {
  // Only the usual size is kept; a stored hash of another program's costs
  // gets memory of its own for its one check.
  if (kept && bytes <= std::size_t{kMemoryKiB} * 1024) {
    if (!kept->memory) {
      kept->memory.reset(new (std::nothrow) std::uint8_t[std::size_t{kMemoryKiB} * 1024]);
      if (!kept->memory) return ARGON2_MEMORY_ALLOCATION_ERROR;
      kept->size = std::size_t{kMemoryKiB} * 1024;
    }
    *memory = kept->memory.get();
    return ARGON2_OK;
  }
  *memory = static_cast<std::uint8_t*>(std::malloc(bytes));
  return *memory ? ARGON2_OK : ARGON2_MEMORY_ALLOCATION_ERROR;
}

void Deallocate(std::uint8_t* memory, std::size_t) {
  // libargon2 has wiped it already.
  if (!kept || memory != kept->memory.get()) std::free(memory);
}

bool DeriveHere(const Params& p, std::string_view password, std::string_view salt, std::string& out) {
  argon2_context ctx{};
  ctx.out = reinterpret_cast<std::uint8_t*>(out.data());
  ctx.outlen = static_cast<std::uint32_t>(out.size());
  // libargon2 takes non-const pointers but only reads these.
  ctx.pwd = reinterpret_cast<std::uint8_t*>(const_cast<char*>(password.data()));
  ctx.pwdlen = static_cast<std::uint32_t>(password.size());
  ctx.salt = reinterpret_cast<std::uint8_t*>(const_cast<char*>(salt.data()));
  ctx.saltlen = static_cast<std::uint32_t>(salt.size());
  ctx.t_cost = p.passes;
  ctx.m_cost = p.memory_kib;
  ctx.lanes = p.threads;
  ctx.threads = p.threads;
  ctx.version = kVersion;
  ctx.allocate_cbk = Allocate;
  ctx.free_cbk = Deallocate;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  derivations.fetch_add(1, std::memory_order_relaxed);
  running.fetch_add(1);
  const int rc = argon2_ctx(&ctx, Argon2_id);
  running.fetch_sub(1);
  return rc == ARGON2_OK;
}

// Up to kMaxDerivers threads of their own run the derivations, each at a
// lower priority (a thread made nicer cannot be made less nice again without
// privilege) and with its memory kept while it is busy. An idle deriver ends
// after a while and is joined by the next caller that starts one; like the
// semaphore before it, the whole lives as long as the process.
class Derivers {
 public:
  bool Derive(const Params& p, std::string_view password, std::string_view salt, std::string& out) {
    Task task{&p, password, salt, &out};
    std::unique_lock lock(mu_);
    tasks_.push_back(&task);
    // An idle deriver may not have woken for the task before this one yet.
    if (std::ssize(tasks_) > idle_ && !Start()) {
      // No thread to be had: slower for the others, but the user gets in.
      tasks_.pop_back();
      lock.unlock();
      return DeriveHere(p, password, salt, out);
    }
    work_.notify_one();
    done_.wait(lock, [&] { return task.done; });
    return task.ok;
  }

 private:
  struct Task {
    const Params* p;
    std::string_view password, salt;
    std::string* out;
    bool done = false, ok = false;
  };
  struct Slot {
    std::thread thread;
    bool alive = false;
  };

  // Under mu_: another deriver when a slot is free (else the task waits for
  // a busy one). False only when none runs and none could start.
  bool Start() {
    for (Slot& slot : slots_) {
      if (slot.alive) continue;
      if (slot.thread.joinable()) slot.thread.join();  // it has left its loop
      try {
        slot.thread = std::thread([this, &slot] { Work(slot); });
      } catch (const std::system_error&) {
        return std::any_of(slots_.begin(), slots_.end(), [](const Slot& s) { return s.alive; });
      }
      slot.alive = true;
      return true;
    }
    return true;
  }

  void Work(Slot& slot) {
    (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()),
                      getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())) + kDerivationNice);
    Kept mine;
    kept = &mine;
    std::unique_lock lock(mu_);
    for (;;) {
      ++idle_;
      const bool got = work_.wait_for(lock, kDeriverIdleEnds, [&] { return !tasks_.empty(); });
      --idle_;
      if (!got) break;
      Task* task = tasks_.front();
      tasks_.pop_front();
      lock.unlock();
      const bool ok = DeriveHere(*task->p, task->password, task->salt, *task->out);
      lock.lock();
      task->ok = ok;
      task->done = true;
      done_.notify_all();
    }
    slot.alive = false;
    kept = nullptr;
  }

  std::mutex mu_;
  std::condition_variable work_, done_;
  std::deque<Task*> tasks_;
  std::array<Slot, kMaxDerivers> slots_;
  int idle_ = 0;
};

// Derives into `out` (its size is the hash length). False when libargon2
// refuses the parameters.
bool Derive(const Params& p, std::string_view password, std::string_view salt, std::string& out) {
  static auto* const derivers = new Derivers;  // never destroyed: its threads may outlive main
  return derivers->Derive(p, password, salt, out);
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
