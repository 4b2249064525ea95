/*
 * Runs the given command and turns a failure into a message and exit code 1.
 */
#include <iostream>
#include <string>
#include <vector>

#include "cmd/orvane-nvr/cli.hpp"
#include "internal/base/memory.hpp"

int main(int argc, char** argv) {
  orvane::BoundAllocatorRetention();
  std::vector<std::string> args(argv + 1, argv + argc);
  if (auto s = orvane::cli::Run(args, std::cout, std::cerr); !s) {
    // Puts results already written ahead of the error.
    std::cout.flush();
    std::cerr << "orvane-nvr: " << s.error().what() << "\n";
    return 1;
  }
  return 0;
}
