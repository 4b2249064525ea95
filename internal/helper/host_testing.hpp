// Test support for the host features: a command runner that records every
// command line and answers from a script, as the privileged tools
// (nft, systemctl, useradd, apt-get) cannot run in a unit test.
#pragma once

#include <fmt/format.h>

#include <map>
#include <string>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/text.hpp"
#include "internal/disks/worker.hpp"

namespace orvane::helper::testing {

class RecordingRunner {
 public:
  struct Call {
    std::string line;   // program and arguments joined by blanks
    std::string input;  // what went to standard input
  };
  // Command lines that fail, with the output the runner's error then carries.
  std::map<std::string, std::string> failing;
  std::vector<Call> calls;

  decltype(disks::Helper::Run) Hook() {
    return [this](const Context&, std::string_view input, const std::string& program,
                  const std::vector<std::string>& args) -> Status {
      std::string line = program;
      for (const auto& a : args) line += " " + a;
      calls.push_back({line, std::string(input)});
      if (auto it = failing.find(line); it != failing.end())
        return Fail(fmt::format("{}: exit status 1: {}", program, TrimSpace(it->second)));
      return {};
    };
  }
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    for (const auto& c : calls) out.push_back(c.line);
    return out;
  }
};

}  // namespace orvane::helper::testing
