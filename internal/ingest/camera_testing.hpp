// Test helper: the GStreamer RTSP test camera as a child process on
// 127.0.0.1, which can be stopped and started again on the same port.
#pragma once

#include <signal.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/base/error.hpp"
#include "internal/testing/process.hpp"

namespace orvane::ingest::testing {

class TestCamera {
 public:
  // `args` as the camera takes them ("--stream", "/cam=h264", ...).
  static Result<TestCamera> Start(std::vector<std::string> args) {
    TestCamera c(std::move(args));
    if (auto st = c.Run(0); !st) return std::unexpected(st.error());
    return c;
  }
  TestCamera(TestCamera&&) = default;

  int port() const { return port_; }
  std::string Url(std::string_view path, std::string_view scheme = "rtsp") const {
    return fmt::format("{}://127.0.0.1:{}{}", scheme, port_, path);
  }
  // Reads the camera's output until a line starts with `prefix` ("REQUEST TEARDOWN").
  Result<std::string> WaitForLine(std::string_view prefix, std::chrono::milliseconds limit) {
    if (!process_) return std::unexpected(NewError("camera not running"));
    return process_->WaitForLine(prefix, limit);
  }
  // Kills the camera process: every connection to it drops.
  void Stop() {
    if (process_) {
      process_->Signal(SIGKILL);
      process_->Wait();
      process_.reset();
    }
  }
  // Starts it again on the same port.
  [[nodiscard]] Status Restart() {
    Stop();
    // The port may be held a moment longer by the dying process's sockets.
    Status st;
    for (int i = 0; i < 50; ++i) {
      st = Run(port_);
      if (st) return st;
      ::usleep(100'000);
    }
    return st;
  }

 private:
  explicit TestCamera(std::vector<std::string> args) : args_(std::move(args)) {}
  Status Run(int port) {
    std::vector<std::string> argv = {ORVANE_TEST_CAMERA, "--port", std::to_string(port)};
    argv.insert(argv.end(), args_.begin(), args_.end());
    ORVANE_TRY_ASSIGN(auto process, orvane::testing::PeerProcess::Start(argv));
    ORVANE_TRY_ASSIGN(std::string line, process.WaitForLine("PORT ", std::chrono::seconds(20)));
    ORVANE_TRY_ASSIGN(int p, orvane::testing::ParsePort(line));
    port_ = p;
    process_.emplace(std::move(process));
    return {};
  }

  std::vector<std::string> args_;
  std::optional<orvane::testing::PeerProcess> process_;
  int port_ = 0;
};

}  // namespace orvane::ingest::testing
