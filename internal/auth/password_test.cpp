/*
 * Exercises password hashing, checking, policy and generation through the public functions, with
 * real argon2 derivations. The process-wide counters Derivations and DerivationsRunning let the
 * tests see whether a check reached libargon2 and how many ran together. The priority test also
 * reads page-fault counts and /proc, so it depends on Linux and on a deriver thread that outlives
 * its task.
 */
#include "internal/auth/password.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/bytes.hpp"

namespace orvane::auth {
namespace {

TEST(HashPassword, WritesTheArgon2idTextAndVerifies) {
  auto hash = HashPassword("correct horse battery");
  ASSERT_TRUE(hash) << hash.error().what();
  // 16-byte salt: 22 characters; 32-byte hash: 43 characters.
  const std::string prefix = "$argon2id$v=19$m=19456,t=2,p=1$";
  ASSERT_EQ(hash->substr(0, prefix.size()), prefix);
  const std::string rest = hash->substr(prefix.size());
  ASSERT_EQ(rest.size(), 22u + 1 + 43) << *hash;
  EXPECT_EQ(rest[22], '$');
  // A failed decode becomes an empty string here, so it shows up as a size mismatch instead of an
  // access to a missing value.
  EXPECT_EQ(Base64Decode(rest.substr(0, 22), Base64::kRawStd).value_or("").size(), 16u);
  EXPECT_EQ(Base64Decode(rest.substr(23), Base64::kRawStd).value_or("").size(), 32u);
  EXPECT_TRUE(VerifyPassword(*hash, "correct horse battery"));
  EXPECT_FALSE(VerifyPassword(*hash, "correct horse batterY"));
  EXPECT_FALSE(VerifyPassword(*hash, ""));

  auto again = HashPassword("correct horse battery");
  ASSERT_TRUE(again);
  EXPECT_NE(*hash, *again) << "every hash has its own salt";
}

TEST(VerifyPassword, AcceptsAHashFromAnotherArgon2Implementation) {
  // Published by the Python argon2-cffi project for its default parameters
  // (64 MiB, 3 passes, 4 lanes), so this also checks that the parameters are
  // read from the text rather than assumed.
  constexpr const char* kHash =
      "$argon2id$v=19$m=65536,t=3,p=4$MIIRqgvgQbgj220jfp0MPA$YfwJSVjtjSU0zzV/P3S9nnQ/USre2wvJMjfCIjrTQbg";
  // 64 MiB is more than the 19456 KiB a deriver keeps, so this check also takes the malloc and
  // free path of the allocation callbacks.
  EXPECT_TRUE(VerifyPassword(kHash, "correct horse battery staple"));
  EXPECT_FALSE(VerifyPassword(kHash, "Tr0ub4dor&3"));
}

TEST(VerifyPassword, RefusesMalformedHashesWithoutDeriving) {
  const std::string salt = "c2FsdHNhbHRzYWx0c2FsdA";                       // 16 bytes
  const std::string hash32 = Base64Encode(std::string(32, 'h'), Base64::kRawStd);
  const std::string hash65 = Base64Encode(std::string(65, 'h'), Base64::kRawStd);
  // An empty h selects the valid 32-byte hash, which is why the case with an empty hash spells out
  // its whole text below.
  const auto text = [&](std::string v, std::string costs, std::string h = "") {
    return "$argon2id$" + v + "$" + costs + "$" + salt + "$" + (h.empty() ? hash32 : h);
  };
  struct Case {
    const char* name;
    std::string hash;
  };
  // Each text breaks one rule and is otherwise well formed where possible, so a case fails for the
  // reason it names. "p=256" fails because the thread count is parsed into 8 bits, "m=-1" because
  // an unsigned parse takes no sign, and the swapped costs because each position expects its own
  // key.
  const Case cases[] = {
      {"empty", ""},
      {"argon2i", "$argon2i$v=19$m=19456,t=2,p=1$" + salt + "$" + hash32},
      {"too few parts", "$argon2id$v=19$m=19456,t=2,p=1$" + salt},
      {"too many parts", text("v=19", "m=19456,t=2,p=1") + "$x"},
      {"version 18", text("v=18", "m=19456,t=2,p=1")},
      {"version missing", text("19", "m=19456,t=2,p=1")},
      {"time 0", text("v=19", "m=19456,t=0,p=1")},
      {"time 65", text("v=19", "m=19456,t=65,p=1")},
      {"memory 0", text("v=19", "m=0,t=2,p=1")},
      {"memory above 4194304", text("v=19", "m=4194305,t=2,p=1")},
      {"threads 0", text("v=19", "m=19456,t=2,p=0")},
      {"threads above 8 bits", text("v=19", "m=19456,t=2,p=256")},
      {"costs out of order", text("v=19", "t=2,m=19456,p=1")},
      {"negative memory", text("v=19", "m=-1,t=2,p=1")},
      {"65-byte hash", text("v=19", "m=19456,t=2,p=1", hash65)},
      {"empty hash", "$argon2id$v=19$m=19456,t=2,p=1$" + salt + "$"},
      {"padded salt", "$argon2id$v=19$m=19456,t=2,p=1$" + salt + "==$" + hash32},
      {"salt not base64", "$argon2id$v=19$m=19456,t=2,p=1$sa!t$" + hash32},
  };
  // The counter goes up just before libargon2 is called, so an unchanged value proves that the
  // refusal came from parsing and not from a failed derivation.
  const auto before = Derivations();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(VerifyPassword(c.hash, "password"));
  }
  EXPECT_EQ(Derivations(), before);
}

// Anyone who reaches the sign-in page can ask for derivations, so they must
// neither take the CPU from signed-in users and recording nor, by mapping and
// unmapping 19 MiB each time, interrupt the process's other threads.
TEST(Derivations, RunNicerThanTheProcessAndKeepTheirMemory) {
  // On Linux a thread id given here yields that thread's own nice value. Below 19 there is still
  // room for a deriver to be nicer, which the last check needs.
  const int own = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
  if (own >= 19) GTEST_SKIP() << "the tests run at the lowest priority already";
  // Also warms up the deriver: its memory is allocated and faulted in before the measurement
  // starts. The deriver counts itself idle again before releasing the mutex, so the check that
  // follows reuses a waiting thread.
  const std::string hash = HashPassword("correct horse battery").value();

  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  ASSERT_TRUE(VerifyPassword(hash, "correct horse battery"));
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  // 19 MiB mapped afresh would fault in some 4,900 pages.
  EXPECT_LT(after.ru_minflt - before.ru_minflt, 1000) << "the second derivation's memory was mapped anew";

  // The deriver stays a while after its work; find it among our threads.
  std::vector<int> nice;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), {});
    // The thread name stands in parentheses and may itself hold spaces or a ")", so parsing starts
    // after the last one. Skipping ") " leaves field 3, the state, as the first to read; field 19
    // is the nice value.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 19 && fields >> field; ++i)
      if (i == 19) nice.push_back(std::stoi(field));
  }
  // The kernel caps nice at 19: from 0 the deriver gets 10, from 12 it gets 19. Either differs
  // from this thread's own value, so the test's thread cannot satisfy the search.
  EXPECT_NE(std::find(nice.begin(), nice.end(), std::min(own + 10, 19)), nice.end())
      << "no thread runs nicer than the process";
}

