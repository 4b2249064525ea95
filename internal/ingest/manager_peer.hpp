// Tests only: what the tests of the manager may see inside it.
#pragma once

#include <memory>
#include <string_view>

#include "internal/ingest/manager.hpp"

namespace orvane::ingest {

struct ManagerPeer {
  // The runner of one stream, or null.
  static std::shared_ptr<StreamRunner> Runner(Manager& m, std::string_view id, std::string_view stream) {
    return m.Runner(id, stream);
  }
};

}  // namespace orvane::ingest
