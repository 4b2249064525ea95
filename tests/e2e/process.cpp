/*
 * Wraps the testing library's process helpers. One path runs a command to its end, the other keeps
 * a process whose failed start leaves process_ empty, so later calls return nothing rather than
 * fail. The text helpers then pick ports and lines from what was collected.
 */
#include "tests/e2e/process.hpp"

#include <cstdlib>
#include <sstream>

namespace orvane::e2e {

Output RunProgram(const std::vector<std::string>& argv, const std::string& cwd) {
  auto run = testing::Run(argv, {.cwd = cwd});
  return {.status = run.exit_code, .out = std::move(run.out), .err = std::move(run.err)};
}

Background::Background(const std::vector<std::string>& argv, const std::string& cwd, Read read) {
  using testing::PeerOptions;
  auto p = testing::PeerProcess::Start(
      argv, {.collect = read == Read::kStderr ? PeerOptions::Collect::kStderr : PeerOptions::Collect::kStdout,
             .input = PeerOptions::Stdin::kNull,
             .cwd = cwd});
  if (p) process_.emplace(std::move(*p));
}

std::optional<std::string> Background::WaitForLine(const std::string& text, std::chrono::milliseconds limit) {
  if (!process_) return std::nullopt;
  auto line = process_->WaitForText(text, limit);
  if (!line) return std::nullopt;
  return *line;
}

std::string Background::Log() { return process_ ? process_->Output() : ""; }

void Background::Signal(int sig) {
  if (process_) process_->Signal(sig);
}

std::optional<int> Background::Wait(std::chrono::milliseconds limit) {
  if (!process_) return std::nullopt;
  return process_->Wait(limit);
}

int PortAfter(const std::string& line, const std::string& label) {
  const auto at = line.find(label + " on ");
  if (at == std::string::npos) return -1;
  const auto colon = line.find(':', at + label.size() + 4);
  if (colon == std::string::npos) return -1;
  // atoi stops at the first character that is no digit, so text may follow the port.
  return std::atoi(line.c_str() + colon + 1);
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

}  // namespace orvane::e2e
