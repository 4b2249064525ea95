// An installation backend for the update benchmarks: it reads the whole
// file, as the system helper's client streams it to the helper, and drops it.
#pragma once

#include <cstdint>
#include <string>

#include "internal/update/manager.hpp"

namespace orvane::bench {

class DiscardUpdate final : public update::Helper {
 public:
  bool Available() override { return true; }
  Result<std::string> Rollback(const Context&) override { return Fail("not here"); }
  Result<std::string> Update(const Context&, ByteSource& file, bool) override {
    std::string buf(1 << 20, '\0');
    for (;;) {
      auto n = file.Read(buf);
      if (!n) return Fail(n.error());
      if (*n == 0) break;
      bytes += *n;
    }
    return std::string("discarded");
  }
  std::uint64_t bytes = 0;
};

}  // namespace orvane::bench
