#include "internal/tlsutil/current.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "internal/tlsutil/peer_testing.hpp"

namespace orvane::tlsutil {
namespace {

TEST(Current, ReadersKeepWhatTheyReadWhileSetSwaps) {
  peer::TempDir a, b;
  auto first = Load("", "", a.path(), {});
  auto second = Load("", "", b.path(), {});
  ASSERT_TRUE(first && second);
  Current current(*first);
  EXPECT_EQ(current.Get(), first->TLS);

  // Handshakes on many threads read while the service swaps: each read is
  // one whole certificate, and what a reader holds stays valid after a swap
  // (AddressSanitizer would see a pair freed under it).
  std::atomic<bool> stop{false};
  std::atomic<int> mixed{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        const auto whole = current.Load();
        const auto pair = current.Get();
        if (whole->TLS != first->TLS && whole->TLS != second->TLS) ++mixed;
        if (pair->chain_der.empty() || pair->leaf == nullptr || pair->key == nullptr) ++mixed;
      }
    });
  }
  for (int i = 0; i < 2000; ++i) current.Set(i % 2 == 0 ? *second : *first);
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(mixed, 0);
  EXPECT_EQ(current.Load()->Fingerprint, first->Fingerprint);
}

}  // namespace
}  // namespace orvane::tlsutil