// Unlike the malformed texts above, this one parses completely, so the refusal comes from
// libargon2's return code.
TEST(VerifyPassword, RefusesParametersLibargon2Rejects) {
  // A salt below libargon2's 8-byte minimum: false, not a crash or an error.
  const std::string hash = "$argon2id$v=19$m=19456,t=2,p=1$" + Base64Encode("short", Base64::kRawStd) + "$" +
                           Base64Encode(std::string(32, 'h'), Base64::kRawStd);
  EXPECT_FALSE(VerifyPassword(hash, "password"));
}

TEST(VerifyPassword, RunsAtMostFourDerivationsAtOnce) {
  const std::string hash = HashPassword("correct horse battery").value();
  std::atomic<bool> done{false};
  int peak = 0;
  // Only this thread writes peak, and the test reads it after the join, so a plain int is enough.
  std::thread watcher([&] {
    while (!done) peak = std::max(peak, DerivationsRunning());
  });
  std::vector<std::thread> sign_ins;
  // Ten callers against four derivers, so some of them have to queue if all arrive together.
  for (int i = 0; i < 10; ++i)
    sign_ins.emplace_back([&] { EXPECT_TRUE(VerifyPassword(hash, "correct horse battery")); });
  for (auto& t : sign_ins) t.join();
  // Must be set before the join, or the watcher would loop forever.
  done = true;
  watcher.join();
  EXPECT_LE(peak, 4);
  // Without this, a watcher that never caught a derivation would let the upper bound pass
  // unnoticed.
  EXPECT_GE(peak, 1);
}

TEST(CheckPasswordPolicy, AppliesTheRulesInOrder) {
  struct Case {
    const char* name;
    std::string password;
    const char* want;  // nullptr: accepted
  };
  // Pairs sit on both sides of each limit. Ten "é" are 20 bytes but 10 characters, so the minimum
  // counts characters while the maximum counts bytes. The NUL case passes its length, 12, because
  // a plain C string would end at the NUL and lose the rest.
  const Case cases[] = {
      {"9 characters", "123456789", "password must be at least 10 characters"},
      {"10 characters", "1234567890", nullptr},
      {"10 two-byte characters", "éééééééééé", nullptr},
      {"9 two-byte characters", "ééééééééé", "password must be at least 10 characters"},
      {"invalid bytes count one each", std::string(10, '\xff'), nullptr},
      {"256 bytes", std::string(256, 'a'), nullptr},
      {"257 bytes", std::string(257, 'a'), "password is too long"},
      {"short and with a tab: length first", "a\tb", "password must be at least 10 characters"},
      {"tab", "abcdefghij\tk", "password contains control characters"},
      {"delete", "abcdefghij\x7f", "password contains control characters"},
      {"NUL", std::string("abcdefghij\0k", 12), "password contains control characters"},
      {"space is fine", "abc def ghij", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Status s = CheckPasswordPolicy(c.password);
    if (c.want == nullptr) {
      EXPECT_TRUE(s) << s.error().what();
    } else {
      // Stops the test here on an unexpected success, since there would be no error to read on the
      // next line.
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().what(), c.want);
    }
  }
}

TEST(GeneratePassword, GivesTwentyUrlSafeCharactersThatPassThePolicy) {
  auto a = GeneratePassword();
  auto b = GeneratePassword();
  ASSERT_TRUE(a && b);
  // 15 bytes are five groups of three, each giving four characters, so the text is 20 long and
  // needs no padding.
  EXPECT_EQ(a->size(), 20u);
  EXPECT_EQ(Base64Decode(*a, Base64::kRawURL).value_or("").size(), 15u) << *a;
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(CheckPasswordPolicy(*a));
}

}  // namespace
}  // namespace orvane::auth
