// The fake camera's Baichuan side run as a child process, for the tests of
// the Baichuan session, stream reader and talk.
#pragma once

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/testing/process.hpp"
#include "internal/testing/temp_dir.hpp"

namespace orvane::control::testing {

class FakeBaichuan {
 public:
  // `cfg` is the script's "baichuan" object.
  explicit FakeBaichuan(const nlohmann::json& cfg, const std::string& address = "127.0.0.1", int port = 0) {
    using namespace std::chrono_literals;
    const std::string path = dir_.File("script.json");
    std::ofstream(path) << nlohmann::json{{"baichuan", cfg}}.dump();
    auto p = orvane::testing::PeerProcess::Start(
        {ORVANE_FAKE_CAMERA, "--script", path, "--address", address, "--baichuan-port", std::to_string(port), "--log"});
    if (!p) {
      ADD_FAILURE() << p.error().what();
      return;
    }
    peer_.emplace(std::move(*p));
    auto line = peer_->WaitForLine("baichuan ", 10s);
    if (!line) {
      if (port == 0) ADD_FAILURE() << line.error().what();
      return;  // a fixed port may be taken: port() stays 0
    }
    port_ = std::stoi(line->substr(line->rfind(':') + 1));
  }
  int port() const { return port_; }
  // The rest of the next log line starting with `prefix`; empty when none came within 10 s.
  std::string Line(std::string_view prefix) {
    auto line = peer_->WaitForLine(prefix, std::chrono::seconds(10));
    return line ? *line : "";
  }
  std::string Output() const { return peer_->Output(); }
  const orvane::testing::TempDir& dir() const { return dir_; }

 private:
  orvane::testing::TempDir dir_;
  std::optional<orvane::testing::PeerProcess> peer_;
  int port_ = 0;
};

}  // namespace orvane::control::testing
