/*
 * Prints the program name and its built-in version, ignoring any arguments.
 */
#include "cmd/orvane-nvr/cli.hpp"

#include "internal/base/version.hpp"

namespace orvane::cli {

Status Version(const std::vector<std::string>&, std::ostream& out) {
  out << "orvane-nvr " << orvane::Version() << "\n";
  return {};
}

}  // namespace orvane::cli
