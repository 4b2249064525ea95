// The fake camera of tests/peers run as a child process with a script, for
// the driver tests of this component.
#pragma once

#include <signal.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/testing/process.hpp"
#include "internal/testing/temp_dir.hpp"

namespace orvane::control::testing {

class FakeCamera {
 public:
  // With `log` the fake prints a line per request that Line reads; a test
  // that makes many requests and reads none passes false (the pipe would fill).
  explicit FakeCamera(const nlohmann::json& script, int port = 0, bool log = true) {
    using namespace std::chrono_literals;
    const std::string path = dir_.File("script.json");
    std::ofstream(path) << script.dump();
    std::vector<std::string> argv = {ORVANE_FAKE_CAMERA, "--script", path, "--port", std::to_string(port)};
    if (log) argv.push_back("--log");
    auto p = orvane::testing::PeerProcess::Start(argv);
    if (!p) {
      ADD_FAILURE() << p.error().what();
      return;
    }
    peer_.emplace(std::move(*p));
    auto line = peer_->WaitForLine("listening ", 10s);
    if (!line) {
      ADD_FAILURE() << line.error().what();
      return;
    }
    port_ = std::stoi(line->substr(line->rfind(':') + 1));
  }
  std::string URL(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }
  int port() const { return port_; }
  // Waits for the fake's log line starting with `prefix` (with --log) and
  // returns the rest of it; empty when none came within 10 s.
  std::string Line(std::string_view prefix) {
    auto line = peer_->WaitForLine(prefix, std::chrono::seconds(10));
    return line ? *line : "";
  }
  void Kill() {
    peer_->Signal(SIGKILL);
    peer_->Wait();
  }

 private:
  orvane::testing::TempDir dir_;
  std::optional<orvane::testing::PeerProcess> peer_;
  int port_ = 0;
};

}  // namespace orvane::control::testing
