// The schema as a fixed list of migrations: version N is the state after the
// first N texts ran. A released migration never changes; a later schema change
// is a new text at the end.
#pragma once

#include <string>
#include <vector>

namespace orvane::store {

const std::vector<std::string>& Migrations();

}  // namespace orvane::store
